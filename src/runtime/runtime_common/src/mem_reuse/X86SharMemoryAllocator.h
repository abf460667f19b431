// System V shared memory as the backing of host pools of type 1: one segment
// per chunk, keyed by its attach address in this process.
#ifndef ZNRT_RUNTIME_COMMON_X86_SHAR_MEMORY_ALLOCATOR_H_
#define ZNRT_RUNTIME_COMMON_X86_SHAR_MEMORY_ALLOCATOR_H_

#include <memory>
#include <mutex>
#include <unordered_map>

namespace rts_server_front {

// One System V segment, private to the creating process (mode 0600).
// Order of use: Create, Attach, ..., Detach, Destroy. The destructor detaches
// and removes whatever is still there.
class X86SharedMemory {
 public:
  X86SharedMemory() = default;
  ~X86SharedMemory();
  X86SharedMemory(const X86SharedMemory&) = delete;
  X86SharedMemory& operator=(const X86SharedMemory&) = delete;

  bool Create(unsigned long size);
  bool Attach();
  bool Detach();
  bool Destroy();

  int id() const { return m_shm_id_; }
  void* address() const { return m_shm_addr_; }

 private:
  int m_shm_id_ = -1;
  void* m_shm_addr_ = nullptr;
};

// A host memory manager: status 0 success, 2 create/attach failed, 3 detach or
// removal failed, 13 unknown address.
class MemoryManager {
 public:
  virtual int MemMalloc(unsigned long size, void** out) = 0;
  virtual int MemFree(void* address) = 0;
  virtual int NoLockMemMalloc(unsigned long size, void** out) = 0;
  virtual int NoLockMemFree(void* address) = 0;

 protected:
  ~MemoryManager() = default;
};

class X86SharedMemoryManager final : public MemoryManager {
 public:
  X86SharedMemoryManager() = default;
  ~X86SharedMemoryManager() = default;

  int MemMalloc(unsigned long size, void** out) override;
  int MemFree(void* address) override;
  int NoLockMemMalloc(unsigned long size, void** out) override;
  int NoLockMemFree(void* address) override;

 private:
  int CreateSegment(unsigned long size, std::shared_ptr<X86SharedMemory>* seg);

  std::mutex m_shm_mutex_;
  std::unordered_map<void*, std::shared_ptr<X86SharedMemory>> m_addr_to_shm_map_;
};

}  // namespace rts_server_front

#endif  // ZNRT_RUNTIME_COMMON_X86_SHAR_MEMORY_ALLOCATOR_H_
