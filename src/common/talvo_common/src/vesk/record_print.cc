// The op line of the graph printout.
#include "talvo_common/record_print.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "talvo_common/check_report.h"
#include "vesk/op_names.h"

namespace zndriver {

namespace {

// Where the graph printout's not-null checks are reported from.
constexpr const char* kPrintSource = "src/common/talvo_common/src/vesk/utilFunc";
constexpr int kInputCheckLine = 158;
constexpr int kOutputCheckLine = 203;

// The value that marks a physical address as not set; deviceAddr_ is shown then.
constexpr uint64_t kUnsetPhyAddr = 0xAAAAAAAAAAAAAAAAull;

std::string JoinDims(const std::vector<int32_t>& dims) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(dims[i]);
  }
  return s;
}

std::string AddressText(HXLayer& layer) {
  if (!layer.dataBuf_) return "";
  uint64_t phy = layer.GetPhyAddr();
  if (phy == kUnsetPhyAddr) phy = layer.deviceAddr_;
  std::ostringstream s;
  s << ", PhyAddr: 0x" << std::hex << phy << ", ";
  s << "VirAddr: " << layer.GetVirAddr();
  s << ", DataSize: 0x" << std::hex << layer.dataSize_;
  return s.str();
}

// Builds the "name(detail)" list of one side of an op; false (after the
// report) when a name is not a layer of the map.
bool LayerListText(const std::vector<std::string>& names, LayerMap& layers, HXSimStage stage,
                   int check_line, std::string& out) {
  out.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    const std::string& name = names[i];
    if (name.empty()) continue;
    HXLayer* t_layer = getLayer(&layers, name);
    if (t_layer == nullptr) {
      internal::ErrorReport(kPrintSource, check_line, "(t_layer) != nullptr",
                            internal::ErrorReport::Recoverable)
          << "Check notnull: t_layer ";
      return false;
    }
    out += name;
    if (t_layer->layerType_ != 1) {
      out += "([ list ])";
      continue;
    }
    out += "([ " + JoinDims(t_layer->tensor_.shape_);
    if (stage == SIM_STAGE_WITH_TYPE) {
      out += " ], type: " + TransSimDataTypeToStr(t_layer->tensor_.dataType_);
    } else {
      out += " ]";
    }
    out += AddressText(*t_layer) + ")";
  }
  return true;
}

}  // namespace

std::string TransHXOpTypeToStr2(int type, std::shared_ptr<HXOpLayer>& op) {
  if (type != CUSTOM_OPERATOR) return TransHXOpTypeToStr(type);
  // Only a custom operator's own attribute names a function.
  const HXSelfDefAttr* attr =
      op ? dynamic_cast<const HXSelfDefAttr*>(op->attr_.get()) : nullptr;
  return "CUSTOM_OPERATOR {" + (attr ? attr->func_name : std::string()) + "}";
}

void SimPrintOpLayerInfo(int index, std::vector<int>& order, LayerMap& layers,
                         std::shared_ptr<HXOpLayer>& op, HXSimStage stage) {
  if (!op || index < 0 || static_cast<size_t>(index) >= order.size()) {
    ZN_ERROR_LINE() << "op line not printed: " << (op ? "" : "no op, ") << "index " << index
                    << " of an execution order of " << order.size();
    return;
  }
  std::string inputs;
  std::string outputs;
  if (!LayerListText(op->inputNames_, layers, stage, kInputCheckLine, inputs)) return;
  if (!LayerListText(op->outputNames_, layers, stage, kOutputCheckLine, outputs)) return;
  std::cout << "op_index : " << order[index] << "; fused_flag : " << (op->fusedFlag_ ? 1 : 0)
            << "; optype : ";
  // Named after the prefix: an unnamed op type prints its message right here.
  const std::string type_name = TransHXOpTypeToStr2(op->opType_, op);
  std::cout << std::left << std::setw(25) << type_name << "; input_layer_list: " << inputs
            << "; output_layer_list: " << outputs;
  if (static_cast<size_t>(index) != order.size() - 1) std::cout << " ;";
  std::cout << std::endl;
}

}  // namespace zndriver
