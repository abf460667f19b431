// The platform seam: straight system calls on hardware, the emulated die
// (libznemu) in emulated mode.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulator/emu.h"
#include "env/startup_env.h"

extern char** environ;

namespace zn {
namespace platform {

namespace {

Mode DecideMode() {
  const auto forced = env::Get("ZN_PLATFORM");
  if (forced == "hardware") return Mode::kHardware;
  if (forced == "emulated") return Mode::kEmulated;
  struct stat st;
  return ::stat("/dev/znmem", &st) == 0 ? Mode::kHardware : Mode::kEmulated;
}

bool HasPrefixDir(const std::string& path, const char* dir) {
  const size_t n = std::strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Emulated paths: /dev, /sys and /opt always live under the root.
bool AlwaysEmulated(const std::string& path) {
  return HasPrefixDir(path, "/dev") || HasPrefixDir(path, "/sys") || HasPrefixDir(path, "/opt") ||
         path == kMcuPortLockPath;
}

// The process number of a path "/proc/<n>" or "/proc/<n>/...", or 0 for any
// other /proc path ("/proc/self", "/proc/meminfo", ...).
int ProcEntryPid(const std::string& path) {
  size_t i = std::strlen("/proc/");
  if (path.size() <= i) return 0;
  long n = 0;
  for (; i < path.size() && path[i] != '/'; ++i) {
    if (path[i] < '0' || path[i] > '9' || n > 100000000) return 0;
    n = n * 10 + (path[i] - '0');
  }
  return static_cast<int>(n);
}

std::mutex g_run_mutex;

int ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Mode GetMode() {
  static const Mode mode = DecideMode();
  return mode;
}

namespace {
// Decided while the library loads, before any thread of the system starts
// (the first load may come from any thread, while the caller's others change
// the environment), or earlier where another initialiser asks.
const Mode g_mode_at_load = GetMode();
}  // namespace

std::string EmuRoot() { return emu::Root(); }

int CheckDie() { return IsEmulated() ? emu::StartDie() : 0; }

std::string MapPath(const std::string& path) {
  if (!IsEmulated() || path.empty() || path[0] != '/') return path;
  if (AlwaysEmulated(path)) {
    emu::EnsureDie();
    return emu::RootPath(path);
  }
  if (HasPrefixDir(path, "/proc")) {
    emu::EnsureDie();
    const std::string mapped = emu::RootPath(path);
    struct stat st;
    if (::lstat(mapped.c_str(), &st) == 0) return mapped;
    // Another process's entries come from the die's process table when the
    // die has one: its listing of "/proc" is that table alone, so a process
    // it does not list has no entries either (the machine's own process of
    // that number is no process of the die).
    const int pid = ProcEntryPid(path);
    if (pid > 0 && pid != ::getpid() && ::lstat(emu::RootPath("/proc").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return mapped;
  }
  return path;
}

FILE* Fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(MapPath(path).c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(MapPath(path).c_str(), &st) == 0;
}

int Stat(const char* path, struct stat* st) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::stat(MapPath(path).c_str(), st);
}

int Access(const char* path, int how) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::access(MapPath(path).c_str(), how);
}

ssize_t Readlink(const char* path, char* buf, size_t size) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::readlink(MapPath(path).c_str(), buf, size);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(MapPath(path).c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

int MakeDirs(const std::string& path, mode_t mode) {
  const std::string mapped = MapPath(path);
  std::string cur;
  size_t pos = 0;
  while (pos <= mapped.size()) {
    size_t next = mapped.find('/', pos);
    if (next == std::string::npos) next = mapped.size();
    cur = mapped.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return -1;
    pos = next + 1;
  }
  return 0;
}

int Open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (IsEmulated() && emu::IsEmulatedNode(path)) return emu::OpenNode(path, flags);
  return ::open(MapPath(path).c_str(), flags, mode);
}

int Close(int fd) {
  // CloseNode checks the descriptor's identity and closes a reused number as
  // the plain descriptor it is.
  if (IsEmulated() && emu::HasNodeFd(fd)) return emu::CloseNode(fd);
  return ::close(fd);
}

int Ioctl(int fd, unsigned long request, void* arg) {
  if (IsEmulated() && emu::HasNodeFd(fd)) return emu::IoctlNode(fd, request, arg);
  return ::ioctl(fd, request, arg);
}

void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (IsEmulated() && fd >= 0 && emu::HasNodeFd(fd)) {
    return emu::MmapNode(addr, length, prot, flags, fd, offset);
  }
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int Munmap(void* addr, size_t length) {
  if (IsEmulated()) return emu::MunmapRange(addr, length);
  return ::munmap(addr, length);
}

ssize_t Read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

ssize_t Write(int fd, const void* buf, size_t count) {
  if (IsEmulated() && emu::HasNodeFd(fd)) return emu::WriteNode(fd, buf, count);
  return ::write(fd, buf, count);
}

ssize_t Pread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}

ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (IsEmulated() && emu::HasNodeFd(fd)) return emu::PwriteNode(fd, buf, count, offset);
  return ::pwrite(fd, buf, count, offset);
}

off_t Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int Flock(int fd, int operation) {
  if (IsEmulated() && emu::HasNodeFd(fd)) return emu::LockNode(fd, operation);
  return ::flock(fd, operation);
}

int Fsync(int fd) { return ::fsync(fd); }

int GetInterfaceIPv4(const std::string& interface_name, std::string* out) {
  if (IsEmulated()) return emu::InterfaceIPv4(interface_name, out);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_addr.sa_family = AF_INET;
  std::strncpy(ifr.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(s, SIOCGIFADDR, &ifr);
  const int saved = errno;
  ::close(s);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {0};
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return -1;
  if (out) *out = text;
  return 0;
}

namespace {

constexpr char kClockOffsetFile[] = "clock_offset";

// Emulated wall-clock offset in nanoseconds (0 when none was set). The file
// holds one number and its line end.
long long ReadClockOffset() {
  std::string text;
  if (emu::ReadRootFile(kClockOffsetFile, 64, &text) != 0) return 0;
  std::istringstream in(text);
  long long ns = 0;
  if (in >> ns) return ns;
  return 0;
}

constexpr long long kNsPerSec = 1000000000LL;

}  // namespace

int ClockGetTime(clockid_t clock, struct timespec* ts) {
  if (ts == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (::clock_gettime(clock, ts) != 0) return -1;
  if (IsEmulated() && clock == CLOCK_REALTIME) {
    const long long off = ReadClockOffset();
    if (off != 0) {
      long long ns = static_cast<long long>(ts->tv_sec) * kNsPerSec + ts->tv_nsec + off;
      ts->tv_sec = static_cast<time_t>(ns / kNsPerSec);
      ts->tv_nsec = static_cast<long>(ns % kNsPerSec);
      if (ts->tv_nsec < 0) {
        ts->tv_nsec += kNsPerSec;
        ts->tv_sec -= 1;
      }
    }
  }
  return 0;
}

int SetRealtimeClock(const struct timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= kNsPerSec) {
    errno = EINVAL;
    return -1;
  }
  if (!IsEmulated()) return ::clock_settime(CLOCK_REALTIME, &ts);
  if (emu::EnsureDie() != 0) return -1;
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  const long long off = (static_cast<long long>(ts.tv_sec) - now.tv_sec) * kNsPerSec +
                        (ts.tv_nsec - now.tv_nsec);
  return emu::WriteRootFile(kClockOffsetFile, std::to_string(off) + "\n");
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, int* exit_status) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  if (output) output->clear();
  if (IsEmulated()) {
    if (emu::EnsureDie() != 0) return -1;
    const std::string line = nlohmann::json(argv).dump() + "\n";
    std::lock_guard<std::mutex> g(g_run_mutex);
    if (emu::AppendRootRecord("commands.log", line) != 0) return -1;
    if (emu::AnswerProgram(argv, output, exit_status)) return 0;
    if (exit_status) *exit_status = 0;
    return 0;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // Reports an exec failure to the parent through a second pipe, so that a
  // program that cannot be started is -1 and not an exit status.
  int errpipe[2] = {-1, -1};
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int f : {pipefd[0], pipefd[1], errpipe[0], errpipe[1]}) ::close(f);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    int e = errno;
    ssize_t ignored = ::write(errpipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(errpipe[1]);
  ReadAll(pipefd[0], output);
  ::close(pipefd[0]);
  int exec_errno = 0;
  const ssize_t got = ::read(errpipe[0], &exec_errno, sizeof exec_errno);
  ::close(errpipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    errno = exec_errno;
    return -1;
  }
  if (exit_status) {
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return 0;
}

std::vector<std::vector<std::string>> RecordedCommands() {
  std::vector<std::vector<std::string>> out;
  // The log of a test's commands: a few kilobytes; a far larger file is
  // read up to the bound.
  std::string text;
  if (emu::ReadRootFile("commands.log", 64 << 20, &text) != 0) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    } catch (const std::exception&) {
      // A line cut short by a full disk is skipped, not fatal.
    }
  }
  return out;
}

}  // namespace platform
}  // namespace zn
