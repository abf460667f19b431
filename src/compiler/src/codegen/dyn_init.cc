// DynInit of the dynamic ops: op kind, names, folded extents, element types
// and each op's own fields from the run-time parameters.
#include "tavcompiler/dyn_init.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tavcompiler/fatal.h"
#include "tavcompiler/tiling_records.h"

namespace vorda {
namespace backend {

using zndriver::HXLayer;
using zndriver::VORDADynamicParam;

const HXLayer& LayerAt(const LayerList& list, size_t index, const char* what) {
  if (index >= list.size() || list[index] == nullptr) {
    VORDA_FATAL("the op reads %s[%zu] but has %zu %s", what, index, list.size(), what);
  }
  return *list[index];
}

namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

int32_t CheckedExtent(const HXLayer& layer, int64_t value) {
  if (value < 1 || value > kMaxCount) {
    VORDA_FATAL("layer %s: extent %lld is outside 1..2147483647", layer.name_.c_str(), static_cast<long long>(value));
  }
  return static_cast<int32_t>(value);
}

// An element count that must fit in 32 bits.
int64_t CountOf(const HXLayer& layer, int64_t count) {
  if (count > kMaxCount) {
    VORDA_FATAL("layer %s: more than 2147483647 elements", layer.name_.c_str());
  }
  return count;
}

// Extents 1, 2 and 3 of a rank-4 (or higher) layer, as H, W, C.
HxShape HwcOfRank4(const HXLayer& layer) {
  const auto& s = layer.tensor_.shape_;
  if (s.size() < 4) VORDA_FATAL("layer %s: rank %zu, the op needs rank 4", layer.name_.c_str(), s.size());
  HxShape out;
  out.depth = 1;
  out.height = CheckedExtent(layer, s[1]);
  out.width = CheckedExtent(layer, s[2]);
  out.channel = CheckedExtent(layer, s[3]);
  return out;
}

void Common(BaseOpParam& p, int32_t kind, const VORDADynamicParam& param, const LayerList& inputs,
            const LayerList& outputs) {
  const HXLayer& in = LayerAt(inputs, 0, "inputs");
  const HXLayer& out = LayerAt(outputs, 0, "outputs");
  p.kind = kind;
  p.layer_value = static_cast<uint32_t>(param.shape_derive_data_.layer);
  p.input0.name = in.name_;
  p.output.name = out.name_;
}

// Extents an op's output must have, in 64 bits so that a product of model
// extents never wraps into a plausible value.
struct Wanted {
  int64_t depth, height, width, channel;
};

// Refuses an output whose extents do not follow from the input's and the
// attributes: the transfers of every block are placed by the output's
// extents, so a mismatch moves them outside the output tensor.
void RequireOutput(const BaseOpParam& p, const Wanted& w) {
  const HxShape& o = p.output.shape;
  if (o.depth != w.depth || o.height != w.height || o.width != w.width || o.channel != w.channel) {
    const HxShape& i = p.input0.shape;
    VORDA_FATAL("out_name: %s, output (%d, %d, %d, %d) does not follow from input (%d, %d, %d, %d), "
                "(%lld, %lld, %lld, %lld) expected.",
                p.output.name.c_str(), o.depth, o.height, o.width, o.channel, i.depth, i.height, i.width, i.channel,
                static_cast<long long>(w.depth), static_cast<long long>(w.height), static_cast<long long>(w.width),
                static_cast<long long>(w.channel));
  }
}

Wanted Same(const HxShape& s) { return {s.depth, s.height, s.width, s.channel}; }

// Kernel, stride and dilation of a sliding window: a value below 1 has no
// window (and no register field holds it).
void RequireWindow(const BaseOpParam& p, const char* what, const HxShape& s) {
  if (s.height < 1 || s.width < 1) {
    VORDA_FATAL("out_name: %s, %s (%d, %d) is below 1.", p.output.name.c_str(), what, s.height, s.width);
  }
}

// Output extent of a window along one direction (no ceil mode on this road);
// 0 when the padded input is shorter than the dilated kernel.
int64_t WindowExtent(int64_t in, int64_t before, int64_t after, int64_t kernel, int64_t dilation, int64_t stride) {
  const int64_t room = in + before + after - ((kernel - 1) * dilation + 1);
  return room < 0 ? 0 : room / stride + 1;
}

// Common step plus folded input and output of `dtype_in`/`dtype_out`.
void CommonFolded(BaseOpParam& p, int32_t kind, uint32_t dtype_in, uint32_t dtype_out,
                  const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  Common(p, kind, param, inputs, outputs);
  p.input0.shape = FoldShape(*inputs[0]);
  p.output.shape = FoldShape(*outputs[0]);
  p.input0.dtype = dtype_in;
  p.output.dtype = dtype_out;
}

}  // namespace

HxShape FoldShape(const HXLayer& layer) {
  const auto& s = layer.tensor_.shape_;
  const size_t n = s.size();
  HxShape out;
  out.channel = n >= 1 ? CheckedExtent(layer, s[n - 1]) : 1;
  out.width = n >= 2 ? CheckedExtent(layer, s[n - 2]) : 1;
  out.height = n >= 3 ? CheckedExtent(layer, s[n - 3]) : 1;
  // Each partial product stays within 32 bits, so no step overflows.
  int64_t depth = 1;
  for (size_t i = 0; i + 3 < n; ++i) depth = CountOf(layer, depth * CheckedExtent(layer, s[i]));
  out.depth = static_cast<int32_t>(depth);
  CountOf(layer, CountOf(layer, CountOf(layer, depth * out.height) * out.width) * out.channel);
  return out;
}

const void* LayerBytes(const HXLayer& layer, size_t bytes) {
  void* addr = const_cast<HXLayer&>(layer).GetVirAddr();
  if (addr == nullptr) VORDA_FATAL("layer %s has no host data", layer.name_.c_str());
  if (layer.dataSize_ < 0 || static_cast<size_t>(layer.dataSize_) < bytes) {
    VORDA_FATAL("layer %s: %zu bytes read, %d bytes of data", layer.name_.c_str(), bytes, layer.dataSize_);
  }
  return addr;
}

uint32_t FixedPointDType(const HXLayer& input) {
  return input.tensor_.dataType_ == zndriver::SIM_UNSIGNED_SHORT ? VORDA_DTYPE_16 : VORDA_DTYPE_8;
}

void DynInit(AluParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  CommonFolded(p, OP_KIND_ALU, VORDA_DTYPE_FP32, VORDA_DTYPE_FP32, param, inputs, outputs);
  p.input1.dtype = VORDA_DTYPE_FP32;
  if (inputs.size() >= 2) {
    const HXLayer& second = LayerAt(inputs, 1, "inputs");
    p.input1.name = second.name_;
    p.input1.shape = FoldShape(second);
  }
  const auto& d = param.shape_derive_data_;
  p.alu_mode = d.alu_mode;
  p.fix_add_en = d.fix_add_en != 0;
  p.fix_add_data = d.fix_add_data;
  p.fix_mul_en = d.fix_mul_en != 0;
  p.fix_mul_data = d.fix_mul_data;
  p.fix_cmp_en = d.fix_cmp_en != 0;
  p.fix_cmp_data = d.fix_cmp_data;
}

void DynInit(BilinearFPParam& p, const VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs) {
  Common(p, OP_KIND_BILINEAR_FP, param, inputs, outputs);
  p.input0.dtype = VORDA_DTYPE_FP32;
  p.output.dtype = VORDA_DTYPE_FP32;
  p.input0.shape = HwcOfRank4(*inputs[0]);
  p.output.shape = HwcOfRank4(*outputs[0]);
  p.align_corners = param.shape_derive_data_.align_corners != 0;
  p.half_pixel = param.shape_derive_data_.half_pixel_center != 0;
}

void DynInit(CastParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  struct CastCode {
    uint32_t in, out;
    int32_t type, mode;
  };
  // Codes 4 to 7: 8-bit to float, float to 8-bit, 16-bit to float, float to 16-bit.
  static constexpr CastCode kCodes[] = {
      {VORDA_DTYPE_8, VORDA_DTYPE_FP32, 1, 0},
      {VORDA_DTYPE_FP32, VORDA_DTYPE_8, 2, 4},
      {VORDA_DTYPE_16, VORDA_DTYPE_FP32, 1, 0},
      {VORDA_DTYPE_FP32, VORDA_DTYPE_16, 2, 4},
  };
  const int32_t code = param.shape_derive_type_;
  Common(p, OP_KIND_CAST, param, inputs, outputs);
  if (code < 4 || code > 7) {
    VORDA_FATAL("out_name: %s, shape_derive_type error:%d, please check", p.output.name.c_str(), code);
  }
  const CastCode& c = kCodes[code - 4];
  CommonFolded(p, OP_KIND_CAST, c.in, c.out, param, inputs, outputs);
  p.cast_type = c.type;
  p.cast_mode = c.mode;
}

namespace {

// The fields convolution and ROI bilinear share.
void ConvQuant(ConvParam& p, const zndriver::ShapeDeriveData& d) {
  p.input0.zero_point = d.input_zp_;
  p.input0.scale = d.input_scale_;
  p.output.zero_point = d.output_zp_;
  p.output.scale = d.output_scale_;
  p.weight_scale = d.weight_scale_;
  p.actv.type = d.actv_type_;
}

void Window(HxShape& s, int32_t h, int32_t w) {
  s.depth = 1;
  s.height = h;
  s.width = w;
}

void Pads(PadShape& pad, const zndriver::ShapeDeriveData& d) {
  pad.h_before = d.pt;
  pad.h_after = d.pb;
  pad.w_before = d.pl;
  pad.w_after = d.pr;
}

}  // namespace

void DynInit(ConvParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  const auto& d = param.shape_derive_data_;
  const uint32_t dtype = FixedPointDType(LayerAt(inputs, 0, "inputs"));
  CommonFolded(p, d.group_ >= 2 ? OP_KIND_GROUP_CONV : OP_KIND_CONV, dtype, dtype, param, inputs, outputs);
  ConvQuant(p, d);
  p.groups = d.group_;
  p.weight_zp = d.weight_zp_;
  Window(p.kernel, d.kh, d.kw);
  Window(p.stride, d.sh, d.sw);
  Window(p.dilation, d.dh, d.dw);
  Pads(p.pad, d);
}

void DynInit(LutParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  const uint32_t dtype = FixedPointDType(LayerAt(inputs, 0, "inputs"));
  CommonFolded(p, OP_KIND_LUT, dtype, dtype, param, inputs, outputs);
}

void DynInit(PoolParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  const auto& d = param.shape_derive_data_;
  const uint32_t dtype = FixedPointDType(LayerAt(inputs, 0, "inputs"));
  CommonFolded(p, OP_KIND_POOL, dtype, dtype, param, inputs, outputs);
  p.input0.zero_point = d.input_zp_;
  Window(p.kernel, d.kh, d.kw);
  Window(p.stride, d.sh, d.sw);
  Pads(p.pad, d);
  p.ceil_mode = false;
  p.pad_zp = false;
  p.pool_mode = d.pool_mode_;
}

void DynInit(ReduceFPParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  const auto& d = param.shape_derive_data_;
  CommonFolded(p, OP_KIND_REDUCE_FP, VORDA_DTYPE_FP32, VORDA_DTYPE_FP32, param, inputs, outputs);
  p.alu_mode = d.alu_mode;
  p.fix_mul_en = d.fix_mul_en != 0;
  p.fix_mul_data = d.fix_mul_data;
  p.reduce_dir = d.const0_len_ == -1 ? 1 : d.const0_len_ == 2 ? 2 : 3;
  HxShape& in = p.input0.shape;
  HxShape& out = p.output.shape;
  // Every direction puts the reduced extent in W and keeps the counts.
  switch (p.reduce_dir) {
    case 1:
      p.reduce_len = in.channel;
      in = {1, in.depth * in.height * in.width, in.channel, 1};
      out = {1, out.depth * out.height * out.width, out.channel, 1};
      break;
    case 2:
      p.reduce_len = in.width;
      in = {1, in.depth * in.height, in.width, in.channel};
      out = {1, out.depth * out.height, out.width, out.channel};
      break;
    default:
      p.reduce_len = in.height;
      in = {1, in.depth, in.height, in.width * in.channel};
      out = {1, out.depth, out.height, out.width * out.channel};
      break;
  }
  p.reduce_start = 0;
}

namespace {

// One integer held by a layer: 32-bit for SIM_INT, 64-bit (truncated) for
// SIM_LONG; false for other types.
bool ReadCount(const HXLayer& layer, int32_t& value) {
  if (layer.tensor_.dataType_ == zndriver::SIM_INT) {
    std::memcpy(&value, LayerBytes(layer, sizeof(int32_t)), sizeof(int32_t));
    return true;
  }
  if (layer.tensor_.dataType_ == zndriver::SIM_LONG) {
    int64_t wide = 0;
    std::memcpy(&wide, LayerBytes(layer, sizeof(int64_t)), sizeof(int64_t));
    value = static_cast<int32_t>(wide);
    return true;
  }
  return false;
}

}  // namespace

void DynInit(RoiBilinearParam& p, const VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs) {
  const auto& d = param.shape_derive_data_;
  const uint32_t dtype = FixedPointDType(LayerAt(inputs, 0, "inputs"));
  CommonFolded(p, OP_KIND_ROI_BILINEAR, dtype, dtype, param, inputs, outputs);
  ConvQuant(p, d);
  Window(p.kernel, 2, 2);
  Window(p.stride, 2, 2);
  if (inputs.size() == 6) {
    int32_t value = 0;
    if (ReadCount(LayerAt(inputs, 4, "inputs"), value)) p.output.shape.height = CheckedExtent(*inputs[4], value);
    if (ReadCount(LayerAt(inputs, 5, "inputs"), value)) p.output.shape.width = CheckedExtent(*inputs[5], value);
    int64_t count = 0;
    if (!CheckedElements(p.output.shape, count)) count = kMaxCount + 1;
    CheckedExtent(*outputs[0], count);
  }
  float box[4];
  std::memcpy(box, LayerBytes(LayerAt(inputs, 1, "inputs"), sizeof(box)), sizeof(box));
  for (float v : box) {
    if (std::isnan(v)) VORDA_FATAL("the ROI box of layer %s holds NaN", inputs[1]->name_.c_str());
  }
  p.start_w = box[0] < 0.0f ? 0.0f : box[0];
  p.start_h = box[1] < 0.0f ? 0.0f : box[1];
  p.end_w = box[2] < 0.0f ? 0.0f : box[2];
  p.end_h = box[3] < 0.0f ? 0.0f : box[3];
  const float in_w = static_cast<float>(p.input0.shape.width);
  const float in_h = static_cast<float>(p.input0.shape.height);
  if (p.end_w > in_w) p.end_w = in_w;
  if (p.end_h > in_h) p.end_h = in_h;
  if (p.start_w > p.end_w || p.start_h > p.end_h) {
    VORDA_FATAL("start_w:%f is greater than end_w:%f or start_h:%f is greater than end_h:%f!!!", p.start_w, p.end_w,
                p.start_h, p.end_h);
  }
  p.out_shape = p.output.shape;
}

void DynInit(SoftMaxParam& p, const VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs) {
  const auto& d = param.shape_derive_data_;
  CommonFolded(p, OP_KIND_SOFTMAX, VORDA_DTYPE_FP32, VORDA_DTYPE_FP32, param, inputs, outputs);
  switch (d.const0_len_) {
    case -1: p.reduce_dir = 1; break;
    case 1: p.reduce_dir = 3; break;
    case 2: p.reduce_dir = 2; break;
    default: break;  // keeps its value
  }
  p.reduce_len = d.const1_len_;
}

void RequireAgreement(const AluParam& p) {
  // Element-wise: each input extent is the output's or 1 (broadcast), and
  // the output's extent is one of them.
  const HxShape& o = p.output.shape;
  const HxShape& a = p.input0.shape;
  const HxShape& b = p.input1.name.empty() ? a : p.input1.shape;
  bool follows = true;
  for (int32_t dir : {kDirD, kDirH, kDirW, kDirC}) {
    const int32_t eo = ExtentAlong(o, dir), ea = ExtentAlong(a, dir), eb = ExtentAlong(b, dir);
    follows = follows && (ea == eo || ea == 1) && (eb == eo || eb == 1) && (ea == eo || eb == eo);
  }
  if (!follows) {
    VORDA_FATAL("out_name: %s, output (%d, %d, %d, %d) does not follow from inputs (%d, %d, %d, %d) and "
                "(%d, %d, %d, %d).",
                p.output.name.c_str(), o.depth, o.height, o.width, o.channel, a.depth, a.height, a.width, a.channel,
                b.depth, b.height, b.width, b.channel);
  }
}

void RequireAgreement(const BilinearFPParam& p) {
  // A resize keeps the channels; H and W are free.
  RequireOutput(p, {1, p.output.shape.height, p.output.shape.width, p.input0.shape.channel});
}

void RequireAgreement(const CastParam& p) { RequireOutput(p, Same(p.input0.shape)); }

void RequireAgreement(const ConvParam& p) {
  RequireWindow(p, "kernel", p.kernel);
  RequireWindow(p, "stride", p.stride);
  RequireWindow(p, "dilation", p.dilation);
  // The output channels are the weights' own; the rest follows the window.
  const HxShape& in = p.input0.shape;
  RequireOutput(p, {in.depth,
                    WindowExtent(in.height, p.pad.h_before, p.pad.h_after, p.kernel.height, p.dilation.height,
                                 p.stride.height),
                    WindowExtent(in.width, p.pad.w_before, p.pad.w_after, p.kernel.width, p.dilation.width,
                                 p.stride.width),
                    p.output.shape.channel});
}

void RequireAgreement(const LutParam& p) { RequireOutput(p, Same(p.input0.shape)); }

void RequireAgreement(const PoolParam& p) {
  RequireWindow(p, "kernel", p.kernel);
  RequireWindow(p, "stride", p.stride);
  const HxShape& in = p.input0.shape;
  RequireOutput(p, {in.depth, WindowExtent(in.height, p.pad.h_before, p.pad.h_after, p.kernel.height, 1, p.stride.height),
                    WindowExtent(in.width, p.pad.w_before, p.pad.w_after, p.kernel.width, 1, p.stride.width),
                    in.channel});
}

void RequireAgreement(const ReduceFPParam& p) {
  // After DynInit's reshape the reduced extent sits in W: the output is the
  // input with W 1 (the tiling pairs the output's rows and channels with
  // the input's).
  const HxShape& in = p.input0.shape;
  RequireOutput(p, {in.depth, in.height, 1, in.channel});
}

void RequireAgreement(const RoiBilinearParam& p) {
  // The window keeps the batch and the channels; H and W are the output's own.
  RequireOutput(p, {p.input0.shape.depth, p.output.shape.height, p.output.shape.width, p.input0.shape.channel});
}

void RequireAgreement(const SoftMaxParam& p) { RequireOutput(p, Same(p.input0.shape)); }

}  // namespace backend
}  // namespace vorda
