// The common part of every layer's attribute record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtgraph/json_helper.h"

namespace rts_server_front {
// Carries the settings, tensor names and IO properties that the layers' attribute records inherit.
// The allocator is only declared, which is enough for a shared_ptr member and spares includers its
// header.
class HXDynamicMemAllocator;
}

namespace rt_graph {

enum DeviceNodeType : int32_t {
  kNoDeviceNode = 0,
  kTensorEngineNode = 1,
  kVectorEngineNode = 2,
  kMem2MemNode = 5,
};

class RtOpAttr {
 public:
  // Reads "rt_basic/tcm_size_threshold" afresh (2147483647 without it).
  RtOpAttr();
  RtOpAttr(const RtOpAttr&) = default;
  RtOpAttr& operator=(const RtOpAttr&) = default;
  virtual ~RtOpAttr();

  DeviceNodeType device_node_type = kNoDeviceNode;
  bool is_dynamic_op = false;
  bool need_free_input = false;
  bool need_update_param_flag = false;
  bool need_shape_derived_and_memory_malloc_flag = false;
  uint32_t encode_hw_params_size = 0;
  uint32_t start_encode_hw_params_data_offset_value = 0;
  std::vector<std::string> free_names;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::unordered_map<std::string, RtIOInfo> io_property;
  // Copying the record shares the pool instead of duplicating it, and the pool lives until its
  // last holder lets go.
  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> mem_pool;
  // The constructor replaces this 0; a copy keeps its source's value without reading the
  // configuration again.
  int32_t tcm_size_threshold = 0;
};

}  // namespace rt_graph
