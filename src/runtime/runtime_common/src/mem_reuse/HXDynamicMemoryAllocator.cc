// The dynamic allocator facade. An allocator without a pool (rejected
// arguments, or after DestoryMemResource) fails every operation harmlessly.
#include "mem_reuse/HXDynamicMemoryAllocator.h"

#include <new>

#include "common/rtc_log.h"

namespace rts_server_front {

// Without a pool of its own memory to check, this constructor passes size on unchecked; callers
// read created_ to learn whether the pool came up.
HXDynamicMemAllocator::HXDynamicMemAllocator(unsigned int dev_id, AllocatorType type, unsigned long size) {
  // The nothrow form yields null when the pool object itself can't be allocated, so the null test
  // below must come before created().
  mem_operator_ = new (std::nothrow) MemOperator(dev_id, type, size);
  created_ = mem_operator_ != nullptr && mem_operator_->created();
  if (!created_) RTC_CLOG(4, "Create dynamic mem allocator is error!");
}

// The last argument is ignored. The null info makes the helper build the pool from dev_id alone.
HXDynamicMemAllocator::HXDynamicMemAllocator(unsigned int dev_id, void* phy_addr, unsigned long size,
                                             AllocatorType type, unsigned long) {
  CreateOverCallerMemory(nullptr, dev_id, phy_addr, size, type);
}

HXDynamicMemAllocator::HXDynamicMemAllocator(hxmm_resource_info& info, void* phy_addr, unsigned long size,
                                             AllocatorType type, unsigned long) {
  CreateOverCallerMemory(&info, info.dev_id, phy_addr, size, type);
}

// Shared by both caller-memory constructors. A rejected argument returns before any pool exists,
// leaving mem_operator_ null and created_ false, the state in which the other methods report
// failure.
void HXDynamicMemAllocator::CreateOverCallerMemory(hxmm_resource_info* info, unsigned int dev_id,
                                                   void* phy_addr, unsigned long size, AllocatorType type) {
  // Null and zero need their own test because both are multiples of 128 and would pass the
  // alignment check below. The smallest size accepted is 128.
  if (size <= 127 || phy_addr == nullptr) {
    RTC_CLOG(4, "Input params is empty or error value!");
    return;
  }
  // Both values must be multiples of 128: a size of 256 passes, while 300 leaves a remainder of 44
  // and is refused.
  if (reinterpret_cast<uintptr_t>(phy_addr) % 128 != 0 || size % 128 != 0) {
    RTC_CLOG(4, "Input create memory pool address or datasize is not 128-byte aligned!");
    return;
  }
  // A non-null info selects the constructor that takes the whole resource record; dev_id then
  // plays no part.
  mem_operator_ = info != nullptr ? new (std::nothrow) MemOperator(*info, phy_addr, size, type)
                                  : new (std::nothrow) MemOperator(dev_id, phy_addr, size, type);
  created_ = mem_operator_ != nullptr && mem_operator_->created();
  if (!created_) RTC_CLOG(4, "Create dynamic mem allocator is error!");
}

HXDynamicMemAllocator::~HXDynamicMemAllocator() { DestoryMemResource(); }

// Can be called early and again by the destructor: the pointer is nulled after the delete, and
// deleting null does nothing. No lock is taken here, so no other call may be running on this
// allocator. Pointers obtained from pool(), GetDevMemResource or GetDevMemResourceHandle dangle
// afterwards.
void HXDynamicMemAllocator::DestoryMemResource() {
  delete mem_operator_;
  mem_operator_ = nullptr;
}

// A zero size fails here without reaching the pool, and on that path or without a pool phy_addr
// and vir_addr stay untouched.
int HXDynamicMemAllocator::Malloc(unsigned long size, unsigned long& phy_addr, void** vir_addr) {
  if (size == 0) {
    RTC_CLOG(3, "Input params is zereo!");
    return 0;
  }
  return mem_operator_ ? mem_operator_->Malloc(size, phy_addr, vir_addr) : 0;
}

int HXDynamicMemAllocator::NoLockMalloc(unsigned long size, unsigned long& phy_addr, void** vir_addr) {
  if (size == 0) {
    RTC_CLOG(3, "Input params is zereo!");
    return 0;
  }
  return mem_operator_ ? mem_operator_->NoLockMalloc(size, phy_addr, vir_addr) : 0;
}

// Freeing null counts as success, even without a pool. Any other address fails if there is no pool
// or the pool refuses it.
int HXDynamicMemAllocator::Free(void* phy_addr) {
  if (phy_addr == nullptr) return 1;
  if (mem_operator_ == nullptr || mem_operator_->Free(phy_addr) == 0) {
    RTC_CLOG(4, "Free addr: %p is error!", phy_addr);
    return 0;
  }
  return 1;
}

int HXDynamicMemAllocator::NoLockFree(void* phy_addr) {
  if (phy_addr == nullptr) return 1;
  if (mem_operator_ == nullptr || mem_operator_->NoLockFree(phy_addr) == 0) {
    RTC_CLOG(4, "Free addr: %p is error!", phy_addr);
    return 0;
  }
  return 1;
}

// Takes an index noted earlier with GetCurrentMemStautsIdx. With five blocks in use, an idx of 3
// frees the two allocated last, and 0 frees them all. The sign check must precede the cast, which
// would turn -1 into 4294967295.
int HXDynamicMemAllocator::ClearMemPool(int idx) {
  if (idx < 0) {
    RTC_CLOG(4, "Input params is invalid, idx must be >= 0!");
    return 0;
  }
  if (mem_operator_ == nullptr) return 0;
  mem_operator_->MemReset(static_cast<unsigned int>(idx));
  return 1;
}

// Same rollback as ClearMemPool, but the index is unsigned and a missing pool goes unreported.
void HXDynamicMemAllocator::ResetDynamciMemPool(unsigned int idx) {
  if (mem_operator_ != nullptr) mem_operator_->MemReset(idx);
}

// The -1 returned without a pool is refused by ClearMemPool, so check it before passing it to
// ResetDynamciMemPool.
int HXDynamicMemAllocator::GetCurrentMemStautsIdx() {
  return mem_operator_ ? mem_operator_->GetCurrentMemStatusIdx() : -1;
}

int HXDynamicMemAllocator::MemBlockPartFlush(unsigned long phy_addr, void* vir_addr, unsigned long size) {
  return mem_operator_ ? mem_operator_->PartFlush(phy_addr, vir_addr, size) : 0;
}

int HXDynamicMemAllocator::MemBlockPartInvalid(unsigned long phy_addr, void* vir_addr, unsigned long size) {
  return mem_operator_ ? mem_operator_->PartInvalid(phy_addr, vir_addr, size) : 0;
}

// Without a pool the result is 0, which is also a valid device id; a null GetDevMemResource tells
// the two apart.
unsigned int HXDynamicMemAllocator::GetDeviceId() { return mem_operator_ ? mem_operator_->GetDeviceId() : 0; }

// The result points into the pool object, which keeps ownership, so it's valid only until
// DestoryMemResource or destruction.
hxmm_resource_info* HXDynamicMemAllocator::GetDevMemResource() {
  return mem_operator_ ? mem_operator_->GetMmzResource() : nullptr;
}

void* HXDynamicMemAllocator::GetDevMemResourceHandle() {
  return mem_operator_ ? mem_operator_->GetHxmmResourceHandle() : nullptr;
}

// Null addresses are answered with -1 here, before the pool is asked; the other count methods
// below follow the same pattern.
int HXDynamicMemAllocator::RefCount(void* p) {
  return p && mem_operator_ ? mem_operator_->GetRefCount(p) : -1;
}
int HXDynamicMemAllocator::NoLockRefCount(void* p) {
  return p && mem_operator_ ? mem_operator_->NoLockGetRefCount(p) : -1;
}
int HXDynamicMemAllocator::SetRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->SetRefCount(p, n) : -1;
}
int HXDynamicMemAllocator::NoLockSetRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->NoLockSetRefCount(p, n) : -1;
}
int HXDynamicMemAllocator::IncRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->IncRefCount(p, n) : -1;
}
int HXDynamicMemAllocator::NoLockIncRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->NoLockIncRefCount(p, n) : -1;
}
int HXDynamicMemAllocator::DecRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->DecRefCount(p, n) : -1;
}
int HXDynamicMemAllocator::NoLockDecRefCount(void* p, int n) {
  return p && mem_operator_ ? mem_operator_->NoLockDecRefCount(p, n) : -1;
}

void HXDynamicMemAllocator::DumpMemPoolStateInfo() {
  if (mem_operator_) mem_operator_->DumpDynamicMemPoolStateInfo();
}

int HXDynamicMemAllocator::DumpMemPoolDebugInfo() {
  return mem_operator_ ? mem_operator_->DumpDynamicMemPoolDebugInfo() : 0;
}

}  // namespace rts_server_front
