// The one seam between the system and the machine it runs on.
//
// Every access to the accelerator's kernel facilities goes through these
// functions: device nodes (open, ioctl, mmap, read/write, flock, close), file
// paths under /dev, /sys, /proc and /opt, the efuse nvmem file, network
// interface addresses, the clock and running other programs.
//
// Two modes, chosen once per process (see GetMode):
//  - hardware: straight system calls on the real paths;
//  - emulated: paths are placed under the emulator root and the emulated
//    device nodes ("/dev/znmem", "/dev/sysdma0", "/dev/sysdma1", "/dev/mem",
//    the efuse nvmem file, the engine nodes "/dev/te0", "/dev/te1", "/dev/ve0",
//    "/dev/ve1", "/dev/sp1" and "/dev/halvix_memory_manage_userdev", the PCIe
//    host boards "/dev/Q710x<N>" and "/dev/pcie_mailbox") are served by
//    libznemu inside the process (engine registers: engine_regs.h). Each
//    emulated node still hands out a real descriptor, so numbering, close and
//    flock behave as on the die. Serial ports ("/dev/ttyS<N>") are
//    pseudo-terminals that the emulator's znemu_serial publishes under the
//    root (terminal attributes: serial.h). What the emulated die holds
//    (files, register words, zones, defaults) is described in
//    src/emulator/README.md.
//
// All functions follow the system-call conventions of their namesakes:
// -1 (or MAP_FAILED) with errno set on failure. None of them ends the process.
#ifndef ZN_PLATFORM_PLATFORM_H_
#define ZN_PLATFORM_PLATFORM_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zn {
namespace platform {

enum class Mode { kHardware, kEmulated };

// The mode of this process. Decided on first use and fixed afterwards:
// ZN_PLATFORM=hardware|emulated forces one; otherwise the platform is
// emulated when "/dev/znmem" does not exist on the machine.
Mode GetMode();
inline bool IsEmulated() { return GetMode() == Mode::kEmulated; }

// The emulator root: ZN_EMU_ROOT, or "/tmp/zn-emu-<uid>" when unset, read
// once per process (zn::emu::Root). The folder is created (with the default
// emulated die) on first use in emulated mode; a root another user made or
// others may write is refused then (zn::emu::PrepareRoot). Meaningful in
// emulated mode only; returns it in either mode.
std::string EmuRoot();

// For a program's start, once its arguments are read and before its work:
// 0 when the die is there to use (hardware: always). Emulated: the emulator
// root and its die are made or checked (emu::StartDie); -1 with errno when
// they are refused or cannot be made, the one line saying why printed on
// stderr. The program then stops with status 1, so that this line is what
// it says, not the failures of every library that meets the missing die.
int CheckDie();

// Well-known paths of the die (as the system names them, before mapping).
inline constexpr const char kZnmemNode[] = "/dev/znmem";
inline constexpr const char kSysdma0Node[] = "/dev/sysdma0";
inline constexpr const char kSysdma1Node[] = "/dev/sysdma1";
inline constexpr const char kPhysMemNode[] = "/dev/mem";
inline constexpr const char kEfuseNvmemPath[] =
    "/sys/bus/nvmem/devices/halvix-efuse0/nvmem";
inline constexpr const char kProductInfoPath[] = "/opt/zn/etc/product_info";
// The lock file that serialises every user of the board MCU's serial port.
// It lives in /tmp on the die; emulated, it is placed under the root like the
// port itself, so that dies (and tests) with their own roots do not share it.
inline constexpr const char kMcuPortLockPath[] = "/tmp/to_mcu_uart_lock";

// ---- Path placement -------------------------------------------------------
//
// MapPath turns a system path into the path to use on this machine.
// Hardware: unchanged. Emulated: absolute paths under /dev, /sys and /opt go
// to EmuRoot() + path (of a refused root: to a place where nothing is found or
// made), and so does kMcuPortLockPath; a path under /proc goes
// there when the emulator provides that file, and so does any path of another
// process ("/proc/<n>/...", n not this process's id) once the die has a
// "/proc" folder of its own (its process table, which is also all that
// ListDir("/proc") shows); otherwise the real /proc, so that facts about the
// own process such as "/proc/self/exe" or "/proc/<getpid()>/exe" and the
// machine's "/proc/meminfo" stay true; any other path (relative paths, the rest of
// /tmp, /etc, the working directory) is unchanged.
// The result is ifstream-friendly:
//   std::ifstream in(zn::platform::MapPath(zn::platform::kProductInfoPath));
std::string MapPath(const std::string& path);

// fopen on the mapped path, for the system's stdio readers: a mode that
// writes ("w", "a", "+") is refused (EINVAL), since every file the system
// writes goes through platform/files.h (never through a link, whole or not
// at all).
FILE* Fopen(const char* path, const char* mode);

// True when the (mapped) path exists: device-node and file existence checks.
bool Exists(const std::string& path);
int Stat(const char* path, struct stat* st);
int Access(const char* path, int how);
ssize_t Readlink(const char* path, char* buf, size_t size);
// Names in a (mapped) folder, without "." and ".."; empty on failure.
std::vector<std::string> ListDir(const std::string& path);
// Creates the (mapped) folder and its parents; 0 or -1.
int MakeDirs(const std::string& path, mode_t mode = 0755);

// ---- Device nodes and files -----------------------------------------------
//
// Open works on any path: emulated device nodes are served by the emulator,
// other paths are opened at their mapped place. The other calls dispatch on
// the descriptor, so they may be used for every descriptor Open returned.
int Open(const char* path, int flags, mode_t mode = 0);
int Close(int fd);
// The request number is passed as it stands (the memory manager uses small
// plain numbers, the system DMA 0x40046300); arg points at the request record.
int Ioctl(int fd, unsigned long request, void* arg);
void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int Munmap(void* addr, size_t length);
ssize_t Read(int fd, void* buf, size_t count);
ssize_t Write(int fd, const void* buf, size_t count);
ssize_t Pread(int fd, void* buf, size_t count, off_t offset);
ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t Lseek(int fd, off_t offset, int whence);
// In emulated mode a blocking lock of a device node waits at most a few
// seconds for another holder (emu::LockNode), then fails with EBUSY.
int Flock(int fd, int operation);
int Fsync(int fd);

// ---- Network --------------------------------------------------------------
//
// The IPv4 address of a network interface in dotted decimal (the SIOCGIFADDR
// query; the name is cut to 15 characters). 0 on success, -1 when there is
// no such interface or it has no IPv4 address (*out is then unchanged).
// Emulated: the addresses listed in the emulated die's layout.
int GetInterfaceIPv4(const std::string& interface_name, std::string* out);

// ---- Clock ----------------------------------------------------------------
//
// clock_gettime. Emulated: CLOCK_REALTIME is shifted by the offset that the
// last SetRealtimeClock of the emulated die stored; other clocks are real.
int ClockGetTime(clockid_t clock, struct timespec* ts);
// Sets the wall clock (hardware: clock_settime). Emulated: stores an offset
// in the emulator root, the machine's clock is never touched.
int SetRealtimeClock(const struct timespec& ts);

// ---- Running programs -----------------------------------------------------
//
// Runs argv[0] (looked up in PATH when it has no slash) with the arguments,
// never through a shell. Hardware: fork/exec, standard output and error are
// collected into *output when it is given, and *exit_status receives the exit
// code (128 + signal number when the program died from a signal). Emulated:
// the command is recorded in EmuRoot()/commands.log (one line per command,
// the arguments JSON-encoded as an array) and not run; the exit status is 0
// and the output empty, except for the programs the emulated die answers
// itself ("devmem" on its register file, see emulator/emu.h).
// Returns 0 when the program was started (or recorded), -1 when it could not
// be started (empty argv, fork or exec failure).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               int* exit_status = nullptr);

// The commands recorded by RunProgram in emulated mode, oldest first.
std::vector<std::vector<std::string>> RecordedCommands();

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_PLATFORM_H_
