// Tile, slice and cyclic-pad register images: programs that read the input
// once along a strided or wrapping walk and write the output whole.
#include "channel_program.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/move_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;
using namespace chan_prog;

HxMemory<unsigned char> TileSregConfig::GetSreg(const BaseOpParam* param, CeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  // The common step goes first, so the walk and the closing fields are laid over what it wrote.
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  // The tile image keeps the output RAM control of the common step.
  SetClosingFields(*csr_, io, false);
  return csr_->Release();
}

// Each loop is given an output count, an input extent, a forward step and a negative step back.
// With C = u, W = 3 and Wo = 6 the column loop steps by 1 and goes back 3 after three columns,
// which reads 0, 1, 2, 0, 1, 2.
void TileSregConfig::SetPbuf(const BaseOpParam* param, CeVordaParam* engine, const IOData& io) {
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t m1 = CalP(C, P);
  int32_t m2 = 0;
  // An output that fits in one pass is taken whole. Otherwise the parallelism comes from
  // LargestStepDivisor when the input is wider than P, or from CalP when it is not; the test on m1
  // keeps a zero out of the former.
  if (Co <= P) {
    m2 = Co;
  } else if (C > P && m1 != 0) {
    // The output's parallelism must also divide the input's channel walk.
    m2 = LargestStepDivisor(Co, m1, 4);
  } else {
    m2 = CalP(Co, P);
  }
  // The smaller value serves input and output alike. A zero is refused on the next line, before m
  // is used as a divisor.
  const int32_t m = m1 < m2 ? m1 : m2;
  RequireCalP(m, param->output, C);
  // Co is passed along because both C and Co are divided by u further down.
  const int32_t u = RequireChannelStep(P, C, {Co});
  const int32_t G = OutputStart(param, engine, io);
  const int32_t E = Ceil(C, m), N = Ceil(Co, m);
  // The channel groups need a loop of their own when the channel count changes, or when the step
  // is below P and there is more than one group to visit.
  const bool repeat = Co != C || (P != u && E != 1);
  const int32_t cu = Div(C, u), wc = Div(Mul(W, C), u), whc = Div(Mul(W, H, C), u);
  CeCSR& r = *csr_;
  if (repeat) {
    // Innermost loop over N output groups, wrapping after E input groups: C = 64, Co = 128 and m =
    // u = 64 give N = 2 and E = 1, so the same group is read twice. Columns and rows follow.
    SetWords(r, {{30, Halves(1, N)},
                 {31, Halves(1, E)},
                 {32, Halves(Div(m, u), -cu)},
                 {33, Halves(Wo, 1)},
                 {34, Halves(W, cu)},
                 {35, Halves(-wc, Ho)},
                 {36, Halves(1, H)},
                 {37, Halves(wc, -whc)},
                 {47, Halves(0, cu - 1)},
                 {48, Halves(Div(Mul(C, W - 1), u), Div(Mul(C, W, H - 1), u))},
                 {49, Halves(N, Wo)}});
  } else {
    // The input's channel groups are read straight through here, which moves columns and rows one
    // loop inward and frees the outermost loop for depth.
    SetWords(r, {{30, Halves(E, Wo)},
                 {31, Halves(1, W)},
                 {32, Halves(cu, -wc)},
                 {33, Halves(Ho, 1)},
                 {34, Halves(H, wc)},
                 {35, Halves(-whc, Do)},
                 {36, Halves(1, D)},
                 {37, Halves(whc, -Div(Mul(D, H, W, C), u))},
                 {47, Halves(0, Div(Mul(C, W - 1), u))},
                 {48, Halves(Div(Mul(W, C, H - 1), u), Div(Mul(C, W, H, D - 1), u))},
                 {49, Halves(Wo, Ho)}});
  }
  SetWords(r, {{38, Halves(1, 0)}, {39, 0}, {40, 1}, {41, 0}, {42, 0}, {43, Halves(1, 0)}, {44, 0}, {45, 1}, {46, 0}});
  // The 64-bit factor comes first so that the whole product is formed in 64 bits before it is
  // divided.
  SetOutputTransfer(r, CeilCount(int64_t{Do} * Ho * Wo * Co, pf), G);
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  SetOutputWalk(r, N, Div(m, u), Mul(Do, Ho, Wo), Div(Co, u), G);
  if (u == 4) r.Set(ce_reg::kWalkMode, 34);
  // Records the parallelism m, not the channel step u, which can be smaller.
  MarkUsed(engine, m);
}

HxMemory<unsigned char> SliceSregConfig::GetSreg(const SliceParam* param, CeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  // Passes true, where the tile image passes false to keep the output RAM control of the common
  // step.
  SetClosingFields(*csr_, io, true);
  return csr_->Release();
}

void SliceSregConfig::SetPbuf(const SliceParam* param, CeVordaParam* engine, const IOData& io) {
  // The unsigned comparison accepts 0 and 1 only; a negative step turns into a large value and is
  // refused as well.
  if (static_cast<uint32_t>(param->step_c) >= 2) {
    VORDA_FATAL("out_name: %s, not support channel crop inside", param->output.name.c_str());
  }
  const HxShape& in = param->input0.shape;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  // One parallelism has to serve both channel counts, since a channel crop makes Co smaller than
  // C.
  const int32_t m = CalPOfBoth(C, Co, P);
  RequireCalP(m, param->output, C);
  // begin_c takes part in the choice because the walk starts at begin_c / u, which has to fall on
  // a whole step.
  const int32_t u = ChannelStep(P, C, {param->begin_c});
  const int32_t G = OutputStart(param, engine, io);
  const int32_t t = Ceil(Co, m);
  CeCSR& r = *csr_;
  // The separate channel loop is used only when u is below P and the output has more than one
  // group; a full step or a single group needs none.
  SetChannelFormWithRowEnd(r, !(u == P || t == 1), t, Div(m, u), in, u);
  SetPixelLoops(r, Wo);
  // Start and step of the columns, rows and depth, all in channel steps. With C = u, W = 10,
  // begin_w = 3 and step_w = 2 the columns start at 3 and advance by 2; begin_h = 1 adds a start
  // of 10.
  SetWords(r, {{39, Halves(1, Div(Mul(C, param->begin_w), u))},
               {40, Halves(Div(Mul(C, param->step_w), u), Ho)},
               {41, 1},
               {42, Halves(Div(Mul(W, param->begin_h, C), u), Div(Mul(W, param->step_h, C), u))},
               {43, Halves(Do, 0)},
               {44, Halves(1, Div(Mul(H, param->begin_d, W, C), u))},
               {45, Halves(Div(Mul(H, param->step_d, W, C), u), 1)},
               {46, Halves(1, Div(param->begin_c, u))},
               {48, Halves(Div(Mul(H - 1, W, C), u), Div(Mul(D - 1, H, W, C), u))}});
  SetOutputTransfer(r, CeilCount(int64_t{Ho} * Wo * Do * Co, pf), G);
  // The transfer covers the whole input, including the parts outside the slice, because the start
  // offsets above are relative to its first element.
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  SetOutputWalk(r, t, Div(m, u), Mul(Wo, Ho, Do), Div(Co, u), G);
  if (u == 4) r.Set(ce_reg::kWalkMode, 34);
  MarkUsed(engine, m);
}

HxMemory<unsigned char> CyclePadSregConfig::GetSreg(const SliceParam* param, CeVordaParam* engine,
                                                    const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  SetClosingFields(*csr_, io, true);
  return csr_->Release();
}

// The walk starts begin_* positions into the input and wraps at its end, so the padding is filled
// from the opposite side.
void CyclePadSregConfig::SetPbuf(const SliceParam* param, CeVordaParam* engine, const IOData& io) {
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  // No parallelism (m = 0) is not refused here: every quotient by it is 0.
  const int32_t m = CalP(C, P);
  const int32_t u = ChannelStep(P, C, {param->begin_c});
  const int32_t G = OutputStart(param, engine, io);
  const int32_t groups = Ceil(C, m);
  const int32_t out_groups = Ceil(Co, m);
  // Channels need a walk of their own when they do not start at 0, or when m is below P and there
  // is more than one group.
  const bool shift = param->begin_c != 0 || (P != m && groups != 1);
  const int32_t cu = Div(C, u), mu = Div(m, u), cw = Div(Mul(C, W), u), hwc = Div(Mul(H, W, C), u);
  const int32_t bw = param->begin_w, bh = param->begin_h, bd = param->begin_d;
  CeCSR& r = *csr_;
  // Loops over output channel groups, columns and rows, each with its own start. With C = u, W = 4
  // and begin_w = 3 the columns start at offset 3, which is also the last column offset in word
  // 48, so the next column read is 0.
  if (shift) {
    SetWords(r, {{30, Halves(1, 1)},
                 {32, Halves(mu, mu)},
                 {34, Halves(1, cu)},
                 {35, Halves(cu, 1)},
                 {37, Halves(cw, cw)},
                 {38, Halves(out_groups, 0)},
                 {39, Halves(0, Div(param->begin_c, u))},
                 {40, Halves(mu, Wo)},
                 {42, Halves(Div(Mul(C, bw), u), cu)},
                 {43, Halves(Ho, 0)},
                 {44, Halves(0, Div(Mul(bh, W, C), u))},
                 {45, Halves(cw, 1)},
                 {47, Halves(0, cu - 1)},
                 {48, Halves(Div(Mul(C, W - 1), u), Div(Mul(H - 1, W, C), u))}});
  } else {
    // begin_c is 0 in this form, so the channel groups of a pixel are read in order. Columns, rows
    // and depth take the three wrapping loops, and the steps grow to cu, cw and hwc.
    SetWords(r, {{30, Halves(groups, 1)},
                 {32, Halves(cu, cu)},
                 {34, Halves(1, cw)},
                 {35, Halves(cw, 1)},
                 {37, Halves(hwc, hwc)},
                 {38, Halves(Wo, 0)},
                 {39, Halves(0, Div(Mul(C, bw), u))},
                 {40, Halves(cu, Ho)},
                 {42, Halves(Div(Mul(bh, W, C), u), cw)},
                 {43, Halves(Do, 0)},
                 {44, Halves(1, Div(Mul(bd, H, W, C), u))},
                 {45, Halves(hwc, 1)},
                 {47, Halves(1, Div(Mul(C, W - 1), u))},
                 {48, Halves(Div(Mul(C, W, H - 1), u), Div(Mul(H, W, C, D - 1), u))}});
  }
  // These words are the same in both forms and are not written by either branch above.
  SetWords(r, {{31, 1}, {33, Halves(1, 0)}, {36, 1}, {41, 0}, {46, Halves(1, 0)}, {49, Halves(1, 1)}});
  SetOutputTransfer(r, CeilCount(int64_t{Do} * Ho * Wo * Co, pf), G);
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  // Counts the groups of the output rather than the input, since Co may exceed C after padding.
  SetOutputWalk(r, out_groups, mu, Mul(Do, Ho, Wo), Div(Co, u), G);
  // Set for the cyclic pad alone; the tile and slice programs above leave this field as it is.
  r.Set(ce_reg::kFillMode, 3);
  if (u == 4) r.Set(ce_reg::kWalkMode, 34);
  MarkUsed(engine, m);
}

}  // namespace backend
}  // namespace vorda
