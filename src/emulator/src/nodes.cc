// Emulated device nodes: the descriptor table, fault injection, the request
// log and the dispatch of requests to the emulated drivers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "die_files.h"
#include "engine_internal.h"
#include "internal.h"

namespace zn {
namespace emu {

namespace {

using internal::NodeKind;

struct FaultState {
  Fault fault;
  int seen = 0;
  int fired = 0;
};

std::mutex g_fault_mutex;
std::vector<FaultState> g_faults;  // guarded by g_fault_mutex
// Faults armed: requests look at the table only when there are any. On a
// line of its own: every request reads it.
alignas(64) std::atomic<size_t> g_fault_count{0};

// The process counters, spread over lines that threads pick by turns, so
// that counting is no shared write for threads that run at once; the sum is
// the count.
struct alignas(64) CounterSet {
  std::atomic<uint64_t> cache_clean{0}, cache_invalidate{0}, dma_transfers{0}, dma_bytes{0};
};
constexpr size_t kCounterSets = 16;
CounterSet g_counters[kCounterSets];
std::atomic<size_t> g_next_counter_set{0};
thread_local CounterSet* t_counters = nullptr;  // constant-initialised: no guard
CounterSet& MyCounters() {
  CounterSet*& mine = t_counters;
  if (mine == nullptr) mine = &g_counters[g_next_counter_set.fetch_add(1, std::memory_order_relaxed) % kCounterSets];
  return *mine;
}

// ---- Request log ------------------------------------------------------------
//
// Every thread logs into a log of its own (its lock is only ever contended by
// a reader), so that streams sending requests to one node do not queue
// behind one another's logging. A node's log is the merge of every thread's
// entries for it, ordered by the monotonic clock read as each request is
// logged: the clock is monotonic across processors, so a request that was
// logged before another thread's (the threads synchronised in between)
// always has the earlier time, and the merge keeps every order a shared log
// would have shown. Within a thread a counter breaks ties; requests of two
// threads at the same nanosecond ran at once, in no order. (A shared counter
// instead costs each request a read-modify-write of one cache line that all
// threads write, the largest cost of a request when several threads send.)

// The log keeps the most recent requests per node (a record is at most a
// few KiB); a long-running process must not grow without bound. Each thread
// keeps its own most recent kMaxLogPerNode per node, so the merge of the
// threads' entries holds all of the node's most recent kMaxLogPerNode.
constexpr size_t kMaxLogPerNode = 4096;

struct LogSlot {
  uint64_t ns = 0;      // CLOCK_MONOTONIC when logged
  uint32_t thread = 0;  // the logging thread's number
  uint64_t local = 0;   // the thread's count of its entries
  LoggedRequest r;
};

bool Earlier(const LogSlot& a, const LogSlot& b) {
  if (a.ns != b.ns) return a.ns < b.ns;
  if (a.thread != b.thread) return a.thread < b.thread;
  return a.local < b.local;
}

uint64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The most recent requests of one node from one thread, oldest first from
// `head`. Once full, the entry it drops lends its buffers to the new one, so
// a busy node logs without allocating.
struct NodeRing {
  std::vector<LogSlot> slots;
  size_t head = 0;

  LogSlot& Next() {
    if (slots.size() < kMaxLogPerNode) {
      if (slots.capacity() == 0) slots.reserve(256);
      return slots.emplace_back();
    }
    LogSlot& s = slots[head];
    head = (head + 1) % slots.size();
    return s;
  }
  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < slots.size(); ++i) f(slots[(head + i) % slots.size()]);
  }
};

struct ThreadLog {
  internal::ShortLock mu;
  std::vector<NodeRing> rings;  // by node id; guarded by mu
  uint32_t thread = 0;          // number of the thread (0: the ended threads' entries)
  uint64_t count = 0;           // entries logged; guarded by mu

  void Stamp(LogSlot* s) {
    s->ns = MonotonicNs();
    s->thread = thread;
    s->local = count++;
  }

  NodeRing& Ring(uint32_t node) {
    if (rings.size() <= node) rings.resize(node + 1);
    return rings[node];
  }
};

// Live threads' logs and the entries of threads that have ended. Never
// destroyed: threads may log while the process exits.
struct LogRegistry {
  std::mutex mu;
  std::vector<ThreadLog*> live;  // guarded by mu
  ThreadLog ended;               // guarded by mu (and its own lock)
  std::mutex nodes_mu;
  std::map<std::string, uint32_t> node_ids;  // system path -> node id; guarded by nodes_mu
};
LogRegistry& Registry() {
  static LogRegistry* r = new LogRegistry;
  return *r;
}
std::atomic<uint32_t> g_log_threads{0};

// The node id of a system path (ids are small and never reused).
uint32_t NodeId(const std::string& path) {
  LogRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.nodes_mu);
  auto it = reg.node_ids.find(path);
  if (it != reg.node_ids.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(reg.node_ids.size());
  reg.node_ids.emplace(path, id);
  return id;
}

// Adds the entries of `from` to `into` (both locked by the caller), keeping
// each node's most recent kMaxLogPerNode in time order.
void MergeInto(const ThreadLog& from, ThreadLog* into) {
  for (uint32_t node = 0; node < from.rings.size(); ++node) {
    const NodeRing& src = from.rings[node];
    if (src.slots.empty()) continue;
    NodeRing& dst = into->Ring(node);
    std::vector<LogSlot> all;
    all.reserve(dst.slots.size() + src.slots.size());
    dst.ForEach([&](const LogSlot& s) { all.push_back(s); });
    src.ForEach([&](const LogSlot& s) { all.push_back(s); });
    std::sort(all.begin(), all.end(), Earlier);
    if (all.size() > kMaxLogPerNode) all.erase(all.begin(), all.end() - kMaxLogPerNode);
    dst.slots = std::move(all);
    dst.head = 0;
  }
}

// This thread's log (registered on first use, added to the ended threads'
// entries when the thread ends) and its buffer for a request's record as it
// went in.
struct ThreadLogOwner {
  ThreadLog* log = nullptr;
  std::vector<uint8_t> sent;
  ~ThreadLogOwner();
};
// Set when this thread's log is gone (a trivial type: it stays readable for
// the thread's whole life); later requests log into the ended entries and
// keep their record in a buffer of their own.
thread_local bool t_log_gone = false;
thread_local ThreadLogOwner t_log_owner;

ThreadLogOwner::~ThreadLogOwner() {
  t_log_gone = true;
  if (log == nullptr) return;
  LogRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  reg.live.erase(std::remove(reg.live.begin(), reg.live.end(), log), reg.live.end());
  {
    std::lock_guard<internal::ShortLock> e(reg.ended.mu);
    MergeInto(*log, &reg.ended);
  }
  delete log;
  log = nullptr;
}

// Appends one entry to this thread's log of `node`; fill writes the request.
template <typename F>
void Append(uint32_t node, F fill) {
  ThreadLog* log = nullptr;
  if (!t_log_gone) {
    ThreadLogOwner& owner = t_log_owner;  // one reach of the thread-local
    if (owner.log == nullptr) {
      auto* fresh = new ThreadLog;
      fresh->thread = g_log_threads.fetch_add(1, std::memory_order_relaxed) + 1;
      LogRegistry& reg = Registry();
      std::lock_guard<std::mutex> g(reg.mu);
      reg.live.push_back(fresh);
      owner.log = fresh;
    }
    log = owner.log;
  }
  if (log != nullptr) {
    std::lock_guard<internal::ShortLock> g(log->mu);
    LogSlot& s = log->Ring(node).Next();
    log->Stamp(&s);
    fill(&s.r);
    return;
  }
  // Requests made by destructors after this thread's log is gone (process
  // exit) go to the ended threads' entries.
  LogRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  std::lock_guard<internal::ShortLock> e(reg.ended.mu);
  LogSlot& s = reg.ended.Ring(node).Next();
  reg.ended.Stamp(&s);
  fill(&s.r);
}

void Log(uint32_t node, LoggedRequest r) {
  Append(node, [&](LoggedRequest* out) { *out = std::move(r); });
}

// Logs a request whose record went in as `sent` and came back as `reply`
// (size bytes each), into buffers the log already holds where it can.
void LogRecord(uint32_t node, unsigned long request, const uint8_t* sent, const uint8_t* reply, size_t size,
               int result, int error) {
  Append(node, [&](LoggedRequest* r) {
    r->request = request;
    r->sent.assign(sent, sent + size);
    r->reply.assign(reply, reply + size);
    r->result = result;
    r->error = error;
  });
}

// ---- Descriptor table ---------------------------------------------------------

struct OpenNodeEntry {
  NodeKind kind = NodeKind::kNone;
  std::string path;   // system path
  uint32_t node = 0;  // NodeId(path)
  dev_t dev = 0;      // identity of the file, so a descriptor number that was
  ino_t ino = 0;      // closed behind our back and reused is not mistaken
  int engine = -1;    // engine index of an engine node
};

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

// Descriptor number -> node, read by every request without a lock or a
// shared counter: a two-level array of atomic pointers for numbers below
// kFdSlots (chunks made on first use and kept), a locked map above. Entries
// are immutable and kept for the life of the process, one per distinct node
// file (interned), so a request may go on using the entry it found while a
// close on another thread drops it from the table. Entries enter in OpenNode
// and leave in CloseNode, which the platform seam calls for every close of a
// descriptor it opened.
constexpr int kFdChunkBits = 10;
constexpr int kFdChunk = 1 << kFdChunkBits;
constexpr int kFdChunks = 1024;
constexpr int kFdSlots = kFdChunk * kFdChunks;
using FdChunk = std::atomic<const OpenNodeEntry*>[kFdChunk];
std::atomic<FdChunk*> g_fd_chunks[kFdChunks];
std::mutex g_fd_mutex;                          // changes of the table
std::map<int, const OpenNodeEntry*> g_fd_high;  // numbers >= kFdSlots; guarded by g_fd_mutex
std::atomic<size_t> g_fd_high_count{0};
using EntryKey = std::tuple<std::string, dev_t, ino_t>;
// Interned entries; guarded by g_fd_mutex, never freed.
std::map<EntryKey, const OpenNodeEntry*>& Entries() {
  static auto* entries = new std::map<EntryKey, const OpenNodeEntry*>;
  return *entries;
}

// The node of a descriptor from the table alone; null when the descriptor is
// not ours. The requests (a model run makes a dozen) take this path: a system
// call per request to re-check the descriptor would cost as much as serving
// the request, and the seam's closes keep the table exact.
const OpenNodeEntry* TableEntry(int fd) {
  if (fd < 0) return nullptr;
  if (fd < kFdSlots) {
    FdChunk* chunk = g_fd_chunks[fd >> kFdChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : (*chunk)[fd & (kFdChunk - 1)].load(std::memory_order_acquire);
  }
  if (g_fd_high_count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> g(g_fd_mutex);
  auto it = g_fd_high.find(fd);
  return it == g_fd_high.end() ? nullptr : it->second;
}

// Sets the entry of fd to e when it is `expect` now (whatever it is when
// any_before). Called with g_fd_mutex held.
void SetEntryLocked(int fd, const OpenNodeEntry* e, const OpenNodeEntry* expect, bool any_before) {
  if (fd < kFdSlots) {
    std::atomic<FdChunk*>& top = g_fd_chunks[fd >> kFdChunkBits];
    FdChunk* chunk = top.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      if (e == nullptr) return;
      chunk = reinterpret_cast<FdChunk*>(new std::atomic<const OpenNodeEntry*>[kFdChunk]);
      for (auto& slot : *chunk) slot.store(nullptr, std::memory_order_relaxed);
      top.store(chunk, std::memory_order_release);
    }
    auto& slot = (*chunk)[fd & (kFdChunk - 1)];
    if (any_before || slot.load(std::memory_order_relaxed) == expect) slot.store(e, std::memory_order_release);
    return;
  }
  auto it = g_fd_high.find(fd);
  const OpenNodeEntry* cur = it == g_fd_high.end() ? nullptr : it->second;
  if (!any_before && cur != expect) return;
  if (e != nullptr) {
    g_fd_high[fd] = e;
  } else if (it != g_fd_high.end()) {
    g_fd_high.erase(it);
  }
  g_fd_high_count.store(g_fd_high.size(), std::memory_order_release);
}

// The node of a descriptor that still refers to the file it was opened on;
// null otherwise. A number closed behind the seam's back and reused by another
// file is not ours: its entry is dropped. The fstat runs outside the table's
// lock, so that requests of other threads do not queue behind it.
const OpenNodeEntry* CheckedEntry(int fd) {
  const OpenNodeEntry* entry = TableEntry(fd);
  if (!entry || SameFile(fd, *entry)) return entry;
  std::lock_guard<std::mutex> g(g_fd_mutex);
  SetEntryLocked(fd, nullptr, entry, false);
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
    Log(NodeId(system_path), r);
    errno = f.error;
    return -1;
  }
  // The node exists when its marker (or backing file) exists; opening never
  // creates it, so removing a marker takes the node away. A link there is no
  // node of the die.
  const int fd = ::open(RootPath(system_path).c_str(), (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW, 0);
  LoggedRequest r;
  r.request = kOpOpen;
  r.result = fd < 0 ? -1 : 0;
  r.error = fd < 0 ? errno : 0;
  const int saved = errno;
  Log(NodeId(system_path), r);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || internal::CheckDieEntry(RootPath(system_path), st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  const OpenNodeEntry* entry;
  {
    std::lock_guard<std::mutex> g(g_fd_mutex);
    const OpenNodeEntry*& interned = Entries()[EntryKey(system_path, st.st_dev, st.st_ino)];
    if (interned == nullptr) {
      auto* e = new OpenNodeEntry;
      e->kind = kind;
      e->path = system_path;
      e->node = NodeId(system_path);
      e->dev = st.st_dev;
      e->ino = st.st_ino;
      e->engine = internal::EngineIndex(system_path);
      interned = e;
    }
    entry = interned;
    SetEntryLocked(fd, entry, nullptr, true);
  }
  if (entry->engine >= 0) internal::EngineOpened(entry->engine, fd);
  return fd;
}

bool OwnsFd(int fd) { return CheckedEntry(fd) != nullptr; }

bool HasNodeFd(int fd) { return TableEntry(fd) != nullptr; }

int LockNode(int fd, int operation) {
  const OpenNodeEntry* entry = CheckedEntry(fd);
  // A release, a try and a descriptor that is no node's are the system
  // call's alone; a wait for a node's lock is bounded.
  if (entry == nullptr || (operation & (LOCK_NB | LOCK_UN)) != 0) return ::flock(fd, operation);
  return internal::LockDieFile(fd, operation, RootPath(entry->path));
}

int CloseNode(int fd) {
  const OpenNodeEntry* entry = CheckedEntry(fd);
  const OpenNodeEntry e = entry ? *entry : OpenNodeEntry{};
  if (e.kind == NodeKind::kZnmem || e.kind == NodeKind::kHmm) internal::ZnmemClosed(fd);
  if (e.kind == NodeKind::kEngine) internal::EngineClosed(e.engine, fd);
  if (e.kind == NodeKind::kPcieBoard) internal::PcieBoardClosed(fd);
  {
    std::lock_guard<std::mutex> g(g_fd_mutex);
    SetEntryLocked(fd, nullptr, nullptr, true);
  }
  return ::close(fd);
}

int IoctlNode(int fd, unsigned long request, void* arg) {
  const OpenNodeEntry* entry = TableEntry(fd);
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
    Log(e.node, r);
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr && e.kind == NodeKind::kHmm && request == 41) {
    // The client's flush passes no record: every block is cleaned.
    internal::CountCacheClean();
    Log(e.node, r);
    return 0;
  }
  if (arg == nullptr) {
    r.result = -1;
    r.error = EFAULT;
    Log(e.node, r);
    errno = EFAULT;
    return -1;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(arg);
  // The record as it went in, kept in this thread's own buffer until it is
  // logged with the reply. Requests made by destructors that run after this
  // thread's thread-locals are gone (process exit) use a buffer of their own.
  std::vector<uint8_t> exit_sent;
  std::vector<uint8_t>& sent = t_log_gone ? exit_sent : t_log_owner.sent;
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
  LogRecord(e.node, request, sent.data(), bytes, size, rc == 0 ? 0 : -1, err);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void* MmapNode(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  const OpenNodeEntry* entry = TableEntry(fd);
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
    Log(e.node, r);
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
  Log(e.node, r);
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
  const OpenNodeEntry* entry = TableEntry(fd);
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
    Log(e.node, r);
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
  Log(e.node, r);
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
  const uint32_t id = NodeId(node);
  std::vector<const LogSlot*> slots;
  std::vector<LoggedRequest> out;
  LogRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  std::vector<ThreadLog*> logs = reg.live;
  logs.push_back(&reg.ended);
  // Every log stays locked while its entries are gathered and copied.
  std::vector<std::unique_lock<internal::ShortLock>> held;
  for (ThreadLog* log : logs) {
    held.emplace_back(log->mu);
    if (log->rings.size() > id) log->rings[id].ForEach([&](const LogSlot& s) { slots.push_back(&s); });
  }
  std::sort(slots.begin(), slots.end(), [](const LogSlot* a, const LogSlot* b) { return Earlier(*a, *b); });
  const size_t first = slots.size() > kMaxLogPerNode ? slots.size() - kMaxLogPerNode : 0;
  out.reserve(slots.size() - first);
  for (size_t i = first; i < slots.size(); ++i) out.push_back(slots[i]->r);
  return out;
}

void ClearRequestLog() {
  {
    LogRegistry& reg = Registry();
    std::lock_guard<std::mutex> g(reg.mu);
    for (ThreadLog* log : reg.live) {
      std::lock_guard<internal::ShortLock> l(log->mu);
      log->rings.clear();
    }
    std::lock_guard<internal::ShortLock> l(reg.ended.mu);
    reg.ended.rings.clear();
  }
  internal::ClearEngineMessages();
}

Counters GetCounters() {
  Counters c;
  for (const CounterSet& s : g_counters) {
    c.cache_clean += s.cache_clean.load(std::memory_order_relaxed);
    c.cache_invalidate += s.cache_invalidate.load(std::memory_order_relaxed);
    c.dma_transfers += s.dma_transfers.load(std::memory_order_relaxed);
    c.dma_bytes += s.dma_bytes.load(std::memory_order_relaxed);
  }
  return c;
}

namespace internal {

NodeKind KindOfFd(int fd) {
  const OpenNodeEntry* e = CheckedEntry(fd);
  return e ? e->kind : NodeKind::kNone;
}

void LogRequest(const std::string& node, LoggedRequest r) { Log(NodeId(node), std::move(r)); }
bool IsZnmemFd(int fd) { return KindOfFd(fd) == NodeKind::kZnmem; }

void CountCacheClean() { MyCounters().cache_clean.fetch_add(1, std::memory_order_relaxed); }
void CountCacheInvalidate() { MyCounters().cache_invalidate.fetch_add(1, std::memory_order_relaxed); }
void CountDma(uint64_t bytes) {
  CounterSet& c = MyCounters();
  c.dma_transfers.fetch_add(1, std::memory_order_relaxed);
  c.dma_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace emu
}  // namespace zn
