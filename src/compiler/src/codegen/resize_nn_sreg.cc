// Nearest-neighbour resize register image: output row r reads source row
// floor((offset_h + r * Hi) / Ho) of the whole op, stepped by an integer step
// and a remainder accumulator (likewise for columns), so a block that starts
// at any output row continues the whole op's walk.
#include <cmath>

#include "tavcompiler/fatal.h"
#include "tavcompiler/resample_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

// Each reference pairs a register word with the low bit of a field, so these three flags share
// word 75 and can be set one by one without touching the rest of it.
constexpr RegRef kInputFormat{75, 0};
constexpr RegRef kOutToDma{75, 8};
constexpr RegRef kNearestEn{75, 22};

// Single precision holds whole numbers exactly only up to 2^24; larger values are rounded here,
// before any quotient is formed.
float F(int64_t v) { return static_cast<float>(v); }

// Quotient and remainder of a / b in single precision: floor(a / b) and
// a - floor(a / b) * b.
struct FloorDivF {
  float q;
  float r;
  // With a = 8 and b = 6 this gives q = 1 and r = 2. Because of the floor, a positive b keeps r in
  // 0..b-1 even for a negative a: -1 over 6 gives q = -1 and r = 5.
  FloorDivF(float a, float b) : q(std::floor(a / b)), r(a - std::floor(a / b) * b) {}
};

}  // namespace

HxMemory<unsigned char> ResizeNNSregConfig::GetSreg(const BaseOpParam* op, const ResizeNNParam* param,
                                                    ResizeNNVordaParam* engine, const IOData& io) {
  // An empty buffer is the answer when there is no image to fill; nothing has been written to the
  // engine record at that point.
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  CeCSR& m = *csr_;
  SetCommonSreg(param, io, engine);
  SetPbuf(op, param, engine, io);
  m.Set(kNearestEn, 1);
  const HxShape& out = param->output.shape;
  // Extents are stored minus one, so a 1 x 1 output gives two zero halves.
  m.SetWord(ce_reg::kProcSizeWord, Halves(out.width - 1, out.height - 1));
  if (io.output.valid && io.output.ram_mode == 0) m.Set(kOutToDma, 1);
  return csr_->Release();
}

// Two sets of extents meet here: `op` is the whole op and supplies the scaling ratios, `param` is
// the block and supplies the sizes that are walked. Taking a ratio from the block would change the
// sampling from block to block.
void ResizeNNSregConfig::SetPbuf(const BaseOpParam* op, const ResizeNNParam* param, ResizeNNVordaParam* engine,
                                 const IOData& io) {
  CeCSR& m = *csr_;
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const int32_t H = in.height, W = in.width, C = in.channel;
  const int32_t Ho = out.height, Wo = out.width, Co = out.channel;
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t u = ChannelStep(C, P);
  // u divides nearly every address below, so a zero step has to stop code generation before the
  // first quotient.
  if (u == 0) VORDA_FATAL("resize nearest: %d input channels with pf_in %d give no channel step", C, P);

  // Ratios between the whole op's extents (last indices with align-corners).
  const int32_t ac = param->align_corners ? 1 : 0;
  // With align-corners, 5 input and 9 output rows give the ratio 4 / 8, so that output row 8 lands
  // on input row 4.
  const int32_t Hi = op->input0.shape.height - ac, Wi = op->input0.shape.width - ac;
  const int32_t Hop = op->output.shape.height - ac, Wop = op->output.shape.width - ac;
  int32_t A = param->offset_h;
  if (engine->start_row != 0) {
    // Only the phase of the first row is kept. For Hi = 4, Hop = 6 and start_row = 2 the position
    // is 8 / 6: A becomes 2, row0.q is then 0, and the whole source row that was passed does not
    // enter the block's start address. Block 0 skips this, so a large offset_h can still give a
    // non-zero row0.q.
    A = ToInt(FloorDivF(F(Wrap(int64_t{param->offset_h} + int64_t{Hi} * engine->start_row)), F(Hop)).r);
  }
  // The mask covers only the OutputUnits result, as the start shares its register word with
  // another 16-bit half.
  const int32_t G = engine->te_flag ? 0 : OutputUnits(io.output.ram_offset, pf, param->output.dtype) & 0xFFFF;
  // For Hi = 4 and Hop = 6 the step is 0 with remainder 4. Adding 4 per row and carrying at 6
  // reads source rows 0, 0, 1, 2, 2, 3.
  const FloorDivF h_step(F(Hi), F(Hop));
  const FloorDivF w_step(F(Wi), F(Wop));
  const FloorDivF col0(F(param->offset_w), F(Wop));
  const FloorDivF row0(F(A), F(Hop));
  const float c = F(C), w = F(W), uf = F(u);
  // One input row counted in channel steps: C = 64, W = 10 and u = 32 give 20.
  const int32_t row = Div(Mul(C, W), u);

  m.SetWord(30, Halves(1, 1));
  m.SetWord(31, Halves(0, Wop));
  m.SetWord(32, Halves(Div(C, u), Div(C, u)));
  m.SetWord(33, Halves(1, 0));
  m.SetWord(34, Halves(Hop, row));
  m.SetWord(35, Halves(row, 1));
  m.SetWord(36, 1);
  m.SetWord(37, 0);
  m.SetWord(38, Halves(Wo, ToInt(col0.r)));
  // Remainders go in as they are, but quotients are pixel counts and must become channel steps: 3
  // pixels of 64 channels with u = 32 give 6.
  m.SetWord(39, Halves(ToInt(w_step.r), ToUint(c * col0.q / uf)));
  m.SetWord(40, Halves(ToUint(c * w_step.q / uf), Ho));
  m.SetWord(41, Halves(ToInt(row0.r), ToInt(h_step.r)));
  m.SetWord(42, Halves(ToUint(w * row0.q * c / uf), ToUint(w * h_step.q * c / uf)));
  m.SetWord(43, Halves(1, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, CeilProd(pf, Co)));
  m.SetWord(46, Halves(1, 0));
  // Distance from the first to the last pixel of a row, and in the next word from the first to the
  // last row: with C = 64, W = 10, H = 5 and u = 32 these are 18 and 80.
  m.SetWord(47, Halves(1, Div(Mul(C, W - 1), u)));
  m.SetWord(48, Halves(Div(Mul(H - 1, W, C), u), 0xFFFF));
  m.SetWord(49, Halves(1, 1));
  m.SetWord(57, 1);
  m.SetWord(60, Halves(1, 1));
  m.SetWord(63, 1);
  m.SetWord(67, 0);
  m.SetWord(68, Halves(1, Mul(Wo, Ho)));
  m.SetWord(69, 1);
  m.SetWord(70, Halves(Div(Co, u), 0));
  m.SetWord(71, Halves(CeilProd(pf, Co), 0));
  m.SetWord(72, Halves(1, 1));
  m.SetWord(73, Halves(0, G));
  // Without te_flag the transfers count points and channel groups separately. With it, input and
  // output each become one flat run rounded up to whole groups: 4 x 3 points of 20 channels with
  // pf = 64 are 240 values, hence 4 groups.
  if (!engine->te_flag) {
    m.SetWord(56, Halves(1, Mul(Wo, Ho)));
    m.SetWord(58, Halves(Div(Co, pf), 0));
    m.SetWord(59, Halves(Div(Co, pf), 0));
    m.SetWord(61, Halves(0, G));
    m.SetWord(62, Halves(CeilProd(P, C), W));
    m.SetWord(64, Halves(Div(C, u), 0));
    m.SetWord(65, Halves(H, 0));
    m.SetWord(66, Halves(1, row));
  } else {
    m.SetWord(56, Halves(1, CeilProd(pf, Wo, Ho, Co)));
    m.SetWord(58, Halves(1, 0));
    m.SetWord(59, Halves(1, 0));
    m.SetWord(61, 0);
    m.SetWord(62, Halves(1, CeilProd(P, H, W, C)));
    m.SetWord(64, Halves(1, 0));
    m.SetWord(65, Halves(1, 0));
    m.SetWord(66, Halves(1, 1));
  }
  if (u == 4) m.Set(kInputFormat, 34);
  // Recorded on the caller's engine record, so the marks of successive blocks add up.
  engine->pf_used[static_cast<uint8_t>(u)] = true;
}

}  // namespace backend
}  // namespace vorda
