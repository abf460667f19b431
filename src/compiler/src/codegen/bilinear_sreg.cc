// Register images of the bilinear resize, the offset-driven bilinear sampling
// and the global average pool. Their data programs step the input by channel
// groups of P' = P (C >= P), 4 (2 <= C < P) or 0 (one channel below P); a
// step of 4 selects the four-channel input format.
#include <cmath>

#include "sampling_regs.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/resample_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

// Fills a register image for three sampling ops and hands it over as host data. Every GetSreg
// returns empty when there is no image, then writes the common registers, the data program and the
// op's own fields, and ends with Release, so no register write may follow that call. The resize
// and the offset op share helpers for coefficients, kernel and clamp, while the pool loads
// multipliers and a shift from its engine record. That record is also written to: closing a data
// program marks the channel step in pf_used.
constexpr RegRef kFourChannelFormat{75, 0};  // value 0x22 with a channel step of 4
// Word 75 also holds the four-channel format that CloseProgram writes, so its parts are set as
// separate fields, not as a whole word.
constexpr RegRef kSampleEn{75, 15};
constexpr RegRef kOffsetTable{75, 20};
constexpr RegRef kZpPath{75, 12};
constexpr RegRef kInZp76{76, 16};
constexpr RegRef kTailPixelsM1{76, 0};
constexpr RegRef kGapZpEn{1, 0};
constexpr RegRef kGapMultA{121, 0};
constexpr RegRef kGapMultB{122, 0};
constexpr RegRef kGapShift{123, 0};
// The two zero points share word 124, output in the upper half and input in the lower.
constexpr RegRef kGapOutZp{124, 16};
constexpr RegRef kGapInZp{124, 0};

// Op code of the offset-bilinear op that reads no offset table.
constexpr int32_t kOffsetBilinearPlain = 35;
// Op code of the average pool that carries zero points.
constexpr int32_t kGapWithZeroPoints = 15;

// Channel step of the data programs: P for C >= P, 4 for 2 <= C < P, else 0.
int32_t StepOf(int32_t c, int32_t p) { return c >= p ? p : c >= 2 ? 4 : 0; }

// The float quotients of a data program need a channel step.
void RequireStep(const char* op, int32_t c, int32_t p, int32_t step) {
  if (step == 0) VORDA_FATAL("%s: %d input channels with pf_in %d give no channel step", op, c, p);
}

// The end of every data program: the four-channel format and the step marked.
void CloseProgram(CeCSR& m, BaseVordaParam* v, int32_t step) {
  if (step == 4) m.Set(kFourChannelFormat, 0x22);
  v->pf_used[static_cast<uint8_t>(step)] = true;
}

// Output RAM offset in units of Q elements (0 after the data-type line for
// an unknown output type).
int32_t OutUnits(const BaseOpParam* p, const IOData& io, int32_t Q) {
  return OutputUnits(io.output.ram_offset, Q, p->output.dtype);
}

// Exact for whole numbers up to 2^24; larger extents are rounded.
float F(int32_t v) { return static_cast<float>(v); }

}  // namespace

// ---- bilinear resize ----

HxMemory<unsigned char> BilinearSregConfig::GetSreg(const BaseOpParam* op, const BilinearParam* bp,
                                                    BilinearVordaParam* v, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(bp, io, v);
  SetPbuf(op, bp, v, io);
  SetCbuf(bp, v, io);
  SetActv(bp);
  SetSamplingKernel(*csr_, bp, v->pf_in, v->coeff_reuse);
  return csr_->Release();
}

// The whole op supplies the resampling ratio and the block supplies the counts and strides, so
// that blocks of one resize keep the same ratio whatever their own height.
void BilinearSregConfig::SetPbuf(const BaseOpParam* op, const BilinearParam* bp, BilinearVordaParam* v,
                                 const IOData& io) {
  CeCSR& m = *csr_;
  const HxShape& in = bp->input0.shape;
  const HxShape& out = bp->output.shape;
  const int32_t C = in.channel, bH = in.height, bW = in.width;
  const int32_t bOH = out.height, bOW = out.width, outC = out.channel;
  const int32_t kh = bp->kernel.height, kw = bp->kernel.width;
  const int32_t P = v->pf_in, Q = v->pf_out;
  const int32_t Pp = StepOf(C, P);
  RequireStep("bilinear", C, P, Pp);

  // Ratios between the whole op's extents (last indices with align-corners).
  const int32_t ac = bp->align_corners ? 1 : 0;
  // With align-corners the ratio runs between last indices: 5 input and 9 output rows give 4 / 8,
  // half an input row per output row.
  const float iH = F(op->input0.shape.height - ac), iW = F(op->input0.shape.width - ac);
  const float oH = F(op->output.shape.height - ac), oW = F(op->output.shape.width - ac);
  float offW = 0.0f, offH = 0.0f;
  // Half-pixel centres start at (iW - oW) / 2, counted in 1/oW of an input pixel: 4 input and 8
  // output columns give -2, a quarter pixel before column 0.
  if (bp->half_pixel) {
    offW = std::floor((iW - oW) * 0.5f);
    offH = std::floor((iH - oH) * 0.5f);
  }
  if (v->start_row != 0) {
    // The row accumulator where the block's first output row starts.
    const float t = offH + iH * F(v->start_row);
    // Keeps the remainder in 0 to oH, so fH below becomes 0 for such a block. With iH = 4, oH = 8,
    // offH = -2 and start_row = 3, t is 10 and the new offH is 2.
    offH = t - oH * std::floor(t / oH);
  }
  // Splits start and step into whole input pixels and a remainder over oW. floor rather than
  // truncation keeps the remainder non-negative: a start of -2 over 8 becomes pixel -1 with
  // remainder 6. A step of 10 over 4 becomes 2 pixels with remainder 2.
  const float fW = std::floor(offW / oW), gW = std::floor(iW / oW);
  const float fH = std::floor(offH / oH), gH = std::floor(iH / oH);
  const float c = F(C), p = F(Pp), w = F(bW);
  const int32_t u = Div(C, Pp);
  const int32_t a = Mul(bW, C);
  const int32_t n = Div(outC, Q);
  // The mask keeps the pixel count out of the upper half, which must hold 1: 20 x 30 pixels give
  // 0x10258.
  const uint32_t k = (static_cast<uint32_t>(Mul(bOW, bOH)) & 0xFFFFu) | 0x10000u;

  m.SetWord(30, Halves(1, kw));
  m.SetWord(31, Halves(0, ToInt(oW)));
  m.SetWord(32, Halves(u, u));
  m.SetWord(33, Halves(kh, 0));
  m.SetWord(34, Halves(ToInt(oH), Div(a, Pp)));
  m.SetWord(35, Halves(Div(a, Pp), 1));
  m.SetWord(36, 1);
  m.SetWord(37, 0);
  m.SetWord(38, Halves(bOW, ToInt(offW - fW * oW)));
  m.SetWord(39, Halves(ToInt(iW - oW * gW), ToInt(c * fW / p)));
  // Whole-pixel moves are turned into channel steps here. With C = 64 and a step of 32, moving 2
  // columns is 4 steps; moving 2 rows of a 10-pixel-wide block is 40. The row move uses the
  // block's width, since that is the row length of its input.
  m.SetWord(40, Halves(ToInt(c * gW / p), bOH));
  m.SetWord(41, Halves(ToInt(offH - fH * oH), ToInt(iH - oH * gH)));
  m.SetWord(42, Halves(ToInt(w * fH * c / p), ToInt(w * gH * c / p)));
  m.SetWord(43, 0x10000);
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, n));
  m.SetWord(46, 0x10000);
  // Words 47 and 48 take the offsets of a row's last pixel and of the last row, in channel steps.
  // An 8 x 10 x 64 block with step 32 gives (640 - 64) / 32 = 18 and 7 x 20 = 140.
  m.SetWord(47, Halves(1, Div(int64_t{a} - C, Pp)));
  m.SetWord(48, Halves(Div(Mul(bH - 1, bW, C), Pp), 0xFFFF));
  m.SetWord(49, Halves(kw, kh));
  m.SetWord(56, k);
  m.SetWord(57, 1);
  m.SetWord(58, Halves(n, 0));
  m.SetWord(59, Halves(n, 0));
  m.SetWord(60, 0x10001);
  m.SetWord(61, 0);
  m.SetWord(63, 1);
  m.SetWord(67, 0);
  m.SetWord(68, k);
  m.SetWord(69, 1);
  m.SetWord(72, 0x10001);
  // The RAM offset is worked out only without the engine flag, so an unknown output type is
  // reported here only in that case.
  m.SetWord(73, v->te_flag ? 0 : Halves(0, OutUnits(bp, io, Q)));
  // These words count in P, not in the channel step. For 8 x 10 x 64 and P = 32 the row form gives
  // 2 groups, 10 pixels and 8 rows with a row step of 20; the flat form gives one run of 160.
  if (!v->flat_in) {
    m.SetWord(62, Halves(Div(C, P), bW));
    m.SetWord(64, Halves(Div(C, P), 0));
    m.SetWord(65, Halves(bH, 0));
    m.SetWord(66, Halves(1, Div(a, P)));
    m.SetWord(70, Halves(n, 0));
    m.SetWord(71, Halves(n, 0));
  } else {
    m.SetWord(62, Halves(1, Div(Mul(bH, bW, C), P)));
    m.SetWord(64, 0x10000);
    m.SetWord(65, 0x10000);
    m.SetWord(66, 0x10001);
    m.SetWord(70, Halves(Div(outC, Pp), 0));
    m.SetWord(71, Halves(CeilDiv(outC, Q), 0));
  }
  CloseProgram(m, v, Pp);
}

void BilinearSregConfig::SetCbuf(const BilinearParam* bp, const BilinearVordaParam* v, const IOData&) {
  SetSamplingCbuf(*csr_, bp, v->pf_in, v->pf_out, v->coeff_reuse);
}

void BilinearSregConfig::SetActv(const BilinearParam* bp) { SetSamplingClamp(*csr_, bp); }

// ---- offset bilinear ----

HxMemory<unsigned char> OffsetBilinearSregConfig::GetSreg(const ConvParam* cp, OffsetBilinearVordaParam* v,
                                                          const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  CeCSR& m = *csr_;
  SetCommonSreg(cp, io, v);
  SetPbuf(cp, v, io);
  SetCbuf(cp, v, io);
  SetActv(cp);
  SetSamplingKernel(m, cp, v->pf_in, v->coeff_reuse);
  m.Set(kSampleEn, 1);
  m.Set(kOffsetTable, cp->kind == kOffsetBilinearPlain ? 0 : 1);
  m.Set(kZpPath, 1);
  m.Set(kInZp76, cp->input0.zero_point);
  // Output pixels of the last group of 16, minus 1.
  const int32_t pixels = Mul(cp->output.shape.height, cp->output.shape.width);
  // 100 pixels leave 4 in the last group, stored as 3. 96 pixels leave none, which means a full
  // last group, stored as 15.
  const int32_t tail = Rem(pixels, 16);
  m.Set(kTailPixelsM1, tail != 0 ? tail - 1 : 15);
  return csr_->Release();
}

void OffsetBilinearSregConfig::SetPbuf(const ConvParam* cp, OffsetBilinearVordaParam* v, const IOData&) {
  CeCSR& m = *csr_;
  const HxShape& in = cp->input0.shape;
  const HxShape& out = cp->output.shape;
  const int32_t C = in.channel, iH = in.height, iW = in.width;
  const int32_t oH = out.height, oW = out.width;
  const int32_t kh = cp->kernel.height, kw = cp->kernel.width;
  const int32_t sh = cp->stride.height, sw = cp->stride.width;
  const int32_t P = v->pf_in;
  // Must come before the first CeilDiv by P below.
  if (P == 0) VORDA_FATAL("offset bilinear: pf_in must be above 0 for its pass counts");
  const int32_t Pp = StepOf(C, P);
  const int32_t u = Div(C, Pp);
  const uint32_t cc = static_cast<uint32_t>(CeilDiv(C, P));
  const int32_t a = Div(Mul(iW, C), Pp);

  m.SetWord(30, 0x10004);
  m.SetWord(31, 0x10002);
  m.SetWord(32, 0);
  m.SetWord(33, Halves(kw, 0));
  m.SetWord(34, Halves(1, u));
  m.SetWord(35, Halves(u, kh));
  m.SetWord(36, 1);
  m.SetWord(37, Halves(a, a));
  m.SetWord(38, 0x10000);
  m.SetWord(39, 0);
  m.SetWord(40, Halves(0, Div(Div(oW, kw), kh)));
  m.SetWord(41, 0);
  // Padding moves the start before the input, hence the negative offsets here and in word 44. With
  // C = 64 and step 32, one padded column is -2 and a stride of 2 columns is 4. The minus is
  // applied in 64 bits, so negating a 32-bit value cannot overflow.
  m.SetWord(42, Halves(Div(-int64_t{Mul(cp->pad.w_before, C)}, Pp), Div(Mul(C, sw), Pp)));
  m.SetWord(43, Halves(oH, 0));
  m.SetWord(44, Halves(0, Div(Mul(-int64_t{Mul(cp->pad.h_before, iW)}, C), Pp)));
  // The cast to unsigned comes before the shift so that a negative stride does not reach a signed
  // left shift.
  m.SetWord(45, cc | (static_cast<uint32_t>(Div(Mul(iW, sh, C), Pp)) << 16));
  m.SetWord(46, 0x10000);
  m.SetWord(47, 0x1FFFF);
  m.SetWord(48, Halves(Div(int64_t{Mul(iW, C)} - C, Pp), Div(Mul(iH - 1, iW, C), Pp)));
  m.SetWord(49, Halves(4, kw));
  // Number of 16-pixel groups, rounded up: 10 x 10 pixels give 7. The size of the last group is
  // set by GetSreg in kTailPixelsM1, so both must keep using 16.
  m.SetWord(50, cc | (ToUint(std::ceil(F(oH) * F(oW) * 0.0625f)) << 16));
  m.SetWord(51, 1);
  m.SetWord(52, 0);
  m.SetWord(53, 0x10000);
  m.SetWord(54, 0x10001);
  m.SetWord(55, 0);
  m.SetWord(62, Halves(1, CeilProd(P, iW, iH, C)));
  m.SetWord(63, 1);
  m.SetWord(64, 0x10000);
  m.SetWord(65, 0x10000);
  m.SetWord(66, 0x10001);
  m.SetWord(67, 0);
  m.SetWord(68, Halves(1, Mul(oH, oW)));
  m.SetWord(69, 1);
  m.SetWord(70, Halves(u, 0));
  m.SetWord(71, Halves(Div(C, P), 0));
  m.SetWord(72, 0x10001);
  m.SetWord(73, 0);
  CloseProgram(m, v, Pp);
}

void OffsetBilinearSregConfig::SetCbuf(const ConvParam* cp, const OffsetBilinearVordaParam* v, const IOData&) {
  SetSamplingCbuf(*csr_, cp, v->pf_in, v->pf_out, v->coeff_reuse);
}

void OffsetBilinearSregConfig::SetActv(const ConvParam* cp) { SetSamplingClamp(*csr_, cp); }

// ---- global average pool ----

HxMemory<unsigned char> GapSregConfig::GetSreg(const BaseOpParam* op, GapVordaParam* g, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, io, g);
  SetSreg(op, g, io);
  return csr_->Release();
}

// The multipliers and shift are written for every pool kind; zero points are added only for the
// kind that carries them.
void GapSregConfig::SetSreg(const BaseOpParam* op, GapVordaParam* g, const IOData& io) {
  CeCSR& m = *csr_;
  SetPbuf(op, g, io);
  SetGapModule(g);
  if (op->kind == kGapWithZeroPoints) {
    m.Set(kGapZpEn, 1);
    m.Set(kGapMultB, g->gap_mult_b);
    m.Set(kGapOutZp, op->output.zero_point);
    m.Set(kGapInZp, op->input0.zero_point);
  }
}

void GapSregConfig::SetPbuf(const BaseOpParam* op, GapVordaParam* g, const IOData& io) {
  CeCSR& m = *csr_;
  const HxShape& in = op->input0.shape;
  const HxShape& out = op->output.shape;
  const int32_t C = in.channel, inD = in.depth, inH = in.height, inW = in.width;
  const int32_t outD = out.depth, outH = out.height, outW = out.width, outC = out.channel;
  const int32_t P = g->pf_in, Q = g->pf_out;
  const int32_t Pp = StepOf(C, P);
  RequireStep("global average pool", C, P, Pp);
  const int32_t a = Mul(inW, C);
  // Channel steps per pixel, row and plane: a 7 x 7 x 64 input with step 32 gives 2, 14 and 98.
  const int32_t c1 = Div(C, Pp), c2 = Div(a, Pp), c3 = Div(Mul(inW, inH, C), Pp);
  // Zero needs both the engine flag and a valid output transfer; otherwise the output's place in
  // on-chip RAM is used. Words 73 and 61 must receive the same value.
  const uint32_t ofs = g->te_flag && io.output.valid ? 0u : static_cast<uint32_t>(OutUnits(op, io, Q)) & 0xFFFFu;
  const uint32_t k = Halves(1, Mul(outD, outH, outW));

  m.SetWord(30, 0x10001);
  m.SetWord(31, 1);
  m.SetWord(32, Halves(c1, c1));
  m.SetWord(33, 0x10000);
  m.SetWord(34, Halves(1, c2));
  m.SetWord(35, Halves(c2, 1));
  m.SetWord(36, 1);
  m.SetWord(37, Halves(c3, c3));
  m.SetWord(38, Halves(inW, 0));
  m.SetWord(39, 0);
  m.SetWord(40, Halves(c1, inH));
  m.SetWord(41, 0);
  m.SetWord(42, Halves(0, c2));
  m.SetWord(43, Halves(inD, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(c3, CeilDiv(C, Pp)));
  m.SetWord(46, 0x10000);
  m.SetWord(47, Halves(1, Div(int64_t{a} - C, Pp)));
  // Offsets of the last row in a plane and of the last plane: 7 x 7 x 64 with step 32 and depth 1
  // gives 84 and 0.
  m.SetWord(48, Halves(Div(Mul(Mul(inW, inH) - inW, C), Pp), Div(Mul(inD - 1, inH, inW, C), Pp)));
  m.SetWord(49, 0x10001);
  m.SetWord(68, k);
  m.SetWord(69, 1);
  m.SetWord(57, 1);
  m.SetWord(63, 1);
  m.SetWord(70, Halves(Div(outC, Pp), 0));
  m.SetWord(71, Halves(CeilDiv(outC, Q), 0));
  m.SetWord(72, 0x10001);
  m.SetWord(60, 0x10001);
  m.SetWord(73, ofs);
  m.SetWord(61, ofs);
  m.SetWord(67, 0);
  // The engine flag picks the form here, where the resize looks at flat_in. The row form merges
  // depth and height into one row count; the other rounds its runs up, so a 1 x 1 x 40 output with
  // Q = 32 takes 2 units.
  if (!g->te_flag) {
    m.SetWord(62, Halves(Div(C, P), inW));
    m.SetWord(64, Halves(Div(C, P), 0));
    m.SetWord(65, Halves(Mul(inH, inD), 0));
    m.SetWord(66, Halves(1, Div(a, P)));
    m.SetWord(56, k);
    m.SetWord(58, Halves(Div(outC, Q), 0));
    m.SetWord(59, Halves(Div(outC, Q), 0));
  } else {
    m.SetWord(62, Halves(1, CeilProd(P, inH, inW, C)));
    m.SetWord(64, 0x10000);
    m.SetWord(65, 0x10000);
    m.SetWord(66, 0x10001);
    m.SetWord(56, Halves(1, CeilProd(Q, outW, outH, outC)));
    m.SetWord(58, 0x10000);
    m.SetWord(59, 0x10000);
  }
  CloseProgram(m, g, Pp);
}

void GapSregConfig::SetGapModule(const GapVordaParam* g) {
  CeCSR& m = *csr_;
  m.Set(kGapMultA, g->gap_mult_a);
  m.Set(kGapMultB, g->gap_mult_b);
  m.Set(kGapShift, g->gap_shift);
}

}  // namespace backend
}  // namespace vorda
