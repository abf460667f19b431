// Run memory pools of device zone memory.
#include <cstring>

#include "rtgraph/rt_mem_pool.h"

namespace rt_graph {

using rts_server_front::HXDynamicMemAllocator;

std::shared_ptr<HXDynamicMemAllocator> CreateMemPool(int dev_id, unsigned long size) {
  auto pool = std::make_shared<HXDynamicMemAllocator>(static_cast<unsigned int>(dev_id),
                                                      rts_server_front::rts_arm_mmz_allocator, size);
  if (!pool->created_) return nullptr;
  return pool;
}

std::shared_ptr<HXDynamicMemAllocator> CreateMemPool(HX_DeviceMem const& mem) {
  hxmm_resource_info info;
  std::memset(&info, 0, sizeof info);
  info.dev_id = static_cast<uint32_t>(mem.dev_id);
  info.resource = mem.resource;
  auto pool = std::make_shared<HXDynamicMemAllocator>(
      info, reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address)), mem.mem_size,
      rts_server_front::rts_arm_mmz_allocator, 0);
  if (!pool->created_) return nullptr;
  return pool;
}

}  // namespace rt_graph
