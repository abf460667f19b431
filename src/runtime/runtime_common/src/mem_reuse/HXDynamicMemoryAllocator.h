// The dynamic allocator the runtime holds: an owning handle on one pool that
// checks arguments and forwards to it. Results: 1 success, 0 failure, -1 for
// a reference count of an address that is no block in use.
#ifndef ZNRT_RUNTIME_COMMON_HX_DYNAMIC_MEMORY_ALLOCATOR_H_
#define ZNRT_RUNTIME_COMMON_HX_DYNAMIC_MEMORY_ALLOCATOR_H_

#include "mem_reuse/DynamicMemOperator.h"

namespace rts_server_front {

class HXDynamicMemAllocator {
 public:
  HXDynamicMemAllocator(unsigned int dev_id, AllocatorType type, unsigned long size);
  // Pools over caller device memory (address and size multiples of 128).
  HXDynamicMemAllocator(unsigned int dev_id, void* phy_addr, unsigned long size, AllocatorType type,
                        unsigned long unused);
  HXDynamicMemAllocator(hxmm_resource_info& info, void* phy_addr, unsigned long size,
                        AllocatorType type, unsigned long unused);
  ~HXDynamicMemAllocator();
  HXDynamicMemAllocator(const HXDynamicMemAllocator&) = delete;
  HXDynamicMemAllocator& operator=(const HXDynamicMemAllocator&) = delete;

  void DestoryMemResource();

  int Malloc(unsigned long size, unsigned long& phy_addr, void** vir_addr);
  int NoLockMalloc(unsigned long size, unsigned long& phy_addr, void** vir_addr);
  int Free(void* phy_addr);
  int NoLockFree(void* phy_addr);
  int ClearMemPool(int idx);
  void ResetDynamciMemPool(unsigned int idx);
  int GetCurrentMemStautsIdx();
  int MemBlockPartFlush(unsigned long phy_addr, void* vir_addr, unsigned long size);
  int MemBlockPartInvalid(unsigned long phy_addr, void* vir_addr, unsigned long size);
  unsigned int GetDeviceId();
  hxmm_resource_info* GetDevMemResource();
  void* GetDevMemResourceHandle();
  int RefCount(void* phy_addr);
  int NoLockRefCount(void* phy_addr);
  int SetRefCount(void* phy_addr, int n);
  int NoLockSetRefCount(void* phy_addr, int n);
  int IncRefCount(void* phy_addr, int n);
  int NoLockIncRefCount(void* phy_addr, int n);
  int DecRefCount(void* phy_addr, int n);
  int NoLockDecRefCount(void* phy_addr, int n);
  void DumpMemPoolStateInfo();
  int DumpMemPoolDebugInfo();

  // The pool (null without one); for diagnostics and tests.
  MemOperator* pool() { return mem_operator_; }

  bool created_ = false;

 private:
  void CreateOverCallerMemory(hxmm_resource_info* info, unsigned int dev_id, void* phy_addr,
                              unsigned long size, AllocatorType type);

  MemOperator* mem_operator_ = nullptr;
};

}  // namespace rts_server_front

#endif  // ZNRT_RUNTIME_COMMON_HX_DYNAMIC_MEMORY_ALLOCATOR_H_
