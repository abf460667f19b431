// Tensor, layer, op and attribute value types of a graph description.
#include <cstring>
#include <iostream>

#include "desc_report.h"
#include "vesk/desc_types.h"
#include "vesk/op_names.h"

namespace zndriver {

HXTensor::HXTensor(std::vector<int> const& shape, int type) : shape_(shape), dataType_(HXSimType(type)) {}

HXTensor& HXTensor::operator=(HXTensor const& other) {
  if (this != &other) {
    shape_ = other.shape_;
    dataType_ = other.dataType_;
  }
  return *this;
}

HXTensor HXTensor::Create(std::vector<int> shape, HXSimType type) { return HXTensor(shape, type); }

namespace {
// shape[index] when the tensor has the given rank, else -1.
int DimForRank(std::vector<int32_t> const& shape, size_t rank, size_t index) {
  return shape.size() == rank ? shape[index] : -1;
}
}  // namespace

int HXTensor::get_B() const {
  const size_t r = shape_.size();
  return (r >= 3 && r <= 5) ? shape_[0] : -1;
}

int HXTensor::get_L() const { return DimForRank(shape_, 3, 1); }

int HXTensor::get_H() const {
  if (shape_.size() == 4) return shape_[1];
  return DimForRank(shape_, 5, 2);
}

int HXTensor::get_W() const {
  if (shape_.size() == 4) return shape_[2];
  return DimForRank(shape_, 5, 3);
}

int HXTensor::get_CH() const {
  const size_t r = shape_.size();
  return (r >= 3 && r <= 5) ? shape_[r - 1] : -1;
}

bool HXTensor::operator==(HXTensor const& other) const {
  return shape_ == other.shape_ && dataType_ == other.dataType_;
}

void HXTensor::TensorPrint() const {
  std::cout << "tensor shape: [";
  for (size_t i = 0; i < shape_.size(); ++i) {
    if (i != 0) std::cout << ",";
    std::cout << shape_[i];
  }
  std::cout << "], data type: ";
  std::string name = TransSimDataTypeToStr(dataType_);
  std::cout << name;
}

HXCommonAttr::~HXCommonAttr() = default;
std::vector<HXLayerInfo> HXCommonAttr::GetOutputInfo() { return {}; }
void HXCommonAttr::ParaPrint() {}
void HXCommonAttr::SelfParaCheck() {}

HXReshapeAttr::~HXReshapeAttr() = default;

HXHardwareAttr::~HXHardwareAttr() = default;

HXSelfDefAttr::~HXSelfDefAttr() = default;
void HXSelfDefAttr::SelfParaCheck() {}

HXLayer::HXLayer() = default;

HXLayer::HXLayer(HXLayer const& other)
    : name_(other.name_),
      layerType_(other.layerType_),
      tensor_(other.tensor_),
      dataBuf_(other.dataBuf_),
      extFlag_(other.extFlag_),
      extValues_(other.extValues_),
      extWord_(other.extWord_),
      deviceAddr_(other.deviceAddr_),
      extNumber_(other.extNumber_),
      dataSize_(0),
      extWord2_(other.extWord2_),
      ownerOpType_(other.ownerOpType_) {
  extBytes_[0] = other.extBytes_[0];
  extBytes_[1] = other.extBytes_[1];
  subLayers_.reserve(other.subLayers_.size());
  for (const auto& sub : other.subLayers_) {
    subLayers_.push_back(sub ? std::make_shared<HXLayer>(*sub) : nullptr);
  }
}

HXLayer::HXLayer(HXLayer&& other) : HXLayer() { AssignFrom(other); }

HXLayer& HXLayer::operator=(HXLayer const& other) {
  if (this != &other) AssignFrom(other);
  return *this;
}

HXLayer& HXLayer::operator=(HXLayer&& other) {
  if (this != &other) AssignFrom(other);
  return *this;
}

HXLayer::~HXLayer() = default;

void HXLayer::AssignFrom(HXLayer const& other) {
  name_ = other.name_;
  layerType_ = other.layerType_;
  tensor_ = other.tensor_;
  dataBuf_ = other.dataBuf_;
  extFlag_ = other.extFlag_;
  extValues_ = other.extValues_;
  extWord_ = other.extWord_;
  subLayers_ = other.subLayers_;
  deviceAddr_ = other.deviceAddr_;
  extNumber_ = other.extNumber_;
  dataSize_ = other.dataSize_;
  extWord2_ = other.extWord2_;
  extBytes_[0] = other.extBytes_[0];
  extBytes_[1] = other.extBytes_[1];
  ownerOpType_ = other.ownerOpType_;
}

void* HXLayer::GetVirAddr() { return dataBuf_ ? dataBuf_->virAddr_ : nullptr; }

void HXLayer::SetVirAddr(void* addr) {
  if (dataBuf_) dataBuf_->virAddr_ = addr;
}

uint64_t HXLayer::GetPhyAddr() { return dataBuf_ ? dataBuf_->phyAddr_ : 0; }

void HXLayer::SetPhyAddr(uint64_t addr) {
  if (dataBuf_) dataBuf_->phyAddr_ = addr;
}

std::shared_ptr<DataBuffer> HXLayer::GetDataBufSmartPtr() { return dataBuf_; }

void HXLayer::InitAddr() {
  const int size = getDataSize(tensor_);
  if (size > 0) {
    if (dataBuf_ && dataBuf_->virAddr_) std::memset(dataBuf_->virAddr_, 0, static_cast<size_t>(size));
    return;
  }
  if (desc_detail::LogLevelAllows(desc_detail::kInfo)) {
    desc_detail::LogLine(desc_detail::kInfo, "DAGraph", ":%d: [Can be ignored]Layer : %s id empty !\n", 105,
                         name_.c_str());
  }
}

HXOpLayer::HXOpLayer(HXOpLayer const& other) {
  AssignFrom(other);
  dynamicFlag_ = other.dynamicFlag_;
}

HXOpLayer::HXOpLayer(HXOpLayer&& other) : HXOpLayer() { AssignFrom(other); }

HXOpLayer& HXOpLayer::operator=(HXOpLayer const& other) {
  if (this != &other) AssignFrom(other);
  return *this;
}

HXOpLayer& HXOpLayer::operator=(HXOpLayer&& other) {
  if (this != &other) AssignFrom(other);
  return *this;
}

HXOpLayer::~HXOpLayer() = default;

void HXOpLayer::AssignFrom(HXOpLayer const& other) {
  opIndex_ = other.opIndex_;
  opType_ = other.opType_;
  extFlag_ = other.extFlag_;
  fusedFlag_ = other.fusedFlag_;
  extFlag2_ = other.extFlag2_;
  extKind_ = other.extKind_;
  subGraphNames_ = other.subGraphNames_;
  extNumber_ = other.extNumber_;
  attr_ = other.attr_;
  inputNames_ = other.inputNames_;
  outputNames_ = other.outputNames_;
}

}  // namespace zndriver
