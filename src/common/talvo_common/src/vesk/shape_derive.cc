// Shape functions of constant, reshape and reshape-like ops, the table that
// selects them by op code, and lookups over a graph's layer and op maps.
#include "vesk/shape_derive.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <set>

#include "common/die_arith.h"
#include "desc_report.h"
#include "shape_detail.h"
#include "vesk/op_names.h"

namespace zndriver {

namespace shape_detail {

int64_t MulWrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

std::vector<HXLayerInfo> Failed(HXSimType type) {
  HXLayerInfo info;
  info.layerType_ = 1;
  info.tensor_.dataType_ = type;
  return {info};
}

const SimSDAdapter* AsAdapter(const ShapeReasoner* reasoner) { return dynamic_cast<const SimSDAdapter*>(reasoner); }

const void* InputData(const SimSDAdapter* adapter, size_t index, int64_t bytes) {
  if (adapter == nullptr || index >= adapter->inputLayers_.size()) return nullptr;
  const auto& layer = adapter->inputLayers_[index];
  if (!layer || !layer->dataBuf_ || layer->dataBuf_->virAddr_ == nullptr) return nullptr;
  // dataSize_ is the byte length of the memory the data buffer points at.
  if (bytes < 0 || bytes > static_cast<int64_t>(layer->dataSize_)) return nullptr;
  return layer->dataBuf_->virAddr_;
}

}  // namespace shape_detail

using namespace shape_detail;

const std::unordered_map<int, ShapeDeriveFunc> shapeDerivedTable = {
    {OP_CONST, sd_const},
    {OP_RESHAPE, sd_reshape_common},
    {OP_RESHAPE_LIKE, sd_reshape_like_common},
    {OP_RUN_VORDA, sd_run_vorda},
};

std::vector<HXLayerInfo> SimSDAdapter::GetOutputInfo() const {
  auto it = shapeDerivedTable.find(opType_);
  if (it == shapeDerivedTable.end()) return {};
  return it->second(this);
}

std::vector<HXLayerInfo> sd_const(const ShapeReasoner* reasoner) {
  if (reasoner == nullptr || !reasoner->attr_ || reasoner->attr_->outputLayerInfos_.empty()) {
    return Failed(SIM_BOOLEAN);
  }
  HXLayerInfo info;
  info.layerType_ = 1;
  info.tensor_ = reasoner->attr_->outputLayerInfos_[0].tensor_;
  return {info};
}

std::vector<HXLayerInfo> sd_reshape_like_common(const ShapeReasoner* reasoner) {
  if (reasoner == nullptr || reasoner->inputInfos_.size() < 2) {
    return Failed(reasoner && !reasoner->inputInfos_.empty() ? reasoner->inputInfos_[0].tensor_.dataType_
                                                             : SIM_BOOLEAN);
  }
  HXLayerInfo info;
  info.layerType_ = 1;
  info.tensor_.shape_ = reasoner->inputInfos_[1].tensor_.shape_;
  info.tensor_.dataType_ = reasoner->inputInfos_[0].tensor_.dataType_;
  return {info};
}

namespace {

// The target shape carried by the data of a reshape's second input: 32-bit or
// 64-bit integers (64-bit values keep their low 32 bits). False when the data
// is missing or shorter than the tensor says.
bool TargetFromInput(const SimSDAdapter* adapter, std::vector<int>& target) {
  const HXTensor& t = adapter->inputInfos_[1].tensor_;
  const int type = t.dataType_;
  int width = 0;
  if (type == SIM_UNSIGNED_INT || type == SIM_INT) {
    width = 4;
  } else if (type == SIM_UNSIGNED_LONG || type == SIM_LONG) {
    width = 8;
  } else {
    std::cout << "Dynamic Reshape supports only INT32 or INT64 Tensor types !";
    target.clear();
    return true;
  }
  const int64_t count = zn::DieDiv<int64_t>(getDataSize(t), width);
  if (count <= 0) {
    target.clear();
    return true;
  }
  const auto* data = static_cast<const unsigned char*>(InputData(adapter, 1, count * width));
  if (data == nullptr) return false;
  target.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    if (width == 4) {
      int32_t v;
      std::memcpy(&v, data + i * 4, 4);
      target[i] = v;
    } else {
      int64_t v;
      std::memcpy(&v, data + i * 8, 8);
      target[i] = zn::DieCast<int32_t>(v);
    }
  }
  return true;
}

}  // namespace

std::vector<HXLayerInfo> sd_reshape_common(const ShapeReasoner* reasoner) {
  const size_t inputs = reasoner ? reasoner->inputInfos_.size() : 0;
  if (inputs != 1 && inputs != 2) {
    std::cout << "Reshape operators do not support more than two inputs";
    return Failed(SIM_BOOLEAN);
  }
  const HXSimType type = reasoner->inputInfos_[0].tensor_.dataType_;
  std::vector<int> target;
  if (inputs == 1) {
    const auto* attr = dynamic_cast<const HXReshapeAttr*>(reasoner->attr_.get());
    if (attr == nullptr) return Failed(type);
    target = attr->targetShape_;
  } else {
    const SimSDAdapter* adapter = AsAdapter(reasoner);
    if (adapter == nullptr || !TargetFromInput(adapter, target)) return Failed(type);
  }
  HXLayerInfo info;
  info.layerType_ = 1;
  info.tensor_.shape_ = inferNewShape(reasoner->inputInfos_[0].tensor_.shape_, target);
  info.tensor_.dataType_ = type;
  return {info};
}

std::vector<int> inferNewShape(std::vector<int> input, std::vector<int> target) {
  constexpr int kUnknown = -10;  // a dimension not yet determined
  const size_t rank = input.size();
  std::vector<int> out;
  size_t s = 0;                  // next input index
  long inferred = -1;            // output position of the -1 placeholder
  std::set<size_t> copied;       // input indexes taken over
  std::set<size_t> placed;       // output positions holding copied or derived values
  for (size_t i = 0; i < target.size(); ++i) {
    const int v = target[i];
    if (v > 0) {
      out.push_back(v);
      ++s;
    } else if (v == 0) {
      if (s < rank) {
        copied.insert(s);
        placed.insert(out.size());
        out.push_back(input[s]);
        ++s;
      } else {
        std::cout << "Out of shape range for conversion\n";
      }
    } else if (v == -1) {
      if (inferred < 0) {
        inferred = static_cast<long>(out.size());
        out.push_back(1);
        ++s;
      } else {
        std::cout << "One and only one dim can be inferred\n";
      }
    } else if (v == -2) {
      while (s < rank) {
        copied.insert(s);
        placed.insert(out.size());
        out.push_back(input[s]);
        ++s;
      }
    } else if (v == -3) {
      if (s + 1 < rank) {
        copied.insert(s);
        copied.insert(s + 1);
        placed.insert(out.size());
        const bool unknown = input[s] == kUnknown || input[s + 1] == kUnknown;
        out.push_back(unknown ? kUnknown : zn::DieCast<int32_t>(MulWrap(input[s], input[s + 1])));
        s += 2;
      }
    } else if (v == -4) {
      if (i + 2 < target.size() && s < rank) {
        const int d0 = input[s];
        const int d1 = target[i + 1];
        const int d2 = target[i + 2];
        copied.insert(s);
        ++s;
        if (d1 == -1 && d2 == -1) {
          std::cout << "Split dims cannot both be -1.\n";
        } else if (d1 == -1) {
          placed.insert(out.size());
          out.push_back(d0 == kUnknown ? d0 : zn::DieDiv(d0, d2));
          placed.insert(out.size());
          out.push_back(d2);
        } else {
          placed.insert(out.size());
          out.push_back(d1);
          placed.insert(out.size());
          out.push_back(d2 != -1 ? d2 : (d0 == kUnknown ? kUnknown : zn::DieDiv(d0, d1)));
        }
        i += 2;
      }
    } else {
      std::cout << "Unsupported special value:" << v;
    }
  }
  if (inferred >= 0) {
    int64_t value = 0;
    bool unknown = false;
    int64_t p = 1;
    for (size_t j = 0; j < rank && !unknown; ++j) {
      if (copied.count(j)) continue;
      if (input[j] == kUnknown) {
        unknown = true;
      } else {
        p = MulWrap(p, input[j]);
      }
    }
    if (unknown || p == kUnknown) {
      value = kUnknown;
    } else {
      value = p;
      for (size_t k = 0; k < out.size(); ++k) {
        if (placed.count(k)) continue;
        if (out[k] == kUnknown) {
          value = kUnknown;
          break;
        }
        value = zn::DieDiv<int64_t>(value, out[k]);
      }
    }
    out[static_cast<size_t>(inferred)] = zn::DieCast<int32_t>(value);
  }
  return out;
}

HXLayer* getLayer(LayerMap* layerMap, std::string name) {
  if (layerMap == nullptr) return nullptr;
  auto it = layerMap->find(name);
  return it == layerMap->end() ? nullptr : it->second.get();
}

std::shared_ptr<HXLayer> getLayerSmart(LayerMap* layerMap, std::string name) {
  if (layerMap == nullptr) return nullptr;
  auto it = layerMap->find(name);
  return it == layerMap->end() ? nullptr : it->second;
}

HXTensor* getLayerTensor(LayerMap* layerMap, std::string name) {
  HXLayer* layer = getLayer(layerMap, std::move(name));
  return layer ? &layer->tensor_ : nullptr;
}

bool shapeDerivedFunc(OpLayerMap* /*opMap: not needed*/, LayerMap* layerMap, HXOpLayer* op) {
  using namespace desc_detail;
  if (layerMap == nullptr || op == nullptr) return false;
  std::vector<HXLayerInfo> infos;
  std::vector<std::shared_ptr<HXLayer>> layers;
  for (const auto& name : op->inputNames_) {
    std::shared_ptr<HXLayer> layer = getLayerSmart(layerMap, name);
    if (!layer) {
      LogLine(kError, "shape_derive", ":%d: Layer name: %s is not exist !\n", __LINE__, name.c_str());
      return false;
    }
    infos.push_back(HXLayerInfo{layer->layerType_, layer->tensor_});
    layers.push_back(std::move(layer));
  }
  auto adapter = std::make_shared<SimSDAdapter>(op->opType_, op->attr_, infos, layers);
  std::vector<HXLayerInfo> results = adapter->GetOutputInfo();
  if (results.size() != op->outputNames_.size()) {
    LogLine(kError, "shape_derive", ":%d: op output layer shape derived is error!\n", 40);
    return false;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    HXLayer* layer = getLayer(layerMap, op->outputNames_[i]);
    if (layer == nullptr) {
      LogLine(kError, "shape_derive", ":%d: Layer name: %s is not exist !\n", __LINE__,
              op->outputNames_[i].c_str());
      return false;
    }
    const HXLayerInfo& r = results[i];
    if (r.tensor_.shape_.empty()) {
      if (LogLevelAllows(kWarn)) {
        LogLine(kWarn, "shape_derive", ":%d: Shape derived output layers: %s shape value is [].\n", 49,
                layer->name_.c_str());
      }
      return false;
    }
    for (int d : r.tensor_.shape_) {
      if (d < 0) return false;
    }
    layer->layerType_ = r.layerType_;
    layer->tensor_ = r.tensor_;
    if (layer->layerType_ == 1) layer->dataSize_ = getDataSize(layer->tensor_);
  }
  return true;
}

HXOpLayer* findOpLayerByOutputLayerName(OpLayerMap& opMap, LayerMap& layerMap, std::string name) {
  if (layerMap.find(name) == layerMap.end()) {
    std::cout << "[error] This layer: " << name << " is not exist !";
    return nullptr;
  }
  for (auto& entry : opMap) {
    if (!entry.second) continue;
    for (const auto& out : entry.second->outputNames_) {
      if (out == name) return entry.second.get();
    }
  }
  return nullptr;
}

std::unordered_set<HXOpLayer*> findOpLayerByInputLayerName(OpLayerMap& opMap, LayerMap& layerMap,
                                                           std::string name) {
  std::unordered_set<HXOpLayer*> found;
  if (layerMap.find(name) == layerMap.end()) {
    std::cout << "[error] This layer: " << name << " is not exist !";
    return found;
  }
  for (auto& entry : opMap) {
    if (!entry.second) continue;
    for (const auto& in : entry.second->inputNames_) {
      if (in == name) {
        found.insert(entry.second.get());
        break;
      }
    }
  }
  return found;
}

}  // namespace zndriver
