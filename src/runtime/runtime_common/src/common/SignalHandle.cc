// Signal hub, crash reports and the restart watchdog.
#include "common/SignalHandle.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/syscall.h>
// The C library declares basename already; libiberty's header would again.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include "common/rt_config.h"
#include "common/rtc_log.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

bool g_verbose_mode = false;
std::atomic<bool> is_first{true};  // at most one crash report per process
std::atomic<bool> g_gdb_trace{false};
std::atomic<bool> g_crash_connected[SignalHandle::kMaxSignal + 1];
std::atomic<int> g_connected_count[SignalHandle::kMaxSignal + 1];
// Self-pipe to the dispatcher thread of the process g_dispatcher_pid.
std::atomic<int> g_pipe_wr{-1};
std::atomic<pid_t> g_dispatcher_pid{0};
std::mutex g_start_mutex;

// What the crash handler needs is prepared by Start, outside signal context:
// the handler itself allocates nothing and takes no lock of its own, since a
// crash may come from inside malloc with the heap's lock held.
char g_process_name[256];
// Offset of local time from UTC in seconds when the hub started (time zone
// rules cannot be read in signal context).
std::atomic<long> g_utc_offset_s{0};

// SIGPIPE is no crash: a closed output pipe is the end of the output. The hub
// never hooks it, so it keeps the action the process started with (the
// default ends the process quietly, as it ends `yes | head -1`; a process that
// ignores it sees the write fail).
constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGXFSZ};
constexpr size_t kAltStackSize = 256 * 1024;  // room for demangling on the signal stack
constexpr int kMaxFrames = 32;
constexpr int kSkippedFrames = 3;  // frames of the reporting code itself
constexpr int kDebuggerSeconds = 60;  // default limit of the debugger's run
// After the debugger's group is killed: longest wait for its end (a killed
// process ends at once unless it sleeps in the kernel uninterruptibly).
constexpr int kReapSeconds = 5;
char g_debugger_path[256] = "/usr/bin/gdb";
std::atomic<int> g_debugger_seconds{kDebuggerSeconds};
// A report that cannot be finished (a lock held by a thread the crash
// stopped) must not keep the process alive: SIGALRM, back at its default
// action, ends it after this many seconds.
constexpr unsigned kReportSeconds = 10;
constexpr char kStartBanner[] = "backtrace of function call start";
constexpr char kEndBanner[] = "backtrace of function call end";
constexpr char kSummary[] = ", below is a quick summary of the error signal\n\n";
constexpr const char* kDumpingFrames[] = {"Dumping   ", "Dumping.  ", "Dumping.. ", "Dumping..."};
constexpr char kDumpingClear[] = "\r                 \r";
constexpr char kErrorDir[] = "./error/";

bool IsCrashSignal(int sig) {
  return std::find(std::begin(kCrashSignals), std::end(kCrashSignals), sig) != std::end(kCrashSignals);
}

// Whether what the report last wrote to standard error ended inside a line
// (a banner is written without its line end where the console is narrower):
// the handler's own lines then start on a line of their own.
bool g_stderr_mid_line = false;

void WriteAll(int fd, const char* data, size_t len) {
  if (fd == 2 && len > 0) g_stderr_mid_line = data[len - 1] != '\n';
  while (len > 0) {
    ssize_t w = write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    len -= static_cast<size_t>(w);
  }
}

void StartOwnLine() {
  if (g_stderr_mid_line) WriteAll(2, "\n", 1);
}

std::string Strsignal(int sig) {
  const char* s = strsignal(sig);
  return s ? s : std::to_string(sig);
}

// Text of fixed capacity for signal context: appends what fits and drops the
// rest, never allocates.
template <size_t N>
class FixedText {
 public:
  void Clear() { len_ = 0; }
  void DropFront(size_t n) {
    if (n > len_) n = len_;
    std::memmove(buf_, buf_ + n, len_ - n);
    len_ -= n;
  }
  const char* data() const { return buf_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void Append(const char* s, size_t n) {
    if (n > N - len_) n = N - len_;
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void Append(const char* s) { Append(s, std::strlen(s)); }
  template <size_t M>
  void Append(const FixedText<M>& t) { Append(t.data(), t.size()); }
  void Fill(char c, size_t n) {
    while (n-- > 0 && len_ < N) buf_[len_++] = c;
  }
  // Decimal, at least width digits (zero-padded).
  void Decimal(unsigned long long v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) Append(&digits[--n], 1);
  }
  void SignedDecimal(long long v) {
    if (v < 0) {
      Append("-", 1);
      Decimal(0ULL - static_cast<unsigned long long>(v));
    } else {
      Decimal(static_cast<unsigned long long>(v));
    }
  }
  // Pointer form: 0x and lower-case hexadecimal digits.
  void Pointer(uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    Append("0x", 2);
    while (n > 0) Append(&digits[--n], 1);
  }

 private:
  char buf_[N];
  size_t len_ = 0;
};

// Position of needle in the first n bytes of text, or -1.
long Find(const char* text, size_t n, const char* needle) {
  const size_t m = std::strlen(needle);
  for (size_t i = 0; i + m <= n; ++i) {
    if (std::memcmp(text + i, needle, m) == 0) return static_cast<long>(i);
  }
  return -1;
}

// Layout of a banner line (see formatWithPadding): fill characters left and
// right of the text and whether a line end follows; the text alone when the
// console is not wider than it.
struct BannerLayout {
  size_t left = 0;
  size_t right = 0;
  bool line_end = false;
};

BannerLayout LayoutBanner(size_t text_len, int width) {
  BannerLayout b;
  const long len = static_cast<long>(text_len);
  if (width - len <= 0) return b;
  b.line_end = true;
  const long field = std::min(width, 200) - 1;
  if (len > field) return b;
  const long pad = field - len;
  b.left = static_cast<size_t>(pad / 2);
  b.right = static_cast<size_t>(pad - pad / 2);
  return b;
}

template <size_t N>
void AppendBanner(FixedText<N>& out, const char* text, int width) {
  const BannerLayout b = LayoutBanner(std::strlen(text), width);
  out.Fill('-', b.left);
  out.Append(text);
  out.Fill('-', b.right);
  if (b.line_end) out.Append("\n", 1);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// "[yy/mm/dd at time HH:MM:SS]" in local time, from clock_gettime and the
// offset taken at start.
template <size_t N>
void AppendCrashTime(FixedText<N>& out) {
  struct timespec ts = {0, 0};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset_s.load();
  long long days = t / 86400;
  long long secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long long year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  out.Append("[", 1);
  out.Decimal(static_cast<unsigned long long>(((year % 100) + 100) % 100), 2);
  out.Append("/", 1);
  out.Decimal(month, 2);
  out.Append("/", 1);
  out.Decimal(day, 2);
  out.Append(" at time ");
  out.Decimal(static_cast<unsigned long long>(secs / 3600), 2);
  out.Append(":", 1);
  out.Decimal(static_cast<unsigned long long>(secs / 60 % 60), 2);
  out.Append(":", 1);
  out.Decimal(static_cast<unsigned long long>(secs % 60), 2);
  out.Append("]", 1);
}

// The crash-report folder "./error/", opened as the folder it must be: never
// through a link at its name (O_NOFOLLOW on the name without its slash, with
// which the link would be followed), created (one level) when missing. The
// descriptor, or -1 when there is no such folder of its own (a file or a
// link at the name, or another user's folder in a working folder that other
// users may write: *refused is set then, when given). Only system calls.
constexpr char kErrorDirName[] = "./error";
int OpenErrorDir(bool* refused = nullptr) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(kErrorDirName, kFlags);
  if (fd < 0 && errno == ENOENT && mkdir(kErrorDirName, 0700) == 0) fd = open(kErrorDirName, kFlags);
  struct stat dir, here;
  if (fd >= 0 && fstat(fd, &dir) == 0 && zn::platform::OwnedByAnotherUser(dir) &&
      (stat(".", &here) != 0 || zn::platform::OthersMayWrite(here))) {
    // Its owner, who may have made it to receive them, could read the
    // reports or put them elsewhere.
    close(fd);
    if (refused != nullptr) *refused = true;
    return -1;
  }
  return fd;
}

// The crash-report directory's name: "./error/" as OpenErrorDir finds or
// makes it, "." (the working folder, never the root folder) otherwise.
const char* ErrorDir() {
  const int fd = OpenErrorDir();
  if (fd < 0) return ".";
  close(fd);
  return kErrorDir;
}

// DIR/NAME_PID_crash_info.log into out (NUL-terminated).
template <size_t N>
void AppendReportPath(FixedText<N>& out, const char* dir, pid_t pid) {
  out.Append(dir);
  out.Append("/", 1);
  out.Append(g_process_name);
  out.Append("_", 1);
  out.SignedDecimal(pid);
  out.Append("_crash_info.log");
  out.Append("\0", 1);
}

// The report's name and the new file it is written to before it is renamed
// there: one report per process, so static storage. Both are made, renamed
// and removed by the folder's descriptor (g_report_dir) under their names
// in it (after g_report_dir_len bytes of the paths), so the folder a report
// goes to is the one that was checked.
FixedText<512> g_report_path;
FixedText<600> g_report_tmp;
int g_report_dir = AT_FDCWD;
size_t g_report_dir_len = 0;
constexpr int kReportNameTries = 16;

const char* ReportName() { return g_report_path.data() + g_report_dir_len; }
const char* ReportTmpName() { return g_report_tmp.data() + g_report_dir_len; }

void CloseReportDir() {
  if (g_report_dir >= 0) close(g_report_dir);
  g_report_dir = AT_FDCWD;
}

// One line on standard error for a report that cannot be written, so that a
// crash never goes unrecorded without a word: the file that could not be
// made and the errno value (strerror is not safe in a signal handler).
void SayReportNotWritten(int err) {
  StartOwnLine();
  FixedText<700> line;
  line.Append("crash report not written: cannot create ");
  line.Append(g_report_tmp.data(), g_report_tmp.empty() ? 0 : g_report_tmp.size() - 1);
  line.Append(" (errno ");
  line.Decimal(static_cast<unsigned>(err));
  line.Append(")\n");
  WriteAll(2, line.data(), line.size());
}

// A new file beside the report's name (DIR/.NAME_PID_crash_info.log.N):
// O_EXCL never follows a link or opens a FIFO planted there, so the report
// goes only to a file this process made. Only system calls.
int OpenReport(pid_t pid) {
  CloseReportDir();
  bool refused = false;
  const int dir = OpenErrorDir(&refused);
  if (dir >= 0) g_report_dir = dir;
  if (refused) {
    static const char kRefused[] =
        "crash report folder ./error refused: it belongs to another user and other users may write the working "
        "folder; the report goes to the working folder\n";
    StartOwnLine();
    WriteAll(2, kRefused, sizeof kRefused - 1);
  }
  g_report_path.Clear();
  AppendReportPath(g_report_path, dir >= 0 ? kErrorDir : ".", pid);  // NUL-terminated
  const char* path = g_report_path.data();
  const char* slash = std::strrchr(path, '/');
  g_report_dir_len = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  int err = EEXIST;
  for (int i = 0; i < kReportNameTries; ++i) {
    g_report_tmp.Clear();
    g_report_tmp.Append(path, g_report_dir_len);
    g_report_tmp.Append(".", 1);
    g_report_tmp.Append(path + g_report_dir_len);
    g_report_tmp.Append(".", 1);
    g_report_tmp.Decimal(static_cast<unsigned>(i));
    g_report_tmp.Append("\0", 1);
    const int fd = openat(g_report_dir, ReportTmpName(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  SayReportNotWritten(err);
  CloseReportDir();
  return -1;
}

// Removes the report's new file when it is not to be placed.
void DropReport() {
  unlinkat(g_report_dir, ReportTmpName(), 0);
  CloseReportDir();
}

// Puts the written report in place: renamed over its name, so a link there is
// replaced, never followed; a folder there keeps it under its hidden name,
// and a line says where it is. Only system calls.
void PlaceReport() {
  const bool placed = renameat(g_report_dir, ReportTmpName(), g_report_dir, ReportName()) == 0;
  CloseReportDir();
  if (placed) return;
  static const char kNotPlaced[] = "crash report kept as ";
  StartOwnLine();
  WriteAll(2, kNotPlaced, sizeof kNotPlaced - 1);
  WriteAll(2, g_report_tmp.data(), g_report_tmp.size() - 1);
  static const char kBecause[] = ": its name is taken by what is not a file: ";
  WriteAll(2, kBecause, sizeof kBecause - 1);
  WriteAll(2, g_report_path.data(), g_report_path.size() - 1);
  WriteAll(2, "\n", 1);
}

void CloseReport(int fd) {
  fsync(fd);
  close(fd);
  PlaceReport();
}

void AppendDemangled(const char* piece, size_t len, void* opaque) {
  static_cast<FixedText<1024>*>(opaque)->Append(piece, len);
}

// Function name of a code address without the heap: the symbol from the
// dynamic loader's tables, demangled by a demangler that works on the stack.
template <size_t N>
void AppendFunctionName(FixedText<N>& out, const Dl_info& info) {
  static FixedText<1024> name;
  name.Clear();
  const char* symbol = info.dli_sname;
  if (symbol != nullptr && symbol[0] == '_' && symbol[1] == 'Z' &&
      cplus_demangle_v3_callback(symbol, DMGL_PARAMS | DMGL_TYPES, &AppendDemangled, &name) != 0) {
    out.Append(name);
  } else if (symbol != nullptr && symbol[0] != '\0') {
    out.Append(symbol);
  } else {
    out.Append("???");
  }
}

// Gives the calling thread an alternate stack for crash reports, so that a
// stack overflow can still be reported.
void InstallAltStack() {
  static thread_local bool installed = false;
  if (installed) return;
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) == 0) {
    installed = true;
  } else {
    munmap(mem, kAltStackSize);
  }
}

// The report texts live in static storage: one report per process.
FixedText<256> g_start_text;
FixedText<256> g_end_text;
FixedText<128> g_header_text;
FixedText<96 * 1024> g_body_text;

// Built-in report: banners, header, frames; to standard error and the file.
// noinline: the first kSkippedFrames frames are this function, the crash
// handler and the hub's handler.
__attribute__((noinline)) void WriteStackReport(int sig, const char* time) {
  const int width = SignalHandle::getConsoleWidth();
  g_start_text.Clear();
  g_end_text.Clear();
  g_header_text.Clear();
  g_body_text.Clear();
  AppendBanner(g_start_text, kStartBanner, width);
  AppendBanner(g_end_text, kEndBanner, width);
  g_header_text.Append(time);
  g_header_text.Append(" Signal id: ");
  g_header_text.SignedDecimal(sig);
  g_header_text.Append(kSummary);
  void* addrs[kMaxFrames + kSkippedFrames];
  const int n = backtrace(addrs, kMaxFrames);
  for (int i = kSkippedFrames, k = 0; i < n; ++i, ++k) {
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    dladdr(addrs[i], &info);
    g_body_text.Append("#", 1);
    g_body_text.Decimal(static_cast<unsigned>(k));
    g_body_text.Append(" object ");
    g_body_text.Append(info.dli_fname != nullptr ? info.dli_fname : "");
    g_body_text.Append(", at ");
    g_body_text.Pointer(reinterpret_cast<uintptr_t>(addrs[i]));
    g_body_text.Append(" ,in ");
    AppendFunctionName(g_body_text, info);
    g_body_text.Append("\n", 1);
  }
  for (int fd : {2, -1}) {
    if (fd < 0) fd = OpenReport(getpid());
    if (fd < 0) return;
    WriteAll(fd, g_start_text.data(), g_start_text.size());
    WriteAll(fd, g_header_text.data(), g_header_text.size());
    WriteAll(fd, g_body_text.data(), g_body_text.size());
    WriteAll(fd, g_end_text.data(), g_end_text.size());
    if (fd != 2) CloseReport(fd);
  }
}

// A child made with the raw system call, so that no fork handler runs (the
// C library's would take the heap's locks). The child may only make system
// calls.
pid_t RawFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

long MonotonicMs() {
  struct timespec now = {0, 0};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_nanosleep, &t, nullptr);
}

// The keeper of a debugger report, in a raw child of the crashed process
// (system calls only, through syscall(), which no sanitizer intercepts).
// It starts the debugger in a process group of its own and ends that group
// with SIGKILL when the debugger is still running after `seconds`, or as
// soon as the crashed process is gone; it reaps the debugger, wakes the
// crashed process (a debugger killed while it held the process stopped can
// leave it stopped) and ends.
[[noreturn]] void RunDebuggerKeeper(pid_t crashed, const int go[2], const int out[2], const char* const* argv,
                                    int seconds) {
  // Only the ends this process uses stay open, so that the crashed process's
  // end reaching it sees the debugger's output end with the debugger, and a
  // crashed process gone before it said go ends the wait.
  syscall(SYS_close, out[0]);
  syscall(SYS_close, go[1]);
  const int go_fd = go[0];
  const int out_fd = out[1];
  // Waits until the crashed process has allowed tracing.
  char b;
  while (syscall(SYS_read, go_fd, &b, 1) < 0 && errno == EINTR) {
  }
  syscall(SYS_close, go_fd);
  const long begin = MonotonicMs();
  const pid_t debugger = RawFork();
  if (debugger == 0) {
    syscall(SYS_setpgid, 0, 0);
    // The debugger starts with no signal blocked. This child has the mask
    // of the crashed thread inside its handler (the crash signal at least;
    // under a sanitizer's handler every signal that can be blocked; in a
    // program whose threads leave signals to one of them, those), and
    // execve keeps it: a debugger that cannot take SIGCHLD may wait for
    // ever for the stops of the threads it attaches to.
    const uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    // No terminal input: a debugger in a group of its own that touched the
    // terminal would be stopped by the job control of a shell.
    const long null_fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
    if (null_fd >= 0) syscall(SYS_dup3, null_fd, 0, 0);
    syscall(SYS_dup3, out_fd, 1, 0);
    syscall(SYS_execve, argv[0], argv, environ);
    syscall(SYS_exit_group, 127);
  }
  syscall(SYS_close, out_fd);
  if (debugger < 0) syscall(SYS_exit_group, 1);
  syscall(SYS_setpgid, debugger, debugger);  // whichever of the two runs first
  int status = 0;
  for (;;) {
    const long r = syscall(SYS_wait4, debugger, &status, WNOHANG, nullptr);
    if (r == debugger) syscall(SYS_exit_group, 0);
    if (r < 0 && errno != EINTR) syscall(SYS_exit_group, 1);
    if (MonotonicMs() - begin >= seconds * 1000L || syscall(SYS_getppid) != crashed) break;
    SleepMs(20);
  }
  syscall(SYS_kill, -debugger, SIGKILL);
  syscall(SYS_kill, debugger, SIGKILL);  // in case its group could not be made
  const long killed = MonotonicMs();
  while (syscall(SYS_wait4, debugger, &status, WNOHANG, nullptr) == 0 && MonotonicMs() - killed < kReapSeconds * 1000L)
    SleepMs(20);
  syscall(SYS_kill, crashed, SIGCONT);
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Pieces of the debugger's output: at most 127 bytes, one line or part of a
// longer one; the crashed thread's frames from the signal-handler frame to the
// next thread's heading are kept.
struct DebuggerFilter {
  FixedText<128> heading;
  bool found = false;
  bool stop = false;

  template <size_t N>
  void Take(const char* piece, size_t len, int sig, const char* time, FixedText<N>& report) {
    if (Find(piece, len, "Thread") >= 0) {
      if (found) {
        stop = true;
        return;
      }
      heading.Clear();
      heading.Append(piece, len);
    }
    if (Find(piece, len, "<signal handler called>") >= 0) {
      report.Append(time);
      report.Append("Signal id: ");
      report.SignedDecimal(sig);
      report.Append(kSummary);
      report.Append(heading);
      report.Append(piece, len);
      found = true;
    } else if (found) {
      report.Append(piece, len);
    }
  }
};

// Debugger report: /usr/bin/gdb, started by the keeper (a raw child),
// attaches to this process and prints every thread's stack; this handler
// reads its output, keeps the crashed thread and writes it to standard error
// and the file, then reaps the keeper.
void WriteDebuggerReport(int sig, const char* time) {
  const int width = SignalHandle::getConsoleWidth();
  g_start_text.Clear();
  g_end_text.Clear();
  g_body_text.Clear();
  AppendBanner(g_start_text, kStartBanner, width);
  AppendBanner(g_end_text, kEndBanner, width);
  const pid_t self = getpid();
  const int file = OpenReport(self);
  int go[2], out[2];
  if (file < 0) return;
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    close(file);
    DropReport();
    return;
  }
  static FixedText<64> exe, pid_text;
  static FixedText<32> bt;
  exe.Clear();
  exe.Append("/proc/");
  exe.SignedDecimal(self);
  exe.Append("/exe\0", 5);
  pid_text.Clear();
  pid_text.SignedDecimal(self);
  pid_text.Append("\0", 1);
  bt.Clear();
  bt.Append(g_verbose_mode ? "thread apply all bt full" : "thread apply all bt ");
  bt.Append("\0", 1);
  const char* const argv[] = {g_debugger_path, "--batch", "-n", "-ex", "set confirm off", "-ex",
                              "set print thread-events off", "-ex", bt.data(), "-ex", "quit", exe.data(),
                              pid_text.data(), nullptr};
  // Room for the whole report: the debugger writes while it holds this
  // process stopped, so a full pipe would stall it until its deadline.
  fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  const int seconds = g_debugger_seconds.load();
  const pid_t keeper = RawFork();
  if (keeper < 0) _exit(1);
  if (keeper == 0) RunDebuggerKeeper(self, go, out, argv, seconds);
  close(go[0]);
  close(out[1]);
  // Only the keeper and the debugger it starts may trace this process, not
  // any process of the user.
  if (getuid() != 0) prctl(PR_SET_PTRACER, static_cast<unsigned long>(keeper), 0, 0, 0);
  WriteAll(go[1], "g", 1);
  close(go[1]);

  WriteAll(2, g_start_text.data(), g_start_text.size());
  WriteAll(file, g_start_text.data(), g_start_text.size());
  struct timespec begin;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  auto elapsed_ms = [&begin] {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - begin.tv_sec) * 1000L + (now.tv_nsec - begin.tv_nsec) / 1000000L;
  };
  DebuggerFilter filter;
  static FixedText<4096> pending;
  pending.Clear();
  long next_dot_ms = 1000;  // the "Dumping" indicator starts after one second
  int dot = 0;
  while (!filter.stop) {
    const long now_ms = elapsed_ms();
    if (now_ms >= seconds * 1000L) break;
    if (now_ms >= next_dot_ms) {
      WriteAll(2, "\r", 1);
      WriteAll(2, kDumpingFrames[dot], std::strlen(kDumpingFrames[dot]));
      dot = (dot + 1) % 4;
      next_dot_ms = now_ms + 500;
    }
    struct pollfd pfd = {out[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::max(1L, next_dot_ms - now_ms)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char chunk[512];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.Append(chunk, static_cast<size_t>(n));
    // Hand over whole lines, and 127-byte parts of longer ones.
    size_t used = 0;
    while (!filter.stop) {
      const char* p = pending.data() + used;
      const size_t left = pending.size() - used;
      const void* nl = std::memchr(p, '\n', std::min<size_t>(left, 127));
      size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : 0;
      if (take == 0 && left >= 127) take = 127;
      if (take == 0) break;
      filter.Take(p, take, sig, time, g_body_text);
      used += take;
    }
    pending.DropFront(used);  // the unfinished rest stays
  }
  if (!filter.stop && !pending.empty()) filter.Take(pending.data(), pending.size(), sig, time, g_body_text);
  WriteAll(2, kDumpingClear, sizeof kDumpingClear - 1);
  WriteAll(file, g_body_text.data(), g_body_text.size());
  WriteAll(2, g_body_text.data(), g_body_text.size());
  WriteAll(file, g_end_text.data(), g_end_text.size());
  WriteAll(2, g_end_text.data(), g_end_text.size());
  close(out[0]);
  // The keeper ends by itself within the debugger's limit and the reaping
  // time; once it has, neither it nor the debugger is left.
  int status = 0;
  while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  CloseReport(file);
}

}  // namespace

SignalHandle::SignalHandle() {
  if (runtime::GetEnv<bool>("hook_signal_enable").value_or(false)) Start();
}

SignalHandle::~SignalHandle() { started_ = false; }

SignalHandle* SignalHandle::Instance() { return &handle_; }

bool SignalHandle::CrashReportsConfigured() {
  return runtime::GetEnv<bool>("hook_signal_enable").value_or(false);
}

void SignalHandle::Start(bool crash_reports) {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  g_gdb_trace = runtime::GetEnv<bool>("gdb_trace_enable").value_or(false);
  const std::string name = GetProcessName();
  std::snprintf(g_process_name, sizeof g_process_name, "%s", name.c_str());
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_s = local.tm_gmtoff;
  InstallAltStack();
  // Warm up the unwinder and the loader's symbol lookup outside signal
  // context: the first backtrace loads libgcc_s, which allocates.
  void* frames[2];
  const int n = backtrace(frames, 2);
  Dl_info info;
  if (n > 0) dladdr(frames[0], &info);
  EnsureDispatcher();

  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGCHLD || sig == SIGPIPE) continue;
    // Without reports a crash signal keeps its default action: hooked with
    // nothing connected, a fault would return to the faulting instruction.
    if (IsCrashSignal(sig) && !crash_reports && !g_crash_connected[sig]) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &SignalHandle::Callback;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | (IsCrashSignal(sig) ? SA_ONSTACK : 0);
    if (sigaction(sig, &sa, nullptr) != 0)
      RTC_FLOG(1, "Unable to register signal handler for signal {}", Strsignal(sig));
  }
  handle_.started_ = true;
  Connect(&SignalHandle::InterruptHandler, SIGINT);
  if (crash_reports) handle_.ConnectCrashHandler();
}

// The dispatcher of this process: a thread that reads signal numbers from the
// self-pipe and runs their callbacks outside signal context.
void SignalHandle::EnsureDispatcher() {
  if (g_dispatcher_pid.load() == getpid() && g_pipe_wr.load() >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    RTC_CLOG(4, "Signal dispatcher pipe failed: %s", std::strerror(errno));
    return;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(&SignalHandle::DispatchLoop, fds[0]).detach();
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Signal dispatcher thread failed: %s", e.what());
    close(fds[0]);
    close(fds[1]);
    return;
  }
  const int old = g_pipe_wr.exchange(fds[1]);
  if (old >= 0 && g_dispatcher_pid.load() == getpid()) close(old);
  g_dispatcher_pid = getpid();
}

void SignalHandle::DispatchLoop(int fd) {
  // Signals are handled by the other threads; this one only dispatches.
  sigset_t all;
  sigfillset(&all);
  for (int s : kCrashSignals) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t r = read(fd, &b, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const int sig = b;
    if (!handle_.started_ || sig < 1 || sig > kMaxSignal) continue;
    auto& list = handle_.callbacks_[sig];
    if (list.empty()) continue;
    RTC_FLOG(2, "Receive signal number: {}, signal name : {}", sig, Strsignal(sig));
    // Last connected first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      try {
        (*it)(sig);
      } catch (const std::exception& e) {
        RTC_CLOG(4, "Signal %d callback failed: %s", sig, e.what());
      }
    }
  }
}

void SignalHandle::Callback(int sig) {
  const int saved_errno = errno;
  if (handle_.started_ && sig >= 1 && sig <= kMaxSignal) {
    if (IsCrashSignal(sig) && g_crash_connected[sig]) {
      CrashHandler(sig);
    } else if (g_connected_count[sig] > 0) {
      const int fd = g_pipe_wr.load();
      if (fd >= 0 && g_dispatcher_pid.load() == getpid()) {
        const unsigned char b = static_cast<unsigned char>(sig);
        if (write(fd, &b, 1) < 0) {
          // Pipe full: the signal is dropped, as a coalesced pending signal would be.
        }
      } else if (sig == SIGINT && !handle_.callbacks_[SIGINT].empty()) {
        // No dispatcher in this process (forked after Start): the interrupt
        // handler is safe to run here.
        InterruptHandler(sig);
      }
    }
  }
  errno = saved_errno;
}

void SignalHandle::Connect(const SignalCallback& callback, int sig) {
  if (sig == -1) {
    for (int s = 0; s <= kMaxSignal; ++s) {
      handle_.callbacks_[s].push_back(callback);
      ++g_connected_count[s];
    }
  } else if (sig >= 0 && sig <= kMaxSignal) {
    handle_.callbacks_[sig].push_back(callback);
    ++g_connected_count[sig];
  }
}

void SignalHandle::RegisterErrorHandle() {
  Connect(&SignalHandle::InterruptHandler, SIGINT);
  ConnectCrashHandler();
}

void SignalHandle::ConnectCrashHandler() {
  for (int sig : kCrashSignals) {
    Connect(&SignalHandle::CrashHandler, sig);
    g_crash_connected[sig] = true;
  }
}

void SignalHandle::AddChildPid(int pid) {
  for (auto& slot : child_pids_) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) break;
  }
  Connect(
      [this, pid](int sig) {
        if (sig == SIGINT) return;  // the interrupt handler passes SIGINT on
        for (auto& slot : child_pids_) {
          if (slot.load() == pid) {
            kill(pid, sig);
            return;
          }
        }
      },
      -1);
}

void SignalHandle::SetVerboseMode(bool verbose) { g_verbose_mode = verbose; }

void SignalHandle::SetDebugger(const char* path, int seconds) {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (path != nullptr && path[0] != '\0') std::snprintf(g_debugger_path, sizeof g_debugger_path, "%s", path);
  if (seconds > 0) g_debugger_seconds = seconds;
}

// Passes SIGINT on, clears the progress line and ends the process at once.
// Async-signal-safe.
void SignalHandle::InterruptHandler(int) {
  for (auto& slot : handle_.child_pids_) {
    const int pid = slot.load();
    if (pid > 0) kill(pid, SIGINT);
  }
  int width = getConsoleWidth();
  static const char blanks[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  WriteAll(1, "\r", 1);
  while (width > 0) {
    const int n = width < 64 ? width : 64;
    WriteAll(1, blanks, static_cast<size_t>(n));
    width -= n;
  }
  WriteAll(1, "\r", 1);
  _exit(0);
}

// Runs in signal context: everything it reaches is async-signal-safe (see
// the helpers above). A second fault while it runs meets the default actions
// it restores first and ends the process.
__attribute__((noinline)) void SignalHandle::CrashHandler(int sig) {
  if (!is_first.exchange(false)) return;
  for (int s = 1; s <= kMaxSignal; ++s) signal(s, SIG_DFL);
  alarm(g_gdb_trace ? static_cast<unsigned>(g_debugger_seconds.load() + kReapSeconds) + kReportSeconds
                    : kReportSeconds);
  static FixedText<32> time_text;
  time_text.Clear();
  AppendCrashTime(time_text);
  time_text.Append("\0", 1);
  if (g_gdb_trace) {
    handle_.started_ = false;
    WriteDebuggerReport(sig, time_text.data());
  } else {
    WriteStackReport(sig, time_text.data());
  }
  // Blocked while this handler runs: ends the process once it returns.
  raise(sig);
}

std::string SignalHandle::CrashReportPath(int pid) {
  FixedText<512> path;
  AppendReportPath(path, ErrorDir(), pid);
  return path.data();
}

void SignalHandle::backward_print_stacktrace(int sig, const std::string& time) {
  WriteStackReport(sig, time.c_str());
}

void SignalHandle::monitor_gdb_process(std::atomic<bool>& done) {
  int index = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if (done) {
      std::fputs(kDumpingClear, stderr);
      std::fflush(stderr);
      return;
    }
    if (std::chrono::steady_clock::now() - begin < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::fprintf(stderr, "\r%s", kDumpingFrames[index]);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    index = (index + 1) % 4;
  }
}

void SignalHandle::gdb_print_stacktrace(int sig, const std::string& time) {
  handle_.started_ = false;
  WriteDebuggerReport(sig, time.c_str());
}

void SignalHandle::defalut_print_stacktrace(int sig) {
  handle_.started_ = false;
  dup2(2, 1);
  const std::string start = formatWithPadding(kStartBanner, '-', 0);
  const std::string end = formatWithPadding(kEndBanner, '-', 0);
  const int fd = OpenReport(getpid());
  FILE* report = fd < 0 ? nullptr : fdopen(fd, "w");
  if (report == nullptr) {
    if (fd >= 0) {
      close(fd);
      DropReport();
    }
    return;
  }
  // Flushed, closed and renamed into place on every way out.
  struct Place {
    FILE* f;
    ~Place() {
      std::fflush(f);
      fsync(fileno(f));
      std::fclose(f);
      PlaceReport();
    }
  } place{report};
  void* addrs[128];
  const int n = backtrace(addrs, 128);
  const std::string header = "Signal id: " + std::to_string(sig) + ", below is a quick summary of the error signal\n\n";
  std::fputs(start.c_str(), stderr);
  std::fputs(header.c_str(), stderr);
  std::fputs(start.c_str(), report);
  std::fputs(header.c_str(), report);
  char** symbols = n > 0 ? backtrace_symbols(addrs, n) : nullptr;
  if (n <= 0 || symbols == nullptr) {
    const char* msg = n <= 0 ? "No stack trace available.\n" : "Failed to retrieve stack trace symbols.\n";
    std::fputs(msg, stderr);
    std::fputs(msg, report);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const std::string s = symbols[i];
    const size_t close_paren = s.find(')');
    const size_t open_paren = close_paren == std::string::npos ? std::string::npos : s.rfind('(', close_paren);
    const size_t plus = close_paren == std::string::npos ? std::string::npos : s.rfind('+', close_paren);
    if (open_paren != std::string::npos && plus != std::string::npos && plus > open_paren) {
      const std::string module = s.substr(0, open_paren);
      std::string name = s.substr(open_paren + 1, plus - open_paren - 1);
      const std::string offset = s.substr(plus + 1, close_paren - plus - 1);
      const std::string rest = s.substr(close_paren + 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) name = demangled;
      std::free(demangled);
      std::fprintf(stderr, "#%d:%s(%s+%s)%s\n", i, module.c_str(), name.c_str(), offset.c_str(), rest.c_str());
      std::fputs(fmt::format("#{}:{}({}+{}){}\n", i, module, name, offset, rest).c_str(), report);
    } else {
      std::fprintf(stderr, "#%d:%s\n", i, s.c_str());
      std::fputs(fmt::format("#{}:{}\n", i, s).c_str(), report);
    }
  }
  std::fputs(end.c_str(), stderr);
  std::fputs(end.c_str(), report);
  std::free(symbols);
}

std::string SignalHandle::error_dir() { return ErrorDir(); }

std::string SignalHandle::GetProcessName() {
  char buf[256];
  const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
  const ssize_t n = zn::platform::Readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    std::fprintf(stderr, "Failed to read symbolic link: %s\n", std::strerror(errno));
    return "";
  }
  buf[n] = '\0';
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

int SignalHandle::getConsoleWidth() {
  struct winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;  // no terminal: banners stay unpadded
  return ws.ws_col;
}

std::string SignalHandle::formatWithPadding(const std::string& text, char fill, int width) {
  if (width == 0) width = getConsoleWidth();
  const BannerLayout b = LayoutBanner(text.size(), width);
  return std::string(b.left, fill) + text + std::string(b.right, fill) + (b.line_end ? "\n" : "");
}

int SignalHandle::StartDaemon(int argc, char** argv) {
  const char* name = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
  for (;;) {
    const pid_t child = fork();
    if (child < 0) std::exit(1);
    if (child == 0) {
      // The program goes on here: its signals need a dispatcher of their own.
      if (handle_.started_) {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        EnsureDispatcher();
      }
      return 0;
    }
    handle_.AddChildPid(child);
    const std::string thread_name = std::string(name) + "_daemon";
    if (prctl(PR_SET_NAME, thread_name.c_str(), 0, 0, 0) != 0)
      std::printf("failed to set process name :%s\n", std::strerror(errno));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::printf("\033[31mThe program will restart in 1 second,you can use ctrl+c to exit directly!\n\033[0m");
    const int console = getConsoleWidth();
    const int bar = std::min(console, 200) - 10;
    for (int s = 0; s <= 100; ++s) {
      if (bar > 0) {
        const int p = s == 0 ? 0 : static_cast<int>(bar * s / 100.0);
        std::string line;
        for (int j = 0; j < bar; ++j) line += j < p ? '=' : (j == p ? '>' : ' ');
        std::printf("%s]%d %%\r", line.c_str(), static_cast<int>((s / 100.0) * 100));
      }
      std::fflush(stdout);
      if (s > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("\n");
    for (auto& slot : handle_.child_pids_) slot = 0;
    std::printf("\033[31mRestart %s!\033[0m\n", name);
    std::fflush(stdout);
  }
}
