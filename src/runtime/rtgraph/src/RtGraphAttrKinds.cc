// Kinds of CPU layers' attributes: each attribute of a layer's string under
// the kind its operator reads it as, asked of the operator's own reads.
#include <exception>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "cpu_op/run_helper.h"
#include "opregister/registry.h"
#include "rtgraph/rt_element_types.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

// The declared shapes of the layer's inputs, when each has one with every
// dimension known (a shape rule asked of open dimensions would say what the
// run never sees).
bool FixedInputShapes(const RtGraphConstProperty& g, const RtRUDo& layer, std::vector<std::vector<long>>* shapes) {
  for (const std::string& name : layer.GetInputNames()) {
    auto it = g.layers_io_property.find(name);
    if (it == g.layers_io_property.end() || !it->second.has_static_shape) return false;
    std::vector<long> shape;
    for (const int64_t d : it->second.static_shape) {
      if (d < 0) return false;
      shape.push_back(static_cast<long>(d));
    }
    shapes->push_back(std::move(shape));
  }
  return true;
}

bool CheckLayer(const RtGraphConstProperty& g, int32_t index, const RtRUDo& layer, const std::string& graph_name,
                const std::string& in) {
  std::vector<std::vector<long>> shapes;
  if (!layer.HasPlugin() || !FixedInputShapes(g, layer, &shapes)) return true;
  // A probe of its own: the layer's plugin keeps what its rules planned.
  std::shared_ptr<OpPlugin> probe;
  std::vector<cpu_op::AttributeKindMismatch> found;
  try {
    probe = CreateOpPlugin(layer.Key());
    if (!probe || !probe->ParserConfig({layer.attr().func_name, layer.attr().lib_name})) return true;
    found = cpu_op::ProbeAttributeKinds(*probe, shapes);
  } catch (const std::exception&) {
    return true;  // the layer's own plugin was made and configured as this one: nothing is known
  }
  if (found.empty()) return true;
  const auto& outputs = layer.GetOutputNames();
  const cpu_op::AttributeKindMismatch& m = found.front();
  cerror("%s graph cannot run: Sw op(%s) of output %s (op index %d%s): its attribute %s is given as %s, but its "
         "operator reads it as %s!",
         graph_name.c_str(), layer.Key().c_str(), outputs.empty() ? "(none)" : outputs[0].c_str(), index, in.c_str(),
         m.name.c_str(), m.given.c_str(), m.read.c_str());
  return false;
}

bool CheckAttributeKindsOf(const RtGraphConstProperty& g, const std::string& graph_name, const std::string& in) {
  for (const auto& [index, layer] : g.origin_layer_map) {
    const auto* cpu = dynamic_cast<const RtRUDo*>(layer.get());
    if (cpu != nullptr && !CheckLayer(g, index, *cpu, graph_name, in)) return false;
  }
  return true;
}

}  // namespace

HX_ErrorCode CheckAttributeKinds(const RtGraphConstProperty& property, const std::string& graph_name) {
  return CheckGraphAndNested(property, [&graph_name](const RtGraphConstProperty& g, const std::string& in) {
    return CheckAttributeKindsOf(g, graph_name, in);
  });
}

}  // namespace rt_graph
