// The subgraph layer (op 245): runs one nested graph per run, inputs and
// outputs paired with the nested graph's by position.
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

// Takes over the attributes. The text passed on names this class's method to the shared
// control-flow base.
RtSubGraph::RtSubGraph(RtSubGraphAttr&& attr) : RtControlFlowLayer(std::move(attr), "RtSubGraph::DebugMsg()") {}

// Makes the layer copy that belongs to one runner. The attributes are copied, while the nested
// graph is cloned and initialised against the owner's memory pool and addresses. A null owner, a
// nested runner that fails to initialise or a failed name lookup gives nullptr.
std::shared_ptr<RtLayer> RtSubGraph::Clone(void* owner) {
  RtGraph::RtGraphImpl* runner = OwnerRunner(owner);
  if (runner == nullptr) {
    cerror("Common subgraph type op clone is error!");
    return nullptr;
  }
  try {
    RtSubGraphAttr copy = attr_;
    // Must be the new owner: a run adds its performance figures, notes its pool blocks and finds
    // the caller's output addresses through this pointer.
    copy.parent_graph = runner;
    copy.sub_graph_impl = PrepareNestedRunner(attr_.sub_graph_impl, runner);
    if (!copy.sub_graph_impl) {
      cerror("Create subgraph object is error!");
      return nullptr;
    }
    // Positions of nested outputs written by control-flow or reshape layers, whose values may lie
    // in an input's memory. With nested outputs a and b where a reshape writes only b, this is
    // {1}, and each run checks that output alone.
    std::vector<size_t> apart;
    if (copy.sub_graph_impl->const_property) apart = OutputsHandedOnFromBelow(*copy.sub_graph_impl->const_property);
    auto sub = std::make_shared<RtSubGraph>(std::move(copy));
    sub->apart_ = std::move(apart);
    return sub;
  } catch (const std::out_of_range& e) {
    cerror("Create subgraph object is error! %s", e.what());
    return nullptr;
  }
}

// A null pool is refused and the one already held stays in use.
void RtSubGraph::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  if (!pool) {
    cerror("Dynamic alloctor is nullptr!");
    return;
  }
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtSubGraph::Run(RtIOMap& io) {
  try {
    return RunChecked(io);
  } catch (const std::out_of_range& e) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>(fmt::format("Common subgraph's input is null or error.! {}", e.what())));
    return HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR;
  }
}

HX_ErrorCode RtSubGraph::RunChecked(RtIOMap& io) {
  RtGraph::RtGraphImpl* g = attr_.sub_graph_impl.get();
  // Comes first because the code below dereferences the nested properties, and the shared run path
  // uses the parent without testing it.
  if (attr_.parent_graph == nullptr || g == nullptr || !g->const_property) {
    report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>("Common subgraph is empty.!"));
    return HX_SUBGRAPH_COMMON_IS_NULL;
  }
  // An empty input is a value like any other: the nested graph runs, and
  // its layers hand it on empty (an output it computes from other inputs
  // comes out whole).
  if (!NestedInputsPresent(attr_.input_names, io)) {
    cwarn("Common subgraph input data is empty!");
    return HX_INFER_SUBGRAPH_INPUT_IS_EMPTY;
  }
  const RtGraphConstProperty& p = *g->const_property;
  const size_t n = p.graph_input_names.size();
  const size_t m = p.graph_output_names.size();
  // The shared run path indexes the op's names by nested position without a bounds check, so the
  // counts must be equal.
  if (n == 0 || m == 0 || attr_.input_names.size() != n || attr_.output_names.size() != m) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>("Common subgraph's output layer number is error.!"));
    return HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR;
  }
  static const NestedRunTexts kTexts = {
      "Common subgraph's input is null or error.!", HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR,
      HX_SUBGRAPH_COMMON_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY,
      "RtCommonSubgraph run error, error code: {} ! err info : {}",
      "Common subgraph output iotensor map to main graph cur_op output iotensor is error.!"};
  // The 0 pairs op input i with nested input i, with no leading control inputs skipped.
  return BindRunAndMap(attr_, *g, 0, io, kTexts, last_error_, apart_);
}

}  // namespace rt_graph
