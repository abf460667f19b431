// The common part of the layers' attribute records.
#include "rtgraph/rt_op_attr.h"

#include "common/logging.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"

namespace rt_graph {

RtOpAttr::RtOpAttr() : io_property(1) {
  io_property.max_load_factor(1.0f);
  tcm_size_threshold = runtime::GetEnv<int>("tcm_size_threshold").value_or(2147483647);
}

RtOpAttr::~RtOpAttr() = default;

}  // namespace rt_graph
