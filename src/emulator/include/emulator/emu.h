// The emulated die: stands in for the kernel drivers and files of a vesk on a
// machine without accelerator. libznplatform dispatches to it in emulated
// mode; tests use the fault and log functions below directly.
//
// Layout of the emulator root and default values: src/emulator/README.md.
#ifndef ZN_EMULATOR_EMU_H_
#define ZN_EMULATOR_EMU_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zn {
namespace emu {

// ---- Root and die ---------------------------------------------------------

// ZN_EMU_ROOT made canonical (CanonicalRoot), or "/tmp/zn-emu-<uid>" when
// unset or empty. The emulator's settings (ZN_EMU_ROOT, ZN_EMU_FIRMWARE_LOG) come
// from the environment as it was at start-up (env/startup_env.h): no thread
// reads the environment, which the caller may change at any time.
std::string Root();
// Takes the environment again (zn::env::Retake) and moves the whole process
// to its settings: every thread uses the new root from its next request. For
// tests that move a process to another root (setenv, then this) while no
// other thread reads or changes the environment, and a child just forked.
void RereadEnvironment();
// Root() + path for an absolute system path. Once the die's start-up refused
// the root (PrepareRoot), a place where nothing can be found or made.
std::string RootPath(const std::string& system_path);

// The die's files hold what the system put in the device, so a root is used
// only when no other user may change it. The default root (Root() without
// ZN_EMU_ROOT, or ZN_EMU_ROOT naming it in any spelling) is made by its user
// alone, mode 0700; one that another user owns or that others may write (its
// group too) is refused (an older one of its user that others may only read is
// made 0700). A root named by ZN_EMU_ROOT is its owner's to share with a group
// (a root its group may write gives the die's files 0660 and folders 0770, any
// other 0600 and 0700): it is refused when another user owns it and does not
// share it with a group this process is in, when any user may write it (o+w,
// sticky or not), and when this process may not write it. The root folder is
// never a link; inside any root, a file or folder of another user (not of a
// shared root's group) or that others may read or write is never used.
enum class RootKind { kDefault, kNamed };
// "<parent>/zn-emu-<uid>"; the default root is DefaultRootIn of /tmp's real
// path.
std::string DefaultRootIn(const std::string& parent);
// The root that path names, in one spelling: "//", "/./" and a trailing "/"
// dropped, ".." taken back, and the folders of it that exist named by their
// real paths (links followed), but for a last part at the default root's
// place, which is left for its check (a link there is refused). So no
// spelling of a folder passes other checks than its own (the default root's
// above all). A path that is not absolute is returned as it is.
std::string CanonicalRoot(const std::string& path);
// kDefault for the default root, kNamed for any other canonical root.
RootKind KindOfRoot(const std::string& canonical_root);
// Makes the root folder or checks the one that is there, as the die's
// start-up does (EnsureDie prints the refusal once and fails with EACCES). 0,
// or -1 with errno and *refusal the line "znemu: the emulator root PATH ...:
// it is not used; ..." (its owner and mode, and what to do).
int PrepareRoot(const std::string& root, RootKind kind, std::string* refusal);

// Makes sure the emulator root holds a die: when "die.json" is missing it is
// written with the default layout and every file of the die is created from
// it. An existing die is left as it is (tests may remove or edit its files).
// Safe against concurrent processes. 0 on success, -1 on failure (EACCES for
// a refused root, EBUSY when another process kept the die's lock for longer
// than a few seconds: the line on stderr names its file).
int EnsureDie();
// EnsureDie for the start of a program, which stops (status 1) when it
// fails: the die is made or found, and the files and folders the die serves
// from (its own in the root, those of /dev and of the driver state) are
// checked as using each would check it (a folder of this user that others
// may reach is closed to them, as the die takes its folders), so that a root
// or a file of the die that is refused is said in one line, before the
// program's work, and not again at its exit. Every failure is said: one that
// raised no line of its own prints "znemu: no usable die at ROOT: ...". 0, or
// -1 with errno.
int StartDie();
// Re-creates every file of the die from the current "die.json" (register
// words, efuse contents, node markers, clock-rate, product and board files),
// discarding burned efuse bits and allocation tables. 0 or -1.
int RebuildDie();

// Files of the root itself (name: "commands.log", "clock_offset"), made as
// the die's files are (readable by the root's users only, never through a
// link). AppendRootRecord appends one line in one write; WriteRootFile
// replaces the file whole (a new temporary file renamed into place);
// ReadRootFile reads at most limit bytes of it (never a FIFO or a device).
// The writers make sure of the die first; a read only checks the root (it
// makes no die). 0, or -1 with errno.
int AppendRootRecord(const std::string& name, const std::string& line);
int WriteRootFile(const std::string& name, const std::string& bytes);
int ReadRootFile(const std::string& name, size_t limit, std::string* out);

struct ZoneLayout {
  std::string name;
  uint64_t phy_addr = 0;
  uint64_t size = 0;
};
// The zones of the die, in zone-table order (read from "die.json").
std::vector<ZoneLayout> Zones();

// ---- Device nodes (called by libznplatform) -------------------------------

// True when the system path is one of the emulated device nodes served here:
// "/dev/znmem", "/dev/sysdma0", "/dev/sysdma1", "/dev/mem", the efuse
// nvmem file, the engine nodes of engine.h, the PCIe host boards
// ("/dev/Q710x<N>", see emulator/pcie_board.h) and "/dev/pcie_mailbox".
bool IsEmulatedNode(const std::string& system_path);
// Opens an emulated node: -1 with errno ENOENT when its marker file in the
// root is missing. The descriptor is real (a descriptor of the marker or
// backing file) and stays registered until CloseNode.
int OpenNode(const std::string& system_path, int flags);
// True when fd is a descriptor that OpenNode handed out and that still refers
// to the same file (one fstat: a number closed behind the seam's back and
// reused by another file is not ours).
bool OwnsFd(int fd);
// True when fd is in the table of descriptors that OpenNode handed out and
// CloseNode has not closed; no system call. The seam routes requests with it:
// every close of a node's descriptor goes through the seam, so the table is
// exact for every descriptor that was not closed behind its back.
bool HasNodeFd(int fd);
int CloseNode(int fd);
// flock of a node's descriptor: a blocking lock waits at most a few seconds
// for another process that holds it (then -1 with EBUSY and a line on stderr
// that names the node's file); a release or a LOCK_NB try is flock's own.
int LockNode(int fd, int operation);
int IoctlNode(int fd, unsigned long request, void* arg);
void* MmapNode(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
// Forgets any mapping of the emulator inside [addr, addr + length) and unmaps.
int MunmapRange(void* addr, size_t length);
ssize_t WriteNode(int fd, const void* buf, size_t count);
ssize_t PwriteNode(int fd, const void* buf, size_t count, off_t offset);

// The interface address table of the die ("interfaces" in die.json).
int InterfaceIPv4(const std::string& name, std::string* out);

// The die's time scale ("time_scale" in die.json, default 1): emulated time
// runs this many times faster than real time (see platform/clock.h).
double TimeScale();

// Milliseconds of real time the serial peers (znemu_serial) take before they
// publish their ports ("serial_publish_delay_ms" in die.json, default 0), as
// a board MCU that comes up late: a tool started before the port is there
// fails, and tests see whether a caller waits for it.
int SerialPublishDelayMs();

// Programs the emulated die answers itself instead of only recording them
// (devmem.cc): "devmem ADDRESS [WIDTH [VALUE]]" (WIDTH in bits or one of the
// letters b, h, w, l) reads or writes the register file ("/dev/mem") and
// prints a read word as the tool does ("0x%0*llX\n" with WIDTH / 4 digits); a
// bad argument prints the reason on the output and gives exit status 1. A
// program named in "failing_commands" of die.json (looked up past a leading
// "sudo") fails with exit status 1 and no output. False for every other program.
bool AnswerProgram(const std::vector<std::string>& argv, std::string* output, int* exit_status);

// ---- Faults ---------------------------------------------------------------

// Pseudo request numbers for faults on non-ioctl operations.
inline constexpr unsigned long kOpOpen = 0xFFFF0001UL;
inline constexpr unsigned long kOpWrite = 0xFFFF0002UL;
inline constexpr unsigned long kOpMmap = 0xFFFF0003UL;

struct Fault {
  std::string node;          // system path of the node, e.g. "/dev/znmem"
  unsigned long request = 0; // ioctl number, or one of kOp*
  int skip = 0;              // let this many matching requests pass first
  int times = 1;             // then fire this many times (-1: for ever)
  int error = 5;             // errno of a failed request (EIO)
  // When set, the request is carried out and then this function may change
  // the reply record (for example a count out of range) instead of failing.
  std::function<void(void* record)> mutate;
  // When set (and no mutate), the request succeeds without being carried out:
  // it is only logged (requests whose real work would be too large for a test).
  bool swallow = false;
};
// Faults live in this process only.
void InjectFault(const Fault& fault);
void ClearFaults();

// ---- Request log ----------------------------------------------------------

struct LoggedRequest {
  unsigned long request = 0;
  std::vector<uint8_t> sent;   // the record as the caller handed it in
  std::vector<uint8_t> reply;  // the record as it went back
  int result = 0;              // 0, or -1 for a failed request
  int error = 0;               // errno of a failed request
};
// The requests that this process sent to a node (system path), oldest first;
// the most recent 4096 per node are kept.
std::vector<LoggedRequest> RequestLog(const std::string& node);
void ClearRequestLog();

// ---- Counters (this process) ----------------------------------------------

struct Counters {
  uint64_t cache_clean = 0;       // requests 41 and 61 that were accepted
  uint64_t cache_invalidate = 0;  // requests 42 and 62 that were accepted
  uint64_t dma_transfers = 0;     // accepted system-DMA transfers
  uint64_t dma_bytes = 0;
};
Counters GetCounters();

}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_EMU_H_
