// Bindings a model file declares, checked once all layers are loaded: the
// names of a graph's inputs and outputs, the tensors an engine or copy layer
// reads against those its records address, and what a control-flow layer
// hands its nested graphs. The runner binds by name and by position: a name
// given twice, dropped or added, or a nested input of another element type
// than the tensor bound to it, would run with success and bytes read as
// something else or never written. The shape rules for the graph outputs a run
// delivers live here too.
#include "rtgraph/rt_bindings.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/element_count.h"
#include "common/logging.h"
#include "common/shape_text.h"
#include "rtgraph/rt_element_types.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/op_types.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"
#include "talvo_common/engine_records.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

using namespace op_code;

using zn::ShapeText;

class BindingChecker {
 public:
  BindingChecker(const RtGraphConstProperty& p, const std::string& graph, bool nested, const std::string& nested_name)
      : p_(p), graph_(graph), nested_(nested), in_(nested ? " in nested graph " + nested_name : "") {}

  bool Run() { return CheckGraphNames() && CheckLayers(); }

 private:
  bool Refuse(const std::string& why) {
    cerror("%s graph cannot run: %s%s!", graph_.c_str(), why.c_str(), in_.c_str());
    return false;
  }

  // The runner binds the caller's tensors, and a nested graph's tensors, to
  // these names one by one: a name listed twice takes two tensors of which
  // one is never read or never written.
  bool CheckGraphNames() {
    std::unordered_set<std::string> inputs;
    for (const auto& name : p_.graph_input_names) {
      if (!inputs.insert(name).second) return Refuse(fmt::format("graph input {} is named twice", name));
    }
    std::unordered_set<std::string> outputs;
    for (const auto& name : p_.graph_output_names) {
      if (!outputs.insert(name).second) return Refuse(fmt::format("graph output {} is named twice", name));
      // A nested graph may hand an input back (a loop's carried value); the
      // caller's input and output are two blocks, and no layer writes the
      // output's.
      if (!nested_ && inputs.count(name) != 0) {
        return Refuse(fmt::format("{} is named both as a graph input and as a graph output", name));
      }
    }
    return true;
  }

  bool CheckLayers() {
    // Outputs of constant layers: the tensors an engine layer may read
    // through its constant-data records without naming them.
    for (const auto& [index, layer] : p_.origin_layer_map) {
      auto type = p_.origin_layer_type_map.find(index);
      if (!layer || type == p_.origin_layer_type_map.end() || type->second != kOpConst) continue;
      constants_.insert(layer->GetOutputNames().begin(), layer->GetOutputNames().end());
    }
    for (const auto& [index, layer] : p_.origin_layer_map) {
      if (!layer) continue;
      auto type = p_.origin_layer_type_map.find(index);
      const int32_t op_type = type == p_.origin_layer_type_map.end() ? 0 : type->second;
      if (const auto* hw = dynamic_cast<const RtHwOp*>(layer.get())) {
        if (hw->attr() && !CheckEngineInputs(index, *hw->attr())) return false;
        continue;
      }
      const std::vector<const RtGraph::RtGraphImpl*> graphs = NestedGraphsOf(*layer);
      for (const RtGraph::RtGraphImpl* g : graphs) {
        if (!CheckNestedBinding(index, op_type, *layer, *g)) return false;
      }
    }
    return true;
  }

  // ---- Engine and copy layers ----

  // A layer's records address the tensors they read by name (constant data
  // also by its offset alone): its input list is what the load's order,
  // liveness and memory checks see it read, so it must be exactly those.
  bool CheckEngineInputs(int32_t index, const RtHwOpAttr& a) {
    const std::string layer = fmt::format("hardware op index {}", index);
    std::unordered_set<std::string> listed;
    for (const auto& name : a.input_names) {
      if (!listed.insert(name).second) return Refuse(fmt::format("{} names its input {} twice", layer, name));
    }
    // Records compiled at run time are checked by the compiler that makes them.
    if (a.dynamic_hw) return true;
    std::unordered_set<std::string> read;
    bool unnamed_constant = false;
    bool ok = true;
    auto record = [&](const std::string& name, const VORDADmaDesc& desc) {
      if (!ok || !desc.valid_) return;
      if (desc.data_flag == VORDADmaDesc::FROM_CONST) {
        if (name.empty()) {
          unnamed_constant = true;
          return;
        }
      } else if (desc.data_flag != VORDADmaDesc::FROM_OUTSIDE) {
        return;  // engine memory, scratch pad, an output
      }
      if (name.empty()) {
        ok = Refuse(fmt::format("{} has a record that reads a tensor without a name", layer));
        return;
      }
      if (listed.count(name) == 0) {
        ok = Refuse(fmt::format("{} reads {}, which is not among its inputs [{}]", layer, name,
                                fmt::join(a.input_names, ", ")));
        return;
      }
      read.insert(name);
    };
    const VORDADeviceNode& node = a.device_node_;
    if (dynamic_cast<const RtM2MOpAttr*>(&a) != nullptr) {
      for (const auto& c : node.m2m_param_.m2m_params_) record(c.input_tensor_name_, c.input_info_);
    } else if (dynamic_cast<const RtTeOpAttr*>(&a) != nullptr) {
      for (const auto& b : node.te_params_) {
        record(b.input_tensor_name_, b.input_info_);
        record(b.coeff_tensor_name_, b.coeff_info_);
        record(b.bias_tensor_name_, b.bias_info_);
        record(b.elmw_tensor_name_, b.elmw_info_);
      }
    } else if (dynamic_cast<const RtVeOpAttr*>(&a) != nullptr) {
      for (const auto& b : node.ve_params_) {
        record(b.input_tensor_name_, b.input_info_);
        record(b.coeff_tensor_name_, b.coeff_info_);
        record(b.coeff_tensor_name_, b.extra_coeff_info_);
        record(b.elmw_tensor_name_, b.extra_input_info_);
      }
    } else {
      return true;
    }
    if (!ok) return false;
    for (const auto& name : a.input_names) {
      if (read.count(name) != 0) continue;
      // A constant read through a record that gives only its offset.
      if (unnamed_constant && constants_.count(name) != 0) continue;
      return Refuse(fmt::format("{} names the input {}, which none of its records reads", layer, name));
    }
    return true;
  }

  // ---- Control-flow layers ----

  const RtIOInfo* Property(const RtGraphConstProperty& g, const std::string& name) const {
    auto it = g.layers_io_property.find(name);
    return it == g.layers_io_property.end() ? nullptr : &it->second;
  }

  bool SameType(const std::string& what, const RtIOInfo* outer, const std::string& outer_name, const RtIOInfo* inner,
                const std::string& inner_name, const std::string& nested) {
    if (outer == nullptr || inner == nullptr) {
      return Refuse(fmt::format("{}: {} has no property", what, outer == nullptr ? outer_name : inner_name + nested));
    }
    if (outer->data_type == inner->data_type) return true;
    return Refuse(fmt::format("{}: {} is {}, {} of nested graph{} is {}", what, outer_name,
                              ElementTypeName(outer->data_type), inner_name, nested,
                              ElementTypeName(inner->data_type)));
  }

  // The runner binds a control-flow layer's inputs to its nested graph's
  // inputs, and the nested graph's outputs to the layer's outputs, by
  // position, and hands the bytes on as they are: both ends of each pair
  // hold one element type, and no pair is missing.
  bool CheckNestedBinding(int32_t index, int32_t op_type, const RtLayer& layer, const RtGraph::RtGraphImpl& g) {
    const RtGraphConstProperty& np = *g.const_property;
    const std::string nested = " " + g.graph_name;
    const auto& ins = layer.GetInputNames();
    const auto& outs = layer.GetOutputNames();
    const size_t n = np.graph_input_names.size();
    const size_t m = np.graph_output_names.size();
    const std::string where = fmt::format("{} op index {}", OpTypeToStringName(op_type), index);
    // Inputs of the layer before the bound ones (a condition's flag), and
    // nested inputs before the bound ones (a batch loop's controls, which its
    // passes never bind).
    size_t first_input = 0, first_nested = 0;
    bool counts = n > 0 && m > 0 && outs.size() == m;
    switch (op_type) {
      case kOpCondition:
        first_input = 1;
        counts = counts && ins.size() == n + 1;
        break;
      case kOpLoop:
        counts = counts && n > 4 && ins.size() == n && m == n;
        break;
      case kOpBatchLoop:
        first_nested = 4;
        counts = counts && n > 4 && ins.size() == n;
        break;
      case kOpSubgraph:
      default:
        counts = counts && ins.size() == n;
        break;
    }
    if (!counts) {
      return Refuse(fmt::format("{} binds inputs [{}] and outputs [{}] to nested graph{} of inputs [{}] and outputs "
                                "[{}]",
                                where, fmt::join(ins, ", "), fmt::join(outs, ", "), nested,
                                fmt::join(np.graph_input_names, ", "), fmt::join(np.graph_output_names, ", ")));
    }
    for (size_t k = first_nested; k < n; ++k) {
      const std::string& outer = ins[k + first_input];
      const std::string& inner = np.graph_input_names[k];
      if (!SameType(where + fmt::format(" input {}", k + first_input), Property(p_, outer), outer,
                    Property(np, inner), inner, nested)) {
        return false;
      }
    }
    // Where each nested input stands, made only for a nested graph that
    // hands one of its inputs on as an output (names it in its output list).
    std::unordered_map<std::string, size_t> input_at;
    for (size_t k = 0; k < m; ++k) {
      const std::string& inner = np.graph_output_names[k];
      if (!SameType(where + fmt::format(" output {}", k), Property(p_, outs[k]), outs[k], Property(np, inner), inner,
                    nested)) {
        return false;
      }
      if (!CheckValueFillsPlace(where, op_type, outs[k], inner, np, nested)) return false;
      if (np.graph_input_set.count(inner) != 0 && (op_type == kOpLoop || op_type == kOpBatchLoop)) {
        if (input_at.empty()) {
          for (size_t j = 0; j < n; ++j) input_at.emplace(np.graph_input_names[j], j);
        }
        const size_t j = input_at.at(inner);
        // A pass hands output k on as input k of the next: the value of
        // another input would move from one carried slot to another while
        // the slots are being rebound.
        if (op_type == kOpLoop && j != k) {
          return Refuse(fmt::format("{}: nested graph{} hands its input {} (input {}) on as its output {} ({}): a "
                                    "loop body hands an input on unchanged only as the output at its own position",
                                    where, nested, inner, j, k, outs[k]));
        }
        // A batch loop's passes bind no value to its controls.
        if (op_type == kOpBatchLoop && j < first_nested) {
          return Refuse(fmt::format("{}: nested graph{} hands its input {} (control {}) on as its output {} ({}): a "
                                    "batch loop's passes bind no value to the controls of its nested graph",
                                    where, nested, inner, j, k, outs[k]));
        }
      }
      // A loop's pass hands output k on as input k of the next pass.
      if (op_type == kOpLoop) {
        const std::string& carried = np.graph_input_names[k];
        const RtIOInfo* to = Property(np, carried);
        const RtIOInfo* from = Property(np, inner);
        if (to != nullptr && from != nullptr && to->data_type != from->data_type) {
          return Refuse(fmt::format("{}: nested graph{} hands its output {} ({}) on as its input {} ({})", where,
                                    nested, inner, ElementTypeName(from->data_type), carried,
                                    ElementTypeName(to->data_type)));
        }
      }
    }
    return true;
  }

  // A nested graph's value fills exactly its place in the caller's output:
  // a batch loop's pass its slice of the op output (the output's shape with
  // its first dimension 1, one pass per row), the other layers' nested graph
  // the shape of the op output. Checked here where both shapes are fixed in
  // the file; a nested input handed on takes the shape of the tensor bound
  // to it, and a batch loop's static output is cut by the run's pass count,
  // so those are checked by the run.
  bool CheckValueFillsPlace(const std::string& where, int32_t op_type, const std::string& outer,
                            const std::string& inner, const RtGraphConstProperty& np, const std::string& nested) {
    const RtIOInfo* place_info = Property(p_, outer);
    const RtIOInfo* value_info = Property(np, inner);
    std::vector<int64_t> place, value;
    if (place_info == nullptr || value_info == nullptr || np.graph_input_set.count(inner) != 0 ||
        !FixedShape(*value_info, value)) {
      return true;
    }
    const bool batch = op_type == kOpBatchLoop;
    if (batch) {
      if (place_info->is_static_data || !place_info->has_static_shape || place_info->static_shape.empty()) return true;
      place = place_info->static_shape;
      place[0] = 1;
      if (std::any_of(place.begin(), place.end(), [](int64_t d) { return d < 0; })) return true;
    } else if (!FixedShape(*place_info, place)) {
      return true;
    }
    int64_t want = 0, got = 0;
    if (!zn::CheckedElementCount(place, &want) || !zn::CheckedElementCount(value, &got) || want == got) return true;
    return Refuse(fmt::format("{}: nested graph{} gives its output {} of the shape {} ({} elements) for {}, whose {} "
                              "has the shape {} ({} elements): a nested graph's value must fill its place in the "
                              "caller's output exactly",
                              where, nested, inner, ShapeText(value), got, outer,
                              batch ? "slice of each pass" : "place", ShapeText(place), want));
  }

  const RtGraphConstProperty& p_;
  const std::string& graph_;
  const bool nested_;
  const std::string in_;
  std::unordered_set<std::string> constants_;
};

}  // namespace

HX_ErrorCode CheckBindings(const RtGraphConstProperty& property, const std::string& graph_name) {
  const bool ok = BindingChecker(property, graph_name, false, "").Run() &&
                  ForEachNestedGraph(property, [&graph_name](const RtGraph::RtGraphImpl& g) {
                    return BindingChecker(*g.const_property, graph_name, true, g.graph_name).Run();
                  });
  return ok ? HX_SUCCESS : HX_MODEL_GRAPH_ATTR_ERROR;
}

std::string OutputShapeMismatch(const std::string& output, const std::vector<int64_t>& declared,
                                const std::vector<int64_t>& run_shape) {
  bool same = declared.size() == run_shape.size();
  for (size_t i = 0; same && i < declared.size(); ++i) same = declared[i] < 0 || declared[i] == run_shape[i];
  if (same || std::any_of(run_shape.begin(), run_shape.end(), [](int64_t d) { return d == 0; })) {
    return std::string();
  }
  return fmt::format("graph output {} comes out of the run with the shape {}, but its declared shape is {}", output,
                     ShapeText(run_shape), ShapeText(declared));
}

HX_ErrorCode CheckDeliveredOutputShapes(const RtGraphConstProperty& property, const RtIOMap& run_io,
                                        const std::string& graph_name, std::string& error_text) {
  for (const auto& [output, source] : property.output_reuse_name_map) {
    auto mine = run_io.find(output);
    auto from = run_io.find(source);
    if (mine == run_io.end() || from == run_io.end()) continue;
    int64_t want = 0, got = 0;
    const bool counted =
        zn::CheckedElementCount(mine->second.shape, &want) && zn::CheckedElementCount(from->second.shape, &got);
    if (counted && got == want) continue;
    error_text = fmt::format("graph output {} of the shape {} ({} elements) stands for {}, which comes out of the run "
                             "with the shape {} ({} elements)",
                             output, ShapeText(mine->second.shape), want, source, ShapeText(from->second.shape), got);
    cerror("%s run failed: %s!", graph_name.c_str(), error_text.c_str());
    return HX_TENSOR_SHAPE_INVALID;
  }
  return HX_SUCCESS;
}

}  // namespace rt_graph
