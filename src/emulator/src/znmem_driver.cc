// Emulated memory-manager ("/dev/znmem") and system-DMA ("/dev/sysdma0",
// "/dev/sysdma1") drivers.
//
// Zones are backed by sparse files that every process of one emulator root
// maps MAP_SHARED, so a block is the same bytes in every process that maps it
// by its physical address. The allocation table is a fixed-size file shared
// by those processes and changed only under an exclusive flock. Mappings,
// descriptor registrations and translations belong to the calling process.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "die_files.h"
#include "engine_internal.h"
#include "internal.h"

namespace zn {
namespace emu {
namespace internal {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kTableMagic = 0x5a4e4d54;  // "ZNMT"
constexpr uint32_t kTableVersion = 1;

// One row of the shared allocation table.
struct BlockEntry {
  uint64_t phy;
  uint64_t size;      // bytes the block holds in its zone (whole pages)
  int32_t pid;        // owner
  uint32_t in_use;
  char name[32];
  char zone[32];
};
static_assert(sizeof(BlockEntry) == 88, "table row layout");

struct TableHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t capacity;
  uint32_t changes;  // change counter, see ChangeCounter()
};
static_assert(sizeof(TableHeader) == 16, "table header layout");

constexpr size_t kTableBytes = sizeof(TableHeader) + sizeof(BlockEntry) * kMaxBlocks;

// Field offsets of the records (little-endian, as on the die).
constexpr size_t kReqPhy = 0, kReqSize = 16, kReqVir = 32, kReqBlockName = 40, kReqZoneName = 72,
                 kReqProt = 104;
constexpr size_t kInfoSlots = 8, kSlotSize = 56;

struct Mapping {
  uint64_t key;     // physical address of the block it was made in (its shard)
  uintptr_t base;   // what mmap returned
  size_t length;    // what was mapped
  uint64_t vir;     // user address of phy
  uint64_t phy;
  uint64_t size;
  bool share;
  bool translation;  // made by request 12, released when its descriptor closes
  int fd;
  int zone_fd;        // the zone backing file and the page offset mapped
  uint64_t zone_off;
  int prot;
};

// A mapping that its owner has given back, kept so that the next mapping of
// the same pages needs no system call and no page faults: runs map and unmap
// the same caller blocks over and over. Its pages are the zone file's, so it
// shows exactly what a fresh mapping would. Taking its access away on the way
// (mprotect) would cost a TLB shootdown on every core that runs a thread of
// the process, as munmap does; instead a parked mapping is unmapped as soon
// as its pages are no longer inside an allocated block (freed here or by
// another process), so a stale pointer never reaches another block's memory.
struct Parked {
  int zone_fd;
  uint64_t zone_off;
  size_t length;
  uintptr_t base;
  int prot;
  uint64_t phy;  // physical address of the first mapped page
};
// Kept per shard (see Shard): mappings, bytes; a larger mapping is unmapped.
// Blocks fall into the 1,024 shards by a hash of their address, so with all
// of the table's 4,096 blocks mapped a shard holds 4 of them on average and
// many hold more: 16 leave almost none to be mapped again (and faulted in)
// on every run of a model with thousands of inputs. What is parked is bounded
// by the blocks anyway: a mapping stays parked only while its pages are
// inside an allocated block.
constexpr size_t kMaxParked = 16;
constexpr uint64_t kMaxParkedBytes = 64ULL << 20;

struct Registration {
  int mm_fd, sysdma0_fd, sysdma1_fd;
};

// Storage on whole cache lines of its own. A shard's lists are written by
// whichever stream maps in it, and were allocated by whichever thread first
// did: small buffers of different shards lay side by side in one thread's
// heap, and streams writing their own shards' lists wrote to one line.
template <typename T>
struct LineAllocator {
  using value_type = T;
  static constexpr size_t kLine = 64;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > (SIZE_MAX - kLine) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new((n * sizeof(T) + kLine - 1) / kLine * kLine, std::align_val_t{kLine}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{kLine}); }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const LineAllocator<U>&) const {
    return false;
  }
};
template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

// Locks, always taken in this order: g_table_mutex, a Shard's, a VirShard's;
// g_zone_mutex (also under g_table_mutex), g_reg_mutex and ReportDamage's
// take no other lock. A request that only
// reads (translation of a mapped range, cache requests, copies) takes no lock
// while the table is unchanged, and one shard's lock where it reads the
// mappings; requests on different blocks use different shards, so threads
// (streams) working on their own blocks do not queue behind one another.

// The shared table file and this process's checked copy of its rows.
std::mutex g_table_mutex;  // guards g_table, g_index and g_snapshot; taken before the table's flock
struct TableFile {
  std::string root;
  pid_t pid = 0;
  int fd = -1;
  uint8_t* map = nullptr;
} g_table;
// A checked copy of the in-use rows, sorted by address, taken when the
// table's change counter was `changes`. Immutable once published: a thread
// keeps the copy it uses (its SnapshotHold) and checks it against the table's
// counter, with no lock, before every use.
struct Snapshot {
  uint64_t epoch = 0;                // g_table_epoch it belongs to
  const uint32_t* counter = nullptr; // the table's change counter
  uint32_t changes = 0;
  std::vector<BlockEntry> used;
};
std::shared_ptr<const Snapshot> g_snapshot;  // guarded by g_table_mutex

// The free ranges of one zone by address (start -> bytes). Each tree node
// also holds the largest free range of its subtree, so that the first fit
// (the free range of the lowest address that holds the bytes asked for) is
// one descent from the root, however many blocks the zone holds.
template <class NodeCItr, class NodeItr, class Cmp, class Alloc>
struct LargestBelow {
  using metadata_type = uint64_t;
  void operator()(NodeItr it, NodeCItr end) {
    uint64_t m = (*it)->second;
    const NodeItr l = it.get_l_child(), r = it.get_r_child();
    if (l != end) m = std::max(m, l.get_metadata());
    if (r != end) m = std::max(m, r.get_metadata());
    const_cast<metadata_type&>(it.get_metadata()) = m;
  }
  // The start of the lowest free range of at least need bytes; false when none.
  bool FirstFit(uint64_t need, uint64_t* start) const {
    NodeCItr it = node_begin();
    const NodeCItr end = node_end();
    if (it == end || it.get_metadata() < need) return false;
    for (;;) {
      const NodeCItr l = it.get_l_child();
      if (l != end && l.get_metadata() >= need) {
        it = l;
      } else if ((*it)->second >= need) {
        *start = (*it)->first;
        return true;
      } else {
        it = it.get_r_child();  // holds the range: this node's subtree does and the rest does not
      }
    }
  }
  virtual NodeCItr node_begin() const = 0;
  virtual NodeCItr node_end() const = 0;
  virtual ~LargestBelow() = default;
};
using FreeRanges =
    __gnu_pbds::tree<uint64_t, uint64_t, std::less<uint64_t>, __gnu_pbds::rb_tree_tag, LargestBelow>;

struct OwnerSum {
  uint32_t blocks = 0;
  uint64_t bytes = 0;
};

// This process's parsed copy of the shared table, kept from one change to
// the next: a change of this process updates it row by row, a change of
// another process (its counter moved) is found by comparing the rows with
// the copy, and only the rows that differ are checked and taken in. So a
// request costs a constant or a logarithm in the blocks the table holds,
// where reading and checking every row on each change made a run with N
// caller blocks cost N squared. A whole re-read (CheckRows) happens when the
// table is opened anew and after damage.
struct TableIndex {
  bool valid = false;
  uint64_t epoch = 0;             // g_table_epoch it belongs to
  const Layout* layout = nullptr;
  uint32_t changes = 0;           // the table's change counter it shows
  bool zones_overlap = false;     // then allocations take the plain walk (FirstFitWalk)
  std::vector<BlockEntry> rows;   // every row as last read (kMaxBlocks)
  std::map<uint64_t, uint32_t> by_phy;  // in-use rows by address
  std::vector<uint64_t> in_use;   // a bit per row
  std::map<int32_t, OwnerSum> owners;   // in-use blocks by owner pid
  std::vector<FreeRanges> free;   // per zone of the layout (the zone a row names)
  std::vector<uint64_t> used;     // bytes per zone of the layout (the zone of a block's address)
  uint64_t lookups = 0;           // look-ups answered from here since the last change
  std::vector<std::pair<uint64_t, uint64_t>> removed;  // blocks the last change took out
};
TableIndex g_index;  // guarded by g_table_mutex
// Moves on whenever the table is opened anew (another root, a forked child,
// a rebuilt die): every thread's copy is then taken again. A table's mapping
// is never unmapped (a copy of another thread may still read its counter).
std::atomic<uint64_t> g_table_epoch{1};
struct SnapshotHold {
  std::shared_ptr<const Snapshot> snapshot;
  uint64_t root = 0;  // RootSerial() it was checked under
};

// The mappings and parked mappings of the process, spread over shards by the
// block they lie in (its physical address at map time). A mapping's block is
// found from the table copy for requests by physical address, from the
// VirShards for requests by user address.
constexpr size_t kShards = 1024;
struct alignas(64) Shard {
  internal::ShortLock mu;
  LineVector<Mapping> mappings;  // guarded by mu
  LineVector<Parked> parked;     // guarded by mu; oldest first, at most kMaxParked
  uint64_t parked_bytes = 0;      // guarded by mu
};
Shard g_shards[kShards];
// User address of each mapping of requests 5, 6, 9, 10 -> its block key. A
// shard holds a handful of mappings: a short list searched in place, whose
// storage is kept when a mapping goes (a run maps and unmaps its caller's
// memory every time; a hash node would be allocated and freed each time).
struct alignas(64) VirShard {
  internal::ShortLock mu;
  LineVector<std::pair<uint64_t, uint64_t>> key;  // guarded by mu; user address, block key
  std::pair<uint64_t, uint64_t>* Find(uint64_t vir) {
    for (auto& e : key) {
      if (e.first == vir) return &e;
    }
    return nullptr;
  }
};
VirShard g_virs[kShards];

// The page number hashed (Fibonacci hashing) to a shard. With a few streams'
// blocks and mappings spread over 1024 shards, two streams rarely meet on one
// lock (with 64, a few mappings of each of four streams met on some shard in
// most runs, and which ones met changed with every layout).
size_t ShardIndex(uint64_t v) { return static_cast<size_t>(((v >> 12) * 0x9E3779B97F4A7C15ULL) >> 54); }
static_assert(kShards == 1024, "ShardIndex takes the top 10 bits");
Shard& ShardOf(uint64_t block_key) { return g_shards[ShardIndex(block_key)]; }
VirShard& VirShardOf(uint64_t vir) { return g_virs[ShardIndex(vir)]; }

// Zone backing files and whole-zone views, opened once per root.
std::mutex g_zone_mutex;
std::map<std::string, int> g_zone_fds;  // guarded: root + zone name -> backing file
// The same descriptors by zone record: each root's layout is its own object
// for as long as its descriptors stay open, so a request finds its zone's
// file without building the key.
std::map<const ZoneLayout*, int> g_zone_fd_by_layout;  // guarded
// Whole-zone views for the system-DMA copies (never handed out), by zone
// backing-file descriptor. A view is never unmapped: a copy on another thread
// may be using it when the die's files are re-created (views dropped then
// stay mapped; rebuilds are rare), so copies need no reference count on it.
std::map<int, uint8_t*> g_zone_views;  // guarded
// Moves on when the zone files are closed (ZnmemForgetState): threads drop
// their copies of the two maps above.
std::atomic<uint64_t> g_zone_epoch{1};
struct ZoneFiles {
  const ZoneLayout* zone;
  int fd;
  uint8_t* view;  // null until a copy needs it
};
struct ZoneCache {
  uint64_t epoch = 0;
  std::vector<ZoneFiles> zones;
};

std::mutex g_reg_mutex;
std::vector<Registration> g_registrations;  // guarded by g_reg_mutex

template <typename T>
T Get(const void* rec, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
  return v;
}
template <typename T>
void Put(void* rec, size_t off, T v) {
  std::memcpy(static_cast<uint8_t*>(rec) + off, &v, sizeof v);
}

int Fail(int e) {
  errno = e;
  return -1;
}

// A NUL-terminated name inside a 32-byte field; false when unterminated.
bool FieldName(const void* rec, size_t off, std::string* out) {
  const char* p = static_cast<const char*>(rec) + off;
  const void* nul = std::memchr(p, '\0', 32);
  if (nul == nullptr) return false;
  out->assign(p, static_cast<const char*>(nul) - p);
  return true;
}

uint64_t RoundUpPage(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Damage found in the driver state, reported once per distinct message so a
// process that keeps calling does not flood its error stream.
void ReportDamage(const std::string& what) {
  static std::mutex mu;
  static std::string last;  // guarded by mu
  std::lock_guard<std::mutex> g(mu);
  if (what == last) return;
  last = what;
  std::fprintf(stderr, "znemu: %s\n", what.c_str());
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string TablePath() { return StateDir() + "/blocks.tab"; }

std::string DamagedTable(const std::string& why) {
  return "the memory manager's block table " + TablePath() + " is damaged (" + why +
         "); it is left as it is and no block request is served: remove it (every block is then "
         "lost) or rebuild the die";
}

const ZoneLayout* ZoneOfAddr(const Layout& l, uint64_t phy);
const ZoneLayout* ZoneByName(const Layout& l, const std::string& name);

// Checks one in-use row: its in-use word is 1, its names are terminated, it
// names a zone of the die, its owner is a process id and its block is whole
// pages inside that zone (no wrap). On failure *why says what is wrong.
bool CheckRow(const Layout& l, uint32_t i, const BlockEntry& b, std::string* why) {
  const auto row = [i] { return "row " + std::to_string(i); };
  if (b.in_use != 1) {
    *why = row() + ": in-use word " + std::to_string(b.in_use);
    return false;
  }
  if (std::memchr(b.name, '\0', sizeof b.name) == nullptr || std::memchr(b.zone, '\0', sizeof b.zone) == nullptr) {
    *why = row() + ": unterminated block or zone name";
    return false;
  }
  if (b.pid <= 0) {
    *why = row() + ": owner pid " + std::to_string(b.pid);
    return false;
  }
  const ZoneLayout* z = ZoneByName(l, b.zone);
  if (z == nullptr) {
    *why = row() + ": zone \"" + std::string(b.zone) + "\" is not a zone of the die";
    return false;
  }
  if (b.size == 0 || b.phy % kPage != 0 || b.size % kPage != 0 || b.phy < z->phy_addr ||
      b.phy - z->phy_addr >= z->size || b.size > z->size - (b.phy - z->phy_addr)) {
    *why = row() + ": block " + Hex(b.phy) + " of " + Hex(b.size) + " bytes does not lie in whole pages of zone " +
           z->name + " [" + Hex(z->phy_addr) + ", " + Hex(z->phy_addr + z->size) + ")";
    return false;
  }
  return true;
}

// Checks every row of the table before anything uses it (CheckRow), and that
// no two blocks overlap. Rows not in use are ignored apart from their in-use
// word. On success *used holds the in-use rows sorted by address; on failure
// *why says which row is wrong.
bool CheckRows(const Layout& l, const BlockEntry* rows, std::vector<BlockEntry>* used,
               std::string* why) {
  used->clear();
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    const BlockEntry& b = rows[i];
    if (b.in_use == 0) continue;
    if (!CheckRow(l, i, b, why)) return false;
    used->push_back(b);
  }
  std::sort(used->begin(), used->end(),
            [](const BlockEntry& a, const BlockEntry& b) { return a.phy < b.phy; });
  for (size_t i = 1; i < used->size(); ++i) {
    const BlockEntry& a = (*used)[i - 1];
    const BlockEntry& b = (*used)[i];
    if (b.phy - a.phy < a.size) {
      *why = "block " + Hex(b.phy) + " overlaps block " + Hex(a.phy) + " of " + Hex(a.size) + " bytes";
      return false;
    }
  }
  return true;
}

// The change counter in the table's header: bumped (release) by every process
// that changes a row, so a process whose checked copy of the rows was taken at
// the same count may use that copy without any lock.
uint32_t* ChangeCounter() { return &reinterpret_cast<TableHeader*>(g_table.map)->changes; }

// Forgets the open table. Its mapping stays: another thread may be checking
// its copy against the counter in it. Called with g_table_mutex held.
void CloseTable() {
  if (g_table.fd >= 0) close(g_table.fd);
  g_table = TableFile{};
  g_snapshot.reset();
  g_index.valid = false;
  g_table_epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Opens (or re-opens after a fork: a flock is shared with the parent through
// an inherited descriptor) the allocation table of the current root. A new
// (empty) file becomes an empty table; a file of another size or with another
// header is refused, never reset: it may hold the blocks of live processes.
// Called with g_table_mutex held.
bool OpenTable() {
  if (g_table.fd >= 0 && g_table.pid == CurrentPid() && RootIs(g_table.root)) return true;
  const std::string root = Root();
  CloseTable();
  const internal::DieModes modes = internal::CurrentDieModes();
  if (internal::MakeDieDir(StateDir(), modes.dir) != 0) return false;
  const std::string path = TablePath();
  int fd = internal::OpenDieFile(path, O_RDWR | O_CREAT, modes.file);
  if (fd < 0) {
    if (errno == EINVAL) ReportDamage(DamagedTable("not a regular file"));
    return false;
  }
  if (internal::LockDieFile(fd, LOCK_EX, path) != 0) {
    close(fd);
    errno = EBUSY;
    return false;
  }
  std::string damage;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    damage = "not a regular file";
    ok = false;
  }
  const bool fresh = ok && st.st_size == 0;
  if (ok && fresh) ok = ftruncate(fd, kTableBytes) == 0;
  if (ok && !fresh && static_cast<uint64_t>(st.st_size) != kTableBytes) {
    damage = std::to_string(st.st_size) + " bytes, a table has " + std::to_string(kTableBytes);
    ok = false;
  }
  void* m = ok ? mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (m != MAP_FAILED) {
    auto* h = static_cast<TableHeader*>(m);
    if (h->magic == 0 && h->version == 0 && h->capacity == 0 && h->changes == 0) {
      // A new table is all zeros; any other content without a header is not ours.
      const auto* bytes = static_cast<const uint8_t*>(m);
      if (std::any_of(bytes, bytes + kTableBytes, [](uint8_t b) { return b != 0; })) {
        damage = "rows without a table header";
      } else {
        h->magic = kTableMagic;
        h->version = kTableVersion;
        h->capacity = kMaxBlocks;
      }
    } else if (h->magic != kTableMagic || h->version != kTableVersion || h->capacity != kMaxBlocks) {
      damage = "header " + Hex(h->magic) + "/" + std::to_string(h->version) + "/" + std::to_string(h->capacity) +
               ", expected " + Hex(kTableMagic) + "/" + std::to_string(kTableVersion) + "/" +
               std::to_string(kMaxBlocks);
    }
    if (!damage.empty()) {
      munmap(m, kTableBytes);
      m = MAP_FAILED;
    }
  }
  flock(fd, LOCK_UN);
  if (m == MAP_FAILED) {
    if (!damage.empty()) ReportDamage(DamagedTable(damage));
    close(fd);
    errno = EIO;
    return false;
  }
  g_table.root = root;
  g_table.pid = CurrentPid();
  g_table.fd = fd;
  g_table.map = static_cast<uint8_t*>(m);
  return true;
}

BlockEntry* TableRows() { return reinterpret_cast<BlockEntry*>(g_table.map + sizeof(TableHeader)); }

void DropOutsideEverywhere();
void DropOutside(const std::vector<std::pair<uint64_t, uint64_t>>& removed);

bool HeaderIntact() {
  const auto* h = reinterpret_cast<const TableHeader*>(g_table.map);
  return h->magic == kTableMagic && h->version == kTableVersion && h->capacity == kMaxBlocks;
}

size_t ZoneNumber(const Layout& l, const ZoneLayout* z) { return static_cast<size_t>(z - l.zones.data()); }

// Takes [phy, phy + size) out of the free ranges; false when no free range
// holds it (the index no longer matches the rows).
bool TakeRange(FreeRanges* f, uint64_t phy, uint64_t size) {
  auto it = f->upper_bound(phy);
  if (it == f->begin()) return false;
  --it;
  const uint64_t start = it->first, bytes = it->second;
  if (phy - start >= bytes || size > bytes - (phy - start)) return false;
  f->erase(it);
  if (phy > start) f->insert(std::make_pair(start, phy - start));
  if (bytes - (phy - start) > size) f->insert(std::make_pair(phy + size, bytes - (phy - start) - size));
  return true;
}

// Gives [phy, phy + size) back, joined with the free ranges next to it.
void GiveRange(FreeRanges* f, uint64_t phy, uint64_t size) {
  uint64_t start = phy, bytes = size;
  auto right = f->find(phy + size);
  if (right != f->end()) {
    bytes += right->second;
    f->erase(right);
  }
  auto left = f->lower_bound(phy);
  if (left != f->begin()) {
    --left;
    if (left->first + left->second == phy) {
      start = left->first;
      bytes += left->second;
      f->erase(left);
    }
  }
  f->insert(std::make_pair(start, bytes));
}

// Takes a checked in-use row into the index (g_index.rows[row] is set by the
// caller). False when the index and the rows disagree.
bool IndexAdd(const Layout& l, uint32_t row, const BlockEntry& b) {
  TableIndex& x = g_index;
  x.by_phy.emplace(b.phy, row);
  x.in_use[row / 64] |= 1ULL << (row % 64);
  OwnerSum& o = x.owners[b.pid];
  ++o.blocks;
  o.bytes += b.size;
  if (const ZoneLayout* z = ZoneOfAddr(l, b.phy)) x.used[ZoneNumber(l, z)] += b.size;
  const ZoneLayout* named = ZoneByName(l, b.zone);
  return named != nullptr && (x.zones_overlap || TakeRange(&x.free[ZoneNumber(l, named)], b.phy, b.size));
}

// Takes the in-use row g_index.rows[row] out of the index.
void IndexRemove(const Layout& l, uint32_t row) {
  TableIndex& x = g_index;
  const BlockEntry& b = x.rows[row];
  x.by_phy.erase(b.phy);
  x.in_use[row / 64] &= ~(1ULL << (row % 64));
  auto o = x.owners.find(b.pid);
  if (o != x.owners.end() && --o->second.blocks == 0) x.owners.erase(o);
  else if (o != x.owners.end()) o->second.bytes -= b.size;
  if (const ZoneLayout* z = ZoneOfAddr(l, b.phy)) x.used[ZoneNumber(l, z)] -= b.size;
  const ZoneLayout* named = ZoneByName(l, b.zone);
  if (named != nullptr && !x.zones_overlap) GiveRange(&x.free[ZoneNumber(l, named)], b.phy, b.size);
  x.removed.emplace_back(b.phy, b.size);
}

// The in-use block of the index that holds [phy, phy + size), or null.
const BlockEntry* IndexHolding(uint64_t phy, uint64_t size) {
  const TableIndex& x = g_index;
  auto it = x.by_phy.upper_bound(phy);
  if (it == x.by_phy.begin()) return nullptr;
  const BlockEntry& b = x.rows[(--it)->second];
  const uint64_t off = phy - b.phy;
  return off < b.size && size <= b.size - off ? &b : nullptr;
}

// Whether an in-use row would overlap a block of the index.
bool IndexOverlaps(const BlockEntry& b) {
  const TableIndex& x = g_index;
  auto next = x.by_phy.lower_bound(b.phy);
  if (next != x.by_phy.end() && next->first - b.phy < b.size) return true;
  if (next == x.by_phy.begin()) return false;
  const BlockEntry& prev = x.rows[std::prev(next)->second];
  return b.phy - prev.phy < prev.size;
}

// Re-reads and checks every shared row into the index. Called with
// g_table_mutex and the table's flock held (shared or exclusive).
bool RebuildIndex(const Layout& l) {
  TableIndex& x = g_index;
  x.valid = false;
  g_snapshot.reset();
  const uint32_t changes = __atomic_load_n(ChangeCounter(), __ATOMIC_ACQUIRE);
  if (!HeaderIntact()) {
    ReportDamage(DamagedTable("its header was overwritten"));
    return false;
  }
  std::vector<BlockEntry> used;
  std::string why;
  if (!CheckRows(l, TableRows(), &used, &why)) {
    ReportDamage(DamagedTable(why));
    return false;
  }
  x.epoch = g_table_epoch.load(std::memory_order_acquire);
  x.layout = &l;
  x.changes = changes;
  x.rows.assign(TableRows(), TableRows() + kMaxBlocks);
  x.by_phy.clear();
  x.in_use.assign(kMaxBlocks / 64, 0);
  x.owners.clear();
  x.free.clear();
  x.free.resize(l.zones.size());
  x.used.assign(l.zones.size(), 0);
  x.zones_overlap = false;
  for (size_t i = 0; i < l.zones.size(); ++i) {
    for (size_t j = i + 1; j < l.zones.size(); ++j) {
      const ZoneLayout &a = l.zones[i], &b = l.zones[j];
      if (a.phy_addr < b.phy_addr + b.size && b.phy_addr < a.phy_addr + a.size) x.zones_overlap = true;
    }
    x.free[i].insert(std::make_pair(l.zones[i].phy_addr, l.zones[i].size));
  }
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (x.rows[i].in_use != 0 && !IndexAdd(l, i, x.rows[i])) return false;  // CheckRows passed: never
  }
  x.removed.clear();
  x.lookups = 0;
  x.valid = true;
  DropOutsideEverywhere();
  return true;
}

// Brings the index up to the shared rows: nothing to do while the change
// counter is the one it shows; the rows that differ from its copy when
// another process changed the table; everything when the table was opened
// anew or a row fails its checks (so damage is reported as CheckRows words
// it). Called with g_table_mutex and the table's flock held.
bool SyncIndex(const Layout& l) {
  TableIndex& x = g_index;
  if (!x.valid || x.epoch != g_table_epoch.load(std::memory_order_acquire) || x.layout != &l) {
    return RebuildIndex(l);
  }
  const uint32_t changes = __atomic_load_n(ChangeCounter(), __ATOMIC_ACQUIRE);
  if (changes == x.changes) return true;
  if (!HeaderIntact()) return RebuildIndex(l);
  const BlockEntry* rows = TableRows();
  std::vector<std::pair<uint32_t, BlockEntry>> changed;
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (std::memcmp(&x.rows[i], &rows[i], sizeof(BlockEntry)) != 0) changed.emplace_back(i, rows[i]);
  }
  g_snapshot.reset();
  x.removed.clear();
  for (const auto& [i, now] : changed) {
    if (x.rows[i].in_use != 0) IndexRemove(l, i);
  }
  std::string why;
  for (const auto& [i, now] : changed) {
    x.rows[i] = now;
    if (now.in_use == 0) continue;
    if (!CheckRow(l, i, now, &why) || IndexOverlaps(now) || !IndexAdd(l, i, now)) return RebuildIndex(l);
  }
  x.changes = changes;
  x.lookups = 0;
  DropOutside(x.removed);
  x.removed.clear();
  return true;
}

// Whether the index shows the table as it stands. Called with g_table_mutex held.
bool IndexCurrent(const Layout& l) {
  const TableIndex& x = g_index;
  return x.valid && x.epoch == g_table_epoch.load(std::memory_order_acquire) && x.layout == &l &&
         __atomic_load_n(ChangeCounter(), __ATOMIC_ACQUIRE) == x.changes;
}

// Brings the index up to the table under a shared flock when it is behind.
// Called with g_table_mutex held; false when the table cannot be opened or
// is damaged (errno EIO), or another process kept it locked (EBUSY).
bool IndexUpToDate(const Layout& l) {
  if (!OpenTable()) {
    if (errno != EBUSY) errno = EIO;
    return false;
  }
  if (IndexCurrent(l)) return true;
  if (internal::LockDieFile(g_table.fd, LOCK_SH, g_table.root + "/.state/blocks.tab") != 0) return false;
  const bool ok = SyncIndex(l);
  flock(g_table.fd, LOCK_UN);
  if (!ok) errno = EIO;
  return ok;
}

// Whether this thread's copy of the rows is the table's current content.
bool SnapshotCurrent(const SnapshotHold& h) {
  const Snapshot* s = h.snapshot.get();
  return s != nullptr && s->epoch == g_table_epoch.load(std::memory_order_acquire) &&
         h.root == RootSerial() && __atomic_load_n(s->counter, __ATOMIC_ACQUIRE) == s->changes;
}

// The in-use block (of the checked, sorted blocks) that holds
// [phy, phy + size), or null.
const BlockEntry* BlockHolding(const std::vector<BlockEntry>& used, uint64_t phy, uint64_t size) {
  auto it = std::upper_bound(used.begin(), used.end(), phy,
                             [](uint64_t p, const BlockEntry& b) { return p < b.phy; });
  if (it == used.begin()) return nullptr;
  const BlockEntry& b = *--it;
  const uint64_t off = phy - b.phy;
  return off < b.size && size <= b.size - off ? &b : nullptr;
}

// The allocated block that holds [phy, phy + size): 0 with it in *out,
// ENXIO when no block holds the range, EIO when the table cannot be opened or
// is damaged. No lock and no shared write while no process has changed the
// table since this thread last took a copy of it; otherwise answered from the
// index under g_table_mutex. A copy for every thread (O(blocks) to make) is
// published once the table has stayed unchanged for a number of look-ups
// that grows with its blocks, so that it costs a constant per look-up.
int FindBlock(const Layout& l, uint64_t phy, uint64_t size, BlockEntry* out) {
  SnapshotHold& hold = internal::ThreadState<SnapshotHold>::Get();
  if (SnapshotCurrent(hold)) {
    const BlockEntry* b = BlockHolding(hold.snapshot->used, phy, size);
    if (b == nullptr) return ENXIO;
    *out = *b;
    return 0;
  }
  std::lock_guard<std::mutex> g(g_table_mutex);
  if (!IndexUpToDate(l)) return errno;
  TableIndex& x = g_index;
  if (!(g_snapshot && g_snapshot->epoch == x.epoch && g_snapshot->changes == x.changes) &&
      ++x.lookups >= 8 + x.by_phy.size() / 16) {
    auto s = std::make_shared<Snapshot>();
    s->epoch = x.epoch;
    s->counter = ChangeCounter();
    s->changes = x.changes;
    s->used.reserve(x.by_phy.size());
    for (const auto& [p, row] : x.by_phy) s->used.push_back(x.rows[row]);
    g_snapshot = std::move(s);
  }
  if (g_snapshot && g_snapshot->epoch == x.epoch && g_snapshot->changes == x.changes) {
    hold.snapshot = g_snapshot;
    hold.root = RootSerial();
  }
  const BlockEntry* b = IndexHolding(phy, size);
  if (b == nullptr) return ENXIO;
  *out = *b;
  return 0;
}

// Exclusive use of the shared rows for a change. ok() is false when the table
// cannot be opened or is damaged (nothing is then changed). Add and Remove
// change a row and the index together; the table is marked changed for
// every process when the lock is released, and then this process's
// mappings of the blocks taken out are dropped.
class TableLock {
 public:
  explicit TableLock(const Layout& l) : l_(l), g_(g_table_mutex) {
    if (!OpenTable()) {
      if (errno == EBUSY) error_ = EBUSY;
      return;
    }
    if (internal::LockDieFile(g_table.fd, LOCK_EX, g_table.root + "/.state/blocks.tab") != 0) {
      error_ = EBUSY;
      return;
    }
    locked_ = true;
    if (!SyncIndex(l)) return;
    g_index.removed.clear();
    ok_ = true;
  }
  ~TableLock() {
    if (!locked_) return;
    if (changed_) {
      g_index.changes = __atomic_add_fetch(ChangeCounter(), 1, __ATOMIC_RELEASE);
      g_index.lookups = 0;
      g_snapshot.reset();
    }
    flock(g_table.fd, LOCK_UN);
    if (changed_) {
      DropOutside(g_index.removed);
      g_index.removed.clear();
    }
  }
  bool ok() const { return ok_; }
  // The request's error when not ok(): EBUSY when another process kept the
  // table locked, EIO when it cannot be opened or is damaged.
  int error() const { return error_; }
  // Fills the free row `row` with b, an in-use block that the index shows free.
  void Add(uint32_t row, const BlockEntry& b) {
    BlockEntry* rows = TableRows();
    rows[row] = b;
    g_index.rows[row] = b;
    changed_ = true;
    if (!IndexAdd(l_, row, b)) g_index.valid = false;  // read again on the next request
  }
  // Frees the in-use row `row`.
  void Remove(uint32_t row) {
    IndexRemove(l_, row);
    std::memset(&TableRows()[row], 0, sizeof(BlockEntry));
    std::memset(&g_index.rows[row], 0, sizeof(BlockEntry));
    changed_ = true;
  }

 private:
  const Layout& l_;
  std::lock_guard<std::mutex> g_;
  bool locked_ = false;
  bool ok_ = false;
  bool changed_ = false;
  int error_ = EIO;
};

// Opens the backing file of a zone. Called with g_zone_mutex held.
int OpenZoneFile(const ZoneLayout& z) {
  auto known = g_zone_fd_by_layout.find(&z);
  if (known != g_zone_fd_by_layout.end()) return known->second;
  const std::string key = Root() + "\n" + z.name;
  auto it = g_zone_fds.find(key);
  if (it != g_zone_fds.end()) {
    g_zone_fd_by_layout[&z] = it->second;
    return it->second;
  }
  const internal::DieModes modes = internal::CurrentDieModes();
  if (internal::MakeDieDir(StateDir(), modes.dir) != 0) return -1;
  int fd = internal::OpenDieFile(StateDir() + "/zone-" + z.name + ".mem", O_RDWR | O_CREAT, modes.file);
  if (fd < 0) {
    if (errno == EINVAL) ReportDamage("the backing file of zone " + z.name + " is not a regular file");
    return -1;
  }
  struct stat st;
  const bool stat_ok = fstat(fd, &st) == 0;
  if (stat_ok && !S_ISREG(st.st_mode)) {
    ReportDamage("the backing file of zone " + z.name + " is not a regular file");
  }
  if (!stat_ok || !S_ISREG(st.st_mode) ||
      (static_cast<uint64_t>(st.st_size) < z.size && ftruncate(fd, static_cast<off_t>(z.size)) != 0)) {
    close(fd);
    return -1;
  }
  g_zone_fds[key] = fd;
  g_zone_fd_by_layout[&z] = fd;
  return fd;
}

// This thread's record of a zone's backing file (and view), made from the
// process's on first use; null when the file cannot be opened.
ZoneFiles* ZoneFilesOf(const ZoneLayout& z) {
  ZoneCache& c = internal::ThreadState<ZoneCache>::Get();
  const uint64_t epoch = g_zone_epoch.load(std::memory_order_acquire);
  if (c.epoch != epoch) {
    c.zones.clear();
    c.epoch = epoch;
  }
  for (ZoneFiles& f : c.zones) {
    if (f.zone == &z) return &f;
  }
  std::lock_guard<std::mutex> g(g_zone_mutex);
  const int fd = OpenZoneFile(z);
  if (fd < 0) return nullptr;
  auto view = g_zone_views.find(fd);
  c.zones.push_back(ZoneFiles{&z, fd, view == g_zone_views.end() ? nullptr : view->second});
  return &c.zones.back();
}

int ZoneFd(const ZoneLayout& z) {
  const ZoneFiles* f = ZoneFilesOf(z);
  return f == nullptr ? -1 : f->fd;
}

// A view of the whole zone, made on first use.
uint8_t* ViewOf(const ZoneLayout& z) {
  ZoneFiles* f = ZoneFilesOf(z);
  if (f == nullptr) return nullptr;
  if (f->view != nullptr) return f->view;
  std::lock_guard<std::mutex> g(g_zone_mutex);
  auto it = g_zone_views.find(f->fd);
  if (it == g_zone_views.end()) {
    void* p = mmap(nullptr, static_cast<size_t>(z.size), PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    it = g_zone_views.emplace(f->fd, static_cast<uint8_t*>(p)).first;
  }
  f->view = it->second;
  return f->view;
}

const ZoneLayout* ZoneOfAddr(const Layout& l, uint64_t phy) {
  for (const auto& z : l.zones) {
    if (phy >= z.phy_addr && phy - z.phy_addr < z.size) return &z;
  }
  return nullptr;
}

const ZoneLayout* ZoneByName(const Layout& l, const std::string& name) {
  for (const auto& z : l.zones) {
    if (z.name == name) return &z;
  }
  return nullptr;
}

// Releases a block's pages so a later allocation reads zeros.
void ReleasePages(const Layout& l, const BlockEntry& b) {
  const ZoneLayout* z = ZoneOfAddr(l, b.phy);
  // Rows are checked before use; never touch bytes outside the block's zone.
  if (!z || b.size > z->size - (b.phy - z->phy_addr)) return;
  int fd = ZoneFd(*z);
  if (fd < 0) return;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(b.phy - z->phy_addr), static_cast<off_t>(b.size)) != 0) {
    // No hole punching on this file system: clear the bytes instead.
    std::vector<char> zero(1 << 16, 0);
    for (uint64_t done = 0; done < b.size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(zero.size(), b.size - done));
      if (pwrite(fd, zero.data(), n, static_cast<off_t>(b.phy - z->phy_addr + done)) < 0) break;
      done += n;
    }
  }
}

// Frees the blocks of processes that have ended, as the driver does when a
// process goes away: each other owner of blocks is asked after once (this
// process is alive), and only a dead owner's rows are walked. Called with the
// table lock held.
void ReclaimDead(const Layout& l, TableLock* lock) {
  std::vector<int32_t> dead;
  for (const auto& [pid, sum] : g_index.owners) {
    if (pid != CurrentPid() && !Alive(pid)) dead.push_back(pid);
  }
  if (dead.empty()) return;
  std::vector<uint32_t> rows;
  for (const auto& [phy, row] : g_index.by_phy) {
    if (std::binary_search(dead.begin(), dead.end(), g_index.rows[row].pid)) rows.push_back(row);
  }
  for (uint32_t row : rows) {
    ReleasePages(l, g_index.rows[row]);
    lock->Remove(row);
  }
}

// The lowest free row of the index; false when every row is in use.
bool FreeRow(uint32_t* row) {
  const std::vector<uint64_t>& bits = g_index.in_use;
  for (size_t w = 0; w < bits.size(); ++w) {
    if (bits[w] != ~0ULL) {
      *row = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(~bits[w])));
      return true;
    }
  }
  return false;
}

// First fit in address order over every block whose address lies in zone z,
// for layouts whose zones overlap (where a zone's free ranges alone do not
// say what is free).
bool FirstFitWalk(const ZoneLayout& z, uint64_t need, uint64_t* start) {
  uint64_t cursor = z.phy_addr;
  const uint64_t end = z.phy_addr + z.size;
  for (auto it = g_index.by_phy.lower_bound(z.phy_addr); it != g_index.by_phy.end() && it->first < end; ++it) {
    const BlockEntry& b = g_index.rows[it->second];
    if (b.phy >= cursor && b.phy - cursor >= need) {
      *start = cursor;
      return true;
    }
    cursor = std::max(cursor, b.phy + b.size);
  }
  if (cursor > end || end - cursor < need) return false;
  *start = cursor;
  return true;
}

int Allocate(const Layout& l, void* rec) {
  const uint64_t size = Get<uint64_t>(rec, kReqSize);
  std::string block_name, zone_name;
  if (!FieldName(rec, kReqBlockName, &block_name) || !FieldName(rec, kReqZoneName, &zone_name)) {
    return Fail(EINVAL);
  }
  const ZoneLayout* z = ZoneByName(l, zone_name);
  if (!z) return Fail(ENOENT);
  if (size == 0 || size > z->size) return Fail(size == 0 ? EINVAL : ENOMEM);
  const uint64_t need = RoundUpPage(size);
  TableLock lock(l);
  if (!lock.ok()) return Fail(lock.error());
  ReclaimDead(l, &lock);
  uint32_t row = 0;
  if (!FreeRow(&row)) return Fail(ENOMEM);
  // First fit in address order.
  uint64_t start = 0;
  const bool found = g_index.zones_overlap ? FirstFitWalk(*z, need, &start)
                                           : g_index.free[ZoneNumber(l, z)].FirstFit(need, &start);
  if (!found) return Fail(ENOMEM);
  if (ZoneFd(*z) < 0) return Fail(EIO);
  BlockEntry b;
  std::memset(&b, 0, sizeof b);
  b.phy = start;
  b.size = need;
  b.pid = CurrentPid();
  b.in_use = 1;
  std::memcpy(b.name, block_name.c_str(), block_name.size() + 1);
  std::memcpy(b.zone, zone_name.c_str(), zone_name.size() + 1);
  lock.Add(row, b);
  Put<uint64_t>(rec, kReqPhy, start);
  return 0;
}

// Frees the block that starts at phy when this process owns it: a stale
// address never frees a block that another process has been given since.
int Free(const Layout& l, void* rec) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  TableLock lock(l);
  if (!lock.ok()) return Fail(lock.error());
  auto it = g_index.by_phy.find(phy);
  if (it == g_index.by_phy.end()) return Fail(EINVAL);
  const uint32_t row = it->second;
  if (g_index.rows[row].pid != CurrentPid()) return Fail(EPERM);
  ReleasePages(l, g_index.rows[row]);
  lock.Remove(row);
  return 0;
}

void UnmapParked(Shard* s, const Parked& p) {
  munmap(reinterpret_cast<void*>(p.base), p.length);
  s->parked_bytes -= p.length;
}

// A parked mapping of exactly these pages with this access, or null. Called
// with the shard's lock held.
void* TakeParked(Shard* s, int zone_fd, uint64_t zone_off, size_t length, int prot) {
  for (auto it = s->parked.rbegin(); it != s->parked.rend(); ++it) {
    if (it->zone_fd != zone_fd || it->zone_off != zone_off || it->length != length || it->prot != prot) continue;
    const Parked p = *it;
    s->parked.erase(std::next(it).base());
    s->parked_bytes -= p.length;
    return reinterpret_cast<void*>(p.base);
  }
  return nullptr;
}

// Unmaps, in one shard, the parked mappings whose pages are no longer inside
// an allocated block, and the translations (request 12) whose block is no
// longer allocated. A translation lives as long as its descriptor otherwise,
// and processes that translate block after block (the per-run check of
// caller outputs) would gather one per block ever translated. Called with
// g_table_mutex held and the index current.
void DropOutsideIn(Shard& s) {
  std::lock_guard<internal::ShortLock> g(s.mu);
  for (auto it = s.parked.begin(); it != s.parked.end();) {
    if (IndexHolding(it->phy, it->length) != nullptr) {
      ++it;
      continue;
    }
    UnmapParked(&s, *it);
    it = s.parked.erase(it);
  }
  for (auto it = s.mappings.begin(); it != s.mappings.end();) {
    if (!it->translation || IndexHolding(it->phy, it->size) != nullptr) {
      ++it;
      continue;
    }
    munmap(reinterpret_cast<void*>(it->base), it->length);
    it = s.mappings.erase(it);
  }
}

// After the table was read anew: every shard.
void DropOutsideEverywhere() {
  for (Shard& s : g_shards) DropOutsideIn(s);
}

// After blocks were taken out: the shards of those blocks. A parked mapping
// or a translation is kept in the shard of the block it lies in (its key),
// and is only kept there while that block holds its pages (see GiveBack and
// MapRange), so no other shard can hold one of the blocks taken out.
void DropOutside(const std::vector<std::pair<uint64_t, uint64_t>>& removed) {
  for (const auto& [phy, size] : removed) DropOutsideIn(ShardOf(phy));
}

// Whether [phy, phy + length) lies in the allocated block at key, from this
// thread's copy of the table: 1 yes, 0 no, -1 the copy is behind the table.
int HeldNow(uint64_t key, uint64_t phy, uint64_t length) {
  const SnapshotHold& hold = internal::ThreadState<SnapshotHold>::Get();
  if (!SnapshotCurrent(hold)) return -1;
  const BlockEntry* b = BlockHolding(hold.snapshot->used, phy, length);
  return b != nullptr && b->phy == key ? 1 : 0;
}

// The same from the index. Called with g_table_mutex held.
bool HeldInIndex(const Layout* l, uint64_t key, uint64_t phy, uint64_t length) {
  if (l == nullptr || !IndexUpToDate(*l)) return false;
  const BlockEntry* b = IndexHolding(phy, length);
  return b != nullptr && b->phy == key;
}

// Whether [phy, phy + length) lies in the allocated block at key, decided
// with the shard's lock held through *g: a free of that block in this process
// changes the table before it drops the mappings of the block's shard (under
// the same lock), so what is kept in the shard after a "yes" is seen by that
// drop. When this thread's copy of the table is behind, *g is released and
// taken again under g_table_mutex (held through *t on return), so that no
// free of this process runs between the answer and its use.
bool HeldUnderShardLock(const Layout* l, uint64_t key, uint64_t phy, uint64_t length,
                        std::unique_lock<internal::ShortLock>* g, std::unique_lock<std::mutex>* t) {
  const int held = HeldNow(key, phy, length);
  if (held >= 0) return held == 1;
  g->unlock();
  *t = std::unique_lock<std::mutex>(g_table_mutex);
  const bool yes = HeldInIndex(l, key, phy, length);
  g->lock();
  return yes;
}

// Gives a mapping back: parked in its shard while its pages are inside its
// block, unmapped when they are not, when it is large or when the shard
// keeps too many. Called with the shard's lock held.
void Release(Shard* s, const Mapping& m, bool park) {
  if (!park || m.length > kMaxParkedBytes) {
    munmap(reinterpret_cast<void*>(m.base), m.length);
    return;
  }
  s->parked.push_back(Parked{m.zone_fd, m.zone_off, m.length, m.base, m.prot, m.phy - (m.vir - m.base)});
  s->parked_bytes += m.length;
  while (s->parked.size() > kMaxParked || s->parked_bytes > kMaxParkedBytes) {
    UnmapParked(s, s->parked.front());
    s->parked.erase(s->parked.begin());
  }
}

// Gives back a mapping already taken out of shard s, whose lock is held
// through *g (see HeldUnderShardLock).
void GiveBack(const Layout* l, Shard* s, std::unique_lock<internal::ShortLock>* g, const Mapping& m) {
  std::unique_lock<std::mutex> t;
  const uint64_t first = m.phy - (m.vir - m.base);
  const bool park = m.length <= kMaxParkedBytes && HeldUnderShardLock(l, m.key, first, m.length, g, &t);
  Release(s, m, park);
}

// Removes the user address of a mapping of requests 5, 6, 9 and 10 from the
// index. Called with the mapping's shard lock held.
void ForgetVir(uint64_t vir) {
  VirShard& v = VirShardOf(vir);
  std::lock_guard<internal::ShortLock> g(v.mu);
  if (auto* e = v.Find(vir)) {
    *e = v.key.back();
    v.key.pop_back();
  }
}

// The block key of the mapping (of requests 5, 6, 9, 10) at user address vir;
// false when there is none.
bool KeyOfVir(uint64_t vir, uint64_t* key) {
  VirShard& v = VirShardOf(vir);
  std::lock_guard<internal::ShortLock> g(v.mu);
  const auto* e = v.Find(vir);
  if (e == nullptr) return false;
  *key = e->second;
  return true;
}

// Maps [phy, phy + size) of one block into the process.
int MapRange(const Layout& l, uint64_t phy, uint64_t size, int prot, bool share, bool translation,
             int fd, uint64_t* vir) {
  if (size == 0) return Fail(EINVAL);
  BlockEntry b;
  if (const int e = FindBlock(l, phy, size, &b)) return Fail(e);
  const uint64_t key = b.phy;
  const ZoneLayout* z = ZoneOfAddr(l, phy);
  if (!z) return Fail(ENXIO);
  const int zfd = ZoneFd(*z);
  if (zfd < 0) return Fail(EIO);
  const uint64_t off = phy - z->phy_addr;
  const uint64_t aligned = off & ~(kPage - 1);
  const uint64_t delta = off - aligned;
  const size_t length = static_cast<size_t>(RoundUpPage(delta + size));
  Shard& s = ShardOf(key);
  void* p;
  {
    std::lock_guard<internal::ShortLock> g(s.mu);
    p = TakeParked(&s, zfd, aligned, length, prot);
  }
  if (p == nullptr) p = mmap(nullptr, length, prot, MAP_SHARED, zfd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return -1;
  Mapping m;
  m.key = key;
  m.base = reinterpret_cast<uintptr_t>(p);
  m.length = length;
  m.vir = m.base + delta;
  m.phy = phy;
  m.size = size;
  m.share = share;
  m.translation = translation;
  m.fd = fd;
  m.zone_fd = zfd;
  m.zone_off = aligned;
  m.prot = prot;
  std::unique_lock<internal::ShortLock> g(s.mu);
  std::unique_lock<std::mutex> t;
  // A translation is dropped with its block, so it is kept only while the
  // block is there (a free on another thread may have come between).
  if (translation && !HeldUnderShardLock(&l, key, phy, size, &g, &t)) {
    munmap(p, length);
    return Fail(ENXIO);
  }
  s.mappings.push_back(m);
  if (!translation) {
    VirShard& v = VirShardOf(m.vir);
    std::lock_guard<internal::ShortLock> gv(v.mu);
    if (auto* e = v.Find(m.vir)) {
      e->second = key;
    } else {
      v.key.emplace_back(m.vir, key);
    }
  }
  *vir = m.vir;
  return 0;
}

int Map(const Layout& l, int fd, void* rec, bool share) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  const uint64_t size = Get<uint64_t>(rec, kReqSize);
  const uint32_t bits = Get<uint32_t>(rec, kReqProt);
  const uint32_t prot = bits & 0xff;
  const uint32_t flags = (bits >> 8) & 0xfff;
  // Shared mappings only, readable and/or writable, nothing else.
  if ((bits >> 20) != 0 || flags != MAP_SHARED || prot == 0 || (prot & ~3u) != 0) {
    return Fail(EINVAL);
  }
  uint64_t vir = 0;
  if (MapRange(l, phy, size, static_cast<int>(prot), share, false, fd, &vir) != 0) return -1;
  Put<uint64_t>(rec, kReqVir, vir);
  return 0;
}

// Request 8: finds the mapping that starts at vir_addr and reports it.
int MapInfo(void* rec) {
  const uint64_t vir = Get<uint64_t>(rec, kReqVir);
  uint64_t key = 0;
  if (!KeyOfVir(vir, &key)) return Fail(EINVAL);
  Shard& s = ShardOf(key);
  std::lock_guard<internal::ShortLock> g(s.mu);
  for (const auto& m : s.mappings) {
    if (!m.translation && m.vir == vir) {
      Put<uint64_t>(rec, kReqPhy, m.phy);
      Put<uint64_t>(rec, kReqSize, m.size);
      return 0;
    }
  }
  return Fail(EINVAL);
}

// Requests 7 and 11: removes the mapping that starts at vir_addr.
int Unmap(const Layout& l, void* rec, bool share) {
  const uint64_t vir = Get<uint64_t>(rec, kReqVir);
  uint64_t key = 0;
  if (!KeyOfVir(vir, &key)) return Fail(EINVAL);
  Shard& s = ShardOf(key);
  std::unique_lock<internal::ShortLock> g(s.mu);
  for (auto it = s.mappings.begin(); it != s.mappings.end(); ++it) {
    if (!it->translation && it->vir == vir) {
      if (it->share != share) return Fail(EINVAL);
      ForgetVir(vir);
      const Mapping m = *it;
      s.mappings.erase(it);
      GiveBack(&l, &s, &g, m);
      return 0;
    }
  }
  return Fail(EINVAL);
}

// A mapping (any kind) that satisfies match: first in the shard of the block
// key, then in every other shard (a mapping made while another block held
// the same pages is kept under that block's key). Writes it to *out.
template <typename Match>
bool FindMapping(uint64_t key, Match match, Mapping* out) {
  const size_t first = ShardIndex(key);
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = g_shards[(first + i) % kShards];
    std::lock_guard<internal::ShortLock> g(s.mu);
    for (const auto& m : s.mappings) {
      if (match(m)) {
        *out = m;
        return true;
      }
    }
  }
  return false;
}

// Request 12: the user address of a physical range, mapping its block when
// the process has no mapping of the range yet.
int Translate(const Layout& l, int fd, void* rec) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  const uint64_t size = Get<uint64_t>(rec, kReqSize);
  if (size == 0) return Fail(EINVAL);
  // Only allocated memory translates, even where an old mapping still covers
  // a freed block.
  BlockEntry b;
  if (const int e = FindBlock(l, phy, size, &b)) return Fail(e);
  const uint64_t block_phy = b.phy, block_size = b.size;
  Mapping found;
  if (FindMapping(block_phy,
                  [&](const Mapping& m) {
                    return phy >= m.phy && phy - m.phy < m.size && size <= m.size - (phy - m.phy);
                  },
                  &found)) {
    Put<uint64_t>(rec, kReqVir, found.vir + (phy - found.phy));
    return 0;
  }
  uint64_t vir = 0;
  if (MapRange(l, block_phy, block_size, PROT_READ | PROT_WRITE, false, true, fd, &vir) != 0) {
    return -1;
  }
  Put<uint64_t>(rec, kReqVir, vir + (phy - block_phy));
  return 0;
}

int CacheBlock(const Layout& l, void* rec, bool clean) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  BlockEntry b;
  if (const int e = FindBlock(l, phy, 1, &b)) return Fail(e);
  clean ? CountCacheClean() : CountCacheInvalidate();
  return 0;
}

int CacheRange(const Layout& l, void* rec, bool clean) {
  const uint64_t phy = Get<uint64_t>(rec, 0);
  const uint64_t vir = Get<uint64_t>(rec, 8);
  const uint64_t size = Get<uint64_t>(rec, 16);
  if (size == 0 || vir == 0) return Fail(EINVAL);
  BlockEntry b;
  if (const int e = FindBlock(l, phy, size, &b)) return Fail(e);
  const uint64_t key = b.phy;
  // The user range must be a mapping of the same physical bytes.
  Mapping found;
  if (!FindMapping(key,
                   [&](const Mapping& m) {
                     return vir >= m.vir && vir - m.vir < m.size && size <= m.size - (vir - m.vir) &&
                            vir - m.vir == phy - m.phy && phy >= m.phy;
                   },
                   &found)) {
    return Fail(EFAULT);
  }
  clean ? CountCacheClean() : CountCacheInvalidate();
  return 0;
}

// The used bytes per zone and per owner after the blocks of ended processes
// have been freed, for the reports; false when the table cannot be opened or
// is damaged.
bool LiveSums(const Layout& l, std::vector<uint64_t>* by_zone, std::map<int32_t, OwnerSum>* by_owner) {
  TableLock lock(l);
  if (!lock.ok()) return false;
  ReclaimDead(l, &lock);
  if (by_zone != nullptr) *by_zone = g_index.used;
  if (by_owner != nullptr) *by_owner = g_index.owners;
  return true;
}

// The used bytes of the zones called name (counted by the zone of each
// block's address, as the reports always were).
uint64_t UsedOfName(const Layout& l, const std::vector<uint64_t>& used, const std::string& name) {
  uint64_t sum = 0;
  for (size_t i = 0; i < l.zones.size() && i < used.size(); ++i) {
    if (l.zones[i].name == name) sum += used[i];
  }
  return sum;
}

void PutSlot(void* rec, size_t slot, const ZoneLayout& z, uint64_t used) {
  const size_t base = kInfoSlots + slot * kSlotSize;
  Put<uint64_t>(rec, base, z.phy_addr);
  Put<uint64_t>(rec, base + 8, z.size);
  Put<uint64_t>(rec, base + 16, used > z.size ? 0 : z.size - used);
  char name[32] = {0};
  std::memcpy(name, z.name.c_str(), std::min<size_t>(z.name.size(), 31));
  std::memcpy(static_cast<uint8_t*>(rec) + base + 24, name, 32);
}

int ZoneTable(const Layout& l, void* rec) {
  std::vector<uint64_t> used;
  if (!LiveSums(l, &used, nullptr)) return Fail(EIO);
  std::memset(rec, 0, 1800);
  const size_t n = std::min<size_t>(l.zones.size(), 32);
  static_cast<uint8_t*>(rec)[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) PutSlot(rec, i, l.zones[i], UsedOfName(l, used, l.zones[i].name));
  return 0;
}

int ZoneByNameRequest(const Layout& l, void* rec) {
  std::string name;
  if (!FieldName(rec, kInfoSlots + 24, &name)) return Fail(EINVAL);
  const ZoneLayout* z = ZoneByName(l, name);
  if (!z) return Fail(ENOENT);
  std::vector<uint64_t> used;
  if (!LiveSums(l, &used, nullptr)) return Fail(EIO);
  PutSlot(rec, 0, *z, UsedOfName(l, used, z->name));
  return 0;
}

int ZoneOfAddrRequest(const Layout& l, void* rec) {
  const ZoneLayout* z = ZoneOfAddr(l, Get<uint64_t>(rec, kInfoSlots));
  if (!z) return Fail(ENXIO);
  char name[32] = {0};
  std::memcpy(name, z->name.c_str(), std::min<size_t>(z->name.size(), 31));
  std::memcpy(static_cast<uint8_t*>(rec) + kInfoSlots + 24, name, 32);
  return 0;
}

int PidSums(const Layout& l, void* rec) {
  std::map<int32_t, OwnerSum> sums;
  if (!LiveSums(l, nullptr, &sums)) return Fail(EIO);
  std::memset(rec, 0, 1032);
  uint32_t n = 0;
  for (const auto& [pid, sum] : sums) {
    if (n == 64) break;  // the record has 64 slots
    Put<int32_t>(rec, 8 + 16 * n, pid);
    Put<uint64_t>(rec, 8 + 16 * n + 8, sum.bytes);
    ++n;
  }
  Put<uint32_t>(rec, 0, n);
  return 0;
}

int Register(int fd, void* rec) {
  Registration r{Get<int32_t>(rec, 0), Get<int32_t>(rec, 4), Get<int32_t>(rec, 8)};
  // The triple must name this process's own open nodes.
  if (r.mm_fd != fd) return Fail(EINVAL);
  if (r.sysdma0_fd != -1 && KindOfFd(r.sysdma0_fd) != NodeKind::kSysdma0) return Fail(EBADF);
  if (r.sysdma1_fd != -1 && KindOfFd(r.sysdma1_fd) != NodeKind::kSysdma1) return Fail(EBADF);
  std::lock_guard<std::mutex> g(g_reg_mutex);
  g_registrations.push_back(r);
  return 0;
}

int LookUp(void* rec) {
  const uint64_t selector = Get<uint64_t>(rec, 16);
  std::lock_guard<std::mutex> g(g_reg_mutex);
  if (selector >= g_registrations.size()) return Fail(ENOENT);
  const Registration& r = g_registrations[selector];
  Put<int32_t>(rec, 0, r.mm_fd);
  Put<int32_t>(rec, 4, r.sysdma0_fd);
  Put<int32_t>(rec, 8, r.sysdma1_fd);
  return 0;
}

}  // namespace

size_t ZnmemRecordSize(unsigned long request) {
  switch (request) {
    case 1: case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 41: case 42:
      return 120;
    case 61: case 62: case 111: case 112:
      return 24;
    case 81: case 82: case 83:
      return 1800;
    case 101:
      return 1032;
    default:
      return 0;
  }
}

int ZnmemRequest(int fd, unsigned long request, void* arg) {
  const Layout* layout = ActiveLayout();
  if (!layout) return Fail(EIO);
  const Layout& l = *layout;
  switch (request) {
    case 1: return Allocate(l, arg);
    case 3: return Free(l, arg);
    case 5: return Map(l, fd, arg, false);
    case 6: return Map(l, fd, arg, false);
    case 7: return Unmap(l, arg, false);
    case 8: return MapInfo(arg);
    case 9: return Map(l, fd, arg, true);
    case 10: return Map(l, fd, arg, true);
    case 11: return Unmap(l, arg, true);
    case 12: return Translate(l, fd, arg);
    case 41: return CacheBlock(l, arg, true);
    case 42: return CacheBlock(l, arg, false);
    case 61: return CacheRange(l, arg, true);
    case 62: return CacheRange(l, arg, false);
    case 81: return ZoneTable(l, arg);
    case 82: return ZoneByNameRequest(l, arg);
    case 83: return ZoneOfAddrRequest(l, arg);
    case 101: return PidSums(l, arg);
    case 111: return Register(fd, arg);
    case 112: return LookUp(arg);
    default: return Fail(ENOTTY);
  }
}

int SysdmaRequest(int, int, unsigned long request, void* arg) {
  if (request != 0x40046300UL) return Fail(ENOTTY);
  const uint64_t dst = Get<uint64_t>(arg, 0);
  const uint64_t src = Get<uint64_t>(arg, 8);
  const uint64_t size = Get<uint64_t>(arg, 16);
  if (size == 0 || size > kMaxDmaBytes) return Fail(EINVAL);
  if (!ActiveLayout()) return Fail(EIO);
  // Each range lies inside one allocated block, one engine bank or one
  // scratch pad; an overlapping copy within one of them behaves like memmove.
  std::shared_ptr<void> ks, kd;
  const uint8_t* s = PhysRange(src, size, &ks);
  uint8_t* d = PhysRange(dst, size, &kd);
  if (!s || !d) return Fail(EFAULT);
  std::memmove(d, s, static_cast<size_t>(size));
  CountDma(size);
  return 0;
}

uint8_t* PhysRange(uint64_t phy, uint64_t size, std::shared_ptr<void>* keep) {
  const Layout* layout = ActiveLayout();
  if (!layout) return nullptr;
  const Layout& l = *layout;
  BlockEntry b;
  if (FindBlock(l, phy, size, &b) == 0) {
    const ZoneLayout* z = ZoneOfAddr(l, phy);
    if (!z) return nullptr;
    // A zone view stays mapped for the life of the process (see
    // ZnmemForgetState), so the copy needs no reference to it.
    uint8_t* v = ViewOf(*z);
    return v == nullptr ? nullptr : v + (phy - z->phy_addr);
  }
  return AliasedRange(phy, size, keep);
}

int HmmUnmapByPhy(void* rec) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  for (Shard& s : g_shards) {
    std::unique_lock<internal::ShortLock> g(s.mu);
    for (auto it = s.mappings.begin(); it != s.mappings.end(); ++it) {
      if (!it->translation && !it->share && it->phy == phy) {
        ForgetVir(it->vir);
        const Mapping m = *it;
        s.mappings.erase(it);
        GiveBack(ActiveLayout(), &s, &g, m);
        return 0;
      }
    }
  }
  return Fail(EINVAL);
}

void ZnmemClosed(int fd) {
  for (Shard& s : g_shards) {
    std::lock_guard<internal::ShortLock> g(s.mu);
    for (auto it = s.mappings.begin(); it != s.mappings.end();) {
      if (it->translation && it->fd == fd) {
        munmap(reinterpret_cast<void*>(it->base), it->length);
        it = s.mappings.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard<std::mutex> g(g_reg_mutex);
  g_registrations.erase(std::remove_if(g_registrations.begin(), g_registrations.end(),
                                       [fd](const Registration& r) { return r.mm_fd == fd; }),
                        g_registrations.end());
}

void ZnmemForgetState() {
  {
    std::lock_guard<std::mutex> g(g_table_mutex);
    CloseTable();
  }
  for (Shard& s : g_shards) {
    std::lock_guard<internal::ShortLock> g(s.mu);
    for (const Parked& p : s.parked) munmap(reinterpret_cast<void*>(p.base), p.length);
    s.parked.clear();
    s.parked_bytes = 0;
  }
  std::lock_guard<std::mutex> g(g_zone_mutex);
  // The views stay mapped (a copy may be using one); their files are gone.
  g_zone_views.clear();
  for (auto& [key, fd] : g_zone_fds) close(fd);
  g_zone_fds.clear();
  g_zone_fd_by_layout.clear();
  g_zone_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void ZnmemForgetRange(uintptr_t addr, size_t length) {
  for (Shard& s : g_shards) {
    std::lock_guard<internal::ShortLock> g(s.mu);
    s.parked.erase(std::remove_if(s.parked.begin(), s.parked.end(),
                                  [&](const Parked& p) {
                                    const bool hit = p.base < addr + length && addr < p.base + p.length;
                                    if (hit) s.parked_bytes -= p.length;
                                    return hit;
                                  }),
                   s.parked.end());
    s.mappings.erase(std::remove_if(s.mappings.begin(), s.mappings.end(),
                                    [&](const Mapping& m) {
                                      const bool hit = m.base < addr + length && addr < m.base + m.length;
                                      if (hit && !m.translation) ForgetVir(m.vir);
                                      return hit;
                                    }),
                     s.mappings.end());
  }
}

}  // namespace internal
}  // namespace emu
}  // namespace zn
