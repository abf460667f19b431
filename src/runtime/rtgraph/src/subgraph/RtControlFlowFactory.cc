// Layer creation for the control-flow op types: the nested graphs named by a
// layer are built from the "sub_graph_map" of the document being loaded.
#include "common/logging.h"
#include "common/json_integer.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_keys.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

RtGraph::RtGraphImpl* Runner(const void* runner) {
  return const_cast<RtGraph::RtGraphImpl*>(static_cast<const RtGraph::RtGraphImpl*>(runner));
}

// The nested runner that the loading runner's document holds under name in
// its "sub_graph_map" (the caller has found it there): built once, then shared
// by every layer of that document naming it (layers made at load never run,
// so sharing the loaded graph is safe; runner copies are made per layer copy).
// A document handed over to the loading runner hands the nested graph's
// document on, so that its constants are not copied. Null when the document
// does not load.
RtGraphImplPtr SharedNested(RtGraph::RtGraphImpl* runner, const json& document, const std::string& name) {
  auto& built = runner->loaded_nested_graphs;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  json* handed = runner->HandedOverDocument();
  auto nested = handed == &document
                    ? CreateSubgraphImpl(runner, std::move(handed->at(k_sub_graph_map).at(name)), name)
                    : CreateSubgraphImpl(runner, document.at(k_sub_graph_map).at(name), name);
  if (nested) built.emplace(name, nested);
  return nested;
}

// The nested runner of the first listed name. `refused` is set when the
// name's document exists but does not load: the layer is then refused, not
// made without its graph.
RtGraphImplPtr FirstNested(const json& document, const json& layer, const void* runner, bool& refused) {
  refused = false;
  if (runner == nullptr) return nullptr;
  std::vector<std::string> names;
  JsonListToStdVector(k_sub_graph_name_list, layer, names);
  if (names.empty()) {
    cerror("Get BatchLoop subgraph name list is empty for json model!");
    return nullptr;
  }
  if (!document.is_object() || !document.contains(k_sub_graph_map) || !document.at(k_sub_graph_map).is_object() ||
      !document.at(k_sub_graph_map).contains(names[0])) {
    cerror("Subgraph [%s] dont exsit or not add to json zno!", names[0].c_str());
    return nullptr;
  }
  auto nested = SharedNested(Runner(runner), document, names[0]);
  refused = !nested;
  return nested;
}

template <typename Attr>
void ReadLoopCount(const json& layer, Attr& attr) {
  if (layer.is_object() && layer.contains(k_loop_cnt)) attr.loop_cnt = zn::JsonInteger<int64_t>(layer.at(k_loop_cnt));
}

}  // namespace

RtGraphImplPtr ParamsJsonParamAndCreateSubgraphImpl(const json& document, const json& layer, const void* runner) {
  bool refused = false;
  return FirstNested(document, layer, runner, refused);
}

std::shared_ptr<RtLayer> CreateLoop(const json& document, const json& layer, void* attr, const void* runner) {
  if (attr == nullptr || runner == nullptr) return nullptr;
  // A loop's bound alone never refuses a model: a while-loop whose passes its
  // data decides gives the largest bound, and runs are bounded by their pass
  // budget (RunPassBudget).
  auto& a = *static_cast<RtLoopAttr*>(attr);
  bool refused = false;
  auto nested = FirstNested(document, layer, runner, refused);
  if (refused) return nullptr;
  ReadLoopCount(layer, a);
  a.sub_graph_impl = std::move(nested);
  return std::make_shared<RtLoop>(std::move(a));
}

std::shared_ptr<RtLayer> CreateBatchLoop(const json& document, const json& layer, void* attr, const void* runner) {
  if (attr == nullptr) return nullptr;
  auto& a = *static_cast<RtBatchLoopAttr*>(attr);
  bool refused = false;
  auto nested = FirstNested(document, layer, runner, refused);
  if (refused) return nullptr;
  ReadLoopCount(layer, a);
  a.sub_graph_impl = std::move(nested);
  return std::make_shared<RtBatchLoop>(std::move(a));
}

std::shared_ptr<RtLayer> CreateSubGraph(const json& document, const json& layer, void* attr, const void* runner) {
  if (attr == nullptr) return nullptr;
  auto& a = *static_cast<RtSubGraphAttr*>(attr);
  bool refused = false;
  auto nested = FirstNested(document, layer, runner, refused);
  if (refused) return nullptr;
  a.sub_graph_impl = std::move(nested);
  return std::make_shared<RtSubGraph>(std::move(a));
}

std::shared_ptr<RtLayer> CreateCondition(const json& document, const json& layer, void* attr, const void* runner) {
  if (attr == nullptr || runner == nullptr) return nullptr;
  auto& a = *static_cast<RtConditionAttr*>(attr);
  std::vector<std::string> names;
  JsonListToStdVector(k_sub_graph_name_list, layer, names);
  if (names.size() != 2) {
    cerror("Get condition subgraph name list is less than two for json model!");
    return nullptr;
  }
  for (const auto& name : names) {
    if (!document.is_object() || !document.contains(k_sub_graph_map) || !document.at(k_sub_graph_map).is_object()) {
      cerror("Create conditon subgraph is error, it's json object not exsit in graph_data's sub_graph_map.!");
      return nullptr;
    }
    const json& map = document.at(k_sub_graph_map);
    if (!map.contains(name)) {
      cerror("Create conditon subgraph(%s) is error, it's not exsit in main_graph.!", name.c_str());
      return nullptr;
    }
    auto nested = SharedNested(Runner(runner), document, name);
    if (!nested) return nullptr;
    a.sub_graph_impls.push_back(std::move(nested));
  }
  return std::make_shared<RtCondition>(std::move(a));
}

}  // namespace rt_graph
