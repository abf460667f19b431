// Vector-engine job generators: golden bytes of whole records, the band cuts
// of the block forms with their worked values, the colour matrix words and the
// refused pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zncv/ve_param.h"

namespace {

using testing::HasSubstr;
using zncv::ZNVEParam;

// Checks the job records that the picture converters generate, without running any of them. Pic
// describes a picture by size, format and made-up plane addresses, a generator turns a source and
// a destination into ZNVEParam records, and Golden holds the expected bytes of such a record. The
// whole-picture tests compare complete records, while the band tests check selected addresses,
// lengths and words, where the arithmetic of cutting a picture shows. The four plane addresses lie
// 2 GiB apart and none fits in 32 bits, so a truncated address or a swapped plane gives a
// different value.
constexpr uint64_t kSrc0 = 0x100000000ull, kSrc1 = 0x180000000ull, kDst0 = 0x200000000ull, kDst1 = 0x280000000ull;

// No pixel memory is attached: the virtual addresses stay null and the physical ones are just
// numbers to be found again in the jobs. Sizes are not checked here, so the refusal test can also
// build pictures with a zero or negative side.
_zn_pic Pic(int w, int h, _zn_pic_format format, bool source) {
  _zn_pic p{};
  p.width = w;
  p.height = h;
  p.format = format;
  p.phy_addr[0] = source ? kSrc0 : kDst0;
  p.phy_addr[1] = source ? kSrc1 : kDst1;
  p.size = getSize(w, h, format);
  return p;
}

// A record's expected bytes: all zero but for the values put.
class Golden {
 public:
  // Starting from zeros means that a byte the generator sets and the test does not list shows up
  // as a difference.
  Golden() : bytes_(sizeof(ZNVEParam), 0) {}
  // Stores the value lowest byte first, whatever the host's byte order: Put(436, 129, 4) writes
  // 0x81, 0, 0, 0. Returns the object so that calls can be chained; a later Put over the same
  // offset wins.
  Golden& Put(size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  // Descriptor d: enable byte, address, length word, and the word at 56.
  Golden& Desc(int d, uint64_t addr, uint32_t length, uint32_t word56 = 0) {
    // Descriptors are 72 bytes apart. Descriptor 3 starts at byte 216, so its address is at 232,
    // its length at 240 and its last word at 272.
    const size_t base = 72 * d;
    return Put(base, 1, 1).Put(base + 16, addr, 8).Put(base + 24, length, 4).Put(base + 56, word56, 4);
  }
  Golden& Kind(uint32_t kind) { return Put(436, kind, 4); }
  // Word n of sreg lies at byte 452 + 4 * n, so sreg[111], the first coefficient, is at 896. Words
  // left out of the map are expected to be 0.
  Golden& Sregs(const std::map<int, uint32_t>& words) {
    for (const auto& [index, value] : words) Put(452 + 4 * index, value, 4);
    return *this;
  }
  // Differences as "offset: got/want" lines, empty when equal.
  std::string Diff(const ZNVEParam& job) const {
    // The record is compared as raw bytes, so the gaps between the listed fields are checked as
    // well.
    std::vector<uint8_t> got(sizeof(job));
    memcpy(got.data(), &job, sizeof(job));
    std::string out;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != bytes_[i])
        out += std::to_string(i) + ": " + std::to_string(got[i]) + "/" + std::to_string(bytes_[i]) + "\n";
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Colour matrix code 2, as stored: NV12 to RGBA and RGBA to NV12.
const std::vector<int> kYUVToRGB2 = {0x12a0,   0x0,     0x1989, 0xf21168, 0x12a0, 0xfff9be,
                                     0xfff2fe, 0x877cf, 0x12a0, 0x204a,   0x0,    0xeeb127};
// The words are 24-bit two's complement numbers with 12 fraction bits: 0x10800 is 67584 / 4096 =
// 16.5, 0x80800 is 128.5, and 0xfffda2 is -606 / 4096, about -0.148.
const std::vector<int> kRGBToYUV2 = {0x41d, 0x810,   0x191, 0x10800,  0xfffda2, 0xfffb58,
                                     0x706, 0x80800, 0x706, 0xfffa1d, 0xfffedd, 0x80800};

// Puts the twelve coefficients into sreg[111] to sreg[122]. The map is taken by value, so the
// caller's words are not touched; an entry already at one of those indices would be overwritten.
std::map<int, uint32_t> WithCoefficients(std::map<int, uint32_t> words, const std::vector<int>& coef) {
  for (size_t i = 0; i < coef.size(); ++i) words[111 + static_cast<int>(i)] = static_cast<uint32_t>(coef[i]);
  return words;
}

TEST(VeParam, NV12ToRGBAWholePictureGoldenBytes) {
  _zn_pic src = Pic(16, 8, ZN_FORMAT_YUV420SP_NV12, true), dst = Pic(16, 8, ZN_FORMAT_RGBA, false);
  // For 16 x 8 pixels the Y plane has 128 bytes and the RGBA output 512. The UV plane has 64
  // bytes, yet descriptor 5 carries 128, the next multiple of 128.
  const auto jobs = zncv::NV12ToRGBA().GenVeParam(&src, &dst);
  ASSERT_EQ(jobs.size(), 1u);
  const Golden golden =
      Golden()
          .Desc(0, kSrc0, 128)
          .Desc(5, kSrc1, 128, 1)
          .Desc(3, kDst0, 512)
          .Kind(129)
          .Sregs(WithCoefficients(
              {{9, 0x10001},  {12, 0x10000},  {13, 0x10000},   {14, 0x10001}, {17, 0x40000},    {19, 0x10008},
               {21, 4},       {22, 0x10000},  {24, 1},         {26, 0xFFFF},  {27, 0xFFFFFFFF}, {28, 0x10001},
               {29, 0x10004}, {30, 1},        {31, 0x10000},   {32, 0x20000}, {34, 1},          {37, 0x10000},
               {39, 4},       {41, 4},        {42, 0x10000},   {44, 1},       {46, 0xFFFF},     {47, 0xFFFFFFFF},
               {48, 0x40002}, {49, 0x10001},  {50, 0x10000},   {52, 1},       {55, 0x10001},    {56, 0x10000},
               {58, 1},       {61, 0xE9200},  {62, 0x10FA808}, {65, 0x80001}, {69, 0x1B00001F}, {108, 28},
               {110, 0x11FE}, {124, 0x10000}, {125, 0x10000}},
              kYUVToRGB2));
  // Comparing the text of the differences with an empty string makes a failure list each wrong
  // offset with the byte got and the byte wanted.
  EXPECT_EQ(golden.Diff(jobs[0]), "");
}

TEST(VeParam, RGBAToNV12WholePictureTwoPasses) {
  _zn_pic src = Pic(640, 480, ZN_FORMAT_RGBA, true), dst = Pic(640, 480, ZN_FORMAT_YUV420SP_NV12, false);
  // Pass 1 reads the 640 * 480 * 4 = 1228800 source bytes and writes the 307200 bytes of Y. Pass 2
  // has no source descriptor enabled. Both passes carry the same coefficients.
  const auto jobs = zncv::RGBAToNV12().GenVeParam(&src, &dst);
  ASSERT_EQ(jobs.size(), 2u);
  const Golden pass1 = Golden()
                           .Desc(0, kSrc0, 1228800)
                           .Desc(3, kDst0, 307200)
                           .Kind(129)
                           .Sregs(WithCoefficients(
                               {{9, 0x100A0},     {10, 1},        {11, 0x10000},   {12, 0x1E00000},  {13, 0x100A0},
                                {14, 1},          {15, 1},        {17, 0x10000},   {19, 1},          {22, 0x10000},
                                {24, 1},          {25, 0x10000},  {26, 0xFFFF},    {27, 0xFFFFFFFF}, {28, 0xA001E0},
                                {49, 0x25800001}, {50, 0x10000},  {51, 0x10000},   {52, 1},          {61, 0x200E9300},
                                {62, 0x1A840},    {65, 0x200001}, {69, 0x9012BFF}, {108, 28},        {110, 0x1800}},
                               kRGBToYUV2));
  // Pass 2 writes only the UV plane: descriptor 3 at plane 1, A128(153600).
  const Golden pass2 = Golden()
                           .Desc(3, kDst1, 153600)
                           .Kind(129)
                           .Sregs(WithCoefficients(
                               {{9, 0x10001},     {10, 1},        {12, 0x20000},   {13, 0x100A0},    {14, 1},
                                {15, 1},          {17, 0xA00000}, {19, 0x100F0},   {21, 0x140},      {22, 0x10000},
                                {24, 1},          {25, 0x10000},  {26, 0xFFFF},    {27, 0xFFFFFFFF}, {28, 0x10002},
                                {49, 0x25800001}, {50, 0x10000},  {51, 0x10000},   {52, 1},          {61, 0x200E9300},
                                {62, 0x8012840},  {65, 0x400001}, {69, 0x90095FF}, {108, 28},        {110, 0x1801}},
                               kRGBToYUV2));
  EXPECT_EQ(pass1.Diff(jobs[0]), "");
  EXPECT_EQ(pass2.Diff(jobs[1]), "");
}

TEST(VeParam, RGBAToRGBWholePictureAndMemToMem) {
  _zn_pic src = Pic(64, 4, ZN_FORMAT_RGBA, true), dst = Pic(64, 4, ZN_FORMAT_RGB, false);
  // Words that both passes share. The picture's height shows in sreg[12], as 4 rows in the upper
  // 16 bits: 0x40000.
  const std::map<int, uint32_t> common = {
      {14, 1},          {17, 0x10000},  {19, 1},        {22, 0x10000}, {24, 1},       {32, 0x10000},
      {34, 1},          {37, 0x10000},  {39, 1},        {42, 0x10000}, {44, 1},       {46, 0xFFFF},
      {47, 0xFFFFFFFF}, {48, 0x10001},  {50, 0x10000},  {52, 1},       {56, 0x10000}, {58, 1},
      {108, 2},         {124, 0x10000}, {125, 0x10000}, {12, 0x40000}};
  // map::insert keeps an entry that is already there, so a word listed for one pass would take
  // precedence over the shared one.
  auto with = [&](std::map<int, uint32_t> words) {
    words.insert(common.begin(), common.end());
    return words;
  };
  // Here the two ends of the transfer are split: pass 1 has just the source descriptor, 64 * 4 * 4
  // = 1024 bytes, and pass 2 just the destination, 64 * 4 * 3 = 768 bytes.
  const auto jobs = zncv::RGBAToRGB().GenVeParam(&src, &dst);
  ASSERT_EQ(jobs.size(), 2u);
  const Golden pass1 = Golden()
                           .Desc(0, kSrc0, 1024)
                           .Kind(210)
                           .Sregs(with({{9, 0x30040},
                                        {11, 0x40000},
                                        {13, 256},
                                        {26, 3},
                                        {27, 0xFC0300},
                                        {28, 0x400004},
                                        {29, 0x180001},
                                        {49, 0x200001},
                                        {55, 0x180001},
                                        {61, 0xE2210},
                                        {62, 0x3D1C0},
                                        {65, 0x200001},
                                        {69, 0x90002FF}}));
  const Golden pass2 = Golden()
                           .Desc(3, kDst0, 768)
                           .Kind(210)
                           .Sregs(with({{9, 0x10006},
                                        {11, 0x10000},
                                        {13, 6},
                                        {27, 0x50012},
                                        {28, 0x60004},
                                        {29, 0x60001},
                                        {49, 0x180001},
                                        {55, 0x60001},
                                        {61, 0xEA400},
                                        {62, 0x7205C20C},
                                        {65, 0x40001},
                                        {69, 0x90000BF}}));
  EXPECT_EQ(pass1.Diff(jobs[0]), "");
  EXPECT_EQ(pass2.Diff(jobs[1]), "");

  // Both pictures of the copy are built as destinations, so source and target have the same
  // address, kDst0. The source descriptor holds the element size 3 and, at byte 28, the element
  // count less one, 255; the destination holds the full 768 bytes.
  _zn_pic copy_dst = Pic(64, 4, ZN_FORMAT_RGB, false);
  const auto copy = zncv::RGBAToRGB().GenVeParamMemToMem(&dst, &copy_dst);
  ASSERT_EQ(copy.size(), 1u);
  // 256 elements of 3 bytes; job kind 0, no sreg words.
  const Golden mem = Golden().Desc(0, kDst0, 3).Put(28, 255, 4).Put(40, 1, 8).Desc(3, kDst0, 768);
  EXPECT_EQ(mem.Diff(copy[0]), "");
}

TEST(VeParam, BandHeights) {
  struct Case {
    const char* generator;
    uint32_t w, h, rows;
  };
  // The expected rows follow from a pixel limit per band: 262144 for NV12ToRGBA, 131072 for
  // RGBAToNV12 and 8192 for RGBAToRGB. 262144 / 1920 is 136.5, giving 136, and 8192 / 1500 is 5.4,
  // giving 4. The first two give 0 once four rows no longer fit, as at width 65540; RGBAToRGB goes
  // down to 2 rows and 1 row, and gives 0 when not even one row fits.
  const Case cases[] = {
      {"NV12ToRGBA", 1920, 1080, 136}, {"NV12ToRGBA", 512, 512, 512},  {"NV12ToRGBA", 65536, 4, 4},
      {"NV12ToRGBA", 65540, 4, 0},     {"RGBAToNV12", 1920, 1080, 68}, {"RGBAToNV12", 256, 512, 512},
      {"RGBAToNV12", 32768, 4, 4},     {"RGBAToNV12", 32772, 4, 0},    {"RGBAToRGB", 2048, 8, 4},
      {"RGBAToRGB", 1024, 8, 8},       {"RGBAToRGB", 1500, 8, 4},      {"RGBAToRGB", 8192, 4, 1},
      {"RGBAToRGB", 4096, 4, 2},       {"RGBAToRGB", 8224, 4, 0},
  };
  for (const Case& c : cases) {
    const std::string g = c.generator;
    // A name that is neither of the first two falls through to RGBAToRGB, so a new generator needs
    // its own branch here.
    const uint32_t rows = g == "NV12ToRGBA"   ? zncv::NV12ToRGBA().calcIdealBlockHeight(c.w, c.h)
                          : g == "RGBAToNV12" ? zncv::RGBAToNV12().calcIdealBlockHeight(c.w, c.h)
                                              : zncv::RGBAToRGB().calcIdealBlockHeight(c.w, c.h);
    EXPECT_EQ(rows, c.rows) << g << " " << c.w << " x " << c.h;
  }
}

// 1080 rows are 7 * 136 + 128, hence eight jobs. The shorter last band is where a length or row
// count carried over from the other bands would show.
TEST(VeParam, NV12ToRGBABands) {
  _zn_pic src = Pic(1920, 1080, ZN_FORMAT_YUV420SP_NV12, true), dst = Pic(1920, 1080, ZN_FORMAT_RGBA, false);
  const auto jobs = zncv::NV12ToRGBA().GenVeParamBlock(&src, &dst);
  ASSERT_EQ(jobs.size(), 8u);
  // Seven bands of 136 rows, then 128; band k starts at pixel k x 1920 x 136.
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(jobs[k].desc[0].phy_addr, kSrc0 + k * 261120) << k;
    EXPECT_EQ(jobs[k].desc[0].length, 261120u) << k;
    // The low 16 bits of sreg[19] are the rows of the band: 0x88 is 136 here, and the last band
    // has 0x80, which is 128.
    EXPECT_EQ(jobs[k].sreg[19], 0x10088u) << k;
  }
  const ZNVEParam& last = jobs[7];
  // The last band starts at pixel 7 * 261120 = 1827840. The Y offset is that number, the UV offset
  // half of it because two rows share one UV row, and the RGBA offset four times it.
  EXPECT_EQ(last.desc[0].phy_addr, kSrc0 + 1827840);
  EXPECT_EQ(last.desc[5].phy_addr, kSrc1 + 913920);
  EXPECT_EQ(last.desc[3].phy_addr, kDst0 + 7311360);
  EXPECT_EQ(last.desc[0].length, 245760u);
  EXPECT_EQ(last.desc[5].length, 122880u);
  EXPECT_EQ(last.desc[3].length, 983040u);
  EXPECT_EQ(last.sreg[19], 0x10080u);
  EXPECT_EQ(std::vector<int>(last.sreg + 111, last.sreg + 123), std::vector<int>(kYUVToRGB2.begin(), kYUVToRGB2.end()));

  // 512 x 512 is exactly the limit: one band, the whole picture.
  src = Pic(512, 512, ZN_FORMAT_YUV420SP_NV21, true);
  dst = Pic(512, 512, ZN_FORMAT_RGBA, false);
  // The source is NV21 this time, so the second accepted input format is covered too.
  const auto one = zncv::NV12ToRGBA().GenVeParamBlock(&src, &dst);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].desc[0].length, 262144u);
  EXPECT_EQ(one[0].sreg[19], 0x10200u);
}

// Band k occupies jobs 2k and 2k + 1, pass 1 before pass 2. Fifteen bands of 68 rows cover 1020
// rows and leave 60 for the last.
TEST(VeParam, RGBAToNV12Bands) {
  _zn_pic src = Pic(1920, 1080, ZN_FORMAT_RGBA, true), dst = Pic(1920, 1080, ZN_FORMAT_YUV420SP_NV12, false);
  const auto jobs = zncv::RGBAToNV12().GenVeParamBlock(&src, &dst);
  // Fifteen bands of 68 rows and one of 60, each as pass 1 and pass 2.
  ASSERT_EQ(jobs.size(), 32u);
  // Job 2 opens band 1, which starts 68 * 1920 = 130560 pixels in: 522240 bytes into the RGBA
  // source and, for job 3, 65280 bytes into the UV plane.
  EXPECT_EQ(jobs[2].desc[0].phy_addr, kSrc0 + 522240);
  EXPECT_EQ(jobs[3].desc[3].phy_addr, kDst1 + 65280);
  EXPECT_EQ(jobs[30].desc[0].phy_addr, kSrc0 + 7833600);
  EXPECT_EQ(jobs[30].desc[3].phy_addr, kDst0 + 1958400);
  // The upper 16 bits hold the rows of the band: 0x3C is 60.
  EXPECT_EQ(jobs[30].sreg[12], 0x3C0000u);
  EXPECT_EQ(jobs[31].desc[3].phy_addr, kDst1 + 979200);
  EXPECT_EQ(jobs[31].desc[3].length, 57600u);
  EXPECT_EQ(jobs[31].desc[0].enable, 0);
}

// This form adds its jobs to a vector passed in by the caller, which starts here with one job to
// show that the new ones go behind it.
TEST(VeParam, RGBAToRGBBandsAppend) {
  _zn_pic src = Pic(2048, 8, ZN_FORMAT_RGBA, true), dst = Pic(2048, 8, ZN_FORMAT_RGB, false);
  std::vector<ZNVEParam> jobs(1);
  zncv::RGBAToRGB().GenVeParamBlock(&src, &dst, jobs);
  // Two bands of 4 rows, pass 1 and pass 2 each, after the caller's job.
  ASSERT_EQ(jobs.size(), 5u);
  // One entry per new job: the descriptor that must be enabled, with its address and length. A
  // band of 4 rows of 2048 pixels is 32768 bytes of RGBA and 24576 bytes of RGB.
  const struct {
    int desc;
    uint64_t addr;
    uint32_t length;
  } want[] = {{0, kSrc0, 32768}, {3, kDst0, 24576}, {0, kSrc0 + 32768, 32768}, {3, kDst0 + 24576, 24576}};
  for (int k = 0; k < 4; ++k) {
    const ZNVEParam& job = jobs[k + 1];
    EXPECT_EQ(job.desc[want[k].desc].phy_addr, want[k].addr) << k;
    EXPECT_EQ(job.desc[want[k].desc].length, want[k].length) << k;
    // The descriptors in play are 0 and 3, so 3 minus one of them is the other, which must be off
    // in this pass.
    EXPECT_EQ(job.desc[3 - want[k].desc].enable, 0) << k;
    EXPECT_EQ(job.sreg[12], 0x40000u) << k;
  }

  // Width 8192: bands of one row.
  src = Pic(8192, 4, ZN_FORMAT_RGBA, true);
  dst = Pic(8192, 4, ZN_FORMAT_RGB, false);
  std::vector<ZNVEParam> rows;
  zncv::RGBAToRGB().GenVeParamBlock(&src, &dst, rows);
  ASSERT_EQ(rows.size(), 8u);
  // With one row per band, rows[2] is pass 1 of row 1, 8192 * 4 bytes into the source, and rows[7]
  // is pass 2 of row 3, 3 * 8192 * 3 = 73728 bytes into the destination.
  EXPECT_EQ(rows[2].desc[0].phy_addr, kSrc0 + 32768);
  EXPECT_EQ(rows[7].desc[3].phy_addr, kDst0 + 73728);
  EXPECT_EQ(rows[7].sreg[12], 0x10000u);
}

TEST(VeParam, ColourMatrixWords) {
  EXPECT_EQ(zncv::NV12ToRGBA().calcCoefMatric(2), kYUVToRGB2);
  // 0xF21168 - 0x1000000 is -913048, and divided by 4096 that is -222.912. The word is stored as a
  // positive int, without sign extension beyond 24 bits.
  EXPECT_EQ(zncv::NV12ToRGBA().calcCoefMatric(2)[3], 0xF21168);  // -222.912
  EXPECT_EQ(zncv::NV12ToRGBA().calcCoefMatric(0), std::vector<int>({0x1000, 0x0, 0x123d, 0xf6e1a1, 0x1000, 0xfff9b0,
                                                                    0xfff6b6, 0x7cd50, 0x1000, 0x2084, 0x0, 0xefbe3d}));
  EXPECT_EQ(zncv::NV12ToRGBA().calcCoefMatric(1), std::vector<int>({0x1000, 0x0, 0x166f, 0xf4c8b4, 0x1000, 0xfffa7e,
                                                                    0xfff493, 0x8775c, 0x1000, 0x1c5a, 0x0, 0xf1d2f2}));
  EXPECT_TRUE(zncv::NV12ToRGBA().calcCoefMatric(3).empty());
  // The two directions accept different codes: NV12ToRGBA knows 0, 1 and 2, while RGBAToNV12 gives
  // an empty list for 0.
  EXPECT_EQ(zncv::RGBAToNV12().calcCoefMatric(2), kRGBToYUV2);
  EXPECT_TRUE(zncv::RGBAToNV12().calcCoefMatric(0).empty());
}

// The expected message is the condition that should have held, not a description of the failure,
// so rewording a check in a generator changes what this test has to expect.
TEST(VeParam, BlockFormsRefuseWithTheConditionText) {
  struct Case {
    const char* generator;
    int in_w, in_h, out_w, out_h;
    _zn_pic_format in, out;
    std::string message;
  };
  const auto NV12 = ZN_FORMAT_YUV420SP_NV12, RGBA = ZN_FORMAT_RGBA, RGB = ZN_FORMAT_RGB;
  // The edge values are chosen to get past the other checks. 65540, 32772 and 8224 satisfy the
  // width multiples and fail on band height alone. 65536 x 16384 x 4 is exactly 2^32, one more
  // than the limit. The sides -64 and 0 leave no remainder, so the sign check has to catch them.
  const std::vector<Case> cases = {
      {"NV12ToRGBA", 64, 64, 64, 64, RGB, RGBA,
       "input_pic->format == ZN_FORMAT_YUV420SP_NV12 || input_pic->format == ZN_FORMAT_YUV420SP_NV21"},
      {"NV12ToRGBA", 64, 64, 64, 64, NV12, RGB, "output_pic->format == ZN_FORMAT_RGBA"},
      {"NV12ToRGBA", 64, 64, 64, 32, NV12, RGBA, "input_pic->height == output_pic->height"},
      {"NV12ToRGBA", 64, 64, 32, 64, NV12, RGBA, "input_pic->width == output_pic->width"},
      {"NV12ToRGBA", 64, 62, 64, 62, NV12, RGBA, "input_pic->height % 4 == 0"},
      {"NV12ToRGBA", 62, 64, 62, 64, NV12, RGBA, "input_pic->width % 4 == 0"},
      {"NV12ToRGBA", -64, 64, -64, 64, NV12, RGBA, "input_pic->width > 0 && input_pic->height > 0"},
      {"NV12ToRGBA", 65540, 4, 65540, 4, NV12, RGBA, "picture too wide for one band of rows: width 65540"},
      {"NV12ToRGBA", 65536, 16384, 65536, 16384, NV12, RGBA, "input_pic->width * input_pic->height * 4 <= 0xFFFFFFFF"},
      {"RGBAToNV12", 64, 64, 64, 64, NV12, NV12, "input_pic->format == ZN_FORMAT_RGBA"},
      {"RGBAToNV12", 64, 64, 64, 64, RGBA, RGBA, "output_pic->format == ZN_FORMAT_YUV420SP_NV12"},
      {"RGBAToNV12", 64, 64, 64, 60, RGBA, NV12, "input_pic->height == output_pic->height"},
      {"RGBAToNV12", 66, 64, 66, 64, RGBA, NV12, "input_pic->width % 4 == 0"},
      {"RGBAToNV12", 32772, 4, 32772, 4, RGBA, NV12, "picture too wide for one band of rows: width 32772"},
      {"RGBAToRGB", 64, 64, 64, 64, NV12, RGB, "input_pic->format == ZN_FORMAT_RGBA"},
      {"RGBAToRGB", 64, 64, 64, 64, RGBA, RGBA, "output_pic->format == ZN_FORMAT_RGB"},
      {"RGBAToRGB", 64, 64, 32, 64, RGBA, RGB, "input_pic->width == output_pic->width"},
      {"RGBAToRGB", 64, 66, 64, 66, RGBA, RGB, "input_pic->height % 4 == 0"},
      {"RGBAToRGB", 48, 64, 48, 64, RGBA, RGB, "input_pic->width % 32 == 0"},
      {"RGBAToRGB", 64, 0, 64, 0, RGBA, RGB, "input_pic->width > 0 && input_pic->height > 0"},
      {"RGBAToRGB", 8224, 4, 8224, 4, RGBA, RGB, "picture too wide for one band of rows: width 8224"},
  };
  for (const Case& c : cases) {
    _zn_pic src = Pic(c.in_w, c.in_h, c.in, true), dst = Pic(c.out_w, c.out_h, c.out, false);
    const std::string g = c.generator;
    // RGBAToRGB appends, so its vector starts with one job, and a refusal must leave exactly that
    // one. The other two return a new vector, which must be empty.
    std::vector<ZNVEParam> jobs(g == "RGBAToRGB" ? 1 : 0);
    testing::internal::CaptureStderr();
    if (g == "NV12ToRGBA") jobs = zncv::NV12ToRGBA().GenVeParamBlock(&src, &dst);
    if (g == "RGBAToNV12") jobs = zncv::RGBAToNV12().GenVeParamBlock(&src, &dst);
    if (g == "RGBAToRGB") zncv::RGBAToRGB().GenVeParamBlock(&src, &dst, jobs);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(jobs.size(), g == "RGBAToRGB" ? 1u : 0u) << g << ": " << c.message;
    // The generator's name and the condition are matched separately, which leaves room for other
    // text between them; the line feed pins the condition to the end of its line.
    EXPECT_THAT(err, HasSubstr(g + "::GenVeParamBlock: ")) << c.message;
    EXPECT_THAT(err, HasSubstr(c.message + "\n")) << g;
  }
  // Null pictures must be refused before any field is read, with the same kind of message.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(zncv::NV12ToRGBA().GenVeParamBlock(nullptr, nullptr).empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("input_pic != NULL && output_pic != NULL"));
}

}  // namespace
