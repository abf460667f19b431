// Common registers of the tensor-engine and vector-engine images.
#include "tavcompiler/sreg_config.h"

#include <cmath>
#include <cstdio>

#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

namespace {

uint32_t DimsWord(int32_t first, int32_t second) {
  return (static_cast<uint32_t>(first - 1) << 16) | (static_cast<uint32_t>(second - 1) & 0xFFFFu);
}

// Lanes of the last output-channel group minus 1 (4-byte lanes).
int32_t OutLaneM1(const HxInput& input, const HxInput& output, int32_t pf_out) {
  if (output.shape.channel >= pf_out) return 15;
  return LaneCountM1(input.dtype, output.shape.channel);
}

}  // namespace

int32_t LaneCountM1(uint32_t dtype, int32_t channels) {
  const int32_t q = channels / 4;
  switch (dtype) {
    case VORDA_DTYPE_8: return q - 1;
    case VORDA_DTYPE_16: return 2 * q - 1;
    case VORDA_DTYPE_FP32:
    case VORDA_DTYPE_32: return 4 * q - 1;
    default:
      std::fprintf(stderr, "dtype: %u is not supported!\n", dtype);
      return 15;  // the field's own bits of -1
  }
}

void CeSregConfig::SetCommonSreg(const BaseOpParam* op, const IOData& io, const CeVordaParam* hw) {
  using namespace ce_reg;
  CeCSR& m = *csr_;
  if (hw->pf_out <= 0) VORDA_FATAL("output channels per pass must be above 0, got %d", hw->pf_out);
  m.Set(kW0Clear, 0);
  const float passes = std::ceil(static_cast<float>(op->output.shape.channel) / static_cast<float>(hw->pf_out));
  m.Set(kOutPassM1, static_cast<int32_t>(passes - 1.0f));
  m.Set(kOpMode, hw->mode & 0xFF);
  m.Set(kInWide, op->input0.dtype != VORDA_DTYPE_8 ? 1 : 0);
  m.Set(kOutToMem, io.output.valid && io.output.ram_mode == 0 ? 1 : 0);
  const HxShape& in = op->input0.shape;
  const HxShape& out = op->output.shape;
  m.SetWord(kInDimsWord, DimsWord(in.width, in.height));
  m.SetWord(kOutDimsWord, DimsWord(out.width, out.height));
  m.SetWord(kChSizeWord, DimsWord(in.channel, out.channel));
  m.SetWord(kProcSizeWord, DimsWord(in.width, in.height));
  m.Set(kInZp, op->input0.zero_point);
  m.Set(kIn0RamSel, io.input.valid ? io.input.ram_mode : 0);
  m.Set(kOutRamMode, io.output.ram_mode);
  m.Set(kIn1RamSel, io.extra_input.valid ? io.extra_input.ram_mode : 0);
  const bool out_dma_in_ram = io.output.valid && io.output.ram_mode != 0;
  m.Set(kOutRamSel, out_dma_in_ram ? io.output.ram_mode : 0);
  m.Set(kIn0RamMode, io.input.ram_mode);
  m.Set(kIn1RamMode, io.extra_input.ram_mode);
  const HxShape& ex = op->input1.shape;
  if (int64_t{ex.depth} * ex.height * ex.width * ex.channel == 1) m.Set(kIn1RamMode, io.input.ram_mode);
  if (out_dma_in_ram && !hw->te_flag && hw->out_resident == 1) m.Set(kOutRamCtrl, 4);
  m.Set(kOutLaneM1, OutLaneM1(op->input0, op->output, hw->pf_out));
}

HxMemory<unsigned char> CeSregConfig::GetSreg(const BaseOpParam* op, const IOData& io, const CeVordaParam* hw) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, io, hw);
  return csr_->Release();
}

void PpeSregConfig::SetCommonSreg(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io) {
  using namespace ppe_reg;
  PpeCSR& m = *csr_;
  const int p = engine->pf;
  const int pcode = p == 1 ? 2 : p == 4 ? 3 : p == 32 ? 4 : 0;
  const int pidx = p == 1 ? 0 : p == 4 ? 1 : 4;
  const DataInfo& in = io.input;
  const DataInfo& in1 = io.extra_input;
  const DataInfo& out = io.output;
  const bool ib0 = in.ram_mode & 1, ib1 = in.ram_mode & 2;
  const bool jb0 = in1.ram_mode & 1, jb1 = in1.ram_mode & 2;
  const bool ob0 = out.ram_mode & 1, ob1 = out.ram_mode & 2;
  const bool a = (!in.valid && ib0) || (!in1.valid && jb0);
  const bool b = (!in.valid && ib1) || (!in1.valid && jb1);
  const bool both = ib0 && ib1;
  const int32_t kind = op->kind;
  const int bl_lane = p == 1 ? 1 : p == 4 ? 2 : 0;

  m.Set(kBank0Lane, pcode);
  m.Set(kBank1Lane, pcode);
  m.Set(kBank0En, 1);
  m.Set(kBank1En, 1);
  m.Set(kBank0Fmt, 2);
  m.Set(kBank1Fmt, 2);
  m.Set(kInBothBanks, in.ram_mode > 2 ? 1 : 0);
  m.Set(kBlLane1, kind == OP_KIND_BILINEAR_FP && ib1 && !ib0 ? bl_lane : 0);
  m.Set(kBlLane0, kind == OP_KIND_BILINEAR_FP && ib0 ? bl_lane : 0);
  m.Set(kInBank1Only, ib1 && !ib0 ? 3 : 0);
  m.Set(kBank0Read, a ? 1 : 0);
  m.Set(kBank1Read, both ? 0 : (b ? 1 : 0));
  m.Set(kLaneMode, pidx);
  m.Set(kTwoInputs, !op->input0.name.empty() && !op->input1.name.empty() ? 1 : 0);
  m.Set(kBank0Use, (ib0 || jb0 || (ob0 && out.valid)) ? 1 : 0);
  m.Set(kBank1Use, ((!both && (ib1 || jb1)) || (!ob0 && ob1 && out.valid)) ? 1 : 0);
  int bank0_free = 0;
  if (ob0) {
    bank0_free = 1;
  } else if (ib0 || jb0) {
    bank0_free = a ? 0 : 1;
  }
  m.Set(kBank0Free, bank0_free);
  int bank1_free = 0;
  if (!ob0 && ob1) {
    bank1_free = 1;
  } else if (both) {
    bank1_free = 0;
  } else if (ib1 || ob1 || jb1) {
    bank1_free = b ? 0 : 1;
  }
  m.Set(kBank1Free, bank1_free);
  m.Set(kOutInRam, out.ram_mode != 0 ? 1 : 0);
  m.Set(kOutDmaEn, kind == OP_KIND_BILINEAR_FP ? 0 : (out.valid ? 1 : 0));
  int src_mode = 0;
  int out_route = 0;
  if (kind == OP_KIND_BILINEAR_FP) {
    src_mode = ib0 ? 5 : 1;
    out_route = ib0 ? 1 : 2;
  } else if (kind == 29) {
    src_mode = ib0 ? 4 : 0;
    out_route = ib0 ? 1 : 2;
  } else {
    src_mode = ib0 ? 2 : 6;
    out_route = ob0 ? 2 : ob1 ? 1 : 0;
  }
  m.Set(kSrcMode, src_mode);
  m.Set(kOutRoute, out_route);
  const uint32_t lanes = p == 1 ? 32 : p == 4 ? 8 : 1;
  m.SetWord(kLaneWord, (lanes << 16) | 1u);
  m.Set(kGroupCfg0, 1);
  m.Set(kGroupCfg1, 1);
  if (p == 0) VORDA_FATAL("the parallelism of a vector-engine op must be above 0");
  const HxShape& s = op->output.shape;
  const int32_t elements = static_cast<int32_t>(static_cast<uint32_t>(s.depth) * static_cast<uint32_t>(s.height) *
                                                static_cast<uint32_t>(s.width) * static_cast<uint32_t>(s.channel));
  const float groups = std::ceil(static_cast<float>(elements) / static_cast<float>(p)) - 1.0f;
  // Float to unsigned keeps every count below 2^32 exactly enough for the
  // 24-bit range check; negative counts become 0.
  const uint32_t last = groups <= 0.0f ? 0u : static_cast<uint32_t>(groups);
  m.Set(kGroupLast, last > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(last));
  m.SetWord(kTailWord0, 0x10000u);
  m.SetWord(kTailWord1, 0x10000u);
}

HxMemory<unsigned char> PpeSregConfig::GetSreg(const BaseOpParam* op, const PpeVordaParam* engine,
                                                const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  return csr_->Release();
}

}  // namespace backend
}  // namespace vorda
