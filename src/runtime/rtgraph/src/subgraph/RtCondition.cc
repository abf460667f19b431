// The condition layer (op 246): runs the first of its two nested graphs when
// its flag input is set, the second when it is not.
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/shape_text.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

RtCondition::RtCondition(RtConditionAttr&& attr) : RtControlFlowLayer(std::move(attr), "RtCondition::DebugMsg()") {}

std::shared_ptr<RtLayer> RtCondition::Clone(void* owner) {
  RtGraph::RtGraphImpl* runner = OwnerRunner(owner);
  if (runner == nullptr) {
    cerror("Common subgraph type op clone is error!");
    return nullptr;
  }
  try {
    RtConditionAttr copy = attr_;
    copy.parent_graph = runner;
    copy.sub_graph_impls.clear();
    for (size_t i = 0; i < attr_.sub_graph_impls.size(); ++i) {
      const auto& nested = attr_.sub_graph_impls[i];
      // Both branches naming one graph share one runner copy: a run takes
      // one branch, so the copy is never used twice at once.
      if (i == 1 && nested == attr_.sub_graph_impls[0] && !copy.sub_graph_impls.empty()) {
        copy.sub_graph_impls.push_back(copy.sub_graph_impls[0]);
        continue;
      }
      auto prepared = PrepareNestedRunner(nested, runner);
      if (!prepared) {
        cerror("Create condition subgraph object is error!");
        return nullptr;
      }
      copy.sub_graph_impls.push_back(std::move(prepared));
    }
    std::vector<std::vector<size_t>> apart;
    for (const auto& branch : copy.sub_graph_impls) {
      apart.push_back(branch && branch->const_property ? OutputsHandedOnFromBelow(*branch->const_property)
                                                       : std::vector<size_t>());
    }
    auto condition = std::make_shared<RtCondition>(std::move(copy));
    condition->apart_ = std::move(apart);
    return condition;
  } catch (const std::out_of_range& e) {
    cerror("Create condition subgraph object is error! %s", e.what());
    return nullptr;
  }
}

void RtCondition::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  if (!pool) {
    cerror("Dynamic alloctor is nullptr!");
    return;
  }
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtCondition::Run(RtIOMap& io) {
  try {
    return RunChecked(io);
  } catch (const std::out_of_range& e) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>(fmt::format("Condition subgraph's input is null or error.! {}", e.what())));
    return HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR;
  }
}

HX_ErrorCode RtCondition::RunChecked(RtIOMap& io) {
  const RtIOTensor* flag = nullptr;
  if (attr_.sub_graph_impls.size() > 1 && !attr_.input_names.empty()) {
    auto it = io.find(attr_.input_names[0]);
    // Element 0 of the flag chooses the branch: an empty flag has none, and
    // no branch gives the outputs.
    if (it != io.end() && it->second.data && IsEmptyValue(it->second)) {
      report_error(&attr_, std::string(), io, last_error_,
                   LogFmt<Level::error>(fmt::format("Condition subgraph's input iotensor don't exist or is null.! "
                                                    "Its flag {} of the shape {} is empty: no element chooses a branch",
                                                    attr_.input_names[0], zn::ShapeText(it->second.shape))));
      return HX_SUBGRAPH_CODITION_IS_NULL;
    }
    if (it != io.end() && it->second.data && it->second.data->vir_address != nullptr) flag = &it->second;
  }
  if (flag == nullptr) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>("Condition subgraph's input iotensor don't exist or is null.!"));
    return HX_SUBGRAPH_CODITION_IS_NULL;
  }
  // An empty data input is a value like any other: the chosen graph runs,
  // and its layers hand it on empty.
  if (!NestedInputsPresent(attr_.input_names, io)) {
    cwarn("Condition subgraph input data is empty!");
    return HX_INFER_SUBGRAPH_INPUT_IS_EMPTY;
  }
  // The flag is element 0 of the flag tensor in its own type, at its data
  // offset; a type that is no integer or bool, or memory shorter than one
  // element, is no usable flag.
  int64_t value = 0;
  if (ReadControl(flag, value) != ControlRead::kOk) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>("Condition subgraph's input iotensor don't exist or is null.!"));
    return HX_SUBGRAPH_CODITION_IS_NULL;
  }
  const size_t branch = value != 0 ? 0 : 1;
  RtGraph::RtGraphImpl* g = attr_.sub_graph_impls[branch].get();
  if (attr_.parent_graph == nullptr || g == nullptr || !g->const_property) {
    report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>("Common subgraph is empty.!"));
    return HX_SUBGRAPH_CODITION_IS_NULL;
  }
  const RtGraphConstProperty& p = *g->const_property;
  const size_t n = p.graph_input_names.size();
  const size_t m = p.graph_output_names.size();
  if (n == 0 || m == 0 || attr_.input_names.size() != n + 1 || attr_.output_names.size() != m) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>("Condition subgraph's output layer number is error.!"));
    return HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR;
  }
  static const NestedRunTexts kTexts = {
      "Condition subgraph's input is null or error.!", HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR,
      HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY,
      "RtCoditionSubgraph run error, error code: {} ! err_info : {}",
      "Condition subgraph output iotensor map to main graph cur_op output iotensor is error.!"};
  static const std::vector<size_t> kNone;
  return BindRunAndMap(attr_, *g, 1, io, kTexts, last_error_, branch < apart_.size() ? apart_[branch] : kNone);
}

}  // namespace rt_graph
