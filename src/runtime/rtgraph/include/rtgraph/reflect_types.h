// The record classes the graph document fills by name. The op-attribute
// family and the engine records are the description library's own classes
// (one definition, read in place by its shape functions); the graph runtime
// adds the three classes the description library does not define.
#pragma once

#include <string>
#include <vector>

#include "talvo_common/engine_records.h"
#include "vesk/desc_types.h"

namespace rt_graph {

using HXCommonAttr = zndriver::HXCommonAttr;
using HXHardwareAttr = zndriver::HXHardwareAttr;
using HXSelfDefAttr = zndriver::HXSelfDefAttr;
using HXReshapeAttr = zndriver::HXReshapeAttr;
using HXLayerInfo = zndriver::HXLayerInfo;
using HXTensor = zndriver::HXTensor;

using VORDADmaDesc = zndriver::VORDADmaDesc;
using VORDAByPassPbufParam = zndriver::VORDAByPassPbufParam;
using VORDATensorEngineParam = zndriver::VORDATensorEngineParam;
using VORDAVectorEngineParam = zndriver::VORDAVectorEngineParam;
using VORDAMem2MemParam = zndriver::VORDAMem2MemParam;
using VORDAMem2MemParams = zndriver::VORDAMem2MemParams;
using VORDADataCopyParam = zndriver::VORDADataCopyParam;
using VORDADynamicParam = zndriver::VORDADynamicParam;
using ShapeDeriveData = zndriver::ShapeDeriveData;
using VORDADeviceNode = zndriver::VORDADeviceNode;

// Attribute of a reshape-like op; its output shape comes from its last input.
class HXReshapeLikeAttr : public HXCommonAttr {
 public:
  ~HXReshapeLikeAttr() override;
  std::vector<int32_t> targetShape_;
};

// Attribute of a constant op as a document may name it; no layer reads it.
class HXConstOpAttr : public HXCommonAttr {
 public:
  ~HXConstOpAttr() override;
  std::string name_;
  std::string data_;
};

struct HXLoopInfo {
  int32_t loopType_ = 0;
  std::vector<std::string> subGraphNameList_;
  int32_t loopCnt_ = 0;
};

}  // namespace rt_graph
