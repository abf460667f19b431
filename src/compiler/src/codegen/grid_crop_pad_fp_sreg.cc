// Grid-sample, crop and pad images of the vector engine. Extents and margins
// are signed 32-bit values as the engine takes them; rounded-up counts are
// single-precision quotients of float products.
#include "tavcompiler/grid_crop_pad_fp_sreg.h"

#include <cmath>

#include "tavcompiler/ve_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using te_arith::Div;
using te_arith::Mul;

namespace {

constexpr RegRef kVreg61B20{61, 20};
constexpr RegRef kVreg61B27{61, 27};
constexpr RegRef kVreg73B0{73, 0};
constexpr RegRef kVreg73B12{73, 12};

// ceil(x / y) in single precision as an unsigned count; the products inside
// are float products.
uint32_t CeilF(float x, float y) { return te_arith::ToUint(std::ceil(x / y)); }

float F(int32_t v) { return static_cast<float>(v); }

// The program crop and pad share; `sign` +1 cuts the margins away, -1 adds them.
void CropPadProgram(PpeCSR& m, const BaseOpParam* op, const PadShape& margins, int32_t sign,
                    const PpeVordaParam* engine, const IOData& io) {
  const HxShape& s0 = op->input0.shape;
  const HxShape& s2 = op->output.shape;
  const int32_t H0 = s0.height, W0 = s0.width, C0 = s0.channel;
  const int32_t H2 = s2.height, W2 = s2.width, C2 = s2.channel;
  const int32_t p = engine->pf, L = engine->lanes;
  const int32_t ht = margins.h_before, wl = margins.w_before, cf = margins.c_before;
  // Checked first: an output in RAM off a line boundary builds no image.
  const uint32_t t = OutputRamLine(op->output, io.output, L);

  // These three lists and the computed words below cover words 9 to 60 once each, so their order
  // is free. A word moved from one list to another must be removed from the first.
  for (int32_t w : {10, 14, 15, 19, 24, 30, 34, 35, 39, 44, 52, 58}) m.SetWord(w, 1);
  for (int32_t w : {16, 20, 23, 31, 36, 38, 40, 41, 43, 53, 54, 59}) m.SetWord(w, 0);
  for (int32_t w : {17, 22, 32, 33, 37, 42, 45, 50, 51, 56, 57}) m.SetWord(w, 0x10000);
  m.SetWord(9, Halves(Div(C2, p), W2));
  m.SetWord(11, Halves(Div(C0, p), 0));
  m.SetWord(12, Halves(H2, 0));
  m.SetWord(13, Halves(1, Div(Mul(W0, C0), p)));
  // The left margin as a signed distance in groups of p. With C0 equal to p, a margin of 2 columns
  // gives 2 for crop and -2 for pad.
  m.SetWord(18, Halves(0, Div(Mul(sign, wl, C0), p)));
  // The top margin counts whole input rows: 3 rows of 10 columns with C0 equal to p give 30, or
  // -30 for pad.
  m.SetWord(21, Halves(Div(Mul(sign, ht, W0, C0), p), 0));
  m.SetWord(25, Halves(1, Div(Mul(sign, cf), p)));
  m.SetWord(26, Halves(0, Div(C0, p) - 1));
  m.SetWord(27, Halves(Div(int64_t{Mul(W0, C0)} - C0, p), Div(Mul(H0 - 1, W0, C0), p)));
  // Distances to the last column and to the last row. An input of 8 rows by 10 columns with C0
  // equal to p gives 9 and 70. The widening keeps the subtraction of C0 from overflowing.
  m.SetWord(28, Halves(W2, H2));
  // The number of lines of L elements, rounded up so that a partly filled last line counts. A 7 by
  // 7 output with 64 channels and L = 128 has 24.5 lines, stored as 25 in the upper half. The
  // shift keeps the low 16 bits of the count.
  const uint32_t out_lines = (CeilF(F(H2) * F(W2) * F(C2), F(L)) << 16) | 1u;
  m.SetWord(29, out_lines);
  m.SetWord(55, out_lines);
  m.SetWord(46, 0xFFFF);
  m.SetWord(47, 0xFFFFFFFFu);
  m.SetWord(48, 0x10001);
  m.SetWord(49, (CeilF(F(H0) * F(W0) * F(C0), F(L)) << 16) | 1u);
  // t comes from the check at the top; its low 16 bits are stored and the upper half stays 0.
  m.SetWord(60, t & 0xFFFFu);
}

}  // namespace

// ---- grid sampling ----

HxMemory<unsigned char> GridSampleFPSregConfig::GetSreg(const BaseOpParam* op, PpeVordaParam* engine,
                                                        const IOData& io) {
  // An image must exist before the setters run, as they dereference csr_ without a test of their
  // own.
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetSreg(op, engine, io);
  return csr_->Release();
}

void GridSampleFPSregConfig::SetSreg(const BaseOpParam* op, PpeVordaParam* engine, const IOData& io) {
  using namespace ppe_reg;
  // SetPbuf writes whole words of the walk; the single fields follow it.
  SetPbuf(op, engine, io);
  PpeCSR& m = *csr_;
  m.Set(kVreg62B2, 2);
  m.Set(kVreg62B5, 0);
  m.Set(kVreg61B27, 1);
  m.Set(kVreg61B20, 1);
  m.Set(kBank0Lane, 2);
  m.Set(kVreg61B2, 2);
  m.Set(kSrcMode, 7);
  m.Set(kInBank1Only, 0);
  // The divisor shrinks as the parallelism grows: pf = 32 gives 4 and pf = 64 gives 2.
  m.Set(kLaneDiv, static_cast<int32_t>(zn::DieDiv<uint32_t>(128u, engine->pf)));
  m.Set(kVreg107B2, 1);
  m.Set(kVreg74B0, 2);
  m.Set(kVreg73B0, 1);
  m.Set(kVreg73B12, 1);
  m.Set(kVreg61B5, 1);
  m.Set(kGroupCfg1, 1);
}

void GridSampleFPSregConfig::SetPbuf(const BaseOpParam* op, PpeVordaParam* engine, const IOData&) {
  PpeCSR& m = *csr_;
  const HxShape& s0 = op->input0.shape;
  const HxShape& s1 = op->input1.shape;
  const HxShape& s2 = op->output.shape;
  const int32_t H0 = s0.height, W0 = s0.width, C0 = s0.channel, D0 = s0.depth;
  const int32_t H2 = s2.height, W2 = s2.width, D2 = s2.depth;
  const int32_t p = engine->pf, L = engine->lanes;
  // Two grid values per output point; the point count keeps 15 bits.
  const uint32_t S = (static_cast<uint32_t>(Mul(2, H2, W2))) & 0xFFFFu;
  // One input row in groups of p: 10 columns with C0 equal to p give 10.
  const int32_t k = Div(Mul(W0, C0), p);

  for (int32_t w : {10, 14, 15, 19, 35, 52, 58}) m.SetWord(w, 1);
  for (int32_t w : {11, 12, 13, 17, 25, 32, 37, 50, 51, 56, 57}) m.SetWord(w, 0x10000);
  for (int32_t w : {16, 18, 20, 21, 23, 31, 38, 40, 41, 43, 53, 54, 59, 60}) m.SetWord(w, 0);
  // S is cut to 16 bits beforehand, so the OR cannot disturb the 1 in the upper half. A 16 by 16
  // output has S = 512, which gives 0x10200 here and 0x0200FFFF in word 26.
  m.SetWord(9, S | 0x10000u);
  m.SetWord(22, Halves(Div(C0, p), 0));
  m.SetWord(45, Halves(Div(C0, p), 0));
  m.SetWord(24, Halves(0, D2));
  m.SetWord(26, (S << 16) | 0xFFFFu);
  m.SetWord(27, 0xFFFFFFFFu);
  m.SetWord(28, (S << 16) | 1u);
  m.SetWord(29, 0x10004);
  m.SetWord(30, 0x10002);
  m.SetWord(33, Halves(1, Div(C0, p)));
  m.SetWord(34, Halves(Div(C0, p), 1));
  m.SetWord(36, Halves(k, k));
  m.SetWord(39, Halves(0, W2));
  m.SetWord(42, Halves(H2, 0));
  m.SetWord(44, Halves(0, Div(Mul(C0, D2), p)));
  // Distance from the first to the last input position, in groups of p. For 8 rows by 10 columns
  // with C0 equal to p it is 79; the next word holds the row part, 70, and the column part, 9.
  m.SetWord(46, (CeilF((F(H0) * F(W0) - 1.0f) * F(C0), F(p)) << 16) | 0xFFFFu);
  m.SetWord(47, Halves(CeilF((F(H0) - 1.0f) * F(W0) * F(C0), F(p)), CeilF((F(W0) - 1.0f) * F(C0), F(p))));
  m.SetWord(48, 0x40001);
  // Here word 49 counts the lines of the second input, the grid, and word 55 those of the first.
  // In the crop and pad program the same words describe the input and the output.
  m.SetWord(49, (CeilF(F(s1.depth) * F(s1.height) * F(s1.width) * F(s1.channel), F(L)) << 16) | 1u);
  m.SetWord(55, (CeilF(F(D0) * F(H0) * F(W0) * F(C0), F(L)) << 16) | 1u);
  m.SetWord(125, 0x10001);
  engine->pf_used[engine->pf] = true;
}

// ---- crop and pad ----

HxMemory<unsigned char> CropFPSregConfig::GetSreg(const CropParam* op, PpeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetSreg(op, engine, io);
  return csr_->Release();
}

void CropFPSregConfig::SetSreg(const CropParam* op, PpeVordaParam* engine, const IOData& io) {
  // Crop needs no fields beyond the shared program. The positive sign moves the start of the walk
  // into the input by the leading margins.
  CropPadProgram(*csr_, op, op->crop, 1, engine, io);
  engine->pf_used[engine->pf] = true;
}

HxMemory<unsigned char> PadFPSregConfig::GetSreg(const PadParam* op, PpeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetSreg(op, engine, io);
  return csr_->Release();
}

void PadFPSregConfig::SetSreg(const PadParam* op, PpeVordaParam* engine, const IOData& io) {
  // The negative sign puts the start before the first input element, by the leading margins. The
  // field set afterwards depends on the low bit of the input's ram_mode, and crop has no
  // counterpart to it.
  CropPadProgram(*csr_, op, op->pad, -1, engine, io);
  // The lane field of the bank the input lies in.
  csr_->Set(io.input.ram_mode & 1 ? ppe_reg::kVreg61B4 : ppe_reg::kVreg61B5, 1);
  engine->pf_used[engine->pf] = true;
}

}  // namespace backend
}  // namespace vorda
