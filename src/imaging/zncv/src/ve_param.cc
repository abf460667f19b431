// Vector-engine job generators. Each job is built from data: the default
// scalar-register words of its kind and pass, the size-dependent words, the
// colour matrix and the DMA descriptors of its planes. The block forms cut a
// picture into bands of whole rows that fit the engine's buffer.
#include "zncv/ve_param.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <type_traits>

#include "colour_matrix.h"

namespace zncv {
namespace {

// One 32-bit value and the sreg index it goes to. A table lists only the words that differ from
// zero or need stating; Apply does not check the index, so it must lie inside ZNVEParam::sreg.
struct SregWord {
  uint8_t index;
  uint32_t value;
};
using SregTable = std::initializer_list<SregWord>;

const SregTable kNV12ToRGBADefaults = {
    {9, 0x10001},  {12, 0x10000},    {13, 0x10000}, {14, 0x10001},  {22, 0x10000},  {24, 1},
    {26, 0xFFFF},  {27, 0xFFFFFFFF}, {28, 0x10001}, {30, 1},        {31, 0x10000},  {32, 0x20000},
    {34, 1},       {37, 0x10000},    {42, 0x10000}, {44, 1},        {46, 0xFFFF},   {47, 0xFFFFFFFF},
    {50, 0x10000}, {52, 1},          {56, 0x10000}, {58, 1},        {61, 0xE9200},  {62, 0x10FA808},
    {65, 0x80001}, {108, 28},        {110, 0x11FE}, {124, 0x10000}, {125, 0x10000},
};
// The two passes split the words between table and formula differently. Here 17 and 19 are fixed
// while RGBAToNV12Sreg computes 9, 12 and 28; pass 2 has it the other way round. A word moved into
// a table must leave the formulas, because the formulas run later and would overwrite it.
const SregTable kRGBAToNV12Pass1Defaults = {
    {10, 1},          {11, 0x10000}, {14, 1},        {15, 1},          {17, 0x10000}, {19, 1},       {22, 0x10000},
    {24, 1},          {25, 0x10000}, {26, 0xFFFF},   {27, 0xFFFFFFFF}, {50, 0x10000}, {51, 0x10000}, {52, 1},
    {61, 0x200E9300}, {62, 0x1A840}, {65, 0x200001}, {108, 28},        {110, 0x1800},
};
const SregTable kRGBAToNV12Pass2Defaults = {
    {9, 0x10001},     {10, 1},         {12, 0x20000},    {14, 1},       {15, 1},       {22, 0x10000}, {24, 1},
    {25, 0x10000},    {26, 0xFFFF},    {27, 0xFFFFFFFF}, {28, 0x10002}, {50, 0x10000}, {51, 0x10000}, {52, 1},
    {61, 0x200E9300}, {62, 0x8012840}, {65, 0x400001},   {108, 28},     {110, 0x1801},
};
// The words both passes of RGBA to RGB share; the pass tables add the rest.
const SregTable kRGBAToRGBCommonDefaults = {
    {14, 1},       {17, 0x10000}, {19, 1},       {22, 0x10000}, {24, 1},      {32, 0x10000},    {34, 1},
    {37, 0x10000}, {39, 1},       {42, 0x10000}, {44, 1},       {46, 0xFFFF}, {47, 0xFFFFFFFF}, {48, 0x10001},
    {50, 0x10000}, {52, 1},       {56, 0x10000}, {58, 1},       {108, 2},     {124, 0x10000},   {125, 0x10000},
};
const SregTable kRGBAToRGBPass1Defaults = {
    {11, 0x40000}, {26, 3}, {61, 0xE2210}, {62, 0x3D1C0}, {65, 0x200001},
};
const SregTable kRGBAToRGBPass2Defaults = {
    {11, 0x10000}, {26, 0}, {61, 0xEA400}, {62, 0x7205C20C}, {65, 0x40001},
};

// Colour matrices go to sreg 111..122.
constexpr int kFirstCoefSreg = 111;

// Engine buffer limits of one band.
constexpr uint64_t kNV12ToRGBAMaxPixels = 0x40000;
// Counted in RGBA bytes: 0x80000 / 4 is 131072 pixels, half the pixel limit of the opposite
// conversion.
constexpr uint64_t kRGBAToNV12MaxBytes = 0x80000;
constexpr uint64_t kRGBAToRGBMaxPixels = 8192;

// The colour generators always use the limited-range matrix.
constexpr int kColourCode = 2;

void Apply(const SregTable& table, ZNVEParam& param) {
  for (const SregWord& w : table) param.sreg[w.index] = w.value;
}

// Casting keeps the bit pattern of negative coefficients. The range 111..122 holds twelve words; a
// longer list would run on into 124 and 125, which some default tables set, and the bound only
// stops it at the end of the array. An empty list changes nothing.
void WriteCoefficients(const std::vector<int>& words, ZNVEParam& param) {
  for (size_t i = 0; i < words.size() && kFirstCoefSreg + i < ZNVEParam::kSregCount; ++i) {
    param.sreg[kFirstCoefSreg + i] = static_cast<uint32_t>(words[i]);
  }
}

// n rounded up to a multiple of 128 (32-bit like the length word).
uint32_t A128(uint32_t n) { return (n + 127u) & ~127u; }

// Touches only these three fields. A descriptor that never passes through here stays disabled in a
// zeroed record, which is how a pass leaves out its input or output.
void SetDesc(ZNDmaDesc& desc, uint64_t addr, uint32_t length) {
  desc.enable = 1;
  desc.phy_addr = addr;
  desc.length = length;
}

// Source w x h and destination W x H of a picture or a band.
struct Dims {
  // Unsigned on purpose of the arithmetic below: products wrap modulo 2^32 instead of being
  // undefined, so callers have to keep them in range.
  uint32_t w, h, W, H;
};
Dims PictureDims(const _zn_pic* src, const _zn_pic* dst) {
  return {static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height), static_cast<uint32_t>(dst->width),
          static_cast<uint32_t>(dst->height)};
}
Dims BandDims(const _zn_pic_block* src, const _zn_pic_block* dst) {
  return {src->block_width, src->block_height, dst->block_width, dst->block_height};
}

struct Condition {
  bool holds;
  const char* text;
};

// Prints the first violated condition of a block form; true when all hold.
bool Holds(const char* where, std::initializer_list<Condition> conditions) {
  // Stops at the first failure, so list order decides which message appears. The conditions
  // themselves were all evaluated before the call, so none of them can guard another one in the
  // same list.
  for (const Condition& c : conditions) {
    if (!c.holds) {
      fprintf(stderr, "%s: condition failed: %s\n", where, c.text);
      return false;
    }
  }
  return true;
}

// The size conditions every block form shares. Sizes must be positive and a
// band's RGBA byte offsets must fit the 32-bit offset fields.
bool SizesHold(const char* where, const _zn_pic* in, const _zn_pic* out, int width_multiple, const char* width_text) {
  // For negative sizes the 64-bit product is meaningless, but the test for positive sizes stands
  // before it and fails first. For two positive ints, the product times 4 stays below 2^64 and
  // cannot wrap. For example 32768 x 32768 needs 2^32 bytes and is refused, while 32768 x 32764
  // needs 4294443008 and passes.
  return Holds(where, {{in->height == out->height, "input_pic->height == output_pic->height"},
                       {in->width == out->width, "input_pic->width == output_pic->width"},
                       {in->height % 4 == 0, "input_pic->height % 4 == 0"},
                       {in->width % width_multiple == 0, width_text},
                       {in->width > 0 && in->height > 0, "input_pic->width > 0 && input_pic->height > 0"},
                       {static_cast<uint64_t>(in->width) * static_cast<uint64_t>(in->height) * 4 <= UINT32_MAX,
                        "input_pic->width * input_pic->height * 4 <= 0xFFFFFFFF"}});
}

// Kept apart from the format and size lists because those dereference both pictures while the list
// is being built. Callers join the checks with ||, so a null picture ends the chain here.
bool PicturesGiven(const char* where, const _zn_pic* in, const _zn_pic* out) {
  return Holds(where, {{in != nullptr && out != nullptr, "input_pic != NULL && output_pic != NULL"}});
}

// A band height of 0 (a picture too wide for even the smallest band) would
// never advance the band loop.
bool BandHeightUsable(const char* where, uint32_t band_height, int width) {
  // The height reaches 0 for widths above 65536 in NV12 to RGBA, above 32768 in RGBA to NV12 and
  // above 8192 in RGBA to RGB.
  if (band_height > 0) return true;
  fprintf(stderr, "%s: picture too wide for one band of rows: width %d\n", where, width);
  return false;
}

// Cuts the pictures into bands of band_height rows (the last band takes the
// rows left over) and calls build(source band, destination band) for each.
template <typename Build>
void ForEachBand(const _zn_pic& src, const _zn_pic& dst, uint32_t band_height, Build build) {
  const uint64_t src_width = static_cast<uint32_t>(src.width);
  const uint64_t dst_width = static_cast<uint32_t>(dst.width);
  // Sizes and offsets here count pixels, not bytes, and take rows to be exactly width pixels long;
  // no stride is read, so the planes must be packed without padding.
  const uint64_t band_size = src_width * band_height;
  uint64_t remaining = src_width * static_cast<uint32_t>(src.height);
  uint64_t offset = 0;
  _zn_pic_block sb{src, static_cast<uint32_t>(src_width), 0, 0, 0, 0, 0, 0, 0};
  _zn_pic_block db{dst, static_cast<uint32_t>(dst_width), 0, 0, 0, 0, 0, 0, 0};
  // Both blocks get the same offsets, which is right only because SizesHold has required equal
  // widths and heights.
  auto place = [&](uint64_t src_rows, uint64_t dst_rows) {
    for (_zn_pic_block* b : {&sb, &db}) {
      // The pixel offset becomes a byte offset for each layout: 1 byte per pixel for Y, half a
      // byte for UV, 4 for RGBA and 3 for RGB. With 1920-pixel rows and bands of 136 rows, the
      // second band starts at pixel 261120: Y 261120, UV 130560, RGBA 1044480, RGB 783360 and
      // start_y 136.
      b->y_offset = static_cast<uint32_t>(offset);
      b->uv_offset = static_cast<uint32_t>(offset / 2);
      b->rgba_offset = static_cast<uint32_t>(offset * 4);
      b->rgb_offset = static_cast<uint32_t>(offset * 3);
    }
    sb.block_height = static_cast<uint32_t>(src_rows);
    db.block_height = static_cast<uint32_t>(dst_rows);
    sb.start_y = static_cast<uint32_t>(offset / src_width);
    db.start_y = static_cast<uint32_t>(offset / dst_width);
    // The same two blocks are reused for every band, so build must take what it needs before it
    // returns and keep no pointer to them.
    build(sb, db);
  };
  // The comparison is strict so that a last band of full height is left to the call after the
  // loop. 1920 x 1080 in bands of 136 rows gives seven bands here and one of 128 rows below. When
  // one band holds the whole picture, the loop body does not run at all.
  while (band_size < remaining) {
    place(band_height, band_height);
    remaining -= band_size;
    offset += band_size;
  }
  // The division is exact, since whole rows are all that was ever subtracted.
  if (remaining > 0) place(remaining / src_width, remaining / dst_width);
}

// ---- size-dependent sreg words and DMA descriptors, per job kind

void NV12ToRGBASreg(const Dims& d, ZNVEParam& p) {
  // Drops a remainder, so the width has to be a multiple of 4; the block form checks this.
  const uint32_t groups = d.W / 4;  // 4-pixel groups of a destination row
  p.sreg[17] = groups << 16;
  p.sreg[18] = 0;
  p.sreg[19] = d.H | 0x10000;
  p.sreg[21] = d.w >> 2;
  p.sreg[29] = groups | 0x10000;
  p.sreg[38] = 0;
  p.sreg[39] = d.H >> 1;
  p.sreg[41] = d.w >> 2;
  p.sreg[48] = (groups << 16) + 2;
  // Rounds up to units of 32 and puts the result in the upper half of the word. For a 1920 x 136
  // band: 261120 / 4 = 65280, or 2040 units, giving 0x7F80001. The next word does the same with an
  // eighth of the pixels, 1020 units.
  p.sreg[49] = (((d.w * d.h / 4 + 31) >> 5) << 16) | 1;
  p.sreg[55] = (((d.w * d.h / 8 + 31) >> 5) << 16) | 1;
  // The count minus one is ORed in, so it must stay clear of the constant's bits. A band of
  // 0x40000 pixels gives 0xFFFF; 1920 x 136 gives 0x1B00FEFF.
  p.sreg[69] = (d.W * d.H / 4 - 1) | 0x1B000000;
}

// Plane lengths are rounded up to 128, so they can exceed the real data by up to 127 bytes. A 100
// x 4 band has 400 bytes of Y, 200 of UV and 1600 of RGBA, described as 512, 256 and 1664.
void NV12ToRGBADma(const Dims& d, uint64_t y, uint64_t uv, uint64_t out, uint32_t out_length, ZNVEParam& p) {
  SetDesc(p.desc[kDescInputPlane0], y, A128(d.w * d.h));
  SetDesc(p.desc[kDescInputPlane1], uv, A128(d.w * d.h / 2));
  p.desc[kDescInputPlane1].word56 = 1;
  SetDesc(p.desc[kDescOutput], out, A128(out_length));
}

// Any pass other than 2 counts as the Y pass, here and in the DMA and default-word choices, so the
// three always agree. For a 1920 x 68 band, word 69 is 0x9007F7F in the Y pass and 0x9003FBF in
// the UV pass, which handles half as much data.
void RGBAToNV12Sreg(int pass, const Dims& d, ZNVEParam& p) {
  const uint32_t groups = d.W / 4;
  p.sreg[13] = (d.w >> 2) | 0x10000;
  p.sreg[18] = 0;
  p.sreg[49] = (((d.w * d.h + 31) >> 5) << 16) | 1;
  if (pass != 2) {  // Y plane
    p.sreg[9] = groups | 0x10000;
    p.sreg[12] = d.H << 16;
    p.sreg[21] = 0;
    p.sreg[28] = d.H | groups << 16;
    p.sreg[69] = (d.W * d.H / 4 - 1) | 0x9000000;
  } else {  // UV plane
    p.sreg[17] = groups << 16;
    p.sreg[19] = (d.H >> 1) | 0x10000;
    p.sreg[21] = d.w >> 1;
    p.sreg[69] = (d.W * d.H / 8 - 1) | 0x9000000;
  }
}

// Only pass 1 enables an input descriptor. Pass 2 relies on the pixels pass 1 brought in, so the
// two jobs of a band must stay adjacent and in order.
void RGBAToNV12Dma(int pass, const Dims& d, uint64_t rgba, uint64_t y, uint64_t uv, ZNVEParam& p) {
  if (pass != 2) {
    SetDesc(p.desc[kDescInputPlane0], rgba, A128(d.w * d.h * 4));
    SetDesc(p.desc[kDescOutput], y, A128(d.W * d.H));
  } else {
    SetDesc(p.desc[kDescOutput], uv, A128(d.W * d.H / 2));
  }
}

void RGBAToRGBSreg(int pass, const Dims& d, ZNVEParam& p) {
  // Pass 1 moves 4-byte pixels in 3-byte units, pass 2 32-byte units.
  const bool first = pass != 2;
  // The formulas below serve both passes through these unit sizes: a divides, b is the source unit
  // in bytes and c the destination unit in bytes.
  const uint32_t a = first ? 1 : 32, b = first ? 4 : 32, c = first ? 3 : 32;
  // Pass 2 counts rows in 32-byte units of RGB data, exact when the width is a multiple of 32:
  // 1920 pixels are 5760 bytes, or 180 units. That rule also keeps wp at 3 or more, so wp - 1
  // below cannot wrap.
  const uint32_t Wp = first ? d.W : d.W * 3 / 32, wp = first ? d.w : d.w * 3 / 32;
  // The band's RGB bytes, equal in both passes: for 1920 x 4, 4 * 1920 * 3 and 4 * 180 * 32 are
  // both 23040.
  const uint32_t T = d.H * Wp * c;
  p.sreg[9] = Wp | (c / a) << 16;
  p.sreg[12] = d.H << 16;
  p.sreg[13] = b * wp / a;
  p.sreg[21] = 0;
  // Two values share this word, so the lower one must fit 16 bits. The limit of 8192 pixels
  // ensures it, as 4 * w * (h - 1) stays below 32768. For 1920 x 4, pass 1 packs 7676 and 23040,
  // pass 2 packs 179 and 540.
  p.sreg[27] = ((b * (wp - 1) / a) << 16) | (b * wp * (d.h - 1) / a);
  p.sreg[28] = d.H | Wp << 16;
  p.sreg[29] = p.sreg[55] = (((T + 31) >> (first ? 5 : 7)) << 16) | 1;
  p.sreg[49] = (((d.h * wp * b + 31) >> 5) << 16) | 1;
  p.sreg[69] = ((first ? T / a : T / 4) - 1) | 0x9000000;
}

// Pass 1 only loads and pass 2 only stores, so neither job is useful alone. Lengths go in as
// given, without the rounding to 128 that the colour conversions use.
void RGBAToRGBDma(int pass, uint64_t rgba, uint32_t rgba_length, uint64_t rgb, uint32_t rgb_length, ZNVEParam& p) {
  if (pass != 2) {
    SetDesc(p.desc[kDescInputPlane0], rgba, rgba_length);
  } else {
    SetDesc(p.desc[kDescOutput], rgb, rgb_length);
  }
}

// ---- one job per pass, for a whole picture or for every band

template <typename Gen>
constexpr bool kTwoPasses = !std::is_same_v<Gen, NV12ToRGBA>;
template <typename Gen>
constexpr bool kColourMatrix = !std::is_same_v<Gen, RGBAToRGB>;

template <typename Gen>
void Configure(Gen& gen, _zn_pic* src, _zn_pic* dst, ZNVEParam& job) {
  gen.configSregParam(src, dst, job);
  if constexpr (kColourMatrix<Gen>) gen.configMatricCoef(kColourCode, job);
  gen.configDMAParam(src, dst, job);
}

// AppendJobs selects this overload or the one above by the type of its picture pointers. A step
// added to one is needed in the other too.
template <typename Gen>
void Configure(Gen& gen, _zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& job) {
  gen.configSregParamBlock(src, dst, job);
  if constexpr (kColourMatrix<Gen>) gen.configMatricCoef(kColourCode, job);
  gen.configDMAParamBlock(src, dst, job);
}

// Appends the job of every pass (pass 1 first), each record starting zero.
template <typename Gen, typename Pictures>
void AppendJobs(Gen& gen, Pictures* src, Pictures* dst, std::vector<ZNVEParam>& jobs) {
  for (int pass = 1; pass <= (kTwoPasses<Gen> ? 2 : 1); ++pass) {
    // The generator's methods read pass from the object, so it has to be set before any of them
    // runs. This also makes a two-pass generator unsuitable for use by two threads at once.
    if constexpr (kTwoPasses<Gen>) gen.pass = pass;
    // A new record for each pass keeps pass 1's enabled descriptors and its words out of the pass
    // 2 job.
    ZNVEParam job;
    gen.initDefaultSreg(job);
    Configure(gen, src, dst, job);
    jobs.push_back(job);
  }
  // Leaves the object at pass 1, so direct calls to its methods afterwards produce pass 1 words.
  if constexpr (kTwoPasses<Gen>) gen.pass = 1;
}

// The block forms after their checks: the jobs of every band.
template <typename Gen>
void AppendBandJobs(Gen& gen, const char* where, _zn_pic* src, _zn_pic* dst, std::vector<ZNVEParam>& jobs) {
  const uint32_t band_height = gen.calcIdealBlockHeight(src->width, src->height);
  if (!BandHeightUsable(where, band_height, src->width)) return;
  // Jobs come out band by band, with all passes of one band before the next band begins.
  ForEachBand(*src, *dst, band_height, [&](_zn_pic_block& sb, _zn_pic_block& db) { AppendJobs(gen, &sb, &db, jobs); });
}

}  // namespace

// ---------------------------------------------------------------- NV12 to RGBA

void NV12ToRGBA::initDefaultSreg(ZNVEParam& param) {
  param.header[1] = kJobColourConvert;
  Apply(kNV12ToRGBADefaults, param);
}

void NV12ToRGBA::configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  NV12ToRGBASreg(PictureDims(src, dst), param);
}

// Takes the output length from dst->size, which the caller must have filled in; the input lengths
// come from the dimensions.
void NV12ToRGBA::configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  NV12ToRGBADma(PictureDims(src, dst), src->phy_addr[0], src->phy_addr[1], dst->phy_addr[0], dst->size, param);
}

void NV12ToRGBA::configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  NV12ToRGBASreg(BandDims(src, dst), param);
}

// The size field describes the whole picture, so a band's output length is computed from its own
// rows, and each plane's base address is moved on by the band's byte offset.
void NV12ToRGBA::configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  const Dims d = BandDims(src, dst);
  NV12ToRGBADma(d, src->pic.phy_addr[0] + src->y_offset, src->pic.phy_addr[1] + src->uv_offset,
                dst->pic.phy_addr[0] + dst->rgba_offset, d.W * d.H * 4, param);
}

std::vector<int> NV12ToRGBA::calcCoefMatric(int code) { return ColourMatrixWords(ColourDirection::kYUVToRGB, code); }

void NV12ToRGBA::configMatricCoef(int code, ZNVEParam& param) { WriteCoefficients(calcCoefMatric(code), param); }

uint32_t NV12ToRGBA::calcIdealBlockHeight(uint32_t width, uint32_t height) {
  // The 64-bit product cannot wrap. A width of 0 also returns here, so the division below never
  // sees it.
  if (static_cast<uint64_t>(width) * height <= kNV12ToRGBAMaxPixels) return height;
  // Rounding down to a multiple of 4 keeps the chroma rows of every band whole. 262144 / 1920 is
  // 136, already a multiple of 4; a width of 1280 gives 204.
  return static_cast<uint32_t>(kNV12ToRGBAMaxPixels / width) & ~3u;
}

// Runs none of the block form's checks and makes no bands: pointers, formats, sizes and the fit in
// the engine's buffer are up to the caller.
std::vector<ZNVEParam> NV12ToRGBA::GenVeParam(_zn_pic* src, _zn_pic* dst) {
  std::vector<ZNVEParam> jobs;
  AppendJobs(*this, src, dst, jobs);
  return jobs;
}

std::vector<ZNVEParam> NV12ToRGBA::GenVeParamBlock(_zn_pic* src, _zn_pic* dst) {
  static const char kWhere[] = "NV12ToRGBA::GenVeParamBlock";
  std::vector<ZNVEParam> jobs;
  // A failed check returns an empty list, with the reason on stderr.
  if (!PicturesGiven(kWhere, src, dst) ||
      !Holds(kWhere, {{src->format == ZN_FORMAT_YUV420SP_NV12 || src->format == ZN_FORMAT_YUV420SP_NV21,
                       "input_pic->format == ZN_FORMAT_YUV420SP_NV12 || input_pic->format == "
                       "ZN_FORMAT_YUV420SP_NV21"},
                      {dst->format == ZN_FORMAT_RGBA, "output_pic->format == ZN_FORMAT_RGBA"}}) ||
      !SizesHold(kWhere, src, dst, 4, "input_pic->width % 4 == 0")) {
    return jobs;
  }
  AppendBandJobs(*this, kWhere, src, dst, jobs);
  return jobs;
}

// ---------------------------------------------------------------- RGBA to NV12

void RGBAToNV12::initDefaultSreg(ZNVEParam& param) {
  param.header[1] = kJobColourConvert;
  Apply(pass == 2 ? kRGBAToNV12Pass2Defaults : kRGBAToNV12Pass1Defaults, param);
}

void RGBAToNV12::configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  RGBAToNV12Sreg(pass, PictureDims(src, dst), param);
}

void RGBAToNV12::configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  RGBAToNV12Dma(pass, PictureDims(src, dst), src->phy_addr[0], dst->phy_addr[0], dst->phy_addr[1], param);
}

void RGBAToNV12::configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  RGBAToNV12Sreg(pass, BandDims(src, dst), param);
}

void RGBAToNV12::configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  RGBAToNV12Dma(pass, BandDims(src, dst), src->pic.phy_addr[0] + src->rgba_offset, dst->pic.phy_addr[0] + dst->y_offset,
                dst->pic.phy_addr[1] + dst->uv_offset, param);
}

std::vector<int> RGBAToNV12::calcCoefMatric(int code) { return ColourMatrixWords(ColourDirection::kRGBToYUV, code); }

void RGBAToNV12::configMatricCoef(int code, ZNVEParam& param) { WriteCoefficients(calcCoefMatric(code), param); }

uint32_t RGBAToNV12::calcIdealBlockHeight(uint32_t width, uint32_t height) {
  if (static_cast<uint64_t>(width) * height * 4 <= kRGBAToNV12MaxBytes) return height;
  // For a width of 1920, 524288 / 7680 gives 68 rows, so 1080 rows make 16 bands and, with two
  // passes each, 32 jobs.
  return static_cast<uint32_t>(kRGBAToNV12MaxBytes / (static_cast<uint64_t>(width) * 4)) & ~3u;
}

std::vector<ZNVEParam> RGBAToNV12::GenVeParam(_zn_pic* src, _zn_pic* dst) {
  std::vector<ZNVEParam> jobs;
  AppendJobs(*this, src, dst, jobs);
  return jobs;
}

std::vector<ZNVEParam> RGBAToNV12::GenVeParamBlock(_zn_pic* src, _zn_pic* dst) {
  static const char kWhere[] = "RGBAToNV12::GenVeParamBlock";
  std::vector<ZNVEParam> jobs;
  if (!PicturesGiven(kWhere, src, dst) ||
      !Holds(kWhere, {{src->format == ZN_FORMAT_RGBA, "input_pic->format == ZN_FORMAT_RGBA"},
                      {dst->format == ZN_FORMAT_YUV420SP_NV12, "output_pic->format == ZN_FORMAT_YUV420SP_NV12"}}) ||
      !SizesHold(kWhere, src, dst, 4, "input_pic->width % 4 == 0")) {
    return jobs;
  }
  AppendBandJobs(*this, kWhere, src, dst, jobs);
  return jobs;
}

// ---------------------------------------------------------------- RGBA to RGB

void RGBAToRGB::initDefaultSreg(ZNVEParam& param) {
  param.header[1] = kJobRGBAToRGB;
  Apply(kRGBAToRGBCommonDefaults, param);
  // The common and pass tables share no index, so neither call overwrites the other's words.
  Apply(pass == 2 ? kRGBAToRGBPass2Defaults : kRGBAToRGBPass1Defaults, param);
}

void RGBAToRGB::configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  RGBAToRGBSreg(pass, PictureDims(src, dst), param);
}

void RGBAToRGB::configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param) {
  // Both lengths are the pictures' own size fields, so both must be set, unlike in the block form,
  // which computes them from the band.
  RGBAToRGBDma(pass, src->phy_addr[0], src->size, dst->phy_addr[0], dst->size, param);
}

void RGBAToRGB::configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  RGBAToRGBSreg(pass, BandDims(src, dst), param);
}

void RGBAToRGB::configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param) {
  const Dims d = BandDims(src, dst);
  RGBAToRGBDma(pass, src->pic.phy_addr[0] + src->rgba_offset, d.w * d.h * 4, dst->pic.phy_addr[0] + dst->rgb_offset,
               d.W * d.H * 3, param);
}

uint32_t RGBAToRGB::calcIdealBlockHeight(uint32_t width, uint32_t height) {
  if (static_cast<uint64_t>(width) * height <= kRGBAToRGBMaxPixels) return height;
  const uint32_t rows = static_cast<uint32_t>(kRGBAToRGBMaxPixels / width);
  // Fewer than 4 rows are kept as they are, since RGB has no half-height plane to align: 2560
  // pixels give 3 rows. From 4 rows up the count is rounded down, so a width of 1088 gives 7 and
  // then 4.
  return rows >= 4 ? rows & ~3u : rows;
}

std::vector<ZNVEParam> RGBAToRGB::GenVeParam(_zn_pic* src, _zn_pic* dst) {
  std::vector<ZNVEParam> jobs;
  AppendJobs(*this, src, dst, jobs);
  return jobs;
}

// Adds to the caller's list and leaves the jobs already in it alone. A failed check adds nothing,
// and the message on stderr is the only other sign.
void RGBAToRGB::GenVeParamBlock(_zn_pic* src, _zn_pic* dst, std::vector<ZNVEParam>& jobs) {
  static const char kWhere[] = "RGBAToRGB::GenVeParamBlock";
  if (!PicturesGiven(kWhere, src, dst) ||
      !Holds(kWhere, {{src->format == ZN_FORMAT_RGBA, "input_pic->format == ZN_FORMAT_RGBA"},
                      {dst->format == ZN_FORMAT_RGB, "output_pic->format == ZN_FORMAT_RGB"}}) ||
      !SizesHold(kWhere, src, dst, 32, "input_pic->width % 32 == 0")) {
    return;
  }
  AppendBandJobs(*this, kWhere, src, dst, jobs);
}

// A single job without passes, default words or matrix: both its input and its output descriptor
// are enabled.
std::vector<ZNVEParam> RGBAToRGB::GenVeParamMemToMem(_zn_pic* src, _zn_pic* dst) {
  ZNVEParam job;
  job.header[1] = kJobMemToMem;
  ZNDmaDesc& in = job.desc[kDescInputPlane0];
  SetDesc(in, src->phy_addr[0], 3);
  // The input is described pixel by pixel, 3 bytes long, with the number of pixels less one as the
  // count: 1920 x 1080 gives 2073599. The picture needs at least one pixel, because zero would
  // wrap to 0xFFFFFFFF.
  in.count = static_cast<uint32_t>(src->width) * static_cast<uint32_t>(src->height) - 1;
  in.word40 = 1;
  SetDesc(job.desc[kDescOutput], dst->phy_addr[0], dst->size);
  return {job};
}

}  // namespace zncv
