// System V segments for host pools of type 1.
#include "mem_reuse/X86SharMemoryAllocator.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <string>

#include "common/rtc_log.h"

namespace rts_server_front {

X86SharedMemory::~X86SharedMemory() {
  if (m_shm_addr_ != nullptr) Detach();
  if (m_shm_id_ != -1) Destroy();
}

bool X86SharedMemory::Create(unsigned long size) {
  // Only the creating process attaches, so the segment is private to its user.
  m_shm_id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
  if (m_shm_id_ == -1) {
    RTC_CLOG(4, "Shared memory creation failed. Errno: %s", std::to_string(errno).c_str());
    return false;
  }
  RTC_CLOG(2, "shmget success, shm id: %d", m_shm_id_);
  return true;
}

bool X86SharedMemory::Attach() {
  void* addr = shmat(m_shm_id_, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    RTC_CLOG(4, "Shared memory attach failed. Errno: %s", std::to_string(errno).c_str());
    return false;
  }
  m_shm_addr_ = addr;
  return true;
}

bool X86SharedMemory::Detach() {
  if (m_shm_addr_ != nullptr && shmdt(m_shm_addr_) == -1) {
    RTC_CLOG(4, "Shared memory detach failed. Errno: %s", std::to_string(errno).c_str());
    return false;
  }
  m_shm_addr_ = nullptr;
  return true;
}

bool X86SharedMemory::Destroy() {
  if (shmctl(m_shm_id_, IPC_RMID, nullptr) == -1) {
    std::string msg = "Unable to remove shared memory with id " + std::to_string(m_shm_id_) +
                      ". Errno :" + std::to_string(errno) +
                      "\nPlesae remove it manually using ipcrm -m command";
    RTC_CLOG(4, "errMsg: %s", msg.c_str());
    return false;
  }
  m_shm_id_ = -1;
  return true;
}

int X86SharedMemoryManager::CreateSegment(unsigned long size, std::shared_ptr<X86SharedMemory>* seg) {
  try {
    auto s = std::make_shared<X86SharedMemory>();
    // A failure releases s, whose destructor removes whatever was made.
    if (!s->Create(size) || !s->Attach() || s->address() == nullptr) return 2;
    *seg = std::move(s);
    return 0;
  } catch (const std::exception&) {
    return 2;
  }
}

int X86SharedMemoryManager::MemMalloc(unsigned long size, void** out) {
  if (out == nullptr) return 2;
  std::shared_ptr<X86SharedMemory> seg;
  int rc = CreateSegment(size, &seg);
  if (rc != 0) return rc;
  void* addr = seg->address();
  try {
    std::lock_guard<std::mutex> lock(m_shm_mutex_);
    m_addr_to_shm_map_[addr] = seg;
  } catch (const std::exception&) {
    return 2;  // seg goes away with the segment
  }
  *out = addr;
  return 0;
}

int X86SharedMemoryManager::NoLockMemMalloc(unsigned long size, void** out) {
  if (out == nullptr) return 2;
  std::shared_ptr<X86SharedMemory> seg;
  int rc = CreateSegment(size, &seg);
  if (rc != 0) return rc;
  void* addr = seg->address();
  try {
    m_addr_to_shm_map_[addr] = seg;
  } catch (const std::exception&) {
    return 2;
  }
  *out = addr;
  return 0;
}

int X86SharedMemoryManager::NoLockMemFree(void* address) {
  if (address == nullptr) return 13;
  auto it = m_addr_to_shm_map_.find(address);
  if (it == m_addr_to_shm_map_.end()) return 13;
  if (!it->second->Detach()) return 3;
  if (!it->second->Destroy()) return 3;
  m_addr_to_shm_map_.erase(it);
  return 0;
}

int X86SharedMemoryManager::MemFree(void* address) {
  std::lock_guard<std::mutex> lock(m_shm_mutex_);
  return NoLockMemFree(address);
}

}  // namespace rts_server_front
