// Run tensors to description-library layers and back, output-shape derivation
// through the description library's shape functions, and input checks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/reflect_types.h"
#include "rtgraph/rt_io.h"
#include "vesk/desc_types.h"

namespace rt_graph {

using PoolPtr = std::shared_ptr<rts_server_front::HXDynamicMemAllocator>;
using LayerList = std::vector<std::shared_ptr<zndriver::HXLayer>>;

bool ConvertRtIoTensro2HXLayer(PoolPtr& pool, RtIOMap& io, std::vector<std::string>& input_names,
                               std::vector<std::string>& output_names, LayerList& input_layers,
                               LayerList& output_layers, zndriver::HXOpType op_type);
bool ShapeDerivedOpOutput(int op_type, std::shared_ptr<HXCommonAttr>& attr, LayerList& input_layers,
                          LayerList& output_layers);
bool ConvertHXLayerToRtIoTensor(RtIOMap& io, std::vector<std::string>& names, LayerList& layers);
bool OpShapeDerived(zndriver::HXOpType op_type, RtIOMap& io, std::vector<std::string> input_names,
                    std::vector<std::string> output_names, std::shared_ptr<HXCommonAttr>& attr, PoolPtr& pool);
bool CheckInputParams(const std::string& name, const RtIOMap& io);
// A constant made on the host (is_const_output, phy 0) gets a device copy
// from the pool, kept in its data record for every later reader; true when
// the tensor is in device memory afterwards.
bool UploadHostConstant(PoolPtr& pool, const RtIOTensor& t);
bool CheckInputParams(const std::vector<std::string>& names, const RtIOMap& io);

}  // namespace rt_graph
