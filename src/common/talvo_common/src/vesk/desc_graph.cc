// The description graph: editing, scheduling, edge relations, use counts and
// static shape propagation.
#include "vesk/desc_graph.h"

#include <algorithm>
#include <iostream>

#include "desc_report.h"
#include "vesk/op_names.h"
#include "vesk/shape_derive.h"

namespace zndriver {

using namespace desc_detail;

namespace {
constexpr const char* kSource = "DAGraph";
// Op indexes 1 to 10 are reserved in every new graph.
constexpr size_t kReservedOpIndexes = 10;
}  // namespace

DAGraph::DAGraph() : opIdxBitmap(kReservedOpIndexes, true) {}

DAGraph::DAGraph(const DAGraph& other)
    : graphName(other.graphName),
      opIdxBitmap(other.opIdxBitmap),
      graphUsedCnt(other.graphUsedCnt),
      isSubGraph(other.isSubGraph),
      extFlag(other.extFlag),
      execOrder(other.execOrder),
      graphInputNames(other.graphInputNames),
      graphOutputNames(other.graphOutputNames) {
  for (const auto& entry : other.hxNameToLayerMap) {
    hxNameToLayerMap[entry.first] = entry.second ? std::make_shared<HXLayer>(*entry.second) : nullptr;
  }
  for (const auto& entry : other.hxIndexToOpLayerMap) {
    hxIndexToOpLayerMap[entry.first] = entry.second ? std::make_shared<HXOpLayer>(*entry.second) : nullptr;
  }
  extIndexListMap = other.extIndexListMap;
  for (const auto& entry : other.subGraphMap) {
    subGraphMap[entry.first] = entry.second ? std::make_shared<DAGraph>(*entry.second) : nullptr;
  }
  libs = other.libs;
  extStringMap = other.extStringMap;
}

DAGraph::DAGraph(DAGraph&& other) { AssignStructural(other); }

DAGraph& DAGraph::operator=(const DAGraph& other) {
  if (this != &other) AssignStructural(other);
  return *this;
}

DAGraph& DAGraph::operator=(DAGraph&& other) {
  if (this != &other) AssignStructural(other);
  return *this;
}

DAGraph::~DAGraph() = default;

void DAGraph::AssignStructural(const DAGraph& other) {
  isSubGraph = other.isSubGraph;
  extFlag = other.extFlag;
  execOrder = other.execOrder;
  graphInputNames = other.graphInputNames;
  graphOutputNames = other.graphOutputNames;
  hxNameToLayerMap = other.hxNameToLayerMap;
  hxIndexToOpLayerMap = other.hxIndexToOpLayerMap;
  extIndexListMap = other.extIndexListMap;
  subGraphMap = other.subGraphMap;
}

int DAGraph::GetGraphUsedCnt() { return static_cast<int32_t>(static_cast<uint32_t>(graphUsedCnt)); }

void DAGraph::SetGraphUsedCnt(int cnt) { graphUsedCnt = static_cast<uint64_t>(static_cast<int64_t>(cnt)); }

void DAGraph::UsedCntIncreaseOne() { ++graphUsedCnt; }

void DAGraph::UsedCntDecreaseOne() { --graphUsedCnt; }

int DAGraph::GenOpIdx() {
  opIdxBitmap.push_back(true);
  return static_cast<int>(opIdxBitmap.size());
}

void DAGraph::UptOpIdx(unsigned int n) { opIdxBitmap.resize(n, true); }

bool DAGraph::IsOpLayerExist(int opIndex) {
  if (hxIndexToOpLayerMap.find(opIndex) == hxIndexToOpLayerMap.end()) return false;
  return std::find(execOrder.begin(), execOrder.end(), opIndex) != execOrder.end();
}

bool DAGraph::IsDataLayerExist(std::string name) { return hxNameToLayerMap.find(name) != hxNameToLayerMap.end(); }

HXLayer* DAGraph::FindLayer(const std::string& name) {
  auto it = hxNameToLayerMap.find(name);
  return it == hxNameToLayerMap.end() ? nullptr : it->second.get();
}

bool DAGraph::AddDataLayer(std::shared_ptr<HXLayer> datalayer) {
  if (datalayer == nullptr) {
    ReportNotNull(kSource, 387, "datalayer.get()");
    return false;
  }
  if (hxNameToLayerMap.count(datalayer->name_)) {
    std::cout << "Data layer: " << datalayer->name_ << " is already exist!";
    return false;
  }
  hxNameToLayerMap.emplace(datalayer->name_, datalayer);
  return true;
}

bool DAGraph::AddEdge(std::shared_ptr<HXLayer> datalayer) { return AddDataLayer(std::move(datalayer)); }

bool DAGraph::AddOpLayer(std::shared_ptr<HXOpLayer> oplayer) {
  if (oplayer == nullptr) {
    ReportNotNull(kSource, 397, "oplayer.get()");
    return false;
  }
  if (hxIndexToOpLayerMap.count(oplayer->opIndex_)) {
    std::cout << "Op layer: " << oplayer->opIndex_ << " is already exist!";
    return false;
  }
  hxIndexToOpLayerMap.emplace(oplayer->opIndex_, oplayer);
  return true;
}

bool DAGraph::InsertVertex(std::shared_ptr<HXOpLayer> op, int a, int b) {
  if (op == nullptr || IsOpLayerExist(op->opIndex_) || !IsOpLayerExist(a) || !IsOpLayerExist(b)) return false;
  AddOpLayer(op);
  auto pos = std::find(execOrder.begin(), execOrder.end(), a);
  execOrder.insert(pos + 1, op->opIndex_);
  return true;
}

bool DAGraph::InsertHeadVertex(std::shared_ptr<HXOpLayer> op) {
  if (op == nullptr || IsOpLayerExist(op->opIndex_)) return false;
  AddOpLayer(op);
  execOrder.insert(execOrder.begin(), op->opIndex_);
  return true;
}

bool DAGraph::InsertTailVertex(std::shared_ptr<HXOpLayer> op) {
  if (op == nullptr || IsOpLayerExist(op->opIndex_)) return false;
  AddOpLayer(op);
  execOrder.push_back(op->opIndex_);
  return true;
}

void DAGraph::ExecOrderInsert(size_t pos, int opIndex) {
  if (hxIndexToOpLayerMap.find(opIndex) == hxIndexToOpLayerMap.end()) {
    std::cout << "Op index: " << opIndex << " is not exist in hxIndexToOpLayerMap";
    return;
  }
  execOrder.insert(execOrder.begin() + static_cast<std::ptrdiff_t>(std::min(pos, execOrder.size())), opIndex);
}

bool DAGraph::DelOpIndexFromOrderList(int opIndex) {
  auto it = std::find(execOrder.begin(), execOrder.end(), opIndex);
  if (it == execOrder.end()) {
    std::cout << "Op index: " << opIndex << " is not exist in order list!";
    return false;
  }
  execOrder.erase(it);
  return true;
}

bool DAGraph::DelOpLayerFromMap(int opIndex) {
  auto it = hxIndexToOpLayerMap.find(opIndex);
  if (it == hxIndexToOpLayerMap.end()) {
    std::cout << "Op index: " << opIndex << " is not exist in hxIndexToOpLayerMap";
    return false;
  }
  hxIndexToOpLayerMap.erase(it);
  return true;
}

bool DAGraph::DelDataLayerFromMap(std::string name) {
  auto it = hxNameToLayerMap.find(name);
  if (it == hxNameToLayerMap.end()) {
    std::cout << "Data layer: " << name << " is not exist in hxNameToLayerMap";
    return false;
  }
  hxNameToLayerMap.erase(it);
  return true;
}

void DAGraph::DelDataLayerFromInputs(std::string name) {
  for (auto& entry : hxIndexToOpLayerMap) {
    if (!entry.second) continue;
    auto& inputs = entry.second->inputNames_;
    inputs.erase(std::remove(inputs.begin(), inputs.end(), name), inputs.end());
  }
}

void DAGraph::RemoveOpAndOutputs(int opIndex) {
  auto it = hxIndexToOpLayerMap.find(opIndex);
  if (it == hxIndexToOpLayerMap.end()) return;
  if (it->second) {
    // Copy the names: removing layers must not depend on the op staying alive.
    const std::vector<std::string> outputs = it->second->outputNames_;
    for (const auto& name : outputs) {
      if (IsDataLayerExist(name)) DelDataLayerFromMap(name);
    }
  }
  hxIndexToOpLayerMap.erase(opIndex);
}

bool DAGraph::DelVertex(int opIndex) {
  if (!IsOpLayerExist(opIndex)) return false;
  RemoveOpAndOutputs(opIndex);
  DelOpIndexFromOrderList(opIndex);
  return true;
}

bool DAGraph::ClipDAGraph(int a, int b) {
  if (!IsOpLayerExist(a) || !IsOpLayerExist(b)) return false;
  auto pa = std::find(execOrder.begin(), execOrder.end(), a);
  const std::vector<int32_t> front(execOrder.begin(), pa);
  for (int index : front) RemoveOpAndOutputs(index);
  execOrder.erase(execOrder.begin(), execOrder.begin() + static_cast<std::ptrdiff_t>(front.size()));

  auto pb = std::find(execOrder.begin(), execOrder.end(), b);
  if (pb == execOrder.end()) return false;
  const std::vector<int32_t> back(pb + 1, execOrder.end());
  for (int index : back) RemoveOpAndOutputs(index);
  execOrder.resize(execOrder.size() - back.size());
  return true;
}

bool DAGraph::ReplaceVertexInput(std::shared_ptr<HXOpLayer> op, std::string newName, std::string oldName) {
  if (op == nullptr || !IsOpLayerExist(op->opIndex_)) return false;
  auto it = std::find(op->inputNames_.begin(), op->inputNames_.end(), oldName);
  if (it == op->inputNames_.end()) return false;
  *it = newName;
  return true;
}

bool DAGraph::BuildEdgeOpRelation() {
  for (int32_t d : execOrder) {
    auto it = hxIndexToOpLayerMap.find(d);
    if (it == hxIndexToOpLayerMap.end() || !it->second) {
      LogLine(kError, kSource, ":%d: DAGraph not include op(%d).!\n", 570, d);
      return false;
    }
    const HXOpLayer& op = *it->second;
    for (const auto& name : op.inputNames_) {
      HXLayer* layer = FindLayer(name);
      if (layer == nullptr) {
        LogLine(kError, kSource, ":%d: DAGraph op(%d) not include input layer(%s).!\n", 578, d, name.c_str());
        return false;
      }
      layer->consumers_.insert(d);
    }
    for (const auto& name : op.outputNames_) {
      HXLayer* layer = FindLayer(name);
      if (layer == nullptr) {
        LogLine(kError, kSource, ":%d: DAGraph op(%d) not include output layer(%s).!\n", 594, d, name.c_str());
        return false;
      }
      layer->producer_ = d;
    }
  }
  for (auto& entry : subGraphMap) {
    if (entry.second && !entry.second->BuildEdgeOpRelation()) return false;
  }
  return true;
}

void DAGraph::StatisUsedCnt() {
  layerUsedCntMap.clear();
  for (int32_t d : execOrder) {
    auto it = hxIndexToOpLayerMap.find(d);
    if (it == hxIndexToOpLayerMap.end() || !it->second) continue;
    for (const auto& name : it->second->inputNames_) {
      if (FindLayer(name) == nullptr) {
        // The name cannot be counted; it is reported and left out.
        LogLine(kError, kSource, ":%d: Layer name: %s is not exist !\n", 547, name.c_str());
        continue;
      }
      ++layerUsedCntMap[name];
    }
  }
  for (auto& entry : subGraphMap) {
    if (entry.second) entry.second->StatisUsedCnt();
  }
}

void DAGraph::ResetLayerUsedCnt() {
  std::lock_guard<std::mutex> lock(graphMutex);
  layerConsumerMap = layerUsedCntMap;
}

void DAGraph::IncreaseOneLayerConsumer(const std::string& name) {
  std::lock_guard<std::mutex> lock(graphMutex);
  auto it = layerConsumerMap.find(name);
  if (it == layerConsumerMap.end()) {
    LogLine(kError, kSource, ":%d: Layer : %s is not exist !\n", 634, name.c_str());
    return;
  }
  ++it->second;
}

void DAGraph::DecOneLayerConsumer(const std::string& name) {
  std::lock_guard<std::mutex> lock(graphMutex);
  auto it = layerConsumerMap.find(name);
  if (it == layerConsumerMap.end()) {
    LogLine(kError, kSource, ":%d: Layer : %s is not exist !\n", 624, name.c_str());
    return;
  }
  --it->second;
}

int DAGraph::GetLayerConsumersNum(const std::string& name) {
  std::lock_guard<std::mutex> lock(graphMutex);
  auto it = layerConsumerMap.find(name);
  if (it == layerConsumerMap.end()) {
    LogLine(kError, kSource, ":%d: Layer : %s is not exist !\n", 644, name.c_str());
    return -1;
  }
  return it->second;
}

void DAGraph::shapeDerivedForEachLayer() {
  for (int32_t d : execOrder) {
    auto it = hxIndexToOpLayerMap.find(d);
    if (it == hxIndexToOpLayerMap.end() || !it->second) continue;
    const HXOpLayer& op = *it->second;
    const bool controlFlow = op.opType_ == OP_LOOP || op.opType_ == OP_SUBGRAPH || op.opType_ == OP_CONDITION ||
                             op.opType_ == OP_BATCHLOOP;
    if (controlFlow && !op.dynamicFlag_) {
      // The outputs inherit the outputs of the body.
      if (op.subGraphNames_.empty()) continue;
      auto sub = subGraphMap.find(op.subGraphNames_[0]);
      if (sub == subGraphMap.end() || !sub->second) continue;
      DAGraph& body = *sub->second;
      for (size_t j = 0; j < body.graphOutputNames.size(); ++j) {
        HXLayer* subOutputLayer = body.FindLayer(body.graphOutputNames[j]);
        if (subOutputLayer == nullptr) {
          ReportNotNull(kSource, 692, "subOutputLayer");
          return;
        }
        HXLayer* loopOutputLayer = j < op.outputNames_.size() ? FindLayer(op.outputNames_[j]) : nullptr;
        if (loopOutputLayer == nullptr) {
          ReportNotNull(kSource, 693, "loopOutputLayer");
          return;
        }
        loopOutputLayer->layerType_ = subOutputLayer->layerType_;
        loopOutputLayer->tensor_ = subOutputLayer->tensor_;
        if (op.opType_ == OP_BATCHLOOP) {
          if (op.inputNames_.size() < 5) {
            LogLine(kError, kSource, ":%d: \n[COMPILE] Batch loop subgraph input is less than 5 input\n", 699);
            return;
          }
          HXLayer* loopInputLayer = FindLayer(op.inputNames_[4]);
          if (loopInputLayer == nullptr) {
            ReportNotNull(kSource, 704, "loopInputLayer");
            return;
          }
          auto& outShape = loopOutputLayer->tensor_.shape_;
          const auto& inShape = loopInputLayer->tensor_.shape_;
          if (!inShape.empty() && !outShape.empty() && inShape[0] != 1) outShape[0] = inShape[0];
        }
        loopOutputLayer->dataSize_ = getDataSize(loopOutputLayer->tensor_);
      }
      continue;
    }
    // The outputs take the static shapes stored in the attribute.
    const size_t shape_size = op.attr_ ? op.attr_->outputLayerInfos_.size() : 0;
    const size_t outputlist_size = op.outputNames_.size();
    if (shape_size != outputlist_size) {
      ReportComparison(kSource, 663, "shape_size", "==", "outputlist_size",
                       "\n[COMPILE]Failed to inherit static shape from ZNRT");
      return;
    }
    for (size_t j = 0; j < outputlist_size; ++j) {
      HXLayer* outputLayer = FindLayer(op.outputNames_[j]);
      if (outputLayer == nullptr) {
        ReportNotNull(kSource, 667, "outputLayer");
        return;
      }
      outputLayer->layerType_ = op.attr_->outputLayerInfos_[j].layerType_;
      outputLayer->tensor_ = op.attr_->outputLayerInfos_[j].tensor_;
      if (outputLayer->layerType_ == 1) outputLayer->dataSize_ = getDataSize(outputLayer->tensor_);
    }
  }
}

}  // namespace zndriver
