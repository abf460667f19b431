// Internal pieces of the emulated die shared by its source files.
#ifndef ZN_EMULATOR_SRC_INTERNAL_H_
#define ZN_EMULATOR_SRC_INTERNAL_H_

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "emulator/emu.h"
#include "pcie_board.h"

namespace zn {
namespace emu {
namespace internal {

// Per-thread state of the emulator, reached with ThreadState<T>::Get().
// Destructors that run after a thread's copy is destroyed (other
// thread-locals of the ending thread, static objects at process exit) may
// still send requests: they get a late copy, made on first need and kept in a
// process-wide list, never freed (a few per process at most), so it outlives
// every such call and is never reported as lost.
template <typename T>
class ThreadState {
 public:
  static T& Get() { return gone_ ? Late() : local_.value; }

 private:
  struct Local {
    T value;
    ~Local() { gone_ = true; }
  };
  static T& Late() {
    static thread_local T* mine = nullptr;
    if (mine == nullptr) {
      static std::mutex mu;
      static auto* all = new std::vector<std::unique_ptr<T>>();
      std::lock_guard<std::mutex> g(mu);
      all->push_back(std::make_unique<T>());
      mine = all->back().get();
    }
    return *mine;
  }
  // A trivial type: readable for the thread's whole life.
  static thread_local bool gone_;
  static thread_local Local local_;
};
template <typename T>
thread_local bool ThreadState<T>::gone_ = false;
template <typename T>
thread_local typename ThreadState<T>::Local ThreadState<T>::local_;

// The lock of the tables that every request passes (a thread's request log,
// a shard of the mappings). Their sections are short and mostly taken by one
// thread: taking a free lock is one atomic exchange and releasing it one
// store, where a mutex costs two read-modify-writes. A waiting thread spins
// on a read a little (sleeping in the kernel and being woken costs far more
// than the section itself), then yields its processor until the lock is free.
class ShortLock {
 public:
  void lock() {
    for (int i = 0;; ++i) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      while (held_.load(std::memory_order_relaxed)) {
        if (i < 64) {
          Pause();
        } else {
          sched_yield();
        }
        ++i;
      }
    }
  }
  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> held_{false};
};

inline constexpr const char kZnmemNode[] = "/dev/znmem";
inline constexpr const char kSysdma0Node[] = "/dev/sysdma0";
inline constexpr const char kSysdma1Node[] = "/dev/sysdma1";
inline constexpr const char kPhysMemNode[] = "/dev/mem";
inline constexpr const char kEfuseNode[] = "/sys/bus/nvmem/devices/halvix-efuse0/nvmem";

// The die as "die.json" describes it.
struct Layout {
  std::map<uint64_t, uint32_t> registers;  // physical address -> 32-bit word
  uint64_t phys_mem_size = 0;              // size of the sparse "/dev/mem" file
  std::vector<ZoneLayout> zones;
  std::vector<std::string> nodes;          // device-node markers to create
  std::map<std::string, std::string> files;  // system path -> contents
  uint32_t efuse_size = 256;
  std::map<uint32_t, std::vector<uint8_t>> efuse_bytes;  // byte offset -> bytes
  std::map<std::string, std::string> interfaces;         // name -> IPv4 text
  std::vector<ZoneLayout> scratch_pads;  // engine scratch pads ("scratch_pads")
  PcieLayout pcie;                                       // the PCIe host boards
  double time_scale = 1.0;                               // see TimeScale()
  int serial_publish_delay_ms = 0;                       // see SerialPublishDelayMs()
  // Programs whose recorded runs end with exit status 1 ("failing_commands"):
  // a run matches by its program name, or by the first argument after "sudo".
  std::vector<std::string> failing_commands;
};

// The hardware-monitor devices of die.json ("hwmon") as files of the die:
// adds "/sys/class/hwmon/hwmon<N>/name" and the listed value files to files
// (hwmon.cc). Throws on a malformed list.
void AddHwmonFiles(const nlohmann::json& hwmon, std::map<std::string, std::string>* files);
// Removes the die's "/sys/class/hwmon" tree, so that a device dropped from
// die.json disappears when the die is rebuilt.
void ClearHwmon(const std::string& root);

// The layout of the current root (loaded once per root and cached).
std::shared_ptr<const Layout> CurrentLayout();
// The same without a reference: valid on this thread until the root or the
// die's layout changes (requests use it; no lock, no shared counter).
const Layout* ActiveLayout();
// Root() without a copy: this thread's copy of the process's root, taken
// again only when RereadEnvironment() moved the process to another root.
// Valid until the next call on this thread.
const std::string& CurrentRoot();
// A number that changes whenever CurrentRoot() does: a per-thread copy of
// something of one root is checked with it.
uint64_t RootSerial();
// ZN_EMU_FIRMWARE_LOG as it was read with the root (empty when unset); valid
// for the life of the process.
const std::string& FirmwareLogPath();

// This process's id without a system call (reset in a forked child).
pid_t CurrentPid();
// Whether Root() names this folder now; builds no string (every request
// asks).
bool RootIs(const std::string& root);

// Folder for the driver state of the die (zone backing files, block table).
std::string StateDir();

// Largest block table and system-DMA copy the emulated drivers accept.
inline constexpr uint32_t kMaxBlocks = 4096;
inline constexpr uint64_t kMaxDmaBytes = 256ULL << 20;

// Memory-manager and system-DMA requests (znmem_driver.cc). fd is the
// descriptor the request came in on; pid the caller's process.
int ZnmemRequest(int fd, unsigned long request, void* arg);
int SysdmaRequest(int fd, int channel, unsigned long request, void* arg);
// A znmem descriptor is being closed: drop what the driver keeps for it.
void ZnmemClosed(int fd);
// The die's files are being re-created: drop the open block table and zone
// backing files of this process (mappings stay valid until unmapped).
void ZnmemForgetState();
// Forgets mappings of the memory manager in a range that is being unmapped.
void ZnmemForgetRange(uintptr_t addr, size_t length);
// Record sizes of the requests, 0 for an unknown request.
size_t ZnmemRecordSize(unsigned long request);

// Bumps the process counters.
void CountCacheClean();
void CountCacheInvalidate();
void CountDma(uint64_t bytes);

// Node kinds and the node table (nodes.cc).
enum class NodeKind { kNone, kZnmem, kSysdma0, kSysdma1, kPhysMem, kEfuse, kEngine, kSp1, kHmm, kPcieBoard, kPcieMailbox };
NodeKind KindOfFd(int fd);
// True when fd is an open memory-manager node of this process.
bool IsZnmemFd(int fd);

}  // namespace internal
}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_SRC_INTERNAL_H_
