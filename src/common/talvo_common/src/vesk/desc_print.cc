// Printouts of a description graph on standard output: the graph's input and
// output layer infos, and the op structure with the compiled records of
// hardware ops.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "vesk/desc_graph.h"
#include "vesk/op_names.h"
#include "vesk/shape_derive.h"

namespace zndriver {
namespace {

// False (after the error line) when a name has no layer.
bool PrintLayerInfos(const std::vector<std::string>& names, const LayerMap& layers, const char* kind) {
  for (const auto& name : names) {
    auto it = layers.find(name);
    if (it == layers.end() || !it->second) {
      std::cout << "[ERROR] graph " << kind << "_layer_name: " << name << " not exist in hxNameToLayerMap!!!"
                << std::endl;
      return false;
    }
    const HXLayer& layer = *it->second;
    std::cout << "name: " << layer.name_ << std::endl;
    std::cout << "sim dtype: " << TransHXSimTypeToStr(layer.tensor_.dataType_) << std::endl;
    std::cout << "shape: [ ";
    for (int d : layer.tensor_.shape_) std::cout << d << " ";
    std::cout << "] " << std::endl;
  }
  return true;
}

// "name([d0,d1])" entries joined by ","; a name without a layer is reported
// at once and adds nothing.
std::string StructLayerList(const std::vector<std::string>& names, const LayerMap& layers, const char* kind) {
  std::string text;
  for (size_t j = 0; j < names.size(); ++j) {
    auto it = layers.find(names[j]);
    if (it == layers.end() || !it->second) {
      std::cout << "[ERROR] hwop " << kind << "_layer_name: " << names[j] << " not exist in hxNameToLayerMap!!!"
                << std::endl;
      continue;
    }
    if (j != 0) text += ",";
    text += names[j] + "([";
    const auto& shape = it->second->tensor_.shape_;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (i != 0) text += ",";
      text += std::to_string(shape[i]);
    }
    text += "])";
  }
  return text;
}

void DumpVectorEngine(const VORDAVectorEngineParam& ve) {
  std::printf(" --------------------------- ve start -------------------- \n");
  std::printf(" --layer_num:%d, block_num:%d--\n", static_cast<int>(ve.layer_num_), static_cast<int>(ve.block_num_));
  ve.input_info_.DumpDmaDescInfo("in: " + ve.input_tensor_name_);
  ve.extra_input_info_.DumpDmaDescInfo("elmw: " + ve.elmw_tensor_name_);
  ve.coeff_info_.DumpDmaDescInfo("coeff: " + ve.coeff_tensor_name_);
  ve.output_info_.DumpDmaDescInfo("output: " + ve.output_tensor_name_);
  std::printf(" --------------------------------------------------------- \n");
  ve.sreg_info_.DumpDmaDescInfo("sreg_info");
  ve.extra_coeff_info_.DumpDmaDescInfo("extra_coeff_info");
  std::printf(" ---------------------------- ve end --------------------- \n");
}

void DumpMem2Mem(const VORDAMem2MemParams& m2m) {
  for (const auto& entry : m2m.optimization_input_name_list) {
    std::printf("optimization out_name: %s, in_names: ", entry.first.c_str());
    for (const auto& in : entry.second) std::printf("%s, ", in.c_str());
    std::printf("\n");
  }
  for (const auto& copy : m2m.m2m_params_) {
    std::printf(" --------------------------- m2m start -------------------- \n");
    copy.input_info_.DumpDmaDescInfo("in: " + copy.input_tensor_name_);
    copy.output_info_.DumpDmaDescInfo("output: " + copy.output_tensor_name_);
    std::printf(" ----------------------------m2m end ---------------------- \n");
  }
}

void DumpDeviceNode(const VORDADeviceNode& node) {
  std::cout.flush();
  switch (node.type_) {
    case 1:
      for (const auto& te : node.te_params_) te.DumpTEParamInfo();
      break;
    case 2:
      for (const auto& ve : node.ve_params_) DumpVectorEngine(ve);
      break;
    case 5:
      DumpMem2Mem(node.m2m_param_);
      break;
    default:
      break;
  }
  std::fflush(stdout);
}

}  // namespace

void DAGraph::PrintGraphInfo() {
  const char* kind = isSubGraph ? "subgraph" : "main graph";
  std::cout << (isSubGraph ? "subgraph name: " : "main graph name: ") << graphName << std::endl;
  std::cout << "============= " << kind << " input layer info ======================" << std::endl;
  if (!PrintLayerInfos(graphInputNames, hxNameToLayerMap, "in")) return;
  std::cout << "============= " << kind << " output layer info ======================" << std::endl;
  PrintLayerInfos(graphOutputNames, hxNameToLayerMap, "out");
}

void DAGraph::PrintGraphStruct(bool dumpHw) {
  const char* kind = isSubGraph ? "subgraph" : "main graph";
  std::cout << "The " << (isSubGraph ? "subgraph" : "graph") << " structure for running is : " << std::endl;
  std::cout << "|------------------- " << kind << " begin -------------------|" << std::endl;
  for (size_t i = 0; i < execOrder.size(); ++i) {
    auto it = hxIndexToOpLayerMap.find(execOrder[i]);
    if (it == hxIndexToOpLayerMap.end() || !it->second) continue;
    const HXOpLayer& op = *it->second;
    const std::string inputs = StructLayerList(op.inputNames_, hxNameToLayerMap, "in");
    const std::string outputs = StructLayerList(op.outputNames_, hxNameToLayerMap, "out");
    const char* name = HXOpTypeName(op.opType_);
    // OP_NULL stands for every code without a name here.
    std::cout << "op_index: " << execOrder[i] << "; dynamic_flag: " << (op.dynamicFlag_ ? 1 : 0)
              << "; optype: " << std::left << std::setw(15) << (name ? name : "OP_NULL")
              << "; input_layer_list: " << inputs << "; output_layer_list: " << outputs << " ;" << std::endl;
    if (dumpHw && op.opType_ == OP_RUN_VORDA) {
      if (const auto* hw = dynamic_cast<const HXHardwareAttr*>(op.attr_.get())) DumpDeviceNode(hw->device_node_);
    }
  }
  std::cout << "|------------------- " << kind << "  end  -------------------|" << std::endl;
}

}  // namespace zndriver
