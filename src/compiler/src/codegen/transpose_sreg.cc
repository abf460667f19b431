// Transpose register images: the five tensor-engine programs (K, V, HW, WC,
// HWWC) and the vector-engine HW and WC programs. Each walks the input in
// the order of the permuted output.
#include <cmath>
#include <cstdio>

#include "channel_program.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/move_sreg.h"
#include "tavcompiler/ve_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;
using namespace chan_prog;

namespace {

// Lane fields of the V and WC programs are parallelism / 8 - 1: below 8
// they have no value.
void RequireLanes(const TransposeParam* p, const char* what, int32_t value) {
  if (value < 8) {
    VORDA_FATAL("out_name: %s, transpose needs %s of at least 8, got %d", p->output.name.c_str(), what, value);
  }
}

// Element size of an input that lies in RAM; a type without a size ends
// the program (its data-type line is printed first).
int64_t InputElementSize(const TransposeParam* p) {
  const int s = SizeofDType(p->input0.dtype);
  if (s == 0) {
    VORDA_FATAL("out_name: %s, input from ram, element type %u has no size", p->output.name.c_str(), p->input0.dtype);
  }
  return s;
}

void RequireWholeRamStart(const TransposeParam* p, int64_t offset, int64_t unit) {
  if (zn::DieRem<int64_t>(offset, unit) != 0) {
    VORDA_FATAL("out_name: %s, input from ram, ram_ini must be an integer!!!", p->output.name.c_str());
  }
}

}  // namespace

HxMemory<unsigned char> TransposeSregCfg::GetSreg(const TransposeParam* param, CeVordaParam* engine,
                                                  const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetSreg(param, engine, io);
  return csr_->Release();
}

void TransposeSregCfg::SetSreg(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  const uint32_t type = param->transpose_type;
  switch (type) {
    case 1: SetKPbuf(param, engine, io); break;
    case 2: SetVPbuf(param, engine, io); break;
    case 3: SetPbuf0213(param, engine, io); break;
    case 4: SetPbuf021(param, engine, io); break;
    case 5: SetPbuf210(param, engine, io); break;
    default:
      VORDA_FATAL("out_name: %s, not support transpose type:%d", param->output.name.c_str(), static_cast<int>(type));
  }
  if (type == 2 || type == 4 || type == 5) SetOutputExtent(*csr_, param->output.shape);
  SetClosingFields(*csr_, io, true);
}

void TransposeSregCfg::SetKPbuf(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  (void)io;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t row = Div(Mul(W, C), P);
  SetWords(*csr_, {{30, Halves(1, pf)},
                   {31, Halves(1, pf)},
                   {32, Halves(-row, Div(Mul(W, C, 2 * pf - 1), P))},
                   {33, Halves(row, 0)},
                   {34, Halves(1, 1)},
                   {35, Halves(0, Div(H, pf))},
                   {36, 1},
                   {37, Halves(Div(Mul(pf, W, C), P), 0)},
                   {38, Halves(1, 0)},
                   {39, Halves(0, Div(Mul(pf - 1, W, C), P))},
                   {40, 1},
                   {41, 0},
                   {42, 0},
                   {43, Halves(1, 0)},
                   {44, 0},
                   {45, 1},
                   {46, Halves(1, 0)},
                   {47, Halves(0, 0xFFFF)},
                   {48, 0xFFFFFFFFu},
                   {49, Halves(pf, row)},
                   {56, Halves(pf, Div(C, P))},
                   {57, 1},
                   {58, Halves(pf, 0)},
                   {59, Halves(Div(Mul(W, H), pf), 0)},
                   {60, Halves(1, Div(Mul(pf, C), P))},
                   {61, 0}});
  SetInputTransfer(*csr_, CeilCount(int64_t{H} * W * C, P));
  SetWords(*csr_, {{68, Halves(C, W)},
                   {69, 1},
                   {70, Halves(Mul(Div(H, pf), C), 0)},
                   {71, Halves(Div(H, pf), 0)},
                   {72, Halves(1, C)},
                   {73, 0}});
  MarkUsed(engine, P);
}

void TransposeSregCfg::SetVPbuf(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  (void)io;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  RequireLanes(param, "a parallelism", P);
  const bool alt = param->v_alt_mode;
  SetWords(*csr_, {{30, Halves(1, 1)},
                   {31, 1},
                   {32, 0},
                   {33, Halves(P, 0)},
                   {34, Halves(1, Div(Mul(W, C), pf))},
                   {35, 1},
                   {36, 1},
                   {37, 0},
                   {38, Halves(Div(H, P), 0)},
                   {39, 0},
                   {40, Halves(Div(Mul(W, C, P), pf), Div(C, pf))},
                   {41, 0},
                   {42, 1},
                   {43, Halves(W, 0)},
                   {44, 0},
                   {45, Halves(Div(C, pf), 1)},
                   {46, Halves(1, 0)},
                   {47, Halves(0, 0xFFFF)},
                   {48, 0xFFFFFFFFu},
                   {49, Halves(1, P)}});
  const uint32_t in_count = CeilCount(int64_t{H} * W * C, P);
  SetOutputTransfer(*csr_, in_count, 0);
  SetInputTransfer(*csr_, in_count);
  SetWords(*csr_, {{68, Halves(1, pf)},
                   {69, alt ? Halves(1, pf) : 1u},
                   {70, alt ? Halves(0xFFFF, 2 * pf - 1) : Halves(1, 0)},
                   {71, Halves(Div(Mul(Div(Mul(W, C), pf), H), P), 0)},
                   {72, Halves(1, pf)},
                   {73, alt ? Halves(0, pf - 1) : 0u}});
  CeCSR& m = *csr_;
  m.Set(ce_reg::kWLanesM1, Div(P, 8) - 1);
  m.Set(ce_reg::kCLanesM1, Div(P, 8) - 1);
  m.Set(ce_reg::kOutLaneM1, 2 * Div(P, 8) - 1);
  m.Set(ce_reg::kLaneSplit, 1);
  if (alt) m.Set(ce_reg::kAltOut, 2);
  MarkUsed(engine, P);
}

void TransposeSregCfg::SetPbuf0213(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  (void)io;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t m = CalP(C, P);
  RequireCalP(m, param->output, C);
  const int32_t q = ChannelStep(P, C, {});
  const int32_t t = Ceil(C, m);
  const bool special = Rem(C, P) != 0 && q != P && t != 1;
  const int32_t v = Div(Mul(H, W, C), q);
  CeCSR& r = *csr_;
  SetChannelForm(r, special, t, Div(m, q));
  SetPixelLoops(r, Wo);
  SetWords(r, {{39, 0},
               {40, Halves(Div(Mul(W, C), q), Ho)},
               {41, 0},
               {42, Halves(0, Div(C, q))},
               {43, Halves(Do, 0)},
               {44, 0},
               {45, Halves(v, 1)},
               {46, Halves(1, 0)},
               {47, Halves(0, Div(special ? Mul(H, W, C) : Mul(H - 1, W, C), q))},
               {48, Halves(Div(Mul(C, W - 1), q), Div(Mul(C, H, Do - 1, W), q))}});
  if (v <= 0x7FFF) {
    r.Set({43, 16}, 1);
    r.SetWord(45, Halves(0, Do));
    r.Set({47, 16}, v);
  }
  SetOutputTransfer(r, CeilCount(int64_t{Do} * Ho * Wo * Co, pf), 0);
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  SetOutputWalk(r, Ceil(Co, m), Div(m, q), Mul(Do, Ho, Wo), Div(Co, q), 0);
  if (q == 4) r.Set(ce_reg::kWalkMode, 34);
  MarkUsed(engine, m);
}

void TransposeSregCfg::SetPbuf021(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t w0 = param->crop.w_before, c0 = param->crop.c_before;
  if (Rem(Wo, 8) != 0 || Rem(Co, 8) != 0) {
    VORDA_FATAL("out_name: %s, IC or IW not align to 8n", param->output.name.c_str());
  }
  RequireLanes(param, "a parallelism", P);
  const int32_t Nc = LargestStepDivisor(Co, 8 * static_cast<int8_t>(Div(P, 8)), 8);
  RequireLanes(param, "a channel parallelism", Nc);
  const int32_t Nw = LargestStepDivisor(Wo, Nc, 8);
  RequireLanes(param, "a width parallelism", Nw);
  const int32_t o = Nw == P ? Nw : 4;
  const int32_t u = Nc == P ? Nc : 4;
  uint32_t ram_start = Halves(1, 0);
  if (!io.input.valid) {
    const int64_t unit = o * InputElementSize(param);
    const int64_t offset = static_cast<int64_t>(io.input.ram_offset);
    RequireWholeRamStart(param, offset, unit);
    ram_start = Halves(1, offset / unit);
  }
  const int32_t cn = Div(Mul(C, Nc), o);
  const bool special = w0 == 0 && Ho == 1 && cn <= 0x7FFF;
  CeCSR& m = *csr_;
  SetWords(m, {{30, Halves(1, 1)},
               {31, 1},
               {32, Halves(1, 0)},
               {33, Halves(Nc, 0)},
               {34, Halves(1, Div(C, o))},
               {35, 1},
               {36, 1},
               {37, 0},
               {38, Halves(Div(Wo, Nw), 0)},
               {39, Halves(0, Div(c0, o))},
               {40, Halves(Div(Nw, o), Ho)},
               {41, 0},
               {42, Halves(0, Div(Mul(W, C), o))},
               {43, special ? Halves(1, 0) : Halves(Div(Co, Nc), 0)},
               {44, special ? 0u : Halves(0, Div(Mul(w0, C), o))},
               {45, special ? Halves(0, Div(Co, Nc)) : Halves(cn, 1)},
               {46, ram_start},
               {47, Halves(special ? cn : 1, Div(C - Nw, o))},
               {48, special ? 0xFFFFFFFFu : Halves(Div(Mul(Ho, W, C), o) - 1, 0xFFFF)},
               {49, Halves(1, Nc)}});
  SetOutputTransfer(m, CeilCount(int64_t{Ho} * Wo * Co, pf), 0);
  SetInputTransfer(m, CeilCount(int64_t{H} * C * W, P));
  SetOutputWalk(m, Mul(Ho, Wo), Div(Co, u), Div(Co, Nc), Div(Nc, u), 0);
  m.Set(ce_reg::kWalkMode, (o == 4 ? 32 : 0) + (u == 4 ? 2 : 0));
  m.Set(ce_reg::kWLanesM1, Div(Nw, 8) - 1);
  m.Set(ce_reg::kCLanesM1, Div(Nc, 8) - 1);
  m.Set(ce_reg::kOutLaneM1, param->input0.dtype == VORDA_DTYPE_8 ? 2 * Div(Nc, 8) - 1 : 4 * Div(Nc, 8) - 1);
  m.Set(ce_reg::kLaneSplit, 1);
  MarkUsed(engine, Nc);
  MarkUsed(engine, Nw);
}

void TransposeSregCfg::SetPbuf210(const TransposeParam* param, CeVordaParam* engine, const IOData& io) {
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  TransposeParam row;
  row.CloneFrom(param);
  row.input0.shape = {in.depth, 1, Mul(in.height, in.width), in.channel};
  row.output.shape = {out.depth, 1, out.height, Mul(out.width, out.channel)};
  SetPbuf021(&row, engine, io);
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in;
  SetWords(*csr_, {{62, Halves(Div(C, P), W)},
                   {63, 1},
                   {64, Halves(Div(Mul(H, C), P), 0)},
                   {65, Halves(H, 0)},
                   {66, Halves(1, Div(C, P))},
                   {67, 0}});
}

// Vector engine.

namespace {

// Words 30-48 of address generator 1, the same in every transpose program.
void SetSecondGenerator(PpeCSR& m) {
  SetWords(m, {{30, 1},
               {31, 0},
               {32, Halves(1, 0)},
               {33, Halves(1, 0)},
               {34, 1},
               {35, 1},
               {36, 0},
               {37, Halves(1, 0)},
               {38, 0},
               {39, 1},
               {40, 0},
               {41, 0},
               {42, Halves(1, 0)},
               {43, 0},
               {44, 1},
               {45, Halves(1, 0)},
               {46, Halves(0, 0xFFFF)},
               {47, 0xFFFFFFFFu},
               {48, Halves(1, 1)}});
}

// Input RAM start of the WC programs: the offset in units of `unit`
// elements; the offset stays below `limit` elements.
uint32_t InputRamStart(const TransposeParam* p, const DataInfo& info, int64_t unit, int64_t limit) {
  if (info.valid) return 0;
  const int64_t size = InputElementSize(p);
  const int64_t offset = static_cast<int64_t>(info.ram_offset);
  if (offset > limit * size - 1) {
    VORDA_FATAL("out_name: %s, in_ram_offset:0x%llx > 0x7FFF!!!", p->output.name.c_str(),
                static_cast<unsigned long long>(offset));
  }
  if (unit * size > 1) RequireWholeRamStart(p, offset, unit * size);
  return static_cast<uint32_t>(offset / (unit * size));
}

}  // namespace

HxMemory<unsigned char> TransposeFPSregConfig::GetSreg(const TransposeParam* param, PpeVordaParam* engine,
                                                       const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, engine, io);
  SetSreg(param, engine, io);
  return csr_->Release();
}

void TransposeFPSregConfig::SetSreg(const TransposeParam* param, PpeVordaParam* engine, const IOData& io) {
  switch (param->transpose_type) {
    case 3: SetPbuf0213(param, engine, io); break;
    case 4:
      if (engine->pf == 4) {
        SetPbuf021P4(param, engine, io);
      } else {
        SetPbuf021P1(param, engine, io);
      }
      break;
    default:
      VORDA_FATAL("out_name: %s, not support coeff type:%d!!!", param->output.name.c_str(),
                  static_cast<int>(param->transpose_type));
  }
}

void TransposeFPSregConfig::SetPbuf0213(const TransposeParam* param, PpeVordaParam* engine, const IOData& io) {
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t L = engine->lanes, p = engine->pf;
  const uint32_t ro = OutputRamLine(param->output, io.output, L);
  PpeCSR& m = *csr_;
  const uint32_t in_lines = CeilCount(int64_t{D} * H * W * C, L);
  SetWords(m, {{9, Halves(Div(Co, p), Wo)},
               {10, 1},
               {11, Halves(Div(Mul(W, C), p), 0)},
               {12, Halves(Ho, 0)},
               {13, Halves(1, Div(C, p))},
               {14, Halves(0, D)},
               {15, 1},
               {16, Halves(Div(Mul(H, W, C), p), 0)},
               {17, Halves(1, 0)},
               {18, 0},
               {19, 1},
               {20, 0},
               {21, 0},
               {22, Halves(1, 0)},
               {23, 0},
               {24, 1},
               {25, 0},
               {26, Halves(0, Div(C, p) - 1)},
               {27, Halves(Div(Mul(Mul(H, W) - W, C), p), Div(Mul(W, C) - C, p))},
               {28, Halves(Wo, Ho)},
               {29, Halves(CeilCount(int64_t{Ho} * Wo * Co, L), 1)}});
  SetSecondGenerator(m);
  SetWords(m, {{49, Halves(in_lines, 1)},
               {50, Halves(1, 0)},
               {51, Halves(1, 0)},
               {52, 1},
               {53, 0},
               {54, 0},
               {55, Halves(in_lines, 1)},
               {56, Halves(1, 0)},
               {57, Halves(1, 0)},
               {58, 1},
               {59, 0},
               {60, Halves(0, ro)}});
  MarkUsed(engine, p);
}

void TransposeFPSregConfig::SetPbuf021P1(const TransposeParam* param, PpeVordaParam* engine, const IOData& io) {
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t L = engine->lanes;
  const int32_t w0 = param->crop.w_before, h0 = param->crop.h_before, c0 = param->crop.c_before;
  const uint32_t ro = OutputRamLine(param->output, io.output, L);
  const uint32_t ri = InputRamStart(param, io.input, 1, 0x8000);
  PpeCSR& m = *csr_;
  SetWords(m, {{9, Halves(1, Co)},
               {10, 1},
               {11, Halves(C, 0)},
               {12, Halves(Wo, 0)},
               {13, Halves(1, 1)},
               {14, Halves(0, Ho)},
               {15, 1},
               {16, Halves(Mul(C, W), 0)},
               {17, Halves(1, 0)},
               {18, 0},
               {19, 1},
               {20, 0},
               {21, Halves(Mul(w0, C), 0)},
               {22, Halves(1, 0)},
               {23, Halves(0, Mul(h0, C, W))},
               {24, 1},
               {25, Halves(0, static_cast<int64_t>(c0) + ri)},
               {26, 0},
               {27, 0xFFFFFFFFu},
               {28, Halves(Co, Wo)},
               {29, Halves(CeilCount(int64_t{Ho} * Wo * Co, L), 1)}});
  SetSecondGenerator(m);
  SetWords(m, {{49, Halves(CeilCount(int64_t{H} * D * W * C, L), 1)},
               {50, Halves(1, 0)},
               {51, Halves(1, 0)},
               {52, 1},
               {53, 0},
               {54, 0},
               {55, Halves(CeilCount(int64_t{Ho} * D * Wo * Co, L), 1)},
               {56, Halves(1, 0)},
               {57, Halves(1, 0)},
               {58, 1},
               {59, 0},
               {60, Halves(0, ro)}});
  MarkUsed(engine, 1);
}

void TransposeFPSregConfig::SetPbuf021P4(const TransposeParam* param, PpeVordaParam* engine, const IOData& io) {
  using namespace ppe_reg;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t L = engine->lanes;
  const int32_t w0 = param->crop.w_before, c0 = param->crop.c_before;
  // This program takes the output's RAM line without a whole-line test; a
  // type without a size gives line 0 after its data-type line.
  const uint32_t ro = io.output.valid ? 0u : static_cast<uint32_t>(OutputUnits(io.output.ram_offset, L, param->output.dtype));
  const uint32_t ri = InputRamStart(param, io.input, 4, 0x20000);
  PpeCSR& m = *csr_;
  SetWords(m, {{9, Halves(1, Co)},
               {10, 1},
               {11, Halves(Div(C, 4), 0)},
               {12, Halves(Div(Wo, 4), 0)},
               {13, Halves(1, 1)},
               {14, 1},
               {15, 1},
               {16, 0},
               {17, Halves(1, 0)},
               {18, Halves(0, Div(Mul(C, w0), 4))},
               {19, 1},
               {20, 0},
               {21, Halves(Div(c0, 4), 0)},
               {22, Halves(1, 0)},
               {23, 0},
               {24, 1},
               {25, Halves(0, ri)},
               {26, 0},
               {27, 0xFFFFFFFFu},
               {28, Halves(Co, Div(Wo, 4))},
               {29, Halves(CeilCount(int64_t{Wo} * Co, L), 1)}});
  SetSecondGenerator(m);
  SetWords(m, {{49, Halves(CeilCount(int64_t{W} * C, L), 1)},
               {50, Halves(1, 0)},
               {51, Halves(1, 0)},
               {52, 1},
               {53, 0},
               {54, 0},
               {55, Halves(4, Div(Co, 4))},
               {56, Halves(Div(Co, 4), 0)},
               {57, 1},
               {58, Halves(0, Div(Wo, 4))},
               {59, Halves(Co, 0)},
               {60, Halves(0, ro)}});
  // The four-lane walk reads the input from one bank and writes through
  // the other; the lane routing follows the input's bank.
  const int32_t groups = ToInt(std::ceil(static_cast<float>(Co) * 0.125f));
  m.Set(kLaneMode, 4);
  m.Set(kOutInRam, 1);
  m.Set(kOutDmaEn, 0);
  m.Set(kLaneDiv, 1);
  if (io.input.ram_mode & 1) {
    m.Set(kBank0Lane, 3);
    m.Set(kBank1Lane, 4);
    m.Set(kBlLane0, 2);
    m.Set({kVreg64Word, 16}, groups);
    m.Set({61, 6}, 1);
    m.Set(kVreg61B4, 1);
    m.Set(kVreg62B2, 2);
    m.Set(kSrcMode, 4);
  } else {
    m.Set(kBank0Lane, 4);
    m.Set(kBank1Lane, 3);
    m.Set(kBlLane1, 2);
    m.Set({kVreg64Word, 0}, groups);
    m.Set({61, 7}, 1);
    m.Set(kVreg61B5, 1);
    m.Set(kVreg62B5, 2);
    m.Set(kSrcMode, 0);
  }
  MarkUsed(engine, 4);
}

}  // namespace backend
}  // namespace vorda
