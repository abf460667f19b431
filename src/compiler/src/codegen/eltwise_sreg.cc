// Elementwise register image. Requantisation constants are 25-bit fixed
// point (7 fractional bits for the offset, 24 for the ratio), rounded to
// nearest with ties to even.
#include <cmath>

#include "tavcompiler/te_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

// nearbyint follows the current rounding mode, so the ties-to-even result relies on the default
// one: 2.5 becomes 2 and 3.5 becomes 4. Code that changes the floating-point mode would shift
// these constants by one.
int32_t RoundEven(float v) { return ToInt(std::nearbyint(v)); }

}  // namespace

// Builds the image in three layers over the shared fields: SetSreg, which runs SetPbuf before its
// own writes, then SetActv, then the release of the image to the caller. Without an image the
// result is an empty block, so callers have to expect that. After Release the config has handed
// its image over, so no register write may follow.
HxMemory<unsigned char> EltwiseSregConfig::GetSreg(const EltwiseParam* e, CeVordaParam* hw, const IOData& io,
                                                   bool bcast_simple) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(e, io, hw);
  SetSreg(e, hw, io, bcast_simple);
  SetActv(e);
  return csr_->Release();
}

void EltwiseSregConfig::SetSreg(const EltwiseParam* e, CeVordaParam* hw, const IOData& io, bool bcast_simple) {
  CeCSR& m = *csr_;
  // The last argument is false here, so the walk of the first input is written as well as those of
  // the second input and the output.
  SetPbuf(e, hw, io, bcast_simple, false);
  m.Set({11, 16}, e->input1.zero_point);
  m.Set({11, 0}, e->output.zero_point);
  const float s0 = e->input0.scale;
  const float s1 = e->input1.scale;
  const float z0 = static_cast<float>(e->input0.zero_point);
  const float z1 = static_cast<float>(e->input1.zero_point);
  const bool in1 = e->rescale_in1;
  // The ratio brings the rescaled input onto the scale of the other one. With rescale_in1 set, s0
  // = 0.5 and s1 = 0.25, r is 0.5; with it clear, the same scales give 2. The sign and zero-point
  // choices below depend on the same flag, so both must change together.
  const float r = in1 ? s1 / s0 : s0 / s1;
  constexpr RegRef kForm{1, 1};
  constexpr RegRef kRatio{113, 0};
  constexpr RegRef kOffset{114, 0};
  // For operation 2 the ratio and offset registers carry the plain zero points, not fixed-point
  // numbers. The scales of both inputs then enter through the multiplier that
  // FregConfig::SetEltWiseActvReg computes.
  if (e->eltw_op == 2) {
    m.Set(kForm, 1);
    m.Set(kRatio, e->input0.zero_point);
    m.Set(kOffset, e->input1.zero_point);
  } else {
    if (e->eltw_op == 0) {
      m.Set(kForm, 0);
      // Both zero points are folded into one offset in units of 1/128. With rescale_in1 set, r =
      // 0.5, z0 = 10 and z1 = 4, the sum is -2 - 10 = -12, stored as -1536.
      m.Set(kOffset, RoundEven((in1 ? -r * z1 - z0 : -r * z0 - z1) * 128.0f));
    } else if (e->order_flag == in1) {
      m.Set(kForm, 2);
      // Forms 2 and 3 are the two operand orders, and their offsets differ just in sign. With the
      // same numbers (r = 0.5, z0 = 10, z1 = 4) this form stores (10 - 2) * 128 = 1024 and form 3
      // stores -1024.
      m.Set(kOffset, RoundEven((in1 ? z0 - z1 * r : z1 - z0 * r) * 128.0f));
    } else {
      m.Set(kForm, 3);
      m.Set(kOffset, RoundEven((in1 ? r * z1 - z0 : r * z0 - z1) * 128.0f));
    }
    // The factor is 2 to the 24th, so r = 0.5 is stored as 8388608. Operation 2 skips this write
    // because its ratio register already holds a zero point.
    m.Set(kRatio, RoundEven(r * 16777216.0f));
  }
  m.Set({115, 0}, in1 ? 1 : 0);
  const HxShape& s = e->input1.shape;
  // The first factor is widened, so the whole product is computed in 64 bits. A second input of
  // one element skips the size test below.
  const int64_t count = int64_t{s.depth} * s.height * s.width * s.channel;
  if (count > 1) {
    const int es = SizeofDType(e->input1.dtype);
    // A second input larger than its RAM is streamed.
    if (es != 0 && int64_t{io.extra_input.ram_size} < count * es) {
      // The bit is ORed into the value read back, so settings already in that field survive. For
      // example, 16384 one-byte elements against a RAM of 8192 bytes set it.
      m.Set(ce_reg::kOutRamCtrl, static_cast<int32_t>(m.Get(ce_reg::kOutRamCtrl) | 2));
    }
  }
}

void EltwiseSregConfig::SetActv(const EltwiseParam* e) {
  CeCSR& m = *csr_;
  if (e->actv.type == 4) m.Set({2, 7}, 1);
  const HxShape& o = e->output.shape;
  // Extents are stored minus one: an output of 8 rows by 10 columns gives the halves 7 and 9.
  m.SetWord(112, Halves(o.height - 1, o.width - 1));
  m.Set({106, 0}, e->output.zero_point);
  m.Set({107, 0}, ActvClampHi(e->input0.dtype, e->actv.type, e->output));
}

// Writes three walks: words 50 to 55 for the second input, 30 to 49 and 62 to 67 for the first,
// and 56 to 61 and 68 to 73 for the output. keep_in0_program leaves the first input's words as
// they are. The branch for the second input follows its shape, except that bcast_simple is tested
// first and overrides it.
void EltwiseSregConfig::SetPbuf(const EltwiseParam* e, CeVordaParam* hw, const IOData& io, bool bcast_simple,
                                bool keep_in0_program) {
  CeCSR& m = *csr_;
  const HxShape& in = e->input0.shape;
  const HxShape& in1 = e->input1.shape;
  const HxShape& out = e->output.shape;
  const int32_t P = hw->pf_in;
  const int32_t Q = hw->pf_out;
  const int32_t n = Div(out.channel, Q);
  const int32_t ofs = hw->te_flag ? 0 : OutputUnits(io.output.ram_offset, Q, e->output.dtype);
  const bool out_offset = io.extra_input.data_kind == 3;
  const int32_t rows_per_q = Div(Mul(out.height, out.channel), Q);

  // Second input.
  if (bcast_simple) {
    const uint32_t u = Halves(1, Mul(in1.width, in1.height));
    m.SetWord(50, u);
    m.SetWord(51, 1);
    m.SetWord(52, 0x10000);
    m.SetWord(53, Halves(n, 0));
    m.SetWord(54, u);
    m.SetWord(55, 0);
  } else if (in1.height >= 2 && in1.width >= 2) {
    m.SetWord(50, Halves(1, Mul(in1.width, in1.height)));
    m.SetWord(51, 1);
    m.SetWord(52, Halves(n, 0));
    m.SetWord(53, Halves(n, 0));
    m.SetWord(54, 0x10001);
    m.SetWord(55, out_offset ? Halves(0, ofs) : 0);
  } else if (in1.height == 1 && in1.width == 1) {
    // The second input has a single position, so the count comes from the plane of the first input
    // instead of its own.
    m.SetWord(50, Halves(1, Mul(in.width, in.height)));
    m.SetWord(51, 1);
    m.SetWord(52, 0);
    m.SetWord(53, Halves(n, 0));
    m.SetWord(54, 0x10001);
    m.SetWord(55, 0);
    if (in1.channel == 1) {
      // One value for the whole op: the constant operand.
      m.Set({75, 19}, 1);
      m.Set({77, 16}, e->const_operand);
      // Replaces the 0x10001 written a few lines above, so this write has to stay after the
      // per-channel setup.
      m.SetWord(54, 0x10000);
    }
  } else if (in1.width >= 2 && in1.height == 1) {
    // A row of values reused for the rows of the output. With 8 rows, 64 channels and Q = 32, n is
    // 2 and rows_per_q is 16.
    m.SetWord(50, Halves(1, out.width));
    m.SetWord(51, 1);
    m.SetWord(52, Halves(n, 0));
    m.SetWord(53, Halves(rows_per_q, 1));
    m.SetWord(54, Halves(out.height, 0));
    m.SetWord(55, in.height == 1 && out_offset ? Halves(1, ofs) : 0x10000);
  } else {
    // What remains is the column case, one value per row. The upper half of word 55 turns negative
    // once the column spans more than one group: 64 channels, 8 rows and Q = 32 give 1 - 16 = -15.
    m.SetWord(50, Halves(1, out.width));
    m.SetWord(51, 1);
    m.SetWord(52, 0);
    m.SetWord(53, Halves(rows_per_q, 1));
    m.SetWord(54, Halves(out.height, n));
    m.SetWord(55, Halves(1 - Div(Mul(out.channel, in1.height), Q), in.width == 1 && out_offset ? ofs : 0));
  }

  // First input.
  if (!keep_in0_program) {
    const int32_t c = Div(in.channel, P);
    const int32_t cc = CeilDiv(in.channel, P);
    const int32_t row = Div(Mul(in.width, in.channel), P);
    const uint32_t words[][2] = {
        {30, 0x10001}, {31, 1}, {32, 0}, {33, 0x10000}, {34, 0x10000}, {35, 1}, {36, 1}, {37, 0},
        {38, Halves(in.width, 0)}, {39, 0}, {40, Halves(c, in.height)}, {41, 0}, {42, Halves(0, row)},
        {43, 0x10000}, {44, 0}, {45, Halves(0, cc)}, {46, 0x10000}, {47, 0x1FFFF}, {48, 0xFFFFFFFFu},
        {49, 0x10001}, {62, Halves(cc, in.width)}, {63, 1}, {64, Halves(c, 0)}, {65, Halves(in.height, 0)},
        {66, Halves(1, row)}, {67, 0},
    };
    for (const auto& w : words) m.SetWord(static_cast<int32_t>(w[0]), w[1]);
    // This patches the general program just written, so it must follow the loop. Set at bit 16 or
    // bit 0 replaces one half of a word and keeps the other, while SetWord replaces both. A width
    // of 64 with P = 32 gives w = 2.
    if (in.width > 1 && in.channel == 1) {
      // One channel: the walk goes along W in groups of P columns.
      const int32_t w = Div(in.width, P);
      m.Set({38, 16}, w);
      m.SetWord(40, Halves(1, out.height));
      m.Set({42, 0}, in.height == 1 ? 0 : w);
      m.Set({43, 16}, CeilDiv(out.channel, P));
      m.Set({45, 0}, 1);
      m.SetWord(62, Halves(1, w));
      m.Set({64, 16}, 1);
      m.Set({66, 0}, w);
      m.Set({75, 0}, 0x10);
      m.Set({76, 11}, 1);
    }
  }

  // Output.
  const uint32_t k = Halves(1, Mul(out.height, out.width));
  // The same output walk is stored twice, at words 68 to 73 and 56 to 61, so a change to it has to
  // reach both copies.
  for (int32_t base : {68, 56}) {
    m.SetWord(base, k);
    m.SetWord(base + 1, 1);
    m.SetWord(base + 2, Halves(n, 0));
    m.SetWord(base + 3, Halves(n, 0));
    m.SetWord(base + 4, 0x10001);
    m.SetWord(base + 5, Halves(0, ofs));
  }
  hw->pf_used[static_cast<uint8_t>(P)] = true;
}

}  // namespace backend
}  // namespace vorda
