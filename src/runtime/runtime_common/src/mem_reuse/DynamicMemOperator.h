// The memory pool behind every dynamic allocator (MemOperator) and the
// per-thread pool registry (DynamicMemManager).
//
// A pool obtains large chunks from its backing (host heap, System V memory or
// device zone memory), carves them into 128-byte-granular blocks, hands out the
// best-fitting idle block and merges freed blocks with their idle neighbours of
// the same chunk. Live allocations are kept in allocation order, so that a
// caller can note the status index and later roll the pool back to it.
#ifndef ZNRT_RUNTIME_COMMON_DYNAMIC_MEM_OPERATOR_H_
#define ZNRT_RUNTIME_COMMON_DYNAMIC_MEM_OPERATOR_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/ARM/HXDevMem.h"

// The device-memory identity of a pool (144 bytes; the graph runtime fills it).
struct hxmm_resource_info {
  uint32_t dev_id;
  znmem_resource_struct resource;
  char zone_name[128];
};
static_assert(sizeof(hxmm_resource_info) == 144, "hxmm_resource_info layout");

namespace rts_server_front {

enum AllocatorType : uint32_t {
  rts_x86_glibc_sytem_allocator = 0,
  rts_x86_share_mem_allocator = 1,
  rts_arm_mmz_allocator = 2,
};

class MemoryManager;

// One block record. Sizes are multiples of 128 bytes.
struct Block {
  bool used_ = false;
  void* data_ = nullptr;     // data address: physical for type 2, host otherwise
  void* vir_addr = nullptr;  // address in this process
  uint64_t size_ = 0;
  int64_t block_index_ = 0;
  int64_t ref_count_ = 0;
  int64_t pre_index_ = -1;   // block just below in the same chunk
  int64_t next_index_ = -1;  // block just above; on the garbage list, the next garbage record
};

// Hash map plus allocation order; removal keeps the order of the rest.
template <typename K, typename V>
class InsertionOrderedMap {
 public:
  void insert(const K& key, const V& value) {
    erase(key);
    order_.push_back(key);
    map_.emplace(key, Entry{value, std::prev(order_.end())});
  }
  bool erase(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    order_.erase(it->second.pos);
    map_.erase(it);
    return true;
  }
  bool find(const K& key, V* value) const {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if (value != nullptr) *value = it->second.value;
    return true;
  }
  size_t size() const { return map_.size(); }
  std::vector<K> keys() const { return std::vector<K>(order_.begin(), order_.end()); }
  void clear() {
    map_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    V value;
    typename std::list<K>::iterator pos;
  };
  std::unordered_map<K, Entry> map_;
  std::list<K> order_;
};

class MemOperator {
 public:
  // One backing chunk.
  struct DDRMemoryInfo {
    bool user_owner = false;  // caller memory: mapped and unmapped, never freed
    void* phy_addr = nullptr;
    void* vir_addr = nullptr;
  };

  // A pool that obtains its first chunk itself, large enough for size.
  MemOperator(unsigned long dev_id, AllocatorType type, unsigned long size);
  // A pool whose first chunk is caller device memory (128-byte aligned).
  MemOperator(unsigned long dev_id, void* phy_addr, unsigned long size, AllocatorType type);
  MemOperator(hxmm_resource_info& info, void* phy_addr, unsigned long size, AllocatorType type);
  ~MemOperator();
  MemOperator(const MemOperator&) = delete;
  MemOperator& operator=(const MemOperator&) = delete;

  bool created() const { return created_; }

  // 1 success, 0 failure. Outputs are written on success only.
  int Malloc(unsigned long size, unsigned long& phy_addr, void** vir_addr);
  int NoLockMalloc(unsigned long size, unsigned long& phy_addr, void** vir_addr);
  int Free(void* phy_addr);
  int NoLockFree(void* phy_addr);

  // Number of blocks in use; MemReset(idx) frees every block allocated after
  // the first idx blocks still in use.
  int GetCurrentMemStatusIdx();
  void MemReset(unsigned int idx);

  // -1 for an address that is no block in use.
  int GetRefCount(void* phy_addr);
  int NoLockGetRefCount(void* phy_addr);
  int SetRefCount(void* phy_addr, int n);
  int NoLockSetRefCount(void* phy_addr, int n);
  int IncRefCount(void* phy_addr, int n);
  int NoLockIncRefCount(void* phy_addr, int n);
  int DecRefCount(void* phy_addr, int n);
  int NoLockDecRefCount(void* phy_addr, int n);

  int PartFlush(unsigned long phy_addr, void* vir_addr, unsigned long size);
  int PartInvalid(unsigned long phy_addr, void* vir_addr, unsigned long size);

  uint32_t GetDeviceId() const { return resource_info_.dev_id; }
  hxmm_resource_info* GetMmzResource() { return &resource_info_; }
  void* GetHxmmResourceHandle() { return &resource_info_.resource; }

  void DumpDynamicMemPoolStateInfo();
  int DumpDynamicMemPoolDebugInfo();

  // Read-only views for diagnostics and tests (caller serialises).
  uint64_t total_size() const { return total_size_; }
  uint64_t used_size() const { return used_size_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  uint64_t block_count() const { return block_count_; }
  int64_t garbage_head() const { return garbage_head_; }
  const std::multimap<uint64_t, int64_t>& idle_blocks() const { return idle_blocks_; }
  std::vector<void*> allocation_order() const { return addr_to_block_.keys(); }
  std::vector<std::pair<DDRMemoryInfo, uint64_t>> chunks() const;

  // Largest request a pool accepts (bytes); larger ones fail.
  static constexpr uint64_t kMaxRequest = 1ULL << 36;
  // Chunk size for an aligned request (0 when the request is above kMaxRequest).
  static uint64_t ChunkSizeFor(uint64_t aligned_request);

 private:
  void InitCommon(AllocatorType type);
  int Allocate(unsigned long request, unsigned long* chunk_size, void** phy_addr, void*& vir_addr);
  Block* GetBlock();
  void AddGarbageBlock(long index);
  void EraseFreeBlock(long index);
  void AddChunk(bool user_owner, void* phy, void* vir, uint64_t size);
  int NoLockMallocImpl(unsigned long size, unsigned long& phy_addr, void** vir_addr);
  int64_t* RefOf(void* phy_addr);

  bool created_ = false;
  hxmm_resource_info resource_info_;
  uint64_t total_size_ = 0;
  uint64_t used_size_ = 0;
  AllocatorType alloc_type_ = rts_arm_mmz_allocator;
  uint64_t block_count_ = 0;
  int64_t garbage_head_ = -1;
  std::mutex pool_mutex_;
  std::vector<Block> blocks_;
  std::multimap<uint64_t, int64_t> idle_blocks_;
  InsertionOrderedMap<void*, long> addr_to_block_;
  std::unordered_map<std::shared_ptr<DDRMemoryInfo>, uint64_t> chunks_;
  std::shared_ptr<MemoryManager> shm_manager_;
};

// One pool per calling thread, created on first use on device 0. A thread's
// pool is released when the thread ends.
class DynamicMemManager {
 public:
  static std::shared_ptr<MemOperator> GetMemOperator(AllocatorType type, unsigned long size);
  static std::shared_ptr<MemOperator>& CreateNewMemOperator(AllocatorType type, unsigned long size);
  static void RemoveMemOperator();
  // Number of threads that hold a pool (diagnostics and tests).
  static size_t PoolCount();
};

}  // namespace rts_server_front

#endif  // ZNRT_RUNTIME_COMMON_DYNAMIC_MEM_OPERATOR_H_
