// The running structure of a description graph on standard output: graph
// inputs and outputs, one line per scheduled op, and the sub-graphs of
// control-flow ops nested in place.
#include <iostream>
#include <stdexcept>

#include "talvo_common/record_print.h"
#include "vesk/desc_graph.h"
#include "vesk/op_names.h"
#include "vesk/shape_derive.h"

namespace zndriver {
namespace {

void PrintDims(const std::vector<int32_t>& shape) {
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) std::cout << ",";
    std::cout << shape[i];
  }
}

// One line per name: "      layer_name: N, shape: [..], dtype: T". A name
// without a layer throws std::out_of_range, as a bounds-tested lookup does.
void PrintNameList(const std::vector<std::string>& names, const LayerMap& layers) {
  for (const auto& name : names) {
    const std::shared_ptr<HXLayer>& layer = layers.at(name);
    if (!layer) throw std::out_of_range("unordered_map::at");
    std::cout << "      layer_name: " << name << ", shape: [";
    PrintDims(layer->tensor_.shape_);
    std::cout << "], dtype: " << TransSimDataTypeToStr(layer->tensor_.dataType_) << std::endl;
  }
}

}  // namespace

void DAGraph::DAGraphPrint() {
  const char* kind = isSubGraph ? "subgraph" : "graph";
  std::cout << "\nThe " << kind << " structure for running is : " << std::endl;
  std::cout << "|------------------- " << kind << " begin -------------------|" << std::endl;
  std::cout << "Graph input layers:" << std::endl;
  PrintNameList(graphInputNames, hxNameToLayerMap);
  std::cout << "Graph output layers:" << std::endl;
  PrintNameList(graphOutputNames, hxNameToLayerMap);
  std::cout << std::endl;

  auto printSub = [this](const std::vector<std::string>& names, size_t which) {
    if (which >= names.size()) return;
    auto it = subGraphMap.find(names[which]);
    if (it != subGraphMap.end() && it->second) it->second->DAGraphPrint();
  };
  for (size_t i = 0; i < execOrder.size(); ++i) {
    auto it = hxIndexToOpLayerMap.find(execOrder[i]);
    if (it == hxIndexToOpLayerMap.end() || !it->second) continue;
    std::shared_ptr<HXOpLayer> op = it->second;
    SimPrintOpLayerInfo(static_cast<int>(i), execOrder, hxNameToLayerMap, op, SIM_STAGE_DEFAULT);
    const int type = op->opType_;
    if (type == OP_LOOP || type == OP_SUBGRAPH || type == OP_BATCHLOOP) {
      printSub(op->subGraphNames_, 0);
    } else if (type == OP_CONDITION) {
      std::cout << "---------------------------- CONDITON SUBGRAPH 1 -------------------------------" << std::endl;
      printSub(op->subGraphNames_, 0);
      std::cout << "---------------------------- CONDITON SUBGRAPH 2 -------------------------------" << std::endl;
      printSub(op->subGraphNames_, 1);
    }
  }
  std::cout << "|------------------- " << kind << "  end  -------------------|\n" << std::endl;
}

}  // namespace zndriver
