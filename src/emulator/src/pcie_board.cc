// Emulated PCIe host boards ("/dev/Q710x<N>") and the PCIe mailbox
// ("/dev/pcie_mailbox").
//
// Everything a board holds lives in files of the emulator root, so that every
// process of one root sees the same board: the register window, BAR0, BAR2
// and the DMA write buffer are sparse files that the board node maps shared;
// chip memory is one sparse file per chip and zone (chip 0 of board 0 uses
// the die's own zone files, so what the host writes there the die reads); the
// host allocations, the pending down messages and the records of the message
// and status requests are small files changed under an exclusive flock.
// Copies go through pread/pwrite on those files and never leave chip memory.
#include "pcie_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "die_files.h"
#include "emulator/pcie_board.h"
#include "internal.h"
#include "pcie_requests.h"

namespace zn {
namespace emu {
namespace internal {

namespace {

// ---- Request numbers and records: the driver contract the host libraries
// use, so both sides read one definition (offsets pinned there).

constexpr unsigned long kReqBarRead = ZN_PCIE_REQ_BAR_READ, kReqBarWrite = ZN_PCIE_REQ_BAR_WRITE,
                        kReqRegionSize = ZN_PCIE_REQ_REGION_SIZE, kReqWriteBlock = ZN_PCIE_REQ_WRITE_BLOCK,
                        kReqHostAlloc = ZN_PCIE_REQ_HOST_ALLOC, kReqHostFree = ZN_PCIE_REQ_HOST_FREE,
                        kReqDmaRead = ZN_PCIE_REQ_DMA_READ, kReqDmaWrite = ZN_PCIE_REQ_DMA_WRITE,
                        kReqD2dRead = ZN_PCIE_REQ_D2D_READ, kReqD2dWrite = ZN_PCIE_REQ_D2D_WRITE,
                        kReqBdf = ZN_PCIE_REQ_BDF, kReqHostD2d = ZN_PCIE_REQ_HOST_D2D,
                        kReqInsideD2d = ZN_PCIE_REQ_INSIDE_D2D, kReqDownWait = ZN_PCIE_REQ_DOWN_WAIT,
                        kReqDownSend = ZN_PCIE_REQ_DOWN_SEND, kReqDownClear = ZN_PCIE_REQ_DOWN_CLEAR,
                        kReqStartStatus = ZN_PCIE_REQ_START_STATUS, kReqUpMessage = ZN_PCIE_MAILBOX_REQ_UP_MESSAGE;

using BarRecord = zn_pcie_bar_request;                 // 2309, 2310
using RegionSizeRecord = zn_pcie_region_size_request;  // 2312
using WriteBlockRecord = zn_pcie_write_block_request;  // 2315
using HostAllocRecord = znmem_host_request;            // 2318, 2319
using HostDmaRecord = zn_pcie_dma_request;             // 2320, 2321
using CopyRecord = zn_pcie_d2d_request;                // 2322, 2323, 2325, 2326
using WordRecord = zn_pcie_word_request;               // 2324, 2327, 2328, 2329, mailbox 256
using StartStatusRecord = zn_pcie_start_status_request;  // 2330
static_assert(kPcieBar0Length == ZN_PCIE_BAR0_LENGTH && kPcieBar2Length == ZN_PCIE_BAR2_LENGTH, "BAR lengths");

// One row of the shared host allocation table.
struct AllocRow {
  int32_t board;
  int32_t chip;
  uint32_t in_use;
  uint32_t pad;
  uint64_t addr;
  uint64_t size;  // whole pages
  char zone[32];
};
static_assert(sizeof(AllocRow) == 64, "allocation row");

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxHostDma = ZN_PCIE_MAX_HOST_DMA;
constexpr uint32_t kAllocRows = 4096;
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kMaxPendingMessages = 1024;

std::mutex g_mutex;
std::map<std::string, int> g_files;  // guarded: backing file path -> descriptor
struct FdState {
  int board = -1;
  int mapped = 0;  // regions this descriptor has mapped so far
};
std::map<int, FdState> g_fd_state;  // guarded
PcieRegionHook g_hook;              // guarded

template <typename T>
T Load(const void* arg) {
  T v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}
template <typename T>
void Store(void* arg, const T& v) {
  std::memcpy(arg, &v, sizeof v);
}

int Fail(int e) {
  errno = e;
  return -1;
}

std::string PcieDir() { return StateDir() + "/pcie"; }

int BoardOfPath(const std::string& path) {
  const size_t n = std::strlen(kPcieBoardPrefix);
  if (path.compare(0, n, kPcieBoardPrefix) != 0 || path.size() == n || path.size() > n + 6) return -1;
  if (path[n] == '0' && path.size() > n + 1) return -1;  // one name per board: "%d" never pads
  int board = 0;
  for (size_t i = n; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return -1;
    board = board * 10 + (path[i] - '0');
  }
  return board;
}

// The boards' folder of the die's state.
int MakePcieDir(const DieModes& modes) {
  if (MakeDieDir(StateDir(), modes.dir) != 0) return -1;
  return MakeDieDir(PcieDir(), modes.dir);
}

// A small file of the boards opened and locked for a change: the descriptor,
// or -1 with errno (EBUSY when another process kept it locked, see
// LockDieFile).
int OpenLocked(const std::string& path, int extra_flags) {
  const DieModes modes = CurrentDieModes();
  if (MakePcieDir(modes) != 0) return -1;
  const int fd = OpenDieFile(path, O_RDWR | O_CREAT | extra_flags, modes.file);
  if (fd < 0) return -1;
  if (LockDieFile(fd, LOCK_EX, path) != 0) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// A backing file of the root, at least `size` bytes (sparse); cached.
int BackingFd(const std::string& path, uint64_t size) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_files.find(path);
  if (it != g_files.end()) return it->second;
  const DieModes modes = CurrentDieModes();
  if (MakePcieDir(modes) != 0) return -1;
  const int fd = OpenDieFile(path, O_RDWR | O_CREAT, modes.file);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ::close(fd);
    return Fail(EIO);
  }
  g_files[path] = fd;
  return fd;
}

// The whole range, whatever the system call moves at once.
template <typename Buf, typename Io>
int IoAll(int fd, Buf* buf, uint64_t length, uint64_t off, Io io) {
  auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Buf>, const uint8_t, uint8_t>*>(buf);
  while (length > 0) {
    const ssize_t n = io(fd, p, static_cast<size_t>(std::min<uint64_t>(length, 1ULL << 30)), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n == 0 ? EIO : errno);
    p += n;
    off += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}
int PreadAll(int fd, void* buf, uint64_t length, uint64_t off) { return IoAll(fd, buf, length, off, ::pread); }
int PwriteAll(int fd, const void* buf, uint64_t length, uint64_t off) {
  return IoAll(fd, buf, length, off, ::pwrite);
}

// Copies between two backing files; overlapping ranges of one file behave
// like memmove (copied from the end when the destination lies above).
int CopyFileRange(int sfd, uint64_t soff, int dfd, uint64_t doff, uint64_t length) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk)));
  const bool backward = sfd == dfd && doff > soff && doff - soff < length;
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min<uint64_t>(buf.size(), length - done);
    const uint64_t at = backward ? length - done - n : done;
    if (PreadAll(sfd, buf.data(), n, soff + at) != 0 || PwriteAll(dfd, buf.data(), n, doff + at) != 0) return -1;
    done += n;
  }
  return 0;
}

const PcieBoardLayout* BoardOf(const Layout& l, int board) {
  if (board < 0 || static_cast<size_t>(board) >= l.pcie.boards.size()) return nullptr;
  return &l.pcie.boards[static_cast<size_t>(board)];
}

const ZoneLayout* ZoneHolding(const Layout& l, uint64_t addr, uint64_t length) {
  for (const auto& z : l.zones) {
    if (addr >= z.phy_addr && addr - z.phy_addr < z.size && length <= z.size - (addr - z.phy_addr)) return &z;
  }
  return nullptr;
}

std::string ChipZonePath(int board, uint32_t chip, const ZoneLayout& z) {
  if (board == 0 && chip == 0) return StateDir() + "/zone-" + z.name + ".mem";
  return PcieDir() + "/board" + std::to_string(board) + "-chip" + std::to_string(chip) + "-zone-" + z.name +
         ".mem";
}

// Where [addr, addr + length) of a chip's memory lives: the backing file and
// the offset in it. The range must lie inside one zone of the chip.
struct ChipSpan {
  int fd = -1;
  uint64_t off = 0;
};
int ChipRange(const Layout& l, int board, uint32_t chip, uint64_t addr, uint64_t length, ChipSpan* out) {
  const PcieBoardLayout* b = BoardOf(l, board);
  if (b == nullptr || chip >= b->chips) return Fail(EINVAL);
  const ZoneLayout* z = ZoneHolding(l, addr, std::max<uint64_t>(length, 1));
  if (z == nullptr) return Fail(EFAULT);
  out->fd = BackingFd(ChipZonePath(board, chip, *z), z->size);
  if (out->fd < 0) return -1;
  out->off = addr - z->phy_addr;
  return 0;
}

// A copy between two chips' memories of one board.
int ChipCopy(const Layout& l, int board, uint32_t src_chip, uint64_t src, uint32_t dst_chip, uint64_t dst,
             uint64_t length) {
  if (length == 0) return 0;  // nothing moves, nothing to check (test_io sends a zeroed record)
  ChipSpan s, d;
  if (ChipRange(l, board, src_chip, src, length, &s) != 0 || ChipRange(l, board, dst_chip, dst, length, &d) != 0) {
    return -1;
  }
  return CopyFileRange(s.fd, s.off, d.fd, d.off, length);
}

// ---- Regions --------------------------------------------------------------

uint64_t RegionLength(const Layout& l, PcieRegion r) {
  switch (r) {
    case PcieRegion::kRegisterWindow: return l.pcie.reg_len;
    case PcieRegion::kBar0: return kPcieBar0Length;
    case PcieRegion::kBar2: return kPcieBar2Length;
    case PcieRegion::kDmaWriteBuffer: return l.pcie.dma_buf_len;
  }
  return 0;
}

int RegionFd(const Layout& l, int board, PcieRegion r) {
  static const char* const kNames[] = {"reg", "bar0", "bar2", "dmabuf"};
  const std::string path = PcieDir() + "/board" + std::to_string(board) + "." + kNames[static_cast<int>(r)];
  return BackingFd(path, RegionLength(l, r));
}

int RegionAccess(const Layout& l, PcieRegionAccess* a) {
  if (BoardOf(l, a->board) == nullptr) return Fail(ENODEV);
  if (a->width != 1 && a->width != 2 && a->width != 4) return Fail(EINVAL);
  const uint64_t length = RegionLength(l, a->region);
  if (length < a->width || a->offset > length - a->width) return Fail(EFAULT);
  const int fd = RegionFd(l, a->board, a->region);
  if (fd < 0) return -1;
  uint8_t bytes[4] = {0};
  if (a->store) {
    for (unsigned i = 0; i < a->width; ++i) bytes[i] = static_cast<uint8_t>(a->value >> (8 * i));
    if (PwriteAll(fd, bytes, a->width, a->offset) != 0) return -1;
  } else {
    if (PreadAll(fd, bytes, a->width, a->offset) != 0) return -1;
    a->value = 0;
    for (unsigned i = 0; i < a->width; ++i) a->value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  }
  PcieRegionHook hook;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    hook = g_hook;
  }
  if (hook) hook(a);
  return 0;
}

// Raw BAR access (2309, 2310): a refused access is reported in the status
// word of the record, the request itself succeeds.
int BarRequest(const Layout& l, int board, bool write, void* arg) {
  BarRecord rec = Load<BarRecord>(arg);
  PcieRegionAccess a;
  a.board = board;
  a.region = rec.bar == 0 ? PcieRegion::kBar0 : PcieRegion::kBar2;
  a.offset = rec.offset;
  a.width = 4;
  a.store = write;
  a.value = static_cast<uint32_t>(rec.word3);
  const bool ok = (rec.bar == 0 || rec.bar == 2) && rec.length == 4 && (write ? rec.word4 : rec.word3) == 1 &&
                  RegionAccess(l, &a) == 0;
  if (write) {
    rec.word5 = ok ? 0 : 1;
  } else {
    rec.word4 = ok ? 0 : 1;
    if (ok) rec.read_data = a.value;
  }
  Store(arg, rec);
  return 0;
}

// ---- Host allocations (2318, 2319) ------------------------------------------

class AllocTable {
 public:
  AllocTable() { fd_ = OpenLocked(PcieDir() + "/alloc.tab", 0); }
  ~AllocTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads and checks every row: an in-use row is whole pages inside a zone
  // of an existing chip. A damaged table is refused, never reset.
  bool Read(const Layout& l) {
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    rows_.assign(kAllocRows, AllocRow{});
    if (st.st_size == 0) return true;
    if (static_cast<uint64_t>(st.st_size) != sizeof(AllocRow) * kAllocRows) return Damaged("size");
    if (PreadAll(fd_, rows_.data(), sizeof(AllocRow) * kAllocRows, 0) != 0) return false;
    for (const AllocRow& r : rows_) {
      if (r.in_use == 0) continue;
      const PcieBoardLayout* b = BoardOf(l, r.board);
      const ZoneLayout* z = ZoneHolding(l, r.addr, r.size);
      if (r.in_use != 1 || b == nullptr || r.chip < 0 || static_cast<uint32_t>(r.chip) >= b->chips ||
          std::memchr(r.zone, '\0', sizeof r.zone) == nullptr || z == nullptr || z->name != r.zone ||
          r.size == 0 || r.size % kPage != 0 || r.addr % kPage != 0) {
        return Damaged("row");
      }
    }
    return true;
  }
  bool Write() { return PwriteAll(fd_, rows_.data(), sizeof(AllocRow) * kAllocRows, 0) == 0; }
  std::vector<AllocRow>& rows() { return rows_; }

 private:
  bool Damaged(const char* what) {
    std::fprintf(stderr, "znemu: the host allocation table %s/alloc.tab is damaged (%s); no allocation request "
                 "is served until it is removed or the die is rebuilt\n", PcieDir().c_str(), what);
    errno = EIO;
    return false;
  }
  int fd_ = -1;
  std::vector<AllocRow> rows_;
};

// Places a block top-down in its zone, away from the die's own first-fit
// allocations at the bottom of the same zones.
int HostAlloc(const Layout& l, int board, void* arg) {
  HostAllocRecord rec = Load<HostAllocRecord>(arg);
  rec.status = 0;
  const PcieBoardLayout* b = BoardOf(l, board);
  const void* nul = std::memchr(rec.zone_name, '\0', sizeof rec.zone_name);
  const ZoneLayout* z = nullptr;
  for (const auto& zone : l.zones) {
    if (nul != nullptr && zone.name == rec.zone_name) z = &zone;
  }
  if (b == nullptr || rec.chip < 0 || static_cast<uint32_t>(rec.chip) >= b->chips || z == nullptr ||
      rec.size == 0 || rec.size > z->size) {
    Store(arg, rec);  // not carried out: status stays 0
    return 0;
  }
  const uint64_t need = (rec.size + kPage - 1) & ~(kPage - 1);
  AllocTable t;
  if (!t.Read(l)) return Fail(EIO);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  AllocRow* slot = nullptr;
  for (AllocRow& r : t.rows()) {
    if (!r.in_use) {
      if (slot == nullptr) slot = &r;
    } else if (r.board == board && r.chip == rec.chip && z->name == r.zone) {
      used.emplace_back(r.addr, r.size);
    }
  }
  std::sort(used.begin(), used.end());
  uint64_t top = z->phy_addr + z->size;
  bool placed = false;
  for (auto it = used.rbegin(); it != used.rend() && !placed; ++it) {
    const uint64_t end = it->first + it->second;
    if (top >= end && top - end >= need) {
      placed = true;
    } else {
      top = std::min(top, it->first);
    }
  }
  if (!placed) placed = top - z->phy_addr >= need;
  if (placed && slot != nullptr) {
    *slot = AllocRow{};
    slot->board = board;
    slot->chip = rec.chip;
    slot->in_use = 1;
    slot->addr = top - need;
    slot->size = need;
    std::memcpy(slot->zone, z->name.c_str(), z->name.size() + 1);
    if (!t.Write()) return Fail(EIO);
    rec.addr = slot->addr;
    rec.status = 1;
  }
  Store(arg, rec);
  return 0;
}

// Frees the block that starts at the address; its pages read zero again.
int HostFree(const Layout& l, int board, void* arg) {
  HostAllocRecord rec = Load<HostAllocRecord>(arg);
  rec.status = 0;
  AllocTable t;
  if (!t.Read(l)) return Fail(EIO);
  for (AllocRow& r : t.rows()) {
    if (!r.in_use || r.board != board || r.chip != rec.chip || r.addr != rec.addr) continue;
    ChipSpan span;
    if (ChipRange(l, board, static_cast<uint32_t>(r.chip), r.addr, r.size, &span) == 0) {
      fallocate(span.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(span.off),
                static_cast<off_t>(r.size));
    }
    r = AllocRow{};
    if (!t.Write()) return Fail(EIO);
    rec.status = 1;
    break;
  }
  Store(arg, rec);
  return 0;
}

// ---- Messages and records --------------------------------------------------

// A small file of the root changed under an exclusive flock.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path, int extra_flags = 0) { fd_ = OpenLocked(path, extra_flags); }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string DownPath(int board) { return PcieDir() + "/board" + std::to_string(board) + ".down"; }
std::string RecordsPath(int board) {
  return board < 0 ? PcieDir() + "/mailbox.records" : PcieDir() + "/board" + std::to_string(board) + ".records";
}

std::vector<uint32_t> ReadMessages(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const size_t n = std::min<size_t>(static_cast<size_t>(st.st_size) / 4, kMaxPendingMessages);
  std::vector<uint32_t> v(n);
  if (n > 0 && PreadAll(fd, v.data(), n * 4, 0) != 0) return {};
  return v;
}

// Takes a pending message of that value; false when there is none.
bool TakeDownMessage(int board, uint32_t value) {
  LockedFile f(DownPath(board));
  if (f.fd() < 0) return false;
  std::vector<uint32_t> v = ReadMessages(f.fd());
  auto it = std::find(v.begin(), v.end(), value);
  if (it == v.end()) return false;
  v.erase(it);
  if (ftruncate(f.fd(), 0) != 0) return false;
  return v.empty() || PwriteAll(f.fd(), v.data(), v.size() * 4, 0) == 0;
}

int AppendRecord(int board, const std::string& line) {
  LockedFile f(RecordsPath(board), O_APPEND);
  if (f.fd() < 0) return -1;
  const std::string text = line + "\n";
  return ::write(f.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : Fail(EIO);
}

int DownWait(const Layout& l, int board, void* arg) {
  const uint32_t value = Load<WordRecord>(arg).value;
  if (value == 0) return Fail(EINVAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(l.pcie.down_wait_ms);
  for (;;) {
    if (TakeDownMessage(board, value)) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string HexWord(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The "boot" object of a board (emulator/boot_model.h); throws when malformed.
BootScript ParseBootScript(const nlohmann::json& j) {
  BootScript s;
  if (!j.is_object()) throw std::runtime_error("a board's boot script is an object");
  const auto word = [&](const char* key, uint32_t* out) {
    if (j.contains(key)) *out = static_cast<uint32_t>(JsonNumber(j.at(key)));
  };
  word("product_id", &s.product_id);
  word("ddr_configs", &s.ddr_configs);
  word("stuck_bit", &s.stuck_bit);
  word("started", &s.started);
  if (j.contains("image_bits")) {
    s.image_bits.clear();
    for (const auto& bit : j.at("image_bits")) s.image_bits.push_back(static_cast<uint32_t>(JsonNumber(bit)));
  }
  if (j.contains("os_up")) s.os_up = j.at("os_up").get<bool>();
  if (j.contains("finished")) s.finished = j.at("finished").get<bool>();
  return s;
}

std::string TransfersPath(int board) { return PcieDir() + "/board" + std::to_string(board) + ".transfers"; }

}  // namespace

void ParsePcieLayout(const nlohmann::json& die, Layout* l) {
  l->pcie = PcieLayout{};
  if (!die.contains("pcie_boards")) return;
  const nlohmann::json& p = die.at("pcie_boards");
  l->pcie.region_size0 = static_cast<uint32_t>(JsonNumber(p.at("region_size0")));
  l->pcie.dma_buf_len = static_cast<uint32_t>(JsonNumber(p.at("dma_write_buffer")));
  l->pcie.reg_len = static_cast<uint32_t>(JsonNumber(p.at("register_window")));
  if (p.contains("down_wait_ms")) l->pcie.down_wait_ms = static_cast<uint32_t>(JsonNumber(p.at("down_wait_ms")));
  // The host library maps these lengths; the buffer is also the piece size of
  // its transfer writes and must not be empty.
  if (l->pcie.dma_buf_len == 0 || l->pcie.dma_buf_len % kPage != 0 || l->pcie.reg_len == 0 ||
      l->pcie.reg_len % kPage != 0 || l->pcie.down_wait_ms > 60000) {
    throw std::runtime_error("bad pcie_boards lengths");
  }
  for (const auto& b : p.at("boards")) {
    PcieBoardLayout bl;
    bl.bdf = static_cast<uint32_t>(JsonNumber(b.at("bdf")));
    bl.chips = static_cast<uint32_t>(JsonNumber(b.at("chips")));
    if (bl.chips == 0 || bl.chips > 3) throw std::runtime_error("a board carries 1 to 3 chips");
    if (b.contains("boot")) bl.boot = ParseBootScript(b.at("boot")), bl.has_boot = true;
    l->pcie.boards.push_back(bl);
  }
  if (l->pcie.boards.size() > 16) throw std::runtime_error("more than 16 boards");
  for (size_t i = 0; i < l->pcie.boards.size(); ++i) l->nodes.push_back(kPcieBoardPrefix + std::to_string(i));
  if (!l->pcie.boards.empty()) l->nodes.push_back(kPcieMailboxNode);
}

bool IsPcieBoardPath(const std::string& system_path) { return BoardOfPath(system_path) >= 0; }

int MaterialisePcie(const std::string& root, const Layout&) {
  PcieForgetState();
  // Everything of the boards starts empty; the die's own zone files are
  // emptied with the rest of the die.
  const std::string dir = root + "/.state/pcie";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ::unlink((dir + "/" + e->d_name).c_str());
      }
    }
    ::closedir(d);
  }
  return 0;
}

void PcieForgetState() {
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto& [path, fd] : g_files) ::close(fd);
  g_files.clear();
}

size_t PcieBoardRecordSize(unsigned long request) {
  switch (request) {
    case kReqBarRead: case kReqBarWrite: return sizeof(BarRecord);
    case kReqRegionSize: return sizeof(RegionSizeRecord);
    case kReqWriteBlock: return sizeof(WriteBlockRecord);
    case kReqHostAlloc: case kReqHostFree: return sizeof(HostAllocRecord);
    case kReqDmaRead: case kReqDmaWrite: return sizeof(HostDmaRecord);
    case kReqD2dRead: case kReqD2dWrite: case kReqHostD2d: case kReqInsideD2d: return sizeof(CopyRecord);
    case kReqBdf: case kReqDownWait: case kReqDownSend: case kReqDownClear: return sizeof(WordRecord);
    case kReqStartStatus: return sizeof(StartStatusRecord);
    default: return 0;
  }
}

size_t PcieMailboxRecordSize(unsigned long request) {
  return request == kReqUpMessage ? sizeof(WordRecord) : 0;
}

int PcieBoardRequest(int, const std::string& path, unsigned long request, void* arg) {
  auto layout = CurrentLayout();
  if (!layout) return Fail(EIO);
  const Layout& l = *layout;
  const int board = BoardOfPath(path);
  const PcieBoardLayout* b = BoardOf(l, board);
  if (b == nullptr) return Fail(ENODEV);
  switch (request) {
    case kReqBarRead:
    case kReqBarWrite:
      return BarRequest(l, board, request == kReqBarWrite, arg);
    case kReqRegionSize:
      Store(arg, RegionSizeRecord{l.pcie.region_size0, l.pcie.dma_buf_len, l.pcie.reg_len});
      return 0;
    case kReqWriteBlock: {
      WriteBlockRecord rec = Load<WriteBlockRecord>(arg);
      if (rec.length > l.pcie.dma_buf_len) return Fail(EINVAL);
      const int buf = RegionFd(l, board, PcieRegion::kDmaWriteBuffer);
      ChipSpan d;
      if (buf < 0) return -1;
      if (rec.length > 0) {
        // The buffer is pushed into the memory of the board's first chip.
        const uint64_t addr = (static_cast<uint64_t>(rec.addr_hi) << 32) | rec.addr_lo;
        if (ChipRange(l, board, 0, addr, rec.length, &d) != 0) return -1;
        if (CopyFileRange(buf, 0, d.fd, d.off, rec.length) != 0) return -1;
        // The boot code takes the image's ready bit back once the image arrives.
        if (b->has_boot) {
          PcieRegionAccess lower;
          lower.board = board;
          lower.offset = kPcieSysctrlBase + 0x700;
          lower.store = true;
          if (RegionAccess(l, &lower) != 0) return -1;
        }
        PcieRegionAccess frequency;
        frequency.board = board;
        frequency.offset = kPcieSysctrlBase + 0x724;
        if (RegionAccess(l, &frequency) != 0) return -1;
        const BoardTransfer t{addr, rec.length, frequency.value};
        LockedFile f(TransfersPath(board), O_APPEND);
        if (f.fd() < 0 || ::write(f.fd(), &t, sizeof t) != static_cast<ssize_t>(sizeof t)) return Fail(EIO);
      }
      rec.status = 0;
      Store(arg, rec);
      return 0;
    }
    case kReqHostAlloc:
      return HostAlloc(l, board, arg);
    case kReqHostFree:
      return HostFree(l, board, arg);
    case kReqDmaRead:
    case kReqDmaWrite: {
      const HostDmaRecord rec = Load<HostDmaRecord>(arg);
      if (rec.length > kMaxHostDma) return Fail(EINVAL);
      if (rec.length == 0) return 0;
      if (rec.host_addr == 0) return Fail(EFAULT);
      ChipSpan s;
      if (ChipRange(l, board, rec.chip, rec.dev_addr, rec.length, &s) != 0) return -1;
      // The host buffer is the caller's memory in this process.
      void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(rec.host_addr));
      return request == kReqDmaRead ? PreadAll(s.fd, host, rec.length, s.off)
                                    : PwriteAll(s.fd, host, rec.length, s.off);
    }
    case kReqD2dRead:
    case kReqD2dWrite: {
      const CopyRecord rec = Load<CopyRecord>(arg);
      return ChipCopy(l, board, rec.word0, rec.src, rec.word0, rec.dst, rec.length);
    }
    case kReqHostD2d: {
      // The selectors name the source and the destination chip.
      const CopyRecord rec = Load<CopyRecord>(arg);
      return ChipCopy(l, board, rec.word0, rec.src, rec.word1, rec.dst, rec.length);
    }
    case kReqInsideD2d: {
      const CopyRecord rec = Load<CopyRecord>(arg);
      if (rec.word1 > 1) return Fail(EINVAL);
      return ChipCopy(l, board, rec.word0, rec.src, rec.word0, rec.dst, rec.length);
    }
    case kReqBdf:
      Store(arg, WordRecord{b->bdf});
      return 0;
    case kReqDownWait:
      return DownWait(l, board, arg);
    case kReqDownSend:
      return AppendRecord(board, "down_send");
    case kReqDownClear:
      return AppendRecord(board, "down_clear");
    case kReqStartStatus: {
      const StartStatusRecord rec = Load<StartStatusRecord>(arg);
      return AppendRecord(board, "start_status " + std::to_string(rec.first) + " " + std::to_string(rec.second));
    }
    default:
      return Fail(ENOTTY);
  }
}

int PcieMailboxRequest(unsigned long request, void* arg) {
  if (request != kReqUpMessage) return Fail(ENOTTY);
  const uint32_t value = Load<WordRecord>(arg).value;
  if (value == 0) return Fail(EINVAL);
  return AppendRecord(-1, "up_msg " + HexWord(value));
}

void* PcieBoardMmap(int fd, const std::string& path, void* addr, size_t length, int prot, int flags,
                    off_t offset) {
  auto layout = CurrentLayout();
  if (!layout) {
    errno = EIO;
    return MAP_FAILED;
  }
  const int board = BoardOfPath(path);
  if (BoardOf(*layout, board) == nullptr) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  int index;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    index = g_fd_state[fd].mapped;
  }
  // The node hands out its four regions in order, each from file offset 0.
  if (index > 3 || offset != 0 || (flags & MAP_SHARED) == 0 || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const PcieRegion region = static_cast<PcieRegion>(index);
  if (length > RegionLength(*layout, region)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const int rfd = RegionFd(*layout, board, region);
  if (rfd < 0) return MAP_FAILED;
  void* p = ::mmap(addr, length, prot, flags, rfd, 0);
  if (p != MAP_FAILED) {
    std::lock_guard<std::mutex> g(g_mutex);
    FdState& s = g_fd_state[fd];
    s.board = board;
    ++s.mapped;
  }
  return p;
}

bool PcieBootScriptOf(int board, BootScript* out) {
  auto layout = CurrentLayout();
  const PcieBoardLayout* b = layout ? BoardOf(*layout, board) : nullptr;
  if (b == nullptr) return false;
  *out = b->boot;
  return true;
}

void PcieBoardClosed(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_fd_state.erase(fd);
}

}  // namespace internal

// ---- Public functions for tests and models -------------------------------------

int PostPcieDownMessage(int board, uint32_t value) {
  auto l = internal::CurrentLayout();
  if (!l || internal::BoardOf(*l, board) == nullptr) return internal::Fail(ENODEV);
  internal::LockedFile f(internal::DownPath(board));
  if (f.fd() < 0) return -1;
  std::vector<uint32_t> v = internal::ReadMessages(f.fd());
  if (v.size() >= internal::kMaxPendingMessages) return internal::Fail(ENOSPC);
  return internal::PwriteAll(f.fd(), &value, 4, v.size() * 4);
}

std::vector<BoardTransfer> PcieBoardTransfers(int board) {
  std::vector<BoardTransfer> out;
  const int fd = internal::OpenDieFile(internal::TransfersPath(board), O_RDONLY, 0);
  if (fd < 0) return out;
  BoardTransfer t;
  while (::read(fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t)) out.push_back(t);
  ::close(fd);
  return out;
}

std::vector<std::string> PcieBoardRecords(int board) {
  std::vector<std::string> lines;
  const int fd = internal::OpenDieFile(internal::RecordsPath(board), O_RDONLY, 0);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "r");
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    return lines;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  std::fclose(f);
  return lines;
}

int ReadChipMemory(int board, int chip, uint64_t addr, void* buf, size_t length) {
  auto l = internal::CurrentLayout();
  internal::ChipSpan s;
  if (!l || chip < 0 || internal::ChipRange(*l, board, static_cast<uint32_t>(chip), addr, length, &s) != 0) {
    return -1;
  }
  return internal::PreadAll(s.fd, buf, length, s.off);
}

int WriteChipMemory(int board, int chip, uint64_t addr, const void* buf, size_t length) {
  auto l = internal::CurrentLayout();
  internal::ChipSpan s;
  if (!l || chip < 0 || internal::ChipRange(*l, board, static_cast<uint32_t>(chip), addr, length, &s) != 0) {
    return -1;
  }
  return internal::PwriteAll(s.fd, buf, length, s.off);
}

void SetPcieRegionHook(PcieRegionHook hook) {
  std::lock_guard<std::mutex> g(internal::g_mutex);
  internal::g_hook = std::move(hook);
}

namespace {
// One access through the board's model hook; the value goes in for a store
// and comes back for a load.
int Access(int board, PcieRegion region, uint64_t offset, unsigned width, bool store, uint32_t* value) {
  auto l = internal::CurrentLayout();
  if (!l) return internal::Fail(EIO);
  PcieRegionAccess a;
  a.board = board;
  a.region = region;
  a.offset = offset;
  a.width = width;
  a.store = store;
  a.value = *value;
  const int rc = internal::RegionAccess(*l, &a);
  if (rc == 0) *value = a.value;
  return rc;
}
}  // namespace

int PcieRegionStore(int board, PcieRegion region, uint64_t offset, unsigned width, uint32_t value) {
  return Access(board, region, offset, width, true, &value);
}

int PcieRegionLoad(int board, PcieRegion region, uint64_t offset, unsigned width, uint32_t* value) {
  if (value == nullptr) return internal::Fail(EFAULT);
  *value = 0;
  return Access(board, region, offset, width, false, value);
}

}  // namespace emu
}  // namespace zn
