// Tensor-engine register images of the resampling and pooling ops that no
// code generator of the library drives: bilinear resize, the offset-driven
// bilinear sampling, global average pooling, ROI pooling and
// nearest-neighbour resize. Each builder writes the common fields
// (CeSregConfig), its data program and its closing fields, and hands the
// image over; the caller sets what the block walk decides (start rows, the
// crop flag, coefficient reuse).
#pragma once

#include <cstdint>

#include "tavcompiler/op_param.h"
#include "tavcompiler/te_op_blocks.h"
#include "tavcompiler/te_sreg.h"

namespace vorda {
namespace backend {

// Engine settings of one bilinear-resize block.
class BilinearVordaParam : public CeVordaParam {
 public:
  bool coeff_reuse = false;  // the whole output's coefficients stay in the buffer
  bool flat_in = false;      // the input arrives as one flat run of channel groups
  int32_t start_row = 0;     // output row of the op at which the block starts
};

// Engine settings of a global average pool: the mean as (sum * a * b) >> shift.
class GapVordaParam : public CeVordaParam {
 public:
  int32_t gap_mult_a = 0;  // 24 bits
  int32_t gap_mult_b = 0;  // 24 bits
  int32_t gap_shift = 0;   // 6 bits
};

// Engine settings of one ROI pooling block.
class RoiPoolVordaParam : public CeVordaParam {
 public:
  bool cropped_input = false;  // the block's input already starts at the op's crop origin
  int32_t start_row = 0;       // first output row of the block in the op's output
};

// Engine settings of one nearest-neighbour resize block.
class ResizeNNVordaParam : public CeVordaParam {
 public:
  int32_t start_row = 0;  // first output row of the block in the op's output
};

// Bilinear resize with align-corners, half-pixel centres and a block that
// starts at any output row.
class BilinearSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  // `op` the whole op (its extents set the sampling ratios), `bp` the block.
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, const BilinearParam* bp, BilinearVordaParam* v,
                                  const IOData& io);
  // Data program (words 30 to 73). A block whose channels leave no channel
  // step (one channel below pf_in) is refused: its sampling steps are float
  // quotients by that step.
  void SetPbuf(const BaseOpParam* op, const BilinearParam* bp, BilinearVordaParam* v, const IOData& io);
  void SetCbuf(const BilinearParam* bp, const BilinearVordaParam* v, const IOData& io);
  void SetActv(const BilinearParam* bp);
};

// Bilinear sampling of an offset-driven convolution: fixed 4 x 2 sampling
// loops over the kernel taps.
class OffsetBilinearSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const ConvParam* cp, OffsetBilinearVordaParam* v, const IOData& io);
  // Data program; a zero pf_in is refused (its pass counts are float quotients).
  void SetPbuf(const ConvParam* cp, OffsetBilinearVordaParam* v, const IOData& io);
  void SetCbuf(const ConvParam* cp, const OffsetBilinearVordaParam* v, const IOData& io);
  void SetActv(const ConvParam* cp);
};

class GapSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  static uint32_t GetModuleConfig() { return 0x40040000u; }
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, GapVordaParam* g, const IOData& io);
  // SetPbuf, SetGapModule and, for the op code 15, the zero points.
  void SetSreg(const BaseOpParam* op, GapVordaParam* g, const IOData& io);
  // Data program; a block whose channels leave no channel step is refused.
  void SetPbuf(const BaseOpParam* op, GapVordaParam* g, const IOData& io);
  void SetGapModule(const GapVordaParam* g);
};

// ROI pooling (plain and position-sensitive), bin by bin over the region.
class RoiPoolSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  // Common fields, SetPbuf, the closing fields; an output of fewer channels
  // than one lane of its type holds is refused.
  HxMemory<unsigned char> GetSreg(const RoiPoolParam* param, RoiPoolVordaParam* engine, const IOData& io);
  void SetPbuf(const RoiPoolParam* param, RoiPoolVordaParam* engine, const IOData& io);
};

// Nearest-neighbour resize: integer steps with a remainder accumulator per
// row and column.
class ResizeNNSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  // `op` the whole op (its extents set the steps), `param` the block.
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, const ResizeNNParam* param, ResizeNNVordaParam* engine,
                                  const IOData& io);
  // Data program. A block whose channels leave no channel step (one channel
  // below pf_in) is refused: its column and row steps are float quotients
  // by that step.
  void SetPbuf(const BaseOpParam* op, const ResizeNNParam* param, ResizeNNVordaParam* engine, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
