// Run tensors to description-library layers and back, and output shapes
// derived by the description library's shape functions.
#include "rtgraph/rt_convert.h"

#include <climits>
#include <cstring>

#include "common/logging.h"
#include "vesk/op_names.h"
#include "vesk/shape_derive.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

// Fills layer from the tensor; false when a dimension or the byte count does
// not fit the layer's 32-bit fields.
bool FillLayer(zndriver::HXLayer& layer, const std::string& name, const RtIOTensor& t, zndriver::HXOpType op_type) {
  layer.name_ = name;
  layer.tensor_.dataType_ = static_cast<zndriver::HXSimType>(t.dtype);
  layer.tensor_.shape_.clear();
  for (int64_t d : t.shape) {
    if (d < INT32_MIN || d > INT32_MAX) {
      cerror("Tensor(%s) dimension %lld does not fit the description layer!", name.c_str(),
             static_cast<long long>(d));
      return false;
    }
    layer.tensor_.shape_.push_back(static_cast<int32_t>(d));
  }
  if (t.bytes < 0 || t.bytes > INT32_MAX) {
    cerror("Tensor(%s) byte size %lld does not fit the description layer!", name.c_str(),
           static_cast<long long>(t.bytes));
    return false;
  }
  layer.dataBuf_ = std::make_shared<zndriver::DataBuffer>();
  layer.dataBuf_->phyAddr_ = t.data->phy_address;
  layer.dataBuf_->virAddr_ = t.data->vir_address;
  layer.deviceAddr_ = t.data->phy_address;
  layer.dataSize_ = static_cast<int32_t>(t.bytes);
  layer.ownerOpType_ = op_type;
  return true;
}

}  // namespace

bool UploadHostConstant(PoolPtr& pool, const RtIOTensor& t) {
  if (!t.data) return false;
  if (!t.is_const_output || t.data->phy_address != 0) return true;
  // Constant data that lives only in process memory: the engines need a
  // device copy, made once and kept in the runner's record.
  unsigned long phy = 0;
  void* vir = nullptr;
  if (!pool || t.bytes <= 0 || pool->NoLockMalloc(static_cast<unsigned long>(t.bytes), phy, &vir) != 1 ||
      vir == nullptr) {
    return false;
  }
  if (t.data->vir_address != nullptr) std::memcpy(vir, t.data->vir_address, static_cast<size_t>(t.bytes));
  pool->MemBlockPartFlush(phy, vir, static_cast<unsigned long>(t.bytes));
  t.data->phy_address = phy;
  t.data->vir_address = vir;
  return true;
}

bool ConvertRtIoTensro2HXLayer(PoolPtr& pool, RtIOMap& io, std::vector<std::string>& input_names,
                               std::vector<std::string>& output_names, LayerList& input_layers,
                               LayerList& output_layers, zndriver::HXOpType op_type) {
  if (io.empty() || input_names.empty() || output_names.empty()) {
    cerror("Dynamic op's input or output io is 0!");
    return false;
  }
  for (const auto& name : input_names) {
    auto layer = std::make_shared<zndriver::HXLayer>();
    auto it = io.find(name);
    if (it == io.end() || !it->second.data) {
      cerror("RtGrap current op's input iotensor is null or create input layer object is error!");
      return false;
    }
    RtIOTensor& t = it->second;
    if (!UploadHostConstant(pool, t)) {
      cerror("Malloc op_const output (dynmamic hw input) io mem malloc fail.!");
      return false;
    }
    if (!FillLayer(*layer, name, t, op_type)) return false;
    input_layers.push_back(layer);
  }
  for (const auto& name : output_names) {
    auto layer = std::make_shared<zndriver::HXLayer>();
    auto it = io.find(name);
    if (it == io.end() || !it->second.data) {
      cerror("RtGrap current op's output iotensor is null or create output layer object is error!");
      return false;
    }
    if (it->second.data->loop_mark == kBatchLoopSliceMark) {
      cerror("Batch loop subgraph the last of op is dynmaic op, current don't support operator!");
      return false;
    }
    if (!FillLayer(*layer, name, it->second, op_type)) return false;
    output_layers.push_back(layer);
  }
  return true;
}

bool ShapeDerivedOpOutput(int op_type, std::shared_ptr<HXCommonAttr>& attr, LayerList& input_layers,
                          LayerList& output_layers) {
  std::vector<zndriver::HXLayerInfo> infos;
  for (const auto& l : input_layers) {
    zndriver::HXLayerInfo info;
    info.layerType_ = l->layerType_;
    info.tensor_ = l->tensor_;
    infos.push_back(info);
  }
  zndriver::SimSDAdapter adapter(op_type, attr, infos, input_layers);
  const auto outs = adapter.GetOutputInfo();
  if (outs.size() != output_layers.size()) {
    cerror("op output layer shape derived is error!");
    return false;
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].tensor_.shape_.empty()) {
      cwarn("Shape derived output layers: %s shape value is [].", output_layers[i]->name_.c_str());
      return false;
    }
    output_layers[i]->layerType_ = outs[i].layerType_;
    output_layers[i]->tensor_ = outs[i].tensor_;
    if (output_layers[i]->layerType_ == 1) output_layers[i]->dataSize_ = zndriver::getDataSize(outs[i].tensor_);
  }
  return true;
}

bool ConvertHXLayerToRtIoTensor(RtIOMap& io, std::vector<std::string>& names, LayerList& layers) {
  if (io.empty() || names.empty() || layers.size() != names.size()) {
    cerror("Input params is empty or error!");
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!layers[i] || layers[i]->name_ != names[i]) {
      cerror("cur op output io name is match with cur op output layer!");
      return false;
    }
    RtIOTensor& t = io[names[i]];
    t.bytes = layers[i]->dataSize_;
    t.shape.assign(layers[i]->tensor_.shape_.begin(), layers[i]->tensor_.shape_.end());
    t.dtype = layers[i]->tensor_.dataType_;
  }
  return true;
}

bool OpShapeDerived(zndriver::HXOpType op_type, RtIOMap& io, std::vector<std::string> input_names,
                    std::vector<std::string> output_names, std::shared_ptr<HXCommonAttr>& attr, PoolPtr& pool) {
  LayerList inputs, outputs;
  if (!ConvertRtIoTensro2HXLayer(pool, io, input_names, output_names, inputs, outputs, op_type)) {
    cerror("Conver RTIotensor to HXLayer is error!");
    return false;
  }
  if (!ShapeDerivedOpOutput(op_type, attr, inputs, outputs)) {
    cerror("Te hw op shape derived is error!");
    return false;
  }
  if (!ConvertHXLayerToRtIoTensor(io, output_names, outputs)) {
    cerror("Conver hxlayer object value to rtiotensor objecte is error!");
    return false;
  }
  return true;
}

bool CheckInputParams(const std::string& name, const RtIOMap& io) {
  auto it = io.find(name);
  if (it == io.end()) {
    cerror("Current op input iotensor %s dont exsit in run layers io!", name.c_str());
    return false;
  }
  const RtIOTensor& t = it->second;
  if (t.bytes == 0) {
    cwarn("op input iotensor(%s) datasize is zero!", name.c_str());
    return false;
  }
  for (int64_t d : t.shape) {
    if (d < 1) {
      cwarn("Current op input iotensor shape value less 1!");
      return false;
    }
  }
  if (t.data && (t.data->phy_address != 0 || t.data->vir_address != nullptr)) return true;
  cwarn("Current op input(%s) iotensor memory is nullptr.!", name.c_str());
  return false;
}

bool CheckInputParams(const std::vector<std::string>& names, const RtIOMap& io) {
  for (const auto& n : names)
    if (!CheckInputParams(n, io)) return false;
  return true;
}

}  // namespace rt_graph
