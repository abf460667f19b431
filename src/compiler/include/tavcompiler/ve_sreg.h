// Register-image writers of the vector-engine ops: the ALU family (ALU,
// floating-point reduction, the one-input activation XRelu), cast and
// floating-point bilinear resize. Each builds on the common registers of
// PpeSregConfig; the writers that several ops share (the element-wise
// program, the one-stream program, the ALU data path, the output RAM line)
// are written once here and called by the others.
#pragma once

#include <cstdint>

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

// Fields of the vector-engine image written by these ops (word, lowest bit).
namespace ppe_reg {
constexpr RegRef kAluModeLo{3, 0};
constexpr RegRef kAluModeHi{3, 8};
constexpr RegRef kCmpConstEn{3, 16};
constexpr RegRef kMulConstEn{3, 20};
constexpr RegRef kAddConstEn{3, 24};
constexpr RegRef kVreg3B28{3, 28};
constexpr RegRef kAluSel0{4, 0};
constexpr RegRef kAluSel1{4, 4};
constexpr RegRef kAluSel2{4, 8};
constexpr RegRef kCmpConst{5, 0};
constexpr RegRef kMulConst{6, 0};
constexpr RegRef kAddConst{7, 0};
// Address generators 0 (words 9-28) and 1 (words 29-48): halves of word k.
constexpr RegRef Agen0Lo(int32_t k) { return {9 + k, 0}; }
constexpr RegRef Agen0Hi(int32_t k) { return {9 + k, 16}; }
constexpr RegRef Agen1Lo(int32_t k) { return {29 + k, 0}; }
constexpr RegRef Agen1Hi(int32_t k) { return {29 + k, 16}; }
constexpr RegRef kVreg61B2{61, 2};
constexpr RegRef kVreg61B4{61, 4};
constexpr RegRef kVreg61B5{61, 5};
constexpr RegRef kVreg62B2{62, 2};
constexpr RegRef kVreg62B5{62, 5};
constexpr int32_t kVreg64Word = 64;
constexpr RegRef kLaneOne{65, 0};
constexpr RegRef kLaneDiv{65, 16};
constexpr RegRef kF2iEn{70, 0};
constexpr RegRef kF2iOutFmt{70, 4};
constexpr RegRef kF2iMode{70, 8};
constexpr RegRef kI2f0En{71, 0};
constexpr RegRef kI2f0Mode{71, 8};
constexpr RegRef kI2f0Wide{71, 12};
constexpr RegRef kI2f1En{72, 0};
constexpr RegRef kI2f1Mode{72, 8};
constexpr RegRef kI2f1Wide{72, 12};
constexpr RegRef kVreg74B0{74, 0};
constexpr RegRef kVreg74B4{74, 4};
constexpr RegRef kVreg75{75, 0};
constexpr RegRef kVreg107B0{107, 0};
constexpr RegRef kVreg107B1{107, 1};
constexpr RegRef kVreg107B2{107, 2};
constexpr RegRef kVreg108B0{108, 0};
constexpr RegRef kSecondSrcEn{108, 1};
}  // namespace ppe_reg

// RAM line (of `lanes` elements) at which an output kept in on-chip RAM
// starts: its RAM offset / (lanes x element size); 0 when the output moves
// by DMA. An offset that is not a whole line is the out_ram_offset report;
// an element type without a size is refused after its data-type line.
uint32_t OutputRamLine(const HxInput& output, const DataInfo& info, int32_t lanes);

// Words 9-28 and 49-60 of a one-stream program (one input read, one output
// written): `groups` engine groups, `in_lines` / `out_lines` RAM lines of the
// input and the output, `out_line` the output's first RAM line.
void SetOneStreamDbuf(PpeCSR& m, uint32_t groups, uint32_t in_lines, uint32_t out_lines, uint32_t out_line);

// Element-wise ALU op (one or two inputs with broadcasting) and the base of
// the floating-point reduction.
class AluSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  static uint32_t GetModuleConfig() { return 0xC0u; }
  // Common registers, SetSreg, hand-over; empty once handed over.
  HxMemory<unsigned char> GetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io);
  // SetEltwDbuf unless `skip_buffers`, marks the parallelism, SetAluDataPath.
  void SetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io, bool skip_buffers);
  void SetEltwDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io);
  void SetAluDataPath(const AluParam* op);
};

class ReduceFPSregConfig : public AluSregConfig {
 public:
  using AluSregConfig::AluSregConfig;

  HxMemory<unsigned char> GetSreg(const ReduceFPParam* param, PpeVordaParam* engine, const IOData& io);
  // SetReduceDbuf, the ALU data path, then the reduction fields.
  void SetSreg(const ReduceFPParam* param, PpeVordaParam* engine, const IOData& io);
  void SetReduceDbuf(const ReduceFPParam* param, PpeVordaParam* engine, const IOData& io);
};

// One-input activation sharing the ALU record (no front reaches it).
class XReluSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  HxMemory<unsigned char> GetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io);
  void SetXReluDbuf(const AluParam* op, const PpeVordaParam* engine, const IOData& io);
  void SetXReluDataPath();
};

class CastSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  // 128, plus 2 for float to integer; with unit flags given, plus 16 for
  // unit 0 and 8 for unit 1.
  static uint32_t GetModuleConfig(const CastParam* op, const CastVordaParam* engine);
  HxMemory<unsigned char> GetSreg(const CastParam* op, CastVordaParam* engine, const IOData& io);
  void SetSreg(const CastParam* op, CastVordaParam* engine, const IOData& io, bool skip_buffers);
  void SetI2FDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io);
  void SetF2IDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io);
  void SetI2FDataPath(const CastParam* op, const CastVordaParam* engine);
  void SetF2IDataPath(const CastParam* op, const IOData& io);
};

class BilinearFPSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  static uint32_t GetModuleConfig() { return 160u; }
  // `op` the whole op (its extents drive the resampler walk), `block` the
  // block's record; the block start is the engine record's.
  HxMemory<unsigned char> GetSreg(const BilinearFPParam* op, const BilinearFPParam* block, BilinearFPVordaParam* engine,
                                  const IOData& io);
  void SetSreg(const BilinearFPParam* op, const BilinearFPParam* block, BilinearFPVordaParam* engine, const IOData& io);
  void SetBilinearDbuf(const BilinearFPParam* op, const BilinearFPParam* block, BilinearFPVordaParam* engine,
                       const IOData& io);
  void SetBilinearDataPath();
};

}  // namespace backend
}  // namespace vorda
