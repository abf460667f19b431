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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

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
  uint32_t reserved;
};
static_assert(sizeof(TableHeader) == 16, "table header layout");

constexpr size_t kTableBytes = sizeof(TableHeader) + sizeof(BlockEntry) * kMaxBlocks;

// Field offsets of the records (little-endian, as on the die).
constexpr size_t kReqPhy = 0, kReqSize = 16, kReqVir = 32, kReqBlockName = 40, kReqZoneName = 72,
                 kReqProt = 104;
constexpr size_t kInfoSlots = 8, kSlotSize = 56;

struct Mapping {
  uintptr_t base;   // what mmap returned
  size_t length;    // what was mapped
  uint64_t vir;     // user address of phy
  uint64_t phy;
  uint64_t size;
  bool share;
  bool translation;  // made by request 12, released when its descriptor closes
  int fd;
};

struct Registration {
  int mm_fd, sysdma0_fd, sysdma1_fd;
};

std::mutex g_mutex;  // guards everything below; taken before the table's flock
struct TableFile {
  std::string root;
  pid_t pid = 0;
  int fd = -1;
  uint8_t* map = nullptr;
} g_table;
std::map<std::string, int> g_zone_fds;  // root + zone name -> backing file
pid_t g_zone_fds_pid = 0;
std::vector<Mapping> g_mappings;
std::vector<Registration> g_registrations;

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

// Opens (or re-opens after a fork: a flock is shared with the parent through
// an inherited descriptor) the allocation table of the current root.
BlockEntry* OpenTable() {
  const std::string root = Root();
  if (g_table.fd >= 0 && g_table.root == root && g_table.pid == getpid()) {
    return reinterpret_cast<BlockEntry*>(g_table.map + sizeof(TableHeader));
  }
  if (g_table.map) munmap(g_table.map, kTableBytes);
  if (g_table.fd >= 0) close(g_table.fd);
  g_table = TableFile{};
  mkdir(StateDir().c_str(), 0755);
  int fd = open((StateDir() + "/blocks.tab").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  flock(fd, LOCK_EX);
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && static_cast<size_t>(st.st_size) != kTableBytes) ok = ftruncate(fd, kTableBytes) == 0;
  void* m = ok ? mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (m != MAP_FAILED) {
    auto* h = static_cast<TableHeader*>(m);
    if (h->magic != kTableMagic || h->version != kTableVersion || h->capacity != kMaxBlocks) {
      std::memset(m, 0, kTableBytes);
      h->magic = kTableMagic;
      h->version = kTableVersion;
      h->capacity = kMaxBlocks;
    }
  }
  flock(fd, LOCK_UN);
  if (m == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  g_table.root = root;
  g_table.pid = getpid();
  g_table.fd = fd;
  g_table.map = static_cast<uint8_t*>(m);
  return reinterpret_cast<BlockEntry*>(g_table.map + sizeof(TableHeader));
}

class TableLock {
 public:
  TableLock() : rows_(OpenTable()) {
    if (rows_) flock(g_table.fd, LOCK_EX);
  }
  ~TableLock() {
    if (rows_) flock(g_table.fd, LOCK_UN);
  }
  BlockEntry* rows() const { return rows_; }

 private:
  BlockEntry* rows_;
};

int ZoneFd(const ZoneLayout& z) {
  if (g_zone_fds_pid != getpid()) {
    // Descriptors inherited over fork are fine for mapping; keep them.
    g_zone_fds_pid = getpid();
  }
  const std::string key = Root() + "\n" + z.name;
  auto it = g_zone_fds.find(key);
  if (it != g_zone_fds.end()) return it->second;
  mkdir(StateDir().c_str(), 0755);
  int fd = open((StateDir() + "/zone-" + z.name + ".mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < z.size &&
                              ftruncate(fd, static_cast<off_t>(z.size)) != 0)) {
    close(fd);
    return -1;
  }
  g_zone_fds[key] = fd;
  return fd;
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
  if (!z) return;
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
// process goes away. Called with the table lock held.
void ReclaimDead(const Layout& l, BlockEntry* rows) {
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (rows[i].in_use && !Alive(rows[i].pid)) {
      ReleasePages(l, rows[i]);
      std::memset(&rows[i], 0, sizeof rows[i]);
    }
  }
}

// The in-use block that holds [phy, phy + size), or null.
BlockEntry* BlockHolding(BlockEntry* rows, uint64_t phy, uint64_t size) {
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    BlockEntry& b = rows[i];
    if (!b.in_use || phy < b.phy) continue;
    const uint64_t off = phy - b.phy;
    if (off < b.size && size <= b.size - off) return &b;
  }
  return nullptr;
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
  TableLock lock;
  BlockEntry* rows = lock.rows();
  if (!rows) return Fail(EIO);
  ReclaimDead(l, rows);
  std::vector<std::pair<uint64_t, uint64_t>> used;  // blocks of this zone
  BlockEntry* slot = nullptr;
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (!rows[i].in_use) {
      if (!slot) slot = &rows[i];
      continue;
    }
    if (rows[i].phy >= z->phy_addr && rows[i].phy - z->phy_addr < z->size) {
      used.emplace_back(rows[i].phy, rows[i].size);
    }
  }
  if (!slot) return Fail(ENOMEM);
  std::sort(used.begin(), used.end());
  // First fit in address order.
  uint64_t cursor = z->phy_addr;
  const uint64_t end = z->phy_addr + z->size;
  bool found = false;
  for (const auto& [p, s] : used) {
    if (p >= cursor && p - cursor >= need) {
      found = true;
      break;
    }
    cursor = std::max(cursor, p + s);
  }
  if (!found && (cursor > end || end - cursor < need)) return Fail(ENOMEM);
  if (ZoneFd(*z) < 0) return Fail(EIO);
  std::memset(slot, 0, sizeof *slot);
  slot->phy = cursor;
  slot->size = need;
  slot->pid = getpid();
  slot->in_use = 1;
  std::memcpy(slot->name, block_name.c_str(), block_name.size() + 1);
  std::memcpy(slot->zone, zone_name.c_str(), zone_name.size() + 1);
  Put<uint64_t>(rec, kReqPhy, cursor);
  return 0;
}

int Free(const Layout& l, void* rec) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  TableLock lock;
  BlockEntry* rows = lock.rows();
  if (!rows) return Fail(EIO);
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (rows[i].in_use && rows[i].phy == phy) {
      ReleasePages(l, rows[i]);
      std::memset(&rows[i], 0, sizeof rows[i]);
      return 0;
    }
  }
  return Fail(EINVAL);
}

// Maps [phy, phy + size) of one block into the process.
int MapRange(const Layout& l, uint64_t phy, uint64_t size, int prot, bool share, bool translation,
             int fd, uint64_t* vir) {
  if (size == 0) return Fail(EINVAL);
  {
    TableLock lock;
    if (!lock.rows()) return Fail(EIO);
    if (!BlockHolding(lock.rows(), phy, size)) return Fail(ENXIO);
  }
  const ZoneLayout* z = ZoneOfAddr(l, phy);
  if (!z) return Fail(ENXIO);
  const int zfd = ZoneFd(*z);
  if (zfd < 0) return Fail(EIO);
  const uint64_t off = phy - z->phy_addr;
  const uint64_t aligned = off & ~(kPage - 1);
  const uint64_t delta = off - aligned;
  const size_t length = static_cast<size_t>(RoundUpPage(delta + size));
  void* p = mmap(nullptr, length, prot, MAP_SHARED, zfd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return -1;
  Mapping m;
  m.base = reinterpret_cast<uintptr_t>(p);
  m.length = length;
  m.vir = m.base + delta;
  m.phy = phy;
  m.size = size;
  m.share = share;
  m.translation = translation;
  m.fd = fd;
  g_mappings.push_back(m);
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
  for (const auto& m : g_mappings) {
    if (!m.translation && m.vir == vir) {
      Put<uint64_t>(rec, kReqPhy, m.phy);
      Put<uint64_t>(rec, kReqSize, m.size);
      return 0;
    }
  }
  return Fail(EINVAL);
}

// Requests 7 and 11: removes the mapping that starts at vir_addr.
int Unmap(void* rec, bool share) {
  const uint64_t vir = Get<uint64_t>(rec, kReqVir);
  for (auto it = g_mappings.begin(); it != g_mappings.end(); ++it) {
    if (!it->translation && it->vir == vir) {
      if (it->share != share) return Fail(EINVAL);
      munmap(reinterpret_cast<void*>(it->base), it->length);
      g_mappings.erase(it);
      return 0;
    }
  }
  return Fail(EINVAL);
}

// Request 12: the user address of a physical range, mapping its block when
// the process has no mapping of the range yet.
int Translate(const Layout& l, int fd, void* rec) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  const uint64_t size = Get<uint64_t>(rec, kReqSize);
  if (size == 0) return Fail(EINVAL);
  // Only allocated memory translates, even where an old mapping still covers
  // a freed block.
  uint64_t block_phy = 0, block_size = 0;
  {
    TableLock lock;
    if (!lock.rows()) return Fail(EIO);
    const BlockEntry* b = BlockHolding(lock.rows(), phy, size);
    if (!b) return Fail(ENXIO);
    block_phy = b->phy;
    block_size = b->size;
  }
  for (const auto& m : g_mappings) {
    if (phy >= m.phy && phy - m.phy < m.size && size <= m.size - (phy - m.phy)) {
      Put<uint64_t>(rec, kReqVir, m.vir + (phy - m.phy));
      return 0;
    }
  }
  uint64_t vir = 0;
  if (MapRange(l, block_phy, block_size, PROT_READ | PROT_WRITE, false, true, fd, &vir) != 0) {
    return -1;
  }
  Put<uint64_t>(rec, kReqVir, vir + (phy - block_phy));
  return 0;
}

int CacheBlock(void* rec, bool clean) {
  const uint64_t phy = Get<uint64_t>(rec, kReqPhy);
  TableLock lock;
  if (!lock.rows()) return Fail(EIO);
  if (!BlockHolding(lock.rows(), phy, 1)) return Fail(ENXIO);
  clean ? CountCacheClean() : CountCacheInvalidate();
  return 0;
}

int CacheRange(void* rec, bool clean) {
  const uint64_t phy = Get<uint64_t>(rec, 0);
  const uint64_t vir = Get<uint64_t>(rec, 8);
  const uint64_t size = Get<uint64_t>(rec, 16);
  if (size == 0 || vir == 0) return Fail(EINVAL);
  {
    TableLock lock;
    if (!lock.rows()) return Fail(EIO);
    if (!BlockHolding(lock.rows(), phy, size)) return Fail(ENXIO);
  }
  // The user range must be a mapping of the same physical bytes.
  bool mapped = false;
  for (const auto& m : g_mappings) {
    if (vir >= m.vir && vir - m.vir < m.size && size <= m.size - (vir - m.vir) &&
        vir - m.vir == phy - m.phy && phy >= m.phy) {
      mapped = true;
      break;
    }
  }
  if (!mapped) return Fail(EFAULT);
  clean ? CountCacheClean() : CountCacheInvalidate();
  return 0;
}

// Used bytes per zone, from the shared table.
std::map<std::string, uint64_t> UsedByZone(const Layout& l, BlockEntry* rows) {
  std::map<std::string, uint64_t> used;
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (!rows[i].in_use) continue;
    if (const ZoneLayout* z = ZoneOfAddr(l, rows[i].phy)) used[z->name] += rows[i].size;
  }
  return used;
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
  TableLock lock;
  if (!lock.rows()) return Fail(EIO);
  ReclaimDead(l, lock.rows());
  auto used = UsedByZone(l, lock.rows());
  std::memset(rec, 0, 1800);
  const size_t n = std::min<size_t>(l.zones.size(), 32);
  static_cast<uint8_t*>(rec)[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) PutSlot(rec, i, l.zones[i], used[l.zones[i].name]);
  return 0;
}

int ZoneByNameRequest(const Layout& l, void* rec) {
  std::string name;
  if (!FieldName(rec, kInfoSlots + 24, &name)) return Fail(EINVAL);
  const ZoneLayout* z = ZoneByName(l, name);
  if (!z) return Fail(ENOENT);
  TableLock lock;
  if (!lock.rows()) return Fail(EIO);
  ReclaimDead(l, lock.rows());
  auto used = UsedByZone(l, lock.rows());
  PutSlot(rec, 0, *z, used[z->name]);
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
  TableLock lock;
  if (!lock.rows()) return Fail(EIO);
  ReclaimDead(l, lock.rows());
  std::map<int32_t, uint64_t> sums;
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (lock.rows()[i].in_use) sums[lock.rows()[i].pid] += lock.rows()[i].size;
  }
  std::memset(rec, 0, 1032);
  uint32_t n = 0;
  for (const auto& [pid, bytes] : sums) {
    if (n == 64) break;  // the record has 64 slots
    Put<int32_t>(rec, 8 + 16 * n, pid);
    Put<uint64_t>(rec, 8 + 16 * n + 8, bytes);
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
  g_registrations.push_back(r);
  return 0;
}

int LookUp(void* rec) {
  const uint64_t selector = Get<uint64_t>(rec, 16);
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
  auto layout = CurrentLayout();
  if (!layout) return Fail(EIO);
  const Layout& l = *layout;
  std::lock_guard<std::mutex> g(g_mutex);
  switch (request) {
    case 1: return Allocate(l, arg);
    case 3: return Free(l, arg);
    case 5: return Map(l, fd, arg, false);
    case 6: return Map(l, fd, arg, false);
    case 7: return Unmap(arg, false);
    case 8: return MapInfo(arg);
    case 9: return Map(l, fd, arg, true);
    case 10: return Map(l, fd, arg, true);
    case 11: return Unmap(arg, true);
    case 12: return Translate(l, fd, arg);
    case 41: return CacheBlock(arg, true);
    case 42: return CacheBlock(arg, false);
    case 61: return CacheRange(arg, true);
    case 62: return CacheRange(arg, false);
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
  auto layout = CurrentLayout();
  if (!layout) return Fail(EIO);
  const Layout& l = *layout;
  const uint64_t dst = Get<uint64_t>(arg, 0);
  const uint64_t src = Get<uint64_t>(arg, 8);
  const uint64_t size = Get<uint64_t>(arg, 16);
  if (size == 0 || size > kMaxDmaBytes) return Fail(EINVAL);
  std::lock_guard<std::mutex> g(g_mutex);
  {
    TableLock lock;
    if (!lock.rows()) return Fail(EIO);
    if (!BlockHolding(lock.rows(), src, size) || !BlockHolding(lock.rows(), dst, size)) {
      return Fail(EFAULT);
    }
  }
  const ZoneLayout* zs = ZoneOfAddr(l, src);
  const ZoneLayout* zd = ZoneOfAddr(l, dst);
  if (!zs || !zd) return Fail(EFAULT);
  const int fs = ZoneFd(*zs), fdd = ZoneFd(*zd);
  if (fs < 0 || fdd < 0) return Fail(EIO);
  const off_t so = static_cast<off_t>(src - zs->phy_addr);
  const off_t dof = static_cast<off_t>(dst - zd->phy_addr);
  // Chunked copy; backwards when the destination overlaps the source from
  // above, so an overlapping copy behaves like memmove.
  constexpr uint64_t kChunk = 1 << 20;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(kChunk, size)));
  const bool backwards = zs == zd && dst > src && dst - src < size;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t n = std::min<uint64_t>(kChunk, size - done);
    const uint64_t at = backwards ? size - done - n : done;
    if (pread(fs, buf.data(), n, so + static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
        pwrite(fdd, buf.data(), n, dof + static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      return Fail(EIO);
    }
    done += n;
  }
  CountDma(size);
  return 0;
}

void ZnmemClosed(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto it = g_mappings.begin(); it != g_mappings.end();) {
    if (it->translation && it->fd == fd) {
      munmap(reinterpret_cast<void*>(it->base), it->length);
      it = g_mappings.erase(it);
    } else {
      ++it;
    }
  }
  g_registrations.erase(std::remove_if(g_registrations.begin(), g_registrations.end(),
                                       [fd](const Registration& r) { return r.mm_fd == fd; }),
                        g_registrations.end());
}

void ZnmemForgetRange(uintptr_t addr, size_t length) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_mappings.erase(std::remove_if(g_mappings.begin(), g_mappings.end(),
                                  [&](const Mapping& m) {
                                    return m.base < addr + length && addr < m.base + m.length;
                                  }),
                   g_mappings.end());
}

}  // namespace internal
}  // namespace emu
}  // namespace zn
