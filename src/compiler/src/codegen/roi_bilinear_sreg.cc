// ROI bilinear register image: the row walk over the region with 14-bit
// fractional sampling positions, the coefficient-buffer words, the clamp and
// the closing fields.
#include <cmath>

#include "sampling_regs.h"
#include "tavcompiler/te_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

constexpr double kFrac = 16384.0;  // 2^14: one input pixel in fixed point

// The 14-bit fraction of a position: (v - trunc(v)) in single precision,
// scaled in double precision and floored.
double FractionBits(float v) { return std::floor(static_cast<double>(v - std::trunc(v)) * kFrac); }

}  // namespace

uint32_t RoiBilinearSregConfig::GetModuleConfig(const RoiBilinearParam* p) {
  return p->input0.dtype == VORDA_DTYPE_16 ? 0x40400000u : 0x40400080u;
}

// SetPbuf, SetCbuf and SetActv write the walk, the coefficient words and the clamp. The kernel
// fields follow separately, and Release comes last because it hands out the finished image.
HxMemory<unsigned char> RoiBilinearSregConfig::GetSreg(const RoiBilinearParam* p, RoiBilinearVordaParam* engine,
                                                       const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(p, io, engine);
  SetPbuf(p, engine, io);
  SetCbuf(p, engine, io);
  SetActv(p);
  csr_->Set(ce_reg::kOpMode, 3);
  SetSamplingKernel(*csr_, p, engine->pf_in, engine->coeff_reuse);
  return csr_->Release();
}

// Positions are split into whole pixels, which become address steps, and a 14-bit fraction, which
// goes into an accumulator that carries at 0x4000.
void RoiBilinearSregConfig::SetPbuf(const RoiBilinearParam* p, RoiBilinearVordaParam* engine, const IOData&) {
  CeCSR& m = *csr_;
  const HxShape& in = p->input0.shape;
  const HxShape& out = p->output.shape;
  const int32_t H = in.height, W = in.width, C = in.channel;
  const int32_t Ho = out.height, Wo = out.width, Co = out.channel;
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t E = ChannelStep(C, P);
  const float G = static_cast<float>(E);
  engine->pf_used[static_cast<uint8_t>(E)] = true;

  const int32_t a = p->align_corners ? 1 : 0;
  // Divides by the extent of out_shape rather than the block's own output, so the scale does not
  // depend on the block's height. A region from 2 to 10 over 4 rows steps by 2, or by 8/3 with
  // align-corners.
  const float scale_h = (p->end_h - p->start_h) / static_cast<float>(p->out_shape.height - a);
  const float scale_w = (p->end_w - p->start_w) / static_cast<float>(p->out_shape.width - a);
  const double o = p->half_pixel == 1 ? 0.5 : 0.0;
  uint32_t g = 0;
  float mw = 0.0f, l = 0.0f;
  int32_t h = 0;
  if (p->half_pixel != 0) {
    if (scale_w != 0.0f) {
      // Centre of the first output column. With start_w = 2, scale_w = 2.5 and half_pixel = 1 it
      // is 2 + 1.25 - 0.5 = 2.75, so mw = 2 and g = 0.75 * 16384 = 12288. Other non-zero
      // half_pixel values add the half step but subtract nothing. The sum is formed in double
      // precision and rounded to single once at the end.
      const float cw = static_cast<float>(std::fma(static_cast<double>(scale_w), 0.5, static_cast<double>(p->start_w)) - o);
      mw = std::floor(cw);
      g = zn::DieCast<uint32_t>(FractionBits(cw)) & 0xFFFFu;
    }
    if (scale_h != 0.0f) {
      const float ch = static_cast<float>(std::fma(static_cast<double>(scale_h), 0.5, static_cast<double>(p->start_h)) - o);
      l = std::floor(ch);
      // Kept signed, unlike g, because it is added to the accumulated row fraction below.
      h = zn::DieCast<int32_t>(FractionBits(ch));
    }
  }
  // Only the fractions of the steps: a scale of 2.5 gives 8192 here, while its whole part 2 goes
  // into q2 or q3.
  const int32_t I = zn::DieCast<int32_t>(FractionBits(scale_h));
  const uint32_t J = zn::DieCast<uint32_t>(FractionBits(scale_w));
  const int32_t r0 = engine->start_row;
  int32_t M = 0, N = 0;
  if (r0 != 0) {
    // The block's first row starts at the fraction of its own sample.
    const float x = static_cast<float>(Wrap(int64_t{I} * r0 + h));
    // Reduces the accumulated fraction modulo 16384: I = 12288, start_row = 3 and h = 0 give
    // 36864, less 2 * 16384 leaves 4096. The two whole rows are dropped and N stays 0, so a later
    // block's walk begins at the first row of its own input.
    M = ToInt(std::fma(-std::floor(x * (1.0f / 16384.0f)), 16384.0f, x));
  } else {
    M = h;
    // Only the first block skips whole rows: W = 10, l = 3, C = 64 and E = 64 give a start of 30
    // channel steps.
    N = ToInt(static_cast<float>(W) * l * static_cast<float>(C) / G);
  }
  const uint32_t q1 = ToUint(static_cast<float>(C) * mw / G);
  const uint32_t q2 = ToUint(static_cast<float>(C) * std::floor(scale_w) / G);
  const uint32_t q3 = ToUint(static_cast<float>(W) * std::floor(scale_h) * static_cast<float>(C) / G);
  const uint32_t c_o = ToUint(std::ceil(static_cast<float>(Co) / static_cast<float>(pf)));
  // The product is taken in single precision, where it cannot overflow as a 32-bit integer could;
  // the whole input counts as one run of lines.
  const uint32_t c_in = ToUint(std::ceil(static_cast<float>(H) * static_cast<float>(W) * static_cast<float>(C) /
                                         static_cast<float>(P)));
  const int32_t row = Div(int64_t{W} * C, E);
  m.SetWord(30, Halves(1, p->kernel.width));
  // 0x4000 is one input pixel, the value at which the column fraction carries; word 34 holds the
  // same limit for rows.
  m.SetWord(31, 0x4000);
  m.SetWord(32, Halves(Div(C, E), Div(C, E)));
  m.SetWord(33, Halves(p->kernel.height, 0));
  m.SetWord(34, Halves(0x4000, row));
  m.SetWord(35, Halves(row, 1));
  m.SetWord(36, 1);
  m.SetWord(37, 0);
  m.SetWord(38, Halves(Wo, g));
  m.SetWord(39, Halves(J, q1));
  m.SetWord(40, Halves(q2, Ho));
  m.SetWord(41, Halves(M, I));
  m.SetWord(42, Halves(N, q3));
  m.SetWord(43, Halves(1, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, c_o));
  m.SetWord(46, Halves(1, 0));
  // Offset of the last pixel of a row, then in the next word that of the last row, both in channel
  // steps.
  m.SetWord(47, Halves(1, Div(int64_t{W} * C - C, E)));
  m.SetWord(48, Halves(Div(Wrap(int64_t{H - 1} * W) * int64_t{C}, E), 0xFFFF));
  m.SetWord(49, Halves(p->kernel.width, p->kernel.height));
  const int32_t points = Wrap(int64_t{Wo} * Ho);
  // With te_flag the output is one flat run of groups; otherwise points and channel groups are
  // counted apart. Only words 56, 58 and 59 differ, the rest of the tail being common to both.
  if (engine->te_flag) {
    m.SetWord(56, Halves(1, ToUint(std::ceil(static_cast<float>(points) * static_cast<float>(Co) / static_cast<float>(pf)))));
    m.SetWord(58, Halves(1, 0));
    m.SetWord(59, Halves(1, 0));
  } else {
    m.SetWord(56, Halves(1, points));
    m.SetWord(58, Halves(Div(Co, pf), 0));
    m.SetWord(59, Halves(Div(Co, pf), 0));
  }
  SetRegionWalkTail(m, c_in, points, Div(Co, E), c_o);
  // A four-channel step needs its own input format; for other steps the field is left as the
  // earlier code set it.
  if (E == 4) m.Set({75, 0}, 34);
}

void RoiBilinearSregConfig::SetCbuf(const RoiBilinearParam* p, const RoiBilinearVordaParam* engine, const IOData&) {
  // Here pf_in is the divisor for coefficient lines and pf_out the one for output channel groups.
  SetSamplingCbuf(*csr_, p, engine->pf_in, engine->pf_out, engine->coeff_reuse);
}

void RoiBilinearSregConfig::SetActv(const RoiBilinearParam* p) { SetSamplingClamp(*csr_, p); }

}  // namespace backend
}  // namespace vorda
