// Empty tensors. A layer whose input is empty at run time skips its work: that
// stands for a shape that legitimately comes out empty (a run-time shape with
// a zero dimension), whose consumers then have nothing to compute either. Two
// things must hold for that to be sound: a shape the file fixes must fit the
// bytes the tensor holds (checked at load, so that no tensor holding bytes
// reads as empty or as other elements), and a skipped layer may not leave an
// output with a fixed, non-empty shape unwritten (checked by the run).
#include "rtgraph/rt_empty_tensors.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/element_count.h"
#include "common/logging.h"
#include "rtgraph/op_types.h"
#include "rtgraph/rt_bindings.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_element_types.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

bool HasFixedPlace(const RtIOInfo& info) { return info.is_static_data || info.is_const_data; }

// Layers whose static outputs keep the shape of the file: a hardware layer
// derives output shapes only when some output is neither static nor constant,
// and a reshape with static outputs only is done by the runner's binding and
// never runs. The outputs of CPU operators and control-flow layers take their
// shapes from the run.
bool KeepsFileShapes(int32_t op_type, const RtLayer& layer, const RtGraphConstProperty& p) {
  const auto type = static_cast<HXOpType>(op_type);
  if (type != HXOpType::OP_RUN_VORDA && type != HXOpType::OP_RESHAPE && type != HXOpType::OP_RESHAPE_LIKE) return false;
  for (const auto& name : layer.GetOutputNames()) {
    auto it = p.layers_io_property.find(name);
    if (it == p.layers_io_property.end() || !HasFixedPlace(it->second)) return false;
  }
  return true;
}

// Bytes a tensor whose shape the file fixes really holds: a constant layer's
// own data (the file's static_bytes of a constant may say anything), the
// static slot of any other. A constant's shape is its data exactly; a slot
// may be longer than its tensor (engine transfers may be aligned past the
// end, and the compiler sizes slots for that).
struct Held {
  uint64_t bytes = 0;
  bool exact = false;
};
Held HeldBytes(const RtLayer& layer, const RtIOInfo& info) {
  const auto* constant = dynamic_cast<const RtConstOp*>(&layer);
  if (constant != nullptr) return Held{static_cast<uint64_t>(constant->DataBytes()), true};
  return Held{info.static_bytes, false};
}

// Why a fixed shape cannot be, or empty when it can: its elements are bytes
// the tensor holds (its readers would read past them otherwise), and a
// constant's are all of them (the rest would never reach its readers).
std::string BadFixedShape(const RtIOInfo& info, const Held& held) {
  for (const int64_t d : info.static_shape) {
    if (d < 0) return "a negative dimension";
  }
  int64_t count = 0;
  if (!zn::CheckedElementCount(info.static_shape, &count)) return "an element count past 2^63";
  if (count == 0) {
    return held.bytes != 0 ? fmt::format("a zero dimension for its {} bytes", held.bytes) : std::string();
  }
  const int64_t element = RtIOTensorHelper::GetElementSize(info.data_type);
  if (element <= 0) return std::string();  // refused by the load's type checks
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count, element, &bytes)) {
    return fmt::format("{} element(s) of {} bytes, past 2^63 bytes", count, element);
  }
  const uint64_t need = static_cast<uint64_t>(bytes);
  if (need > held.bytes || (held.exact && need != held.bytes)) {
    return fmt::format("{} element(s) of {} bytes for its {} bytes{}", count, element, held.bytes,
                       held.exact ? " of data" : "");
  }
  return std::string();
}

bool CheckFixedShapesOf(const RtGraphConstProperty& g, const std::string& graph_name, const std::string& in) {
  for (const auto& [index, layer] : g.origin_layer_map) {
    if (!layer) continue;
    auto type = g.origin_layer_type_map.find(index);
    const bool keeps = type != g.origin_layer_type_map.end() && KeepsFileShapes(type->second, *layer, g);
    for (const auto& name : layer->GetOutputNames()) {
      auto it = g.layers_io_property.find(name);
      if (it == g.layers_io_property.end()) continue;
      const RtIOInfo& info = it->second;
      if (!info.is_const_data && !(keeps && info.is_static_data)) continue;
      const std::string why = BadFixedShape(info, HeldBytes(*layer, info));
      if (why.empty()) continue;
      const std::string shape = fmt::format("[{}]", fmt::join(info.static_shape, ", "));
      cerror("%s graph cannot run: output %s of op index %d%s has the fixed shape %s with %s!", graph_name.c_str(),
             name.c_str(), index, in.c_str(), shape.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

HX_ErrorCode CheckFixedShapes(const RtGraphConstProperty& property, const std::string& graph_name) {
  return CheckGraphAndNested(property, [&graph_name](const RtGraphConstProperty& g, const std::string& in) {
    return CheckFixedShapesOf(g, graph_name, in);
  });
}

HX_ErrorCode CheckGraphForRun(const RtGraphConstProperty& property, const std::string& graph_name) {
  HX_ErrorCode code = CheckBindings(property, graph_name);
  if (code == HX_SUCCESS) code = CheckLoadedGraph(property, graph_name);
  if (code == HX_SUCCESS) code = CheckFixedShapes(property, graph_name);
  if (code == HX_SUCCESS) code = CheckElementTypes(property, graph_name);
  return code != HX_SUCCESS ? code : CheckAttributeKinds(property, graph_name);
}

bool IsEmptyValue(const RtIOTensor& t) {
  bool zero = false;
  for (const int64_t d : t.shape) {
    if (d < 0) return false;
    zero = zero || d == 0;
  }
  return zero;
}

bool NestedInputsPresent(const std::vector<std::string>& names, const RtIOMap& io) {
  for (const auto& name : names) {
    auto it = io.find(name);
    if (it != io.end() && it->second.data && IsEmptyValue(it->second)) continue;
    if (!CheckInputParams(name, io)) return false;
  }
  return true;
}

std::string LayerWritingText(const RtGraph::RtGraphImpl* runner, const std::vector<std::string>& outputs) {
  if (runner == nullptr) return "a layer";
  for (const auto& [index, layer] : runner->run_layer_map_) {
    if (!layer || layer->GetOutputNames() != outputs) continue;
    std::string kind;
    if (runner->const_property) {
      auto type = runner->const_property->origin_layer_type_map.find(index);
      const std::string op =
          type != runner->const_property->origin_layer_type_map.end() ? HXOpTypeToStringName(type->second) : "";
      if (!op.empty()) kind = op + " ";
    }
    return fmt::format("{}layer {} of graph {}", kind, index, runner->graph_name);
  }
  return "a layer of graph " + runner->graph_name;
}

std::string FixedOutputLeftUnwritten(const std::vector<std::string>& outputs,
                                     const std::unordered_map<std::string, RtIOInfo>& properties) {
  for (const auto& name : outputs) {
    auto it = properties.find(name);
    if (it == properties.end() || !HasFixedPlace(it->second)) continue;
    const RtIOInfo& info = it->second;
    // A shape of rank 0 holds one element.
    const auto& shape = info.static_shape;
    const bool positive = std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d >= 1; });
    if (positive && info.static_bytes != 0) {
      return fmt::format("an input of the op is empty, so its output {} of shape [{}] ({} bytes) is never written",
                         name, fmt::join(info.static_shape, ", "), info.static_bytes);
    }
  }
  return std::string();
}

bool MarkSkippedOutputsEmpty(const RtLayer& layer, const RtGraphConstProperty& property, RtIOMap& io,
                             std::string& unwritten) {
  const auto& outputs = layer.GetOutputNames();
  // Nothing is marked unless the skip stands: a run that fails leaves the
  // tensors as the layer left them.
  unwritten = FixedOutputLeftUnwritten(outputs, property.layers_io_property);
  if (!unwritten.empty()) return false;
  for (const auto& name : outputs) {
    auto it = io.find(name);
    if (it == io.end()) continue;
    RtIOTensor& t = it->second;
    auto prop = property.layers_io_property.find(name);
    std::vector<int64_t> shape = prop != property.layers_io_property.end() ? prop->second.static_shape : t.shape;
    bool zero = false;
    for (int64_t& d : shape) {
      if (d < 1) d = 0;
      zero = zero || d == 0;
    }
    if (shape.empty()) {
      shape.push_back(0);
    } else if (!zero) {
      shape[0] = 0;
    }
    t.shape = std::move(shape);
    t.bytes = 0;
  }
  return true;
}

}  // namespace rt_graph
