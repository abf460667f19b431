// Run memory pools of device zone memory for graph runners.
#pragma once

#include <memory>

#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "tools/ARM/HXDevMem.h"

namespace rt_graph {

// A new pool of size bytes on device dev_id; empty when it cannot be made.
std::shared_ptr<rts_server_front::HXDynamicMemAllocator> CreateMemPool(int dev_id, unsigned long size);
// A new pool laid over the caller's block; empty when it cannot be made.
std::shared_ptr<rts_server_front::HXDynamicMemAllocator> CreateMemPool(HX_DeviceMem const& mem);

}  // namespace rt_graph
