// Output shape of a hardware op whose parameters are compiled at run time,
// from the op kind and the parameters of its dynamic record. Every rule writes
// dimensions 1 to 3 of a channel-last [B, H, W, C] tensor.
#include <cmath>
#include <cstring>

#include "common/die_arith.h"
#include "desc_report.h"
#include "shape_detail.h"
#include "vesk/shape_derive.h"

namespace zndriver {

using namespace shape_detail;

namespace {

constexpr int kDynamicNode = 4;      // VORDADeviceNode::type_ of a run-time compiled op
constexpr int kVectorEngine = 2;     // VORDADynamicParam::type_
constexpr size_t kChannelLastRank = 4;

// Vector-engine op kinds.
enum : int32_t {
  kVeBilinear = 2,
  kVeEltwise = 3,
  kVeCastToFloat = 4,
  kVeCastToU8 = 5,
  kVeCastToFloat2 = 6,
  kVeCastToU16 = 7,
  kVeReduce = 15,
};
// Tensor-engine op kinds.
enum : int32_t {
  kTePool = 8,
  kTeKernel9 = 9,
  kTeKernel10 = 10,
  kTeRoiResample = 11,
  kTeSized = 12,
  kTeConv = 13,
};

bool IsShapeValueType(int type) {
  return type == SIM_UNSIGNED_INT || type == SIM_INT || type == SIM_UNSIGNED_LONG || type == SIM_LONG;
}

// The first 32-bit word of input i's data (the low half of a 64-bit first
// element on the die), when the input has one.
bool FirstWord(const SimSDAdapter* a, size_t i, int32_t& value) {
  const void* data = InputData(a, i, 4);
  if (data == nullptr) return false;
  std::memcpy(&value, data, 4);
  return true;
}

// The first element of input i, narrowed to 32 bits: 32-bit or 64-bit
// integer types only.
bool FirstElement(const SimSDAdapter* a, size_t i, int32_t& value) {
  const int type = a->inputLayers_[i]->tensor_.dataType_;
  if (type == SIM_UNSIGNED_INT || type == SIM_INT) return FirstWord(a, i, value);
  const void* data = InputData(a, i, 8);
  if (data == nullptr) return false;
  int64_t v;
  std::memcpy(&v, data, 8);
  value = zn::DieCast<int32_t>(v);
  return true;
}

// (extent + padding - kernel) / stride + 1 in 64 bits; false for stride 0.
bool SlideCount(int64_t extent, int64_t kernel, int64_t pad0, int64_t pad1, int64_t stride, bool ceil_mode,
                int32_t& out) {
  if (stride == 0) return false;
  const int64_t span = extent - kernel + pad0 + pad1;
  if (ceil_mode) {
    const double up = std::ceil(static_cast<double>(span) / static_cast<double>(stride));
    out = zn::DieCast<int32_t>(static_cast<int64_t>(zn::DieCast<int32_t>(up)) + 1);
  } else {
    out = zn::DieCast<int32_t>(zn::DieDiv<int64_t>(span, stride) + 1);
  }
  return true;
}

void LogShape(int line, const char* format, const std::vector<int32_t>& s) {
  using namespace desc_detail;
  if (LogLevelAllows(kDebug)) LogLine(kDebug, "shape_run_vorda", format, line, "sd_run_vorda", s[1], s[2], s[3]);
}

}  // namespace

std::vector<HXLayerInfo> sd_run_vorda(const ShapeReasoner* reasoner) {
  if (reasoner == nullptr || reasoner->inputInfos_.empty()) return Failed(SIM_BOOLEAN);
  HXTensor out = reasoner->inputInfos_[0].tensor_;
  const auto* attr = dynamic_cast<const HXHardwareAttr*>(reasoner->attr_.get());
  if (attr == nullptr) return Failed(out.dataType_);
  const VORDADeviceNode& node = attr->device_node_;
  if (node.type_ != kDynamicNode) return {HXLayerInfo{1, out}};

  const SimSDAdapter* a = AsAdapter(reasoner);
  if (a == nullptr || a->inputLayers_.empty() || !a->inputLayers_[0]) return Failed(out.dataType_);
  const size_t inputs = a->inputLayers_.size();
  for (const auto& layer : a->inputLayers_) {
    if (!layer) return Failed(out.dataType_);
  }
  const VORDADynamicParam& p = node.dym_param_;
  const ShapeDeriveData& d = p.shape_derive_data_;
  const int32_t k = p.shape_derive_type_;
  auto& s = out.shape_;
  const size_t rank = s.size();

  if (p.type_ == kVectorEngine) {
    switch (k) {
      case kVeCastToFloat:
      case kVeCastToFloat2:
        out.dataType_ = SIM_FLOAT;
        break;
      case kVeCastToU8:
        out.dataType_ = SIM_UNSIGNED_CHAR;
        break;
      case kVeCastToU16:
        out.dataType_ = SIM_UNSIGNED_SHORT;
        break;
      case kVeEltwise:
        if (d.alu_op == 4) {
          if (inputs < 2 || rank < 3 || a->inputLayers_[1]->tensor_.shape_.size() < 3) return Failed(out.dataType_);
          s[2] = a->inputLayers_[1]->tensor_.shape_[2];
        }
        break;
      case kVeReduce: {
        // const0_len_ names the reduced axis: 1 and 2 count three and two
        // from the end, -1 is the last axis, any other value the first.
        const size_t from_end = d.const0_len_ == 1 ? 3 : d.const0_len_ == 2 ? 2 : d.const0_len_ == -1 ? 1 : 0;
        if (rank == 0 || rank < from_end) return Failed(out.dataType_);
        s[from_end != 0 ? rank - from_end : 0] = 1;
        break;
      }
      case kVeBilinear:
        if (rank < kChannelLastRank) return Failed(out.dataType_);
        if (inputs > 4) {
          int32_t oh = 0;
          int32_t ow = 0;
          if (!FirstWord(a, 3, oh) || !FirstWord(a, 4, ow)) return Failed(out.dataType_);
          s[1] = oh;
          s[2] = ow;
        }
        LogShape(36, ":%d(%s): shape: oh %d ow %d oc %d\n", s);
        break;
      default:
        break;
    }
    return {HXLayerInfo{1, out}};
  }

  if (k == kTeSized) {
    // The shape is rebuilt as [1, H, W, C] from the parameters, or from
    // non-constant integer inputs when the op has all eight.
    int32_t c = d.const2_len_;
    int32_t w = d.const1_len_;
    int32_t h = d.const0_len_;
    if (inputs == 8) {
      struct Source {
        size_t input;
        int32_t* value;
      } sources[] = {{2, &c}, {4, &w}, {7, &h}};
      for (const auto& src : sources) {
        const HXLayer& layer = *a->inputLayers_[src.input];
        if (layer.ownerOpType_ == OP_CONST || !IsShapeValueType(layer.tensor_.dataType_)) continue;
        if (!FirstElement(a, src.input, *src.value)) return Failed(out.dataType_);
      }
    }
    s = {1, h, w, c};
    LogShape(165, ":%d(%s): shape: oh:%d ow:%d oc:%d\n", s);
    return {HXLayerInfo{1, out}};
  }

  if (rank < kChannelLastRank) return Failed(out.dataType_);
  const HXTensor& in0 = a->inputLayers_[0]->tensor_;
  const int64_t H = in0.get_H();
  const int64_t W = in0.get_W();
  int32_t oh = s[1];
  int32_t ow = s[2];
  switch (k) {
    case kTePool:
      if (!SlideCount(H, d.kh, d.pt, d.pb, d.sh, d.roundMode, oh) ||
          !SlideCount(W, d.kw, d.pl, d.pr, d.sw, d.roundMode, ow)) {
        return Failed(out.dataType_);
      }
      break;
    case kTeKernel9:
    case kTeKernel10:
      oh = d.kh;
      ow = d.kw;
      break;
    case kTeRoiResample:
      if (inputs <= 5) {
        oh = d.kh;
        ow = d.kw;
      } else {
        const int type = a->inputLayers_[4]->tensor_.dataType_;
        if (type == SIM_INT || type == SIM_LONG) {
          if (!FirstWord(a, 4, oh) || !FirstWord(a, 5, ow)) return Failed(out.dataType_);
        }
      }
      break;
    case kTeConv: {
      // Effective kernel extent with dilation.
      const int64_t eh = (static_cast<int64_t>(d.kh) - 1) * d.dh + 1;
      const int64_t ew = (static_cast<int64_t>(d.kw) - 1) * d.dw + 1;
      if (attr->outputLayerInfos_.empty() || attr->outputLayerInfos_[0].tensor_.shape_.size() < kChannelLastRank ||
          !SlideCount(H, eh, d.pt, d.pb, d.sh, false, oh) || !SlideCount(W, ew, d.pl, d.pr, d.sw, false, ow)) {
        return Failed(out.dataType_);
      }
      s[3] = attr->outputLayerInfos_[0].tensor_.shape_[3];
      break;
    }
    default:
      break;
  }
  s[1] = oh;
  s[2] = ow;
  LogShape(165, ":%d(%s): shape: oh:%d ow:%d oc:%d\n", s);
  return {HXLayerInfo{1, out}};
}

}  // namespace zndriver
