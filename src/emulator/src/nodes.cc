// Emulated device nodes: the descriptor table, fault injection, the request
// log and the dispatch of requests to the emulated drivers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine_internal.h"
#include "internal.h"

namespace zn {
namespace emu {

namespace {

using internal::NodeKind;

struct OpenNodeEntry {
  NodeKind kind = NodeKind::kNone;
  std::string path;  // system path
  dev_t dev = 0;     // identity of the file, so a descriptor number that was
  ino_t ino = 0;     // closed behind our back and reused is not mistaken
  int engine = -1;   // engine index of an engine node
};

struct FaultState {
  Fault fault;
  int seen = 0;
  int fired = 0;
};

// Each table has a lock of its own, so that requests of several threads
// (streams of one model, say) do not queue behind one another's logging.
// The descriptor table is read on every request and changed only by opens
// and closes: readers share its lock.
std::shared_mutex g_fd_mutex;
std::mutex g_fault_mutex;
std::vector<FaultState> g_faults;  // guarded by g_fault_mutex
// Faults armed: requests look at the table only when there are any.
std::atomic<size_t> g_fault_count{0};
internal::ShortLock g_log_mutex;
std::map<std::string, std::deque<LoggedRequest>> g_log;  // guarded by g_log_mutex
std::atomic<uint64_t> g_cache_clean{0}, g_cache_invalidate{0}, g_dma_transfers{0}, g_dma_bytes{0};

// The log keeps the most recent requests per node (a record is at most a
// few KiB); a long-running process must not grow without bound.
constexpr size_t kMaxLogPerNode = 4096;

NodeKind KindOfPath(const std::string& p) {
  if (p == internal::kZnmemNode) return NodeKind::kZnmem;
  if (p == internal::kSysdma0Node) return NodeKind::kSysdma0;
  if (p == internal::kSysdma1Node) return NodeKind::kSysdma1;
  if (p == internal::kPhysMemNode) return NodeKind::kPhysMem;
  if (p == internal::kEfuseNode) return NodeKind::kEfuse;
  if (internal::EngineIndex(p) >= 0) return NodeKind::kEngine;
  if (p == internal::kSp1Node) return NodeKind::kSp1;
  if (p == internal::kHmmNode) return NodeKind::kHmm;
  if (internal::IsPcieBoardPath(p)) return NodeKind::kPcieBoard;
  if (p == internal::kPcieMailboxNode) return NodeKind::kPcieMailbox;
  return NodeKind::kNone;
}

bool SameFile(int fd, const OpenNodeEntry& e) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

// Entries are shared, never changed: a request holds its node's entry while
// a close on another thread drops it from the table.
using EntryPtr = std::shared_ptr<const OpenNodeEntry>;

// Descriptor number -> node. Entries enter in OpenNode and leave in CloseNode,
// which the platform seam calls for every close of a descriptor it opened.
std::map<int, EntryPtr> g_fds;  // guarded by g_fd_mutex

// Set when this thread's request buffer is destroyed (a trivial type: it stays
// readable for the thread's whole life).
thread_local bool t_sent_gone = false;
struct SentBuffer {
  std::vector<uint8_t> bytes;
  ~SentBuffer() { t_sent_gone = true; }
};
thread_local SentBuffer t_sent;

// The node of a descriptor from the table alone; null when the descriptor is
// not ours. The requests (a model run makes a dozen) take this path: a system
// call per request to re-check the descriptor would cost as much as serving
// the request, and the seam's closes keep the table exact.
EntryPtr TableEntry(int fd) {
  std::shared_lock<std::shared_mutex> g(g_fd_mutex);
  auto it = g_fds.find(fd);
  return it == g_fds.end() ? nullptr : it->second;
}

// The node of a descriptor that still refers to the file it was opened on;
// null otherwise. A number closed behind the seam's back and reused by another
// file is not ours: its entry is dropped. The fstat runs outside the table's
// lock, so that requests of other threads do not queue behind it.
EntryPtr CheckedEntry(int fd) {
  EntryPtr entry = TableEntry(fd);
  if (!entry || SameFile(fd, *entry)) return entry;
  std::lock_guard<std::shared_mutex> g(g_fd_mutex);
  auto it = g_fds.find(fd);
  if (it != g_fds.end() && it->second == entry) g_fds.erase(it);
  return nullptr;
}

// The fault that fires for this request, if any (consumes it).
bool TakeFault(const std::string& node, unsigned long request, Fault* out) {
  if (g_fault_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(g_fault_mutex);
  for (auto& f : g_faults) {
    if (f.fault.node != node || f.fault.request != request) continue;
    if (f.fault.times >= 0 && f.fired >= f.fault.times) continue;
    if (f.seen++ < f.fault.skip) continue;
    ++f.fired;
    *out = f.fault;
    return true;
  }
  return false;
}

void Log(const std::string& node, LoggedRequest r) {
  LoggedRequest oldest;  // freed after the lock is released
  std::lock_guard<internal::ShortLock> g(g_log_mutex);
  auto& v = g_log[node];
  if (v.size() >= kMaxLogPerNode) {
    oldest = std::move(v.front());
    v.pop_front();
  }
  v.push_back(std::move(r));
}

// Logs a request whose record went in as `sent` and came back as `reply`
// (size bytes each). Once a node's log is full, the record it drops lends
// its buffers to the new one, so a busy node logs without allocating.
void LogRecord(const std::string& node, unsigned long request, const uint8_t* sent, const uint8_t* reply, size_t size,
               int result, int error) {
  std::lock_guard<internal::ShortLock> g(g_log_mutex);
  auto& v = g_log[node];
  LoggedRequest r;
  if (v.size() >= kMaxLogPerNode) {
    r = std::move(v.front());
    v.pop_front();
  }
  r.request = request;
  r.sent.assign(sent, sent + size);
  r.reply.assign(reply, reply + size);
  r.result = result;
  r.error = error;
  v.push_back(std::move(r));
}

size_t RecordSize(NodeKind kind, unsigned long request) {
  switch (kind) {
    case NodeKind::kZnmem:
      return internal::ZnmemRecordSize(request);
    case NodeKind::kSysdma0:
    case NodeKind::kSysdma1:
      return request == 0x40046300UL ? 32 : 0;
    case NodeKind::kEngine:
      return internal::EngineRecordSize(request);
    case NodeKind::kSp1:
      return request == 0x40046300UL ? 4 : 0;
    case NodeKind::kHmm:
      // The memory-manager client's requests and record.
      return (request == 1 || request == 3 || request == 5 || request == 6 || request == 7 || request == 41)
                 ? 120 : 0;
    case NodeKind::kPcieBoard:
      return internal::PcieBoardRecordSize(request);
    case NodeKind::kPcieMailbox:
      return internal::PcieMailboxRecordSize(request);
    default:
      return 0;
  }
}

int Dispatch(const OpenNodeEntry& e, int fd, unsigned long request, void* arg) {
  switch (e.kind) {
    case NodeKind::kZnmem:
      return internal::ZnmemRequest(fd, request, arg);
    case NodeKind::kSysdma0:
      return internal::SysdmaRequest(fd, 0, request, arg);
    case NodeKind::kSysdma1:
      return internal::SysdmaRequest(fd, 1, request, arg);
    case NodeKind::kEngine:
      return internal::EngineRequest(e.engine, request, arg);
    case NodeKind::kSp1:
      return internal::Sp1Request(request, arg);
    case NodeKind::kHmm:
      // The client unmaps by physical address; the rest is the memory manager's.
      return request == 7 ? internal::HmmUnmapByPhy(arg) : internal::ZnmemRequest(fd, request, arg);
    case NodeKind::kPcieBoard:
      return internal::PcieBoardRequest(fd, e.path, request, arg);
    case NodeKind::kPcieMailbox:
      return internal::PcieMailboxRequest(request, arg);
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

bool IsEmulatedNode(const std::string& system_path) {
  return KindOfPath(system_path) != NodeKind::kNone;
}

int OpenNode(const std::string& system_path, int flags) {
  const NodeKind kind = KindOfPath(system_path);
  if (kind == NodeKind::kNone) {
    errno = ENODEV;
    return -1;
  }
  if (EnsureDie() != 0) return -1;
  Fault f;
  if (TakeFault(system_path, kOpOpen, &f) && !f.mutate) {
    LoggedRequest r;
    r.request = kOpOpen;
    r.result = -1;
    r.error = f.error;
    Log(system_path, r);
    errno = f.error;
    return -1;
  }
  // The node exists when its marker (or backing file) exists; opening never
  // creates it, so removing a marker takes the node away.
  const int fd = ::open(RootPath(system_path).c_str(), flags & ~(O_CREAT | O_TRUNC | O_EXCL), 0);
  LoggedRequest r;
  r.request = kOpOpen;
  r.result = fd < 0 ? -1 : 0;
  r.error = fd < 0 ? errno : 0;
  const int saved = errno;
  Log(system_path, r);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  OpenNodeEntry e;
  e.kind = kind;
  e.path = system_path;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.engine = internal::EngineIndex(system_path);
  {
    std::lock_guard<std::shared_mutex> g(g_fd_mutex);
    g_fds[fd] = std::make_shared<const OpenNodeEntry>(e);
  }
  if (e.engine >= 0) internal::EngineOpened(e.engine, fd);
  return fd;
}

bool OwnsFd(int fd) { return CheckedEntry(fd) != nullptr; }

bool HasNodeFd(int fd) { return TableEntry(fd) != nullptr; }

int CloseNode(int fd) {
  const EntryPtr entry = CheckedEntry(fd);
  const OpenNodeEntry e = entry ? *entry : OpenNodeEntry{};
  if (e.kind == NodeKind::kZnmem || e.kind == NodeKind::kHmm) internal::ZnmemClosed(fd);
  if (e.kind == NodeKind::kEngine) internal::EngineClosed(e.engine, fd);
  if (e.kind == NodeKind::kPcieBoard) internal::PcieBoardClosed(fd);
  {
    std::lock_guard<std::shared_mutex> g(g_fd_mutex);
    g_fds.erase(fd);
  }
  return ::close(fd);
}

int IoctlNode(int fd, unsigned long request, void* arg) {
  const EntryPtr entry = TableEntry(fd);
  if (!entry) {
    errno = EBADF;
    return -1;
  }
  const OpenNodeEntry& e = *entry;
  const size_t size = RecordSize(e.kind, request);
  LoggedRequest r;
  r.request = request;
  if (size == 0) {
    r.result = -1;
    r.error = ENOTTY;
    Log(e.path, r);
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr && e.kind == NodeKind::kHmm && request == 41) {
    // The client's flush passes no record: every block is cleaned.
    internal::CountCacheClean();
    Log(e.path, r);
    return 0;
  }
  if (arg == nullptr) {
    r.result = -1;
    r.error = EFAULT;
    Log(e.path, r);
    errno = EFAULT;
    return -1;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(arg);
  // The record as it went in, kept in this thread's own buffer until it is
  // logged with the reply. Requests made by destructors that run after this
  // thread's thread-locals are gone (process exit) use a buffer of their own.
  std::vector<uint8_t> exit_sent;
  std::vector<uint8_t>& sent = t_sent_gone ? exit_sent : t_sent.bytes;
  sent.assign(bytes, bytes + size);
  Fault f;
  const bool faulted = TakeFault(e.path, request, &f);
  int rc;
  int err = 0;
  if (faulted && !f.mutate) {
    rc = f.swallow ? 0 : -1;
    err = f.swallow ? 0 : f.error;
  } else {
    rc = Dispatch(e, fd, request, arg);
    err = rc != 0 ? errno : 0;
    if (faulted && f.mutate) f.mutate(arg);
  }
  LogRecord(e.path, request, sent.data(), bytes, size, rc == 0 ? 0 : -1, err);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void* MmapNode(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  const EntryPtr entry = TableEntry(fd);
  if (!entry) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const OpenNodeEntry& e = *entry;
  LoggedRequest r;
  r.request = kOpMmap;
  uint64_t rec[2] = {static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
  r.sent.assign(reinterpret_cast<uint8_t*>(rec), reinterpret_cast<uint8_t*>(rec) + sizeof rec);
  Fault f;
  if (TakeFault(e.path, kOpMmap, &f) && !f.mutate) {
    r.result = -1;
    r.error = f.error;
    Log(e.path, r);
    errno = f.error;
    return MAP_FAILED;
  }
  void* p = MAP_FAILED;
  if (e.kind == NodeKind::kPhysMem || e.kind == NodeKind::kEfuse) {
    // Backed by a real file: the register file maps like physical memory.
    p = ::mmap(addr, length, prot, flags, fd, offset);
  } else if (e.kind == NodeKind::kEngine) {
    p = internal::EngineMmap(e.engine, length, prot, flags, offset);
  } else if (e.kind == NodeKind::kPcieBoard) {
    p = internal::PcieBoardMmap(fd, e.path, addr, length, prot, flags, offset);
  } else {
    errno = ENODEV;  // the memory manager maps through its map requests
  }
  r.result = p == MAP_FAILED ? -1 : 0;
  r.error = p == MAP_FAILED ? errno : 0;
  const int saved = errno;
  Log(e.path, r);
  errno = saved;
  return p;
}

int MunmapRange(void* addr, size_t length) {
  // An engine node's view stays: its firmware and the banks' physical
  // aliases work on it for the life of the process.
  if (internal::IsEngineView(addr, length)) return 0;
  internal::ZnmemForgetRange(reinterpret_cast<uintptr_t>(addr), length);
  return ::munmap(addr, length);
}

ssize_t PwriteNode(int fd, const void* buf, size_t count, off_t offset) {
  const EntryPtr entry = TableEntry(fd);
  if (!entry) {
    errno = EBADF;
    return -1;
  }
  const OpenNodeEntry& e = *entry;
  if (buf == nullptr && count != 0) {
    errno = EFAULT;
    return -1;
  }
  LoggedRequest r;
  r.request = kOpWrite;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  if (buf != nullptr) r.sent.assign(in, in + count);
  Fault f;
  if (TakeFault(e.path, kOpWrite, &f) && !f.mutate) {
    r.result = -1;
    r.error = f.error;
    Log(e.path, r);
    errno = f.error;
    return -1;
  }
  ssize_t rc;
  if (e.kind == NodeKind::kEfuse) {
    // Efuse bits can only be burned: the new array byte is the old one OR the
    // written one. Writes are clipped to the array.
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (offset < 0 || offset >= st.st_size) {
      rc = -1;
      errno = EFBIG;
    } else {
      size_t n = std::min<size_t>(count, static_cast<size_t>(st.st_size - offset));
      std::vector<uint8_t> cur(n);
      rc = ::pread(fd, cur.data(), n, offset);
      if (rc == static_cast<ssize_t>(n)) {
        for (size_t i = 0; i < n; ++i) cur[i] |= in[i];
        rc = ::pwrite(fd, cur.data(), n, offset);
      } else if (rc >= 0) {
        rc = -1;
        errno = EIO;
      }
    }
  } else if (e.kind == NodeKind::kPhysMem) {
    rc = ::pwrite(fd, buf, count, offset);
  } else {
    rc = -1;
    errno = EINVAL;  // the drivers take no plain writes
  }
  const int saved = errno;
  r.result = rc < 0 ? -1 : 0;
  r.error = rc < 0 ? saved : 0;
  Log(e.path, r);
  errno = saved;
  return rc;
}

ssize_t WriteNode(int fd, const void* buf, size_t count) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  ssize_t n = PwriteNode(fd, buf, count, pos);
  if (n > 0) ::lseek(fd, pos + n, SEEK_SET);
  return n;
}

void InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> g(g_fault_mutex);
  FaultState s;
  s.fault = fault;
  g_faults.push_back(s);
  g_fault_count.store(g_faults.size(), std::memory_order_release);
}

void ClearFaults() {
  std::lock_guard<std::mutex> g(g_fault_mutex);
  g_faults.clear();
  g_fault_count.store(0, std::memory_order_release);
}

std::vector<LoggedRequest> RequestLog(const std::string& node) {
  std::lock_guard<internal::ShortLock> g(g_log_mutex);
  auto it = g_log.find(node);
  if (it == g_log.end()) return {};
  return std::vector<LoggedRequest>(it->second.begin(), it->second.end());
}

void ClearRequestLog() {
  {
    std::lock_guard<internal::ShortLock> g(g_log_mutex);
    g_log.clear();
  }
  internal::ClearEngineMessages();
}

Counters GetCounters() {
  Counters c;
  c.cache_clean = g_cache_clean.load(std::memory_order_relaxed);
  c.cache_invalidate = g_cache_invalidate.load(std::memory_order_relaxed);
  c.dma_transfers = g_dma_transfers.load(std::memory_order_relaxed);
  c.dma_bytes = g_dma_bytes.load(std::memory_order_relaxed);
  return c;
}

namespace internal {

NodeKind KindOfFd(int fd) {
  const EntryPtr e = CheckedEntry(fd);
  return e ? e->kind : NodeKind::kNone;
}

void LogRequest(const std::string& node, LoggedRequest r) { Log(node, std::move(r)); }
bool IsZnmemFd(int fd) { return KindOfFd(fd) == NodeKind::kZnmem; }

void CountCacheClean() { g_cache_clean.fetch_add(1, std::memory_order_relaxed); }
void CountCacheInvalidate() { g_cache_invalidate.fetch_add(1, std::memory_order_relaxed); }
void CountDma(uint64_t bytes) {
  g_dma_transfers.fetch_add(1, std::memory_order_relaxed);
  g_dma_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace emu
}  // namespace zn
