// Reshape and reshape-like layers: new output shapes, no data moved.
#include "common/element_count.h"
#include "common/json_integer.h"
#include "common/logging.h"
#include "rtgraph/object_transform.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_keys.h"
#include "rtgraph/rt_layers.h"

namespace rt_graph {

using namespace runtime::log;

// Member of a reshape layer's "attr": the target shape (a dimension below 1
// is derived at run time; a 0 over an empty input as KeepsWrittenZeros says).
const std::string k_attr_target_shape = "target_shape";

namespace {

// A byte count for a refusal; GetBytes gives -1 for a shape past 2^63 bytes.
std::string BytesText(int64_t bytes) { return bytes < 0 ? "more than 2^63" : std::to_string(bytes); }

bool HasWildcard(const std::vector<int64_t>& shape) {
  for (int64_t d : shape)
    if (d < 1) return true;
  return false;
}

bool HoldsElements(const std::vector<int64_t>& shape) {
  int64_t count = 0;
  return !zn::CheckedElementCount(shape, &count) || count != 0;
}

// The shape reasoner reads a 0 of the target as "copy the input's dimension
// at this place". Over an empty input that copy can give a shape with
// elements, which no empty value fills (a [0, 3] input to [3, 0] would read
// as [3, 3]); such a target means its 0s as written (zno_build writes the
// size of a -1 it resolved, 0 for an empty input). Where the copy gives no
// elements it stands, so that files which rely on it keep their shapes. A
// reshape of two inputs takes its target from the second one's data, not
// from the attribute.
bool KeepsWrittenZeros(const std::vector<int64_t>& target, const RtIOMap& io, const std::vector<std::string>& inputs,
                       const std::vector<int64_t>& derived) {
  if (inputs.size() != 1 || !HoldsElements(derived)) return false;
  auto in = io.find(inputs.front());
  if (in == io.end() || HoldsElements(in->second.shape)) return false;
  bool zero = false;
  for (int64_t d : target) {
    if (d < 0) return false;  // the reasoner's special values keep their meaning
    zero = zero || d == 0;
  }
  return zero;
}

// The reshape attribute object of the layer's attribute record, or null when the layer has none.
const json* SourceAttr(const json& layer, const char* empty_msg, const char* error_msg) {
  if (!layer.is_object() || !layer.contains(k_attr)) {
    cerror(LogFmt<Level::error>(empty_msg));
    return nullptr;
  }
  const json& a = layer.at(k_attr);
  if (!a.is_object() || !a.contains(k_src_attr) || !a.at(k_src_attr).is_object() ||
      !a.at(k_src_attr).contains(k_object_class)) {
    cerror(LogFmt<Level::error>(error_msg));
    return nullptr;
  }
  return &a.at(k_src_attr);
}

// Bytes an output may take without leaving the memory bound for it: the
// static slot for static data, otherwise what the data tensor holds.
int64_t BoundBytes(const RtOpAttr& attr, const RtIOTensor& out, const RtIOMap& io, const std::string& name) {
  auto p = attr.io_property.find(name);
  if (p != attr.io_property.end() && (p->second.is_static_data || p->second.is_const_data)) {
    return static_cast<int64_t>(p->second.static_bytes);
  }
  if (!attr.input_names.empty()) {
    auto in = io.find(attr.input_names.front());
    if (in != io.end() && in->second.bytes > 0) return in->second.bytes;
  }
  return out.bytes;
}

}  // namespace

bool RtReshapeOp::ParseAttr(RtReshapeOpAttr& attr, const json& layer) {
  const json* src = SourceAttr(layer, "Reshape op attr is empty!", "Reshape op attr error!");
  if (src == nullptr) return false;
  const json& a = layer.at(k_attr);
  try {
    if (a.contains(k_attr_target_shape)) {
      const json& t = a.at(k_attr_target_shape);
      attr.target_shape.clear();
      if (t.is_array()) {
        for (const auto& d : t) attr.target_shape.push_back(zn::JsonInteger<int64_t>(d));
      } else {
        attr.target_shape.push_back(zn::JsonInteger<int64_t>(t));
      }
    }
  } catch (const std::exception& e) {
    cerror("Reshape op target shape error: %s", e.what());
    attr.target_shape.clear();
    return false;
  }
  // A wildcard target is derived at run time whatever the outputs are, and
  // the derivation needs the attribute.
  if (attr.need_shape_derived_and_memory_malloc_flag || HasWildcard(attr.target_shape)) {
    attr.reshape_attr = CreateReflectedAttr(*src, {"HXReshapeAttr"});
  }
  return true;
}

std::shared_ptr<RtLayer> RtReshapeOp::Clone(void* owner) {
  RtReshapeOpAttr copy = attr_;
  copy.mem_pool.reset();
  copy.owner = static_cast<RtLayerOwner*>(owner);
  return std::make_shared<RtReshapeOp>(std::move(copy));
}

void RtReshapeOp::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtReshapeOp::Fail(const RtIOMap& io, const std::string& message) {
  const std::string text = message + ", " + LayerShapesText(attr_.owner, this, attr_.input_names, attr_.output_names, io) +
                           ", target shape " + fmt::format("[{}]", fmt::join(attr_.target_shape, ", "));
  report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>(text));
  return HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR;
}

HX_ErrorCode RtReshapeOp::Run(RtIOMap& io) {
  const int64_t start = NowNs();
  if (attr_.output_names.empty()) return Fail(io, "Reshape op shape derived fail.!");
  const std::string& first = attr_.output_names.front();
  RtIOTensor& out = io[first];
  out.shape = attr_.target_shape;
  if (!HasWildcard(attr_.target_shape) && !attr_.need_shape_derived_and_memory_malloc_flag) {
    const int64_t need = RtIOTensorHelper::GetBytes(out.shape, out.dtype);
    const int64_t bound = BoundBytes(attr_, out, io, first);
    if (need < 0 || need > bound) {
      return Fail(io, fmt::format("Reshape op target shape needs {} bytes, its output holds {}!", BytesText(need), bound));
    }
  } else {
    if (!attr_.reshape_attr) return Fail(io, "Reshape op shape derived fail.!");
    if (!OpShapeDerived(zndriver::OP_RESHAPE, io, attr_.input_names, attr_.output_names, attr_.reshape_attr,
                        attr_.mem_pool)) {
      return Fail(io, "Reshape op shape derived fail.!");
    }
    if (KeepsWrittenZeros(attr_.target_shape, io, attr_.input_names, out.shape)) {
      out.shape = attr_.target_shape;
      out.bytes = 0;
    }
  }
  TimeItSwArgs<RtReshapeOpAttr, RtReshapeOp> args{start, NowNs(), TimingName([] { return OpTypeToStringName(69); }),
                                                  &attr_, this};
  TimeItSwPerfStatToFile(args);
  return HX_SUCCESS;
}

bool RtReshapeLikeOp::ParseAttr(RtReshapeLikeOpAttr& attr, const json& layer) {
  const json* src = SourceAttr(layer, "Reshape like op attr is empty!", "Reshape like op attr error!");
  if (src == nullptr) return false;
  // The like tensor's shape is known only at run time, so the record that a
  // wildcard there needs is always made.
  attr.reshape_like_attr = CreateReflectedAttr(*src, {"HXReshapeLikeAttr"});
  return true;
}

std::shared_ptr<RtLayer> RtReshapeLikeOp::Clone(void* owner) {
  RtReshapeLikeOpAttr copy = attr_;
  copy.mem_pool.reset();
  copy.owner = static_cast<RtLayerOwner*>(owner);
  return std::make_shared<RtReshapeLikeOp>(std::move(copy));
}

void RtReshapeLikeOp::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtReshapeLikeOp::Fail(const RtIOMap& io, const std::string& message) {
  const std::string text =
      message + ", " + LayerShapesText(attr_.owner, this, attr_.input_names, attr_.output_names, io);
  report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>(text));
  return HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR;
}

HX_ErrorCode RtReshapeLikeOp::Run(RtIOMap& io) {
  const int64_t start = NowNs();
  if (attr_.input_names.empty() || attr_.output_names.empty()) return Fail(io, "Reshape like op shape derived fail.!");
  auto like = io.find(attr_.input_names.back());
  if (like == io.end()) return Fail(io, "Reshape like op shape derived fail.!");
  const std::vector<int64_t> shape = like->second.shape;
  for (const auto& name : attr_.output_names) io[name].shape = shape;
  const std::string& first = attr_.output_names.front();
  RtIOTensor& out = io[first];
  if (!HasWildcard(out.shape)) {
    const int64_t need = RtIOTensorHelper::GetBytes(out);
    const int64_t bound = BoundBytes(attr_, out, io, first);
    if (need < 0 || need > bound) {
      return Fail(io, fmt::format("Reshape like op shape needs {} bytes, its output holds {}!", BytesText(need), bound));
    }
    out.bytes = need;
    return HX_SUCCESS;
  }
  if (!attr_.reshape_like_attr) return Fail(io, "Reshape like op shape derived fail.!");
  if (!OpShapeDerived(zndriver::OP_RESHAPE_LIKE, io, attr_.input_names, attr_.output_names, attr_.reshape_like_attr,
                      attr_.mem_pool)) {
    return Fail(io, "Reshape like op shape derived fail.!");
  }
  TimeItSwArgs<RtReshapeLikeOpAttr, RtReshapeLikeOp> args{
      start, NowNs(), TimingName([] { return OpTypeToStringName(233); }), &attr_, this};
  TimeItSwPerfStatToFile(args);
  return HX_SUCCESS;
}

}  // namespace rt_graph
