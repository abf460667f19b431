// The pooled block allocator and the per-thread pool registry.
#include "mem_reuse/DynamicMemOperator.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "common/rtc_log.h"
#include "mem_reuse/X86SharMemoryAllocator.h"

namespace rts_server_front {

namespace {

constexpr uint64_t kAlign = 128;
constexpr uint64_t kBaseChunk = 100ULL * 1024 * 1024;  // first size of the chunk series
constexpr uint64_t kChunkExtra = 256ULL * 1024;        // added to every chunk
constexpr size_t kTableStep = 6;                       // block records added at a time
constexpr double kMiB = 1024.0 * 1024.0;

// Works by masking, so kAlign must stay a power of two: 1 becomes 128, 128 stays 128, 129 becomes
// 256, and 0 stays 0.
uint64_t AlignUp(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

const char* TypeName(uint32_t type) {
  switch (type) {
    case rts_x86_glibc_sytem_allocator: return "rts_x86_glibc_sytem_allocator";
    case rts_x86_share_mem_allocator: return "rts_x86_share_mem_allocator";
    case rts_arm_mmz_allocator: return "rts_arm_mmz_allocator";
    default: return "invalid memory allocater type";
  }
}

void* AsPtr(unsigned long v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
unsigned long AsNum(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Grows the base by half until the request fits, then adds the extra: a request of 120 MiB steps
// from 100 to 150 MiB and yields 150 MiB + 256 KiB. Returns 0 for a request above the limit, which
// Allocate treats as a failure.
uint64_t MemOperator::ChunkSizeFor(uint64_t aligned_request) {
  if (aligned_request > kMaxRequest) return 0;
  // Bounded by kMaxRequest * 1.5, far from wrapping.
  uint64_t base = kBaseChunk;
  while (base < aligned_request) base = static_cast<uint64_t>(static_cast<double>(base) * 1.5);
  // Growing by half does not in itself keep a multiple of 128, so the base is aligned again; the
  // extra is already a multiple.
  return AlignUp(base) + kChunkExtra;
}

// Leaves the pool marked as not created, so a constructor may return early at any failure. A
// garbage head of -1 means an empty list, since 0 is a real block index.
void MemOperator::InitCommon(AllocatorType type) {
  created_ = false;
  std::memset(&resource_info_, 0, sizeof resource_info_);
  total_size_ = used_size_ = 0;
  block_count_ = 0;
  garbage_head_ = -1;
  alloc_type_ = type;
}

// Descriptors and zone of a device id; false when the device is unknown.
static bool LookUpResource(unsigned long dev_id, hxmm_resource_info* info) {
  void* res = nullptr;
  // An id that does not fit in unsigned int is refused here, because the cast would otherwise turn
  // it into the id of another device.
  int rc = dev_id > UINT_MAX ? HX_DEVMEM_BAD_ARGUMENT
                             : HXGetResource(static_cast<unsigned int>(dev_id), &res);
  if (rc != 0 || res == nullptr) {
    RTC_CLOG(4, "Get mmz resource is error, dev_id: %d, ret: %d. \n", static_cast<int>(dev_id), rc);
    RTC_CLOG(4, "Create Dynamic memory pool is error!");
    return false;
  }
  std::memcpy(&info->resource, res, sizeof info->resource);
  HXGetZoneName(static_cast<unsigned int>(dev_id), info->zone_name);  // status ignored
  return true;
}

static void LogBacking(AllocatorType type) {
  if (type == rts_x86_glibc_sytem_allocator) {
    RTC_CLOG(1, "RT use glibc system mem as mem allocator, on x86 platform!");
  } else if (type == rts_x86_share_mem_allocator) {
    RTC_CLOG(1, "RT use share mem as mem allocator, on x86 platform!");
  } else if (type == rts_arm_mmz_allocator) {
    RTC_CLOG(1, "RT use mmz mem allocator, on arm platform!");
  }
}

// Builds a pool that owns its first chunk. Failures, including standard exceptions, do not leave
// the constructor; they are logged and show only as created_ staying false.
MemOperator::MemOperator(unsigned long dev_id, AllocatorType type, unsigned long size) {
  InitCommon(type);
  resource_info_.dev_id = static_cast<uint32_t>(dev_id);
  try {
    if (!LookUpResource(dev_id, &resource_info_)) return;
    LogBacking(type);
    // Must exist before Allocate runs, which fails for a shared memory pool without a manager.
    if (type == rts_x86_share_mem_allocator) shm_manager_ = std::make_shared<X86SharedMemoryManager>();
    // Checked before AlignUp, whose addition could wrap for a size close to the top of the range.
    if (size > kMaxRequest) {
      RTC_CLOG(4, "Create memory pool size 0x%lx is above the limit 0x%lx!", size,
               static_cast<unsigned long>(kMaxRequest));
      return;
    }
    const uint64_t aligned = AlignUp(size);
    RTC_CLOG(1, "Create memory pool init DDR data size : %.2f M.", static_cast<double>(aligned) / kMiB);
    blocks_.assign(kTableStep, Block());
    garbage_head_ = -1;
    unsigned long chunk = 0;
    void* phy = nullptr;
    void* vir = nullptr;
    if (Allocate(aligned, &chunk, &phy, vir) != 0) return;
    // Records the size Allocate really obtained, not the size asked for, so that the whole chunk
    // can be handed out.
    AddChunk(false, phy, vir, chunk);
    created_ = true;
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Create Dynamic memory pool is error: %s", e.what());
  }
}

// Builds a pool over memory the caller already has. It is only mapped here, and the destructor
// only unmaps it; the caller keeps ownership and must keep the memory until the pool is gone.
MemOperator::MemOperator(unsigned long dev_id, void* phy_addr, unsigned long size, AllocatorType type) {
  InitCommon(type);
  resource_info_.dev_id = static_cast<uint32_t>(dev_id);
  try {
    if (!LookUpResource(dev_id, &resource_info_)) return;
    LogBacking(type);
    if (type == rts_x86_share_mem_allocator) shm_manager_ = std::make_shared<X86SharedMemoryManager>();
    RTC_CLOG(1, "Create memory pool init DDR data size : %.2f M.", static_cast<double>(size) / kMiB);
    blocks_.assign(kTableStep, Block());
    garbage_head_ = -1;
    void* vir = nullptr;
    int rc = HXDevAddrMap(phy_addr, size, &vir, 1, GetHxmmResourceHandle());
    if (rc != 0 || vir == nullptr) {
      RTC_CLOG(4, "Cache map to viraddr is error, in create memory pool time!");
      return;
    }
    AddChunk(true, phy_addr, vir, size);
    created_ = true;
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Create Dynamic memory pool is error: %s", e.what());
  }
}

// Like the constructor above, but with the device resource supplied by the caller, so no device
// lookup is made and an unknown device is not detected here.
MemOperator::MemOperator(hxmm_resource_info& info, void* phy_addr, unsigned long size, AllocatorType type) {
  InitCommon(type);
  try {
    resource_info_ = info;
    LogBacking(type);
    if (type == rts_x86_share_mem_allocator) shm_manager_ = std::make_shared<X86SharedMemoryManager>();
    RTC_CLOG(1, "Create memory pool init DDR data size : %.2f M.", static_cast<double>(size) / kMiB);
    blocks_.assign(kTableStep, Block());
    garbage_head_ = -1;
    // The copied name is wiped before it is asked for again, so no part of the caller's text
    // remains in it.
    std::memset(resource_info_.zone_name, 0, sizeof resource_info_.zone_name);
    HXGetZoneName(info.dev_id, resource_info_.zone_name);
    void* vir = nullptr;
    int rc = HXDevAddrMap(phy_addr, size, &vir, 1, GetHxmmResourceHandle());
    if (rc != 0 || vir == nullptr) {
      RTC_CLOG(4, "Cache map to viraddr is error, in create memory pool time!");
      return;
    }
    AddChunk(true, phy_addr, vir, size);
    created_ = true;
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Create Dynamic memory pool is error: %s", e.what());
  }
}

// Records a chunk as one idle block.
void MemOperator::AddChunk(bool user_owner, void* phy, void* vir, uint64_t size) {
  auto info = std::make_shared<DDRMemoryInfo>();
  info->user_owner = user_owner;
  info->phy_addr = phy;
  info->vir_addr = vir;
  // The pointer leads into blocks_ and holds only until the table grows, so the index is what goes
  // into the idle map.
  Block* b = GetBlock();
  b->data_ = phy;
  b->vir_addr = vir;
  b->size_ = size;
  const int64_t idx = b->block_index_;
  total_size_ += size;
  chunks_.emplace(info, size);
  idle_blocks_.emplace(size, idx);
}

// Releases memory chunk by chunk and pays no attention to blocks still in use, so every address
// handed out by the pool is invalid afterwards.
MemOperator::~MemOperator() {
  RTC_CLOG(1, "Release Dynamic memory pool is begin.  !");
  void* handle = GetHxmmResourceHandle();
  for (const auto& kv : chunks_) {
    const DDRMemoryInfo& c = *kv.first;
    const uint64_t size = kv.second;
    // Caller-supplied chunks were mapped through HXDevAddrMap whatever the allocator type, so they
    // are unmapped in the same way and never freed.
    if (c.user_owner) {
      if (c.phy_addr != nullptr) HXDevAddrUnmap(c.phy_addr, c.vir_addr, size, handle);
      continue;
    }
    if (alloc_type_ == rts_x86_glibc_sytem_allocator) {
      std::free(c.phy_addr);
    } else if (alloc_type_ == rts_arm_mmz_allocator) {
      // The mapping is removed before the device memory under it is given back.
      if (c.vir_addr != nullptr && size != 0) {
        int rc = HXDevAddrUnmap(c.phy_addr, c.vir_addr, size, handle);
        if (rc != 0) RTC_CLOG(4, "Memory pool's phy_addr unmap is error, ret = %ld!", static_cast<long>(rc));
      }
      if (HXDevMemFree(c.phy_addr, handle) != 0)
        RTC_CLOG(4, "Relase mmz DDR memory is error, base_phy_addr: %ld!", static_cast<long>(AsNum(c.phy_addr)));
    } else if (alloc_type_ == rts_x86_share_mem_allocator && shm_manager_) {
      if (shm_manager_->MemFree(c.phy_addr) != 0)
        RTC_CLOG(4, "Relase share memory is error, base_vir_addr: %p !!!", c.phy_addr);
    }
  }
  idle_blocks_.clear();
  chunks_.clear();
  blocks_.clear();
  addr_to_block_.clear();
  total_size_ = used_size_ = 0;
  RTC_CLOG(1, "Release Dynamic memory pool is  end!");
}

// Obtains one chunk of at least the requested size from the backing of this pool. Returns 0 on
// success; on failure the result is not 0, the addresses are left unset and no memory stays held.
// The pool's tables are not touched, so the caller has to record the chunk.
int MemOperator::Allocate(unsigned long request, unsigned long* chunk_size, void** phy_addr,
                          void*& vir_addr) {
  const uint64_t chunk = ChunkSizeFor(request);
  *chunk_size = chunk;
  if (chunk == 0) {
    RTC_CLOG(4, "malloc data failed! alloc type: %s, request: %ld", TypeName(alloc_type_),
             static_cast<long>(request));
    return 1;
  }
  switch (alloc_type_) {
    case rts_x86_glibc_sytem_allocator: {
      void* p = nullptr;
      // The error comes back as the return value; posix_memalign does not report it through errno.
      int rc = posix_memalign(&p, kAlign, chunk);
      if (rc == 0) {
        *phy_addr = p;
        vir_addr = p;  // host pools: the data address is the process address
        return 0;
      }
      RTC_CLOG(4, " posix_memalign failed! ret: %ld!", static_cast<long>(rc));
      break;
    }
    case rts_x86_share_mem_allocator: {
      void* p = nullptr;
      if (shm_manager_ && shm_manager_->MemMalloc(chunk, &p) == 0) {
        *phy_addr = p;
        vir_addr = p;
        return 0;
      }
      RTC_CLOG(4, "malloc x86 share memory %ld bytes is error.!!!", static_cast<long>(chunk));
      break;
    }
    case rts_arm_mmz_allocator: {
      void* handle = GetHxmmResourceHandle();
      void* p = nullptr;
      int rc = HXDevMemMalloc(&p, chunk, handle, resource_info_.zone_name);
      if (rc != 0) {
        RTC_CLOG(4, "malloc 0x%lx bytes mmz memory form zone name: %s is error!", static_cast<unsigned long>(chunk),
                 resource_info_.zone_name);
        RTC_CLOG(4, "Create memory pool first memory block is error or expand capacity is error!");
        return rc;
      }
      void* v = nullptr;
      rc = HXDevAddrMap(p, chunk, &v, 1, handle);
      if (rc != 0 || v == nullptr) {
        RTC_CLOG(4, "Cache map is error, phy_addr: 0x%lx, data_size: 0x%lx!", AsNum(p),
                 static_cast<unsigned long>(chunk));
        // The chunk is not recorded anywhere yet, so it has to be given back here or it would be
        // lost.
        HXDevMemFree(p, handle);
        // A mapping call may report success and still give a null address; that case needs an
        // error code of its own, because returning rc would look like success.
        return rc != 0 ? rc : HX_DEVMEM_MAP_FAILED;
      }
      *phy_addr = p;
      vir_addr = v;
      return 0;
    }
    default:
      break;
  }
  RTC_CLOG(4, "malloc data failed! alloc type: %s, request: %ld", TypeName(alloc_type_),
           static_cast<long>(chunk));
  return 1;
}

// Takes a record from the garbage list if there is one, otherwise the next unused one, growing the
// table by six when it is full. Growth can move the table, so pointers and references into blocks_
// taken before this call may no longer hold; indices do.
Block* MemOperator::GetBlock() {
  int64_t idx;
  if (garbage_head_ != -1) {
    idx = garbage_head_;
    // The garbage list is threaded through next_index_, so the link must be read before the record
    // is reset below.
    garbage_head_ = blocks_[static_cast<size_t>(idx)].next_index_;
  } else {
    if (block_count_ == blocks_.size()) blocks_.resize(blocks_.size() + kTableStep);
    idx = static_cast<int64_t>(block_count_);
    ++block_count_;
  }
  Block& b = blocks_[static_cast<size_t>(idx)];
  b = Block();
  b.block_index_ = idx;
  return &b;
}

// Pushes the record on the front of the list: with head 4, adding 7 gives 7 -> 4. This overwrites
// next_index_, so the block must already be unlinked from its neighbours.
void MemOperator::AddGarbageBlock(long index) {
  blocks_[static_cast<size_t>(index)].next_index_ = garbage_head_;
  garbage_head_ = index;
}

// Finds the idle entry by the block's current size_, so it must be called before that size
// changes. Blocks of equal size share a key, hence the comparison of indices.
void MemOperator::EraseFreeBlock(long index) {
  auto range = idle_blocks_.equal_range(blocks_[static_cast<size_t>(index)].size_);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == index) {
      idle_blocks_.erase(it);
      return;
    }
  }
}

int MemOperator::Malloc(unsigned long size, unsigned long& phy_addr, void** vir_addr) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockMalloc(size, phy_addr, vir_addr);
}

// For callers that already hold pool_mutex_. Returns 1 on success and 0 on failure; an exception
// such as a failed table growth is also turned into 0.
int MemOperator::NoLockMalloc(unsigned long size, unsigned long& phy_addr, void** vir_addr) {
  try {
    return NoLockMallocImpl(size, phy_addr, vir_addr);
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Memory pool malloc is error: %s", e.what());
    return 0;
  }
}

int MemOperator::NoLockMallocImpl(unsigned long size, unsigned long& phy_addr, void** vir_addr) {
  if (size == 0 || vir_addr == nullptr) return 0;
  if (size > kMaxRequest) {
    RTC_CLOG(4, "Request 0x%lx bytes is above the pool limit 0x%lx!", size,
             static_cast<unsigned long>(kMaxRequest));
    return 0;
  }
  // All sizes from here on are multiples of 128: a request for 200 bytes takes 256.
  const uint64_t c = AlignUp(size);
  // Reserve the map nodes first, so that nothing below can fail half-way.
  auto fit = idle_blocks_.lower_bound(c);
  // lower_bound gives the smallest idle block that is large enough, which keeps the large blocks
  // whole for large requests.
  if (fit != idle_blocks_.end()) {
    const int64_t d = fit->second;
    // The remainder becomes a block of its own only if it holds at least one aligned unit.
    const bool split = blocks_[static_cast<size_t>(d)].size_ - c >= kAlign;
    // GetBlock will have to enlarge the table in this case. Getting the capacity now means that
    // the enlargement needs no memory later, and a failure here leaves the chosen block idle.
    if (split && garbage_head_ == -1 && block_count_ == blocks_.size())
      blocks_.reserve(blocks_.size() + kTableStep);
    idle_blocks_.erase(fit);
    Block& bd = blocks_[static_cast<size_t>(d)];
    bd.used_ = true;
    addr_to_block_.insert(bd.data_, d);
    used_size_ += c;
    if (split) {
      // Cuts the tail off block d and links it in as its successor. With c = 256 and an idle block
      // of 1024 bytes, d keeps the first 256 and the new block r starts at offset 256 with 768.
      const int64_t r = GetBlock()->block_index_;
      Block& br = blocks_[static_cast<size_t>(r)];
      Block& bd2 = blocks_[static_cast<size_t>(d)];
      br.data_ = static_cast<char*>(bd2.data_) + c;
      br.vir_addr = bd2.vir_addr == nullptr ? nullptr : static_cast<char*>(bd2.vir_addr) + c;
      // Needs the old size of d, so it has to come before d is shortened.
      br.size_ = bd2.size_ - c;
      br.pre_index_ = d;
      br.next_index_ = bd2.next_index_;
      // The former successor must point back to r, or freeing it later would merge it with d
      // although r lies between them.
      if (bd2.next_index_ != -1) blocks_[static_cast<size_t>(bd2.next_index_)].pre_index_ = r;
      bd2.size_ = c;
      bd2.next_index_ = r;
      idle_blocks_.emplace(br.size_, r);
    }
    const Block& out = blocks_[static_cast<size_t>(d)];
    phy_addr = AsNum(out.data_);
    *vir_addr = out.vir_addr;
    return 1;
  }

  unsigned long chunk = 0;
  void* phy = nullptr;
  void* vir = nullptr;
  // No idle block fits, so the pool grows by a chunk. For 120 MiB the chunk is 150 MiB + 256 KiB,
  // and the 30 MiB + 256 KiB behind the request become idle.
  if (Allocate(c, &chunk, &phy, vir) != 0) return 0;
  RTC_CLOG(1, "Memory pool is expand capacity, add memory size is :0x%lx!", chunk);
  auto info = std::make_shared<DDRMemoryInfo>();
  info->user_owner = false;
  info->phy_addr = phy;
  info->vir_addr = vir;
  total_size_ += chunk;
  used_size_ += c;
  chunks_.emplace(info, chunk);
  // Blocks of a new chunk are never linked to those of another one, so merging in NoLockFree stays
  // inside a chunk even if two chunks happen to be adjacent.
  const int64_t b = GetBlock()->block_index_;
  {
    // This reference ends with its scope because the GetBlock call for the remainder may move the
    // table.
    Block& bb = blocks_[static_cast<size_t>(b)];
    bb.data_ = phy;
    bb.vir_addr = vir;
    bb.used_ = true;
    bb.size_ = c;
  }
  addr_to_block_.insert(phy, b);
  if (chunk > c) {
    const int64_t r = GetBlock()->block_index_;
    Block& br = blocks_[static_cast<size_t>(r)];
    br.data_ = static_cast<char*>(phy) + c;
    br.vir_addr = vir == nullptr ? nullptr : static_cast<char*>(vir) + c;
    br.size_ = chunk - c;
    br.pre_index_ = b;
    blocks_[static_cast<size_t>(b)].next_index_ = r;
    idle_blocks_.emplace(br.size_, r);
  }
  phy_addr = AsNum(phy);
  *vir_addr = vir;
  return 1;
}

int MemOperator::Free(void* phy_addr) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockFree(phy_addr);
}

// Takes the exact data address that Malloc returned; an address inside a block is not found. A
// second free of the same address also fails with 0, as the first one removed the entry. The
// caller must hold pool_mutex_. The reference count is not consulted.
int MemOperator::NoLockFree(void* phy_addr) {
  if (phy_addr == nullptr) {
    RTC_CLOG(4, "Input params is empty!");
    return 0;
  }
  long a = -1;
  if (!addr_to_block_.find(phy_addr, &a)) {
    RTC_CLOG(4, "Addr: %p is invalid value!", phy_addr);
    DumpDynamicMemPoolDebugInfo();
    return 0;
  }
  addr_to_block_.erase(phy_addr);
  auto B = [this](int64_t i) -> Block& { return blocks_[static_cast<size_t>(i)]; };
  if (used_size_ < B(a).size_) {
    DumpDynamicMemPoolDebugInfo();
    RTC_CLOG(4, "The total used mem size: 0x%lx is less than the size of membuf: 0x%lx!",
             static_cast<unsigned long>(used_size_), static_cast<unsigned long>(B(a).size_));
    return 0;
  }
  used_size_ -= B(a).size_;

  // Merge with the successor of the same chunk.
  const int64_t n = B(a).next_index_;
  // Neighbours in the links are neighbours in memory, so adding the sizes is enough to join them.
  // Take p idle with 256 bytes, a with 128 and n idle with 512: a first grows to 640, then p grows
  // to 896, and both n and a go to the garbage list.
  if (n != -1 && !B(n).used_) {
    // Comes before the sizes change, since the idle entry is looked up by size.
    EraseFreeBlock(n);
    B(a).size_ += B(n).size_;
    B(a).next_index_ = B(n).next_index_;
    if (B(a).next_index_ != -1) B(B(a).next_index_).pre_index_ = a;
    // From here on a cleared used_ also tells the steps below that block a already has an idle
    // entry.
    B(a).used_ = false;
    B(a).ref_count_ = 0;
    idle_blocks_.emplace(B(a).size_, a);
    B(n).data_ = nullptr;
    B(n).vir_addr = nullptr;
    B(n).size_ = 0;
    B(n).ref_count_ = 0;
    AddGarbageBlock(n);
  }
  // Merge into the predecessor.
  const int64_t p = B(a).pre_index_;
  if (p != -1 && !B(p).used_) {
    EraseFreeBlock(p);
    // The merge with the successor may have entered a as idle; that entry must go while size_
    // still matches its key, or the idle map would point to a garbage record.
    if (!B(a).used_) EraseFreeBlock(a);
    B(p).size_ += B(a).size_;
    B(p).next_index_ = B(a).next_index_;
    if (B(a).next_index_ != -1) B(B(a).next_index_).pre_index_ = p;
    idle_blocks_.emplace(B(p).size_, p);
    B(a).used_ = false;
    B(a).data_ = nullptr;
    B(a).vir_addr = nullptr;
    B(a).size_ = 0;
    B(a).ref_count_ = 0;
    AddGarbageBlock(a);
    return 1;
  }
  // Still marked as used means that neither neighbour was idle, so the block becomes idle by
  // itself.
  if (B(a).used_) {
    B(a).used_ = false;
    B(a).ref_count_ = 0;
    idle_blocks_.emplace(B(a).size_, a);
  }
  return 1;
}

// Gives the number of live allocations, which serves as a mark for MemReset.
int MemOperator::GetCurrentMemStatusIdx() { return static_cast<int>(addr_to_block_.size()); }

// Frees the allocations from position idx of keys() onwards: with a mark of 3 and five live
// addresses, those at positions 3 and 4 go. This undoes the allocations made since the mark as
// long as keys() lists them in order of insertion. An idx at or past the end does nothing. The
// mutex is not taken, so other threads must be kept out.
void MemOperator::MemReset(unsigned int idx) {
  // A copy is needed because NoLockFree removes entries from the map during the loop.
  const std::vector<void*> order = addr_to_block_.keys();
  for (size_t i = idx; i < order.size(); ++i) {
    NoLockFree(order[i]);
    addr_to_block_.erase(order[i]);
  }
}

// The result points into blocks_, so it must be used before the table can grow. Null stands for an
// address that is not a live allocation, which the count methods report as -1.
int64_t* MemOperator::RefOf(void* phy_addr) {
  long idx = -1;
  if (phy_addr == nullptr || !addr_to_block_.find(phy_addr, &idx)) return nullptr;
  return &blocks_[static_cast<size_t>(idx)].ref_count_;
}

int MemOperator::NoLockGetRefCount(void* phy_addr) {
  int64_t* r = RefOf(phy_addr);
  return r == nullptr ? -1 : static_cast<int>(*r);
}
int MemOperator::NoLockSetRefCount(void* phy_addr, int n) {
  int64_t* r = RefOf(phy_addr);
  if (r == nullptr) return -1;
  *r = n;
  return n;
}
int MemOperator::NoLockIncRefCount(void* phy_addr, int n) {
  int64_t* r = RefOf(phy_addr);
  if (r == nullptr) return -1;
  *r += n;
  return static_cast<int>(*r);
}
// Only changes the number: reaching zero does not free the block, and nothing stops the count from
// going below zero, where -1 looks the same as an unknown address.
int MemOperator::NoLockDecRefCount(void* phy_addr, int n) {
  int64_t* r = RefOf(phy_addr);
  if (r == nullptr) return -1;
  *r -= n;
  return static_cast<int>(*r);
}
// The locking forms wrap the NoLock ones. The mutex is not recursive, so code that already holds
// it must call the NoLock forms.
int MemOperator::GetRefCount(void* phy_addr) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockGetRefCount(phy_addr);
}
int MemOperator::SetRefCount(void* phy_addr, int n) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockSetRefCount(phy_addr, n);
}
int MemOperator::IncRefCount(void* phy_addr, int n) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockIncRefCount(phy_addr, n);
}
int MemOperator::DecRefCount(void* phy_addr, int n) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return NoLockDecRefCount(phy_addr, n);
}

// Turns the driver's convention, where 0 is success, into the pool's, where 1 is success and 0
// failure. The range is passed on without being compared with the pool's blocks.
int MemOperator::PartFlush(unsigned long phy_addr, void* vir_addr, unsigned long size) {
  int rc = HXDevMemBlockPartFlush(AsPtr(phy_addr), vir_addr, size, GetHxmmResourceHandle());
  if (rc != 0) {
    RTC_CLOG(4, "memory block do part flush is error, ret: %d, phy_addr: 0x%lx, vir_addr: %p, data_size: 0x%lx.",
             rc, phy_addr, vir_addr, size);
    return 0;
  }
  return 1;
}

int MemOperator::PartInvalid(unsigned long phy_addr, void* vir_addr, unsigned long size) {
  int rc = HXDevMemInvalidBlockPartFlush(AsPtr(phy_addr), vir_addr, size, GetHxmmResourceHandle());
  if (rc != 0) {
    RTC_CLOG(4, "memory block do part invalid is error, ret: %d, phy_addr: 0x%lx, vir_addr: %p, data_size: 0x%lx.",
             rc, phy_addr, vir_addr, size);
    return 0;
  }
  return 1;
}

// Returns copies of the records, so the list does not follow later growth of the pool.
std::vector<std::pair<MemOperator::DDRMemoryInfo, uint64_t>> MemOperator::chunks() const {
  std::vector<std::pair<DDRMemoryInfo, uint64_t>> out;
  for (const auto& kv : chunks_) out.emplace_back(*kv.first, kv.second);
  return out;
}

// The block count is the length of the table, including spare and garbage records, so a new pool
// with a single block shows 6.
void MemOperator::DumpDynamicMemPoolStateInfo() {
  RTC_CLOG(1, " Dynamic mempool info: Total allocated mem: %.4f M, in used mem: %.4f M, total idle mem: %.4f M, block counts: %ld",
           static_cast<double>(total_size_) / kMiB, static_cast<double>(used_size_) / kMiB,
           static_cast<double>(total_size_ - used_size_) / kMiB, static_cast<long>(blocks_.size()));
}

// NoLockFree calls this with pool_mutex_ held, so it must not take the mutex itself.
int MemOperator::DumpDynamicMemPoolDebugInfo() {
  RTC_CLOG(1, "Start dump dynamic memory pool debug info.");
  RTC_CLOG(1, "All mem_block info: counts: %ld.", static_cast<long>(blocks_.size()));
  uint64_t used_sum = 0, idle_sum = 0;
  for (const Block& b : blocks_) {
    RTC_CLOG(1, "  used_ = %d, block_index_ = %ld, data_ = %p, vir_addr = %p, size_ = 0x%lx (%.4f) M, ref_count_ = %ld, pre_index_ = %ld, next_index_ = %ld",
             b.used_ ? 1 : 0, static_cast<long>(b.block_index_), b.data_, b.vir_addr,
             static_cast<unsigned long>(b.size_), static_cast<double>(b.size_) / kMiB,
             static_cast<long>(b.ref_count_), static_cast<long>(b.pre_index_), static_cast<long>(b.next_index_));
    // The totals are added up from the block records, not taken from total_size_ and used_size_,
    // so comparing them with the state line shows whether the counters agree with the table.
    if (b.used_) used_sum += b.size_;
  }
  RTC_CLOG(1, "All idle mem_block info: counts: %ld", static_cast<long>(idle_blocks_.size()));
  for (const auto& kv : idle_blocks_) {
    const Block& b = blocks_[static_cast<size_t>(kv.second)];
    RTC_CLOG(1, "Idel block index: %ld", static_cast<long>(kv.second));
    RTC_CLOG(1, "Idel block info: \n  used_ = %d, block_index_ = %ld, data_ = %p, vir_addr = %p, size_ = %.4f M, ref_count_ = %ld, pre_index_ = %ld, next_index_ = %ld",
             b.used_ ? 1 : 0, static_cast<long>(b.block_index_), b.data_, b.vir_addr,
             static_cast<double>(b.size_) / kMiB, static_cast<long>(b.ref_count_),
             static_cast<long>(b.pre_index_), static_cast<long>(b.next_index_));
    idle_sum += b.size_;
  }
  // The list is printed piece by piece to standard output, because each logger call writes a
  // complete message.
  std::printf("Garbage bolck index list: [ ");
  // Bounded by the table size, so a damaged list cannot loop for ever.
  size_t steps = 0;
  for (int64_t g = garbage_head_; g != -1 && steps <= blocks_.size(); g = blocks_[static_cast<size_t>(g)].next_index_, ++steps)
    std::printf("%ld -> ", static_cast<long>(g));
  std::printf("-1 ] \n");
  std::fflush(stdout);
  RTC_CLOG(1, "Total allocated memory[ %.4f M ], used memory[ %.4f M ], idle memory[ %.4f M ].",
           static_cast<double>(used_sum + idle_sum) / kMiB, static_cast<double>(used_sum) / kMiB,
           static_cast<double>(idle_sum) / kMiB);
  RTC_CLOG(1, "Print memory pool all malloc's memory block info:");
  for (const auto& kv : chunks_)
    RTC_CLOG(1, " user_owner: %s, data addr: 0x%lx, data size: 0x%lx", kv.first->user_owner ? "true" : "false",
             AsNum(kv.first->phy_addr), static_cast<unsigned long>(kv.second));
  RTC_CLOG(1, "Finish dump dynamic memory pool debug info. \n");
  return 1;
}

// ---- Per-thread pools --------------------------------------------------------------

namespace {

// Lower bound for thread pools. The first chunk is larger still, as the chunk series starts at 100
// MiB: 64 MiB asked for gives 100 MiB + 256 KiB.
constexpr unsigned long kThreadPoolMin = 64UL * 1024 * 1024;

// Holds at most one pool per thread id. The mutex guards the map only; each pool has its own.
struct Registry {
  std::mutex m_mutex_;
  std::map<std::thread::id, std::shared_ptr<MemOperator>> m_nodes_mem_map_;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Drops the thread's pool when the thread ends, so that no ended thread keeps
// its chunk. Thread-local objects of a thread are destroyed before any static
// object, so the registry is still there.
struct ThreadPoolGuard {
  // Set once the thread has an entry, so threads without a pool end without touching the registry.
  bool armed = false;
  ~ThreadPoolGuard() {
    if (!armed) return;
    // Declared before the lock and therefore destroyed after it is released, so tearing down the
    // pool does not hold up other threads. Anyone else still sharing the pool keeps it alive.
    std::shared_ptr<MemOperator> dropped;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.m_mutex_);
    // A thread id may be reused after its thread has ended, so a leftover entry would hand the old
    // pool to a new thread.
    auto it = r.m_nodes_mem_map_.find(std::this_thread::get_id());
    if (it != r.m_nodes_mem_map_.end()) {
      dropped = std::move(it->second);
      r.m_nodes_mem_map_.erase(it);
    }
  }
};
thread_local ThreadPoolGuard t_pool_guard;

AllocatorType CheckedType(AllocatorType type) {
  // The cast to unsigned also sends negative values to the default.
  if (static_cast<uint32_t>(type) > 2) {
    RTC_CLOG(3, "Invalid memory allocator, so use default allocator type!");
    return rts_arm_mmz_allocator;
  }
  return type;
}

std::string ThreadIdText(std::thread::id id) {
  std::ostringstream os;
  os << id;
  return os.str();
}

}  // namespace

// Returns the calling thread's pool and creates it on first use, on device 0. The pool's
// constructor does not throw when its first chunk fails, so a non-null result does not prove that
// the pool was created.
std::shared_ptr<MemOperator> DynamicMemManager::GetMemOperator(AllocatorType type, unsigned long size) {
  type = CheckedType(type);
  const std::thread::id id = std::this_thread::get_id();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m_mutex_);
  auto it = r.m_nodes_mem_map_.find(id);
  // An existing pool is returned as it is; type and size count only for the call that creates it.
  if (it != r.m_nodes_mem_map_.end()) return it->second;
  try {
    auto pool = std::make_shared<MemOperator>(0UL, type, std::max(size, kThreadPoolMin));
    RTC_CLOG(1, "Thread id: %s, create new mem_oper, alloc type: %s", ThreadIdText(id).c_str(),
             type == rts_x86_share_mem_allocator ? "rts_x86_share_mem_allocator"
             : type == rts_arm_mmz_allocator     ? "rts_arm_mmz_allocator"
                                                 : "rts_x86_glibc_sytem_allocator");
    r.m_nodes_mem_map_[id] = pool;
    t_pool_guard.armed = true;
    return pool;
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Create thread mem pool is error: %s", e.what());
    return nullptr;
  }
}

std::shared_ptr<MemOperator>& DynamicMemManager::CreateNewMemOperator(AllocatorType type, unsigned long size) {
  // Gives the failure paths something to refer to. It is per thread, so threads do not share it,
  // and it is reset on each failure in case a caller assigned to it through the reference.
  static thread_local std::shared_ptr<MemOperator> no_pool;
  type = CheckedType(type);
  std::shared_ptr<MemOperator> pool;
  try {
    pool = std::make_shared<MemOperator>(0UL, type, std::max(size, kThreadPoolMin));
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Create thread mem pool is error: %s", e.what());
    no_pool.reset();
    return no_pool;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m_mutex_);
  // emplace does not replace: if the thread already has a pool, that one is returned and the one
  // just built is released on return. Insertions by other threads do not move the entries of a
  // std::map, so the reference holds.
  auto res = r.m_nodes_mem_map_.emplace(std::this_thread::get_id(), pool);
  t_pool_guard.armed = true;
  // The reference stays valid until this thread removes its entry.
  return res.first->second;
}

// Gives up the registry's share of the calling thread's pool; the memory is released once no other
// shared_ptr holds it. A later request creates a new pool.
void DynamicMemManager::RemoveMemOperator() {
  std::shared_ptr<MemOperator> dropped;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m_mutex_);
  auto it = r.m_nodes_mem_map_.find(std::this_thread::get_id());
  if (it == r.m_nodes_mem_map_.end()) {
    RTC_CLOG(3, "Current thread don't create mem pool object!");
    return;
  }
  dropped = std::move(it->second);
  r.m_nodes_mem_map_.erase(it);
  // Nothing is left to remove when the thread ends; creating another pool arms the guard again.
  t_pool_guard.armed = false;
}

size_t DynamicMemManager::PoolCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m_mutex_);
  return r.m_nodes_mem_map_.size();
}

}  // namespace rts_server_front
