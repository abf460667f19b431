// Op parameter records (the description of one op or block for tiling and
// code generation) and engine parameter records (the engine settings of an
// op). Tiling copies an op's record into every block with the virtual
// CloneFrom, which copies what the target class and the source share.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavcompiler/tiling_records.h"

namespace vorda {
namespace backend {

// Op kind codes (BaseOpParam::kind).
enum OpKind : int32_t {
  OP_KIND_CONV = 1,
  OP_KIND_CONV_UP2 = 2,  // the two up kinds of the convolution tiling
  OP_KIND_GROUP_CONV = 3,
  OP_KIND_CONV_UP5 = 5,
  OP_KIND_POOL = 6,
  OP_KIND_LUT = 16,
  OP_KIND_ROI_BILINEAR = 18,
  OP_KIND_ALU = 25,
  OP_KIND_CAST = 26,
  OP_KIND_BILINEAR_FP = 27,
  OP_KIND_REDUCE_FP = 31,
  OP_KIND_SOFTMAX = 37,
};

// Root of every op parameter record.
class BaseOpParam {
 public:
  BaseOpParam() = default;
  BaseOpParam(const BaseOpParam&) = default;
  BaseOpParam& operator=(const BaseOpParam&) = default;
  virtual ~BaseOpParam() = default;

  // Copies the op kind, the layer value and the three tensors of `src`.
  // Returns 0 when `src` is of the record's own class (here: always), 1 when
  // only the common part could be copied.
  virtual int CloneFrom(const BaseOpParam* src);

  int32_t kind = 0;
  uint32_t layer_value = 0;  // graph layer number
  HxInput input0;
  HxInput input1;
  HxInput output;

 protected:
  void CopyBase(const BaseOpParam& src) { BaseOpParam::operator=(src); }
};

// Activation of a convolution: 0 identity, 1 ReLU, 2 ReLU6, 3 leaky, 4 PReLU.
struct ActvParam {
  int32_t type = 0;
  std::vector<float> slopes;  // owned; never copied by CloneFrom
};

class ConvParam : public BaseOpParam {
 public:
  // Copies the convolution part (all but the activation's slopes) when `src`
  // is a ConvParam.
  int CloneFrom(const BaseOpParam* src) override;

  int32_t groups = 1;
  int32_t weight_zp = 0;
  float weight_scale = 1.0f;
  HxShape kernel;
  HxShape stride;
  HxShape dilation;
  ActvParam actv;
  PadShape pad;
  bool module_flag = false;

 protected:
  // Base part, then the convolution part when `src` is a ConvParam.
  void CopyConv(const BaseOpParam* src);
};

class BilinearParam : public ConvParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  bool align_corners = false;  // sizes are taken as extent - 1
  bool half_pixel = false;
};

// Nearest-neighbour resize: the source position of output column (row) 0,
// in units of 1/Wo (1/Ho) of the whole op.
class ResizeNNParam : public BilinearParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  int32_t offset_w = 0;
  int32_t offset_h = 0;
};

// Elementwise op of two quantised inputs (input1 is the second operand):
// 0 sum, 2 product, other codes the ordered two-operand forms.
class EltwiseParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  int32_t eltw_op = 0;
  ActvParam actv;  // slopes are not copied by CloneFrom
  bool order_flag = false;
  uint16_t const_operand = 0;  // written for a scalar second operand
  bool rescale_in1 = false;    // the second input is brought to the first's scale
};

class MSAConvParam : public ConvParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  int32_t msa_kind = 0;  // 2 selects the attention output rewrite
  int32_t msa_value = 0;
  std::vector<int32_t> msa_shape;
};

class BilinearFPParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  bool align_corners = false;
  bool half_pixel = false;  // sample at half-pixel centres
};

class CropParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  PadShape crop;  // amounts cut away before and after per direction
};

// Transpose: 1 K (coefficient), 2 V (coefficient), 3 HW, 4 WC, 5 HWWC.
class TransposeParam : public CropParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  uint32_t transpose_type = 0;
  bool v_alt_mode = false;  // the V image's alternative output program
};

class SliceParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  // First element taken and distance between taken elements per direction.
  int32_t begin_d = 0;
  int32_t step_d = 1;
  int32_t begin_h = 0;
  int32_t step_h = 1;
  int32_t begin_w = 0;
  int32_t step_w = 1;
  int32_t begin_c = 0;
  int32_t step_c = 1;
};

class PadParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  PadShape pad;
  uint16_t fill_gap = 0;  // read by the channel-fill pad register image only
  uint16_t fill_group = 0;
};

class AluParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  int32_t alu_mode = 0;
  bool fix_add_en = false;
  float fix_add_data = 0.0f;
  bool fix_mul_en = false;
  float fix_mul_data = 0.0f;
  bool fix_cmp_en = false;
  float fix_cmp_data = 0.0f;

 protected:
  // Base part, then the ALU part when `src` is an AluParam.
  void CopyAlu(const BaseOpParam* src);
};

class ReduceFPParam : public AluParam {
 public:
  // The ALU part from any AluParam; 0 only when `src` is a ReduceFPParam.
  int CloneFrom(const BaseOpParam* src) override;

  int32_t reduce_dir = 0;  // 1 over C, 2 over W, 3 over H
  int32_t reduce_start = 0;
  int32_t reduce_len = 0;
};

class SoftMaxParam : public ReduceFPParam {};

class CastParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  int32_t cast_type = 0;  // 1 integer to float, 2 float to integer
  int32_t cast_mode = 0;  // 4 for float to integer
};

class LutParam : public BaseOpParam {};

class PoolParam : public BaseOpParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  // The kernel record: window, step and (unread) dilation per direction.
  HxShape kernel;
  HxShape stride;
  HxShape dilation;
  PadShape pad;  // h_before/h_after/w_before/w_after: top, bottom, left, right
  bool ceil_mode = false;  // output extents were rounded up
  bool pad_zp = false;     // padding takes the input zero point
  int32_t pool_mode = 0;
  int32_t pool_kind = 1;   // 2 selects monotonic pooling
  int32_t mono_dir = 0;
};

// ROI pooling op: the region's fractional corners (input columns and rows),
// the crop origin the tiling moved the input to, and the whole op's shapes.
class RoiPoolParam : public PoolParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  float start_w = 0.0f;
  float start_h = 0.0f;
  float end_w = 0.0f;
  float end_h = 0.0f;
  bool is_psroipool = false;  // position-sensitive: per-cell channel groups
  int32_t crop_w = 0;         // input column that became column 0
  int32_t crop_h = 0;
  HxShape origin_in_shape;
  HxShape origin_out_shape;
};

// ROI bilinear op: a convolution record with the region box and a copy of
// the output extents.
class RoiBilinearParam : public ConvParam {
 public:
  int CloneFrom(const BaseOpParam* src) override;

  float start_w = 0.0f;
  float start_h = 0.0f;
  float end_w = 0.0f;
  float end_h = 0.0f;
  HxShape out_shape;  // the output extents once the op is initialised
  bool align_corners = false;  // the ROI extent is divided by the output extent minus 1
  // Sampling positions: 0 whole pixels; 1 half-pixel centres less 0.5; 2
  // half-pixel centres.
  uint8_t half_pixel = 2;
};

// Root of the engine parameter records.
class BaseVordaParam {
 public:
  BaseVordaParam() = default;
  BaseVordaParam(const BaseVordaParam&) = default;
  BaseVordaParam& operator=(const BaseVordaParam&) = default;
  virtual ~BaseVordaParam() = default;

  // Parallelisms a register-image builder configured (set to true).
  std::unordered_map<uint8_t, bool> pf_used;
};

// Tensor-engine settings of an op.
class CeVordaParam : public BaseVordaParam {
 public:
  int32_t mode = 255;   // work mode
  int32_t pf_in = 0;    // input channels per pass
  int32_t pf_out = 0;   // output channels per pass; low byte is the tiling's pf
  int32_t pass_cnt = 0; // output-channel passes
  bool te_flag = false; // engine flag (16-bit work)
  int32_t out_resident = 0;
};

// Engine settings of the convolution and ROI bilinear ops; their own fields
// belong to their code generators.
class ConvVordaParam : public CeVordaParam {
 public:
  bool small_in_ch = false;      // at most 4 input channels
  bool depthwise = false;        // one input channel per group
  bool coeff_reuse = false;      // one pass's coefficients stay in the buffer
  int32_t out_ch_per_group = 0;
  int32_t in_ch_per_group = 0;
  int32_t groups_per_pass = 0;
  int32_t in_ch_eff = 0;         // input channels of one pass as the engine walks them
  int32_t out_ch_eff = 0;        // output channels padded to whole passes
  int32_t block_dilation_h = 0;  // the current block's dilation along H (0: the op's)
};
class RoiBilinearVordaParam : public CeVordaParam {
 public:
  bool coeff_reuse = false;    // the whole output's coefficients fit the buffer
  bool cropped_input = false;  // the current block's row-split flag
  int32_t start_row = 0;       // first output row of the current block
};

// Vector-engine settings of an op.
class PpeVordaParam : public BaseVordaParam {
 public:
  uint8_t lanes = 32;  // elements per RAM line
  uint8_t pf = 1;      // parallelism: 1, 4 or 32
};

class BilinearFPVordaParam : public PpeVordaParam {
 public:
  int32_t block_start = 0;  // first output row of the block
};

class CastVordaParam : public PpeVordaParam {
 public:
  int8_t cast_flag = -1;  // unit flags, all set by default
};

}  // namespace backend
}  // namespace vorda
