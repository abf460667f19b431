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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <thread>
#include <vector>

#define BACKWARD_HAS_UNWIND 1
#define BACKWARD_HAS_BACKTRACE_SYMBOL 1
#define BACKWARD_HAS_DW 0
#define BACKWARD_HAS_BFD 0
#define BACKWARD_HAS_DWARF 0
#include <backward.hpp>

#include "common/rt_config.h"
#include "common/rtc_log.h"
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
// Process name for crash reports, read while starting (not in signal context).
char g_process_name[256];

constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGPIPE, SIGXFSZ};
constexpr size_t kAltStackSize = 256 * 1024;  // room for symbol resolution in the report
constexpr int kMaxFrames = 32;
constexpr int kSkippedFrames = 3;  // frames of the reporting code itself
constexpr int kDebuggerSeconds = 60;  // longest wait for the debugger's report

bool IsCrashSignal(int sig) {
  return std::find(std::begin(kCrashSignals), std::end(kCrashSignals), sig) != std::end(kCrashSignals);
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    len -= static_cast<size_t>(w);
  }
}

void WriteAll(int fd, const std::string& s) { WriteAll(fd, s.data(), s.size()); }

std::string Strsignal(int sig) {
  const char* s = strsignal(sig);
  return s ? s : std::to_string(sig);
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

}  // namespace

SignalHandle::SignalHandle() {
  if (runtime::GetEnv<bool>("hook_signal_enable").value_or(false)) Start();
}

SignalHandle::~SignalHandle() { started_ = false; }

SignalHandle* SignalHandle::Instance() { return &handle_; }

void SignalHandle::Start() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  g_gdb_trace = runtime::GetEnv<bool>("gdb_trace_enable").value_or(false);
  const std::string name = GetProcessName();
  std::snprintf(g_process_name, sizeof g_process_name, "%s", name.c_str());
  InstallAltStack();
  // Warm up the unwinder outside signal context (it loads libgcc_s lazily).
  void* frames[2];
  backtrace(frames, 2);
  EnsureDispatcher();

  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGCHLD) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &SignalHandle::Callback;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | (IsCrashSignal(sig) ? SA_ONSTACK : 0);
    if (sigaction(sig, &sa, nullptr) != 0)
      RTC_FLOG(1, "Unable to register signal handler for signal {}", Strsignal(sig));
  }
  handle_.started_ = true;
  handle_.RegisterErrorHandle();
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

void SignalHandle::CrashHandler(int sig) {
  if (!is_first.exchange(false)) return;
  char time_text[28] = {};
  const time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(time_text, sizeof time_text, "[%y/%m/%d at time %H:%M:%S]", &tm_now);
  for (int s = 1; s <= kMaxSignal; ++s) signal(s, SIG_DFL);
  if (g_gdb_trace) {
    gdb_print_stacktrace(sig, time_text);
  } else {
    backward_print_stacktrace(sig, time_text);
  }
  // Blocked while this handler runs: ends the process once it returns.
  raise(sig);
}

std::string SignalHandle::CrashReportPath(int pid) {
  return fmt::format("{}/{}_{}_{}.log", error_dir(), g_process_name, pid, "crash_info");
}

void SignalHandle::backward_print_stacktrace(int sig, const std::string& time) {
  const std::string start = formatWithPadding("backtrace of function call start", '-', 0);
  const std::string end = formatWithPadding("backtrace of function call end", '-', 0);
  const std::string header =
      time + " Signal id: " + std::to_string(sig) + ", below is a quick summary of the error signal\n\n";
  std::string frames;
  backward::StackTrace st;
  st.load_here(kMaxFrames);
  backward::TraceResolver resolver;
  resolver.load_stacktrace(st);
  for (size_t i = kSkippedFrames, k = 0; i < st.size(); ++i, ++k) {
    const backward::ResolvedTrace t = resolver.resolve(st[i]);
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", t.addr);
    frames += fmt::format("#{}{}object {}, at {} {}\n", k, " ", t.object_filename, addr,
                          ",in " + (t.object_function.empty() ? std::string("???") : t.object_function));
  }
  const std::string* parts[] = {&start, &header, &frames, &end};
  for (const std::string* s : parts) WriteAll(2, *s);
  const std::string path = CrashReportPath(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (const std::string* s : parts) WriteAll(fd, *s);
  fsync(fd);
  close(fd);
}

void SignalHandle::monitor_gdb_process(std::atomic<bool>& done) {
  static const char* const frames[] = {"Dumping   ", "Dumping.  ", "Dumping.. ", "Dumping..."};
  int index = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if (done) {
      std::fputs("\r                 \r", stderr);
      std::fflush(stderr);
      return;
    }
    if (std::chrono::steady_clock::now() - begin < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::fprintf(stderr, "\r%s", frames[index]);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    index = (index + 1) % 4;
  }
}

// Runs the debugger on the crashed process from a child. The crashing process
// lets only that child (and the debugger it starts) trace it.
void SignalHandle::gdb_print_stacktrace(int sig, const std::string& time) {
  const std::string start = formatWithPadding("backtrace of function call start", '-', 0);
  const std::string end = formatWithPadding("backtrace of function call end", '-', 0);
  handle_.started_ = false;
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) _exit(1);
  if (child > 0) {
    close(go[0]);
    if (getuid() != 0) prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
    WriteAll(go[1], "g", 1);
    close(go[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }

  // Child.
  close(go[1]);
  char b;
  while (read(go[0], &b, 1) < 0 && errno == EINTR) {
  }
  close(go[0]);
  dup2(2, 1);
  const std::string path = CrashReportPath(parent);
  FILE* report = std::fopen(path.c_str(), "w+");
  int out[2];
  if (report == nullptr || pipe2(out, O_CLOEXEC) != 0) _exit(1);
  const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
  const std::string pid_text = std::to_string(parent);
  const std::string bt = std::string("thread apply all bt ") + (g_verbose_mode ? "full" : "");
  const char* argv[] = {"/usr/bin/gdb", "--batch", "-n", "-ex", "set confirm off", "-ex",
                        "set print thread-events off", "-ex", bt.c_str(), "-ex", "quit", exe.c_str(),
                        pid_text.c_str(), nullptr};
  const pid_t gdb = fork();
  if (gdb < 0) _exit(1);
  if (gdb == 0) {
    dup2(out[1], 1);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(out[1]);
  WriteAll(2, start);
  std::fputs(start.c_str(), report);
  std::atomic<bool> done{false};
  std::thread indicator(&SignalHandle::monitor_gdb_process, std::ref(done));
  std::string text, thread_heading, pending;
  bool found = false;
  bool stop = false;
  // The debugger gets a bounded time: a hung debugger must not keep the
  // crashed process alive for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDebuggerSeconds);
  // Pieces of at most 127 bytes: one line, or part of a longer one.
  auto classify = [&](const std::string& p) {
    if (p.find("Thread") != std::string::npos) {
      if (found) {
        stop = true;
        return;
      }
      thread_heading = p;
    }
    if (p.find("<signal handler called>") != std::string::npos) {
      text += time + "Signal id: " + std::to_string(sig) + ", below is a quick summary of the error signal\n\n" +
              thread_heading + p;
      found = true;
    } else if (found) {
      text += p;
    }
  };
  while (!stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd pfd = {out[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[512];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    for (;;) {
      const size_t nl = pending.find('\n');
      size_t take = nl == std::string::npos ? std::string::npos : nl + 1;
      if (take == std::string::npos && pending.size() < 127) break;
      if (take == std::string::npos || take > 127) take = 127;
      classify(pending.substr(0, take));
      pending.erase(0, take);
      if (stop) break;
    }
  }
  if (!stop && !pending.empty()) classify(pending);
  done = true;
  indicator.join();
  std::fputs(text.c_str(), report);
  WriteAll(2, text);
  std::fputs(end.c_str(), report);
  WriteAll(2, end);
  std::fflush(report);
  close(out[0]);
  kill(gdb, SIGKILL);
  int status = 0;
  waitpid(gdb, &status, 0);
  std::fclose(report);
  _exit(0);
}

void SignalHandle::defalut_print_stacktrace(int sig) {
  handle_.started_ = false;
  dup2(2, 1);
  const std::string start = formatWithPadding("backtrace of function call start", '-', 0);
  const std::string end = formatWithPadding("backtrace of function call end", '-', 0);
  FILE* report = std::fopen(CrashReportPath(getpid()).c_str(), "w+");
  if (report == nullptr) return;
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
    std::fclose(report);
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
  std::fflush(report);
  std::fclose(report);
}

std::string SignalHandle::error_dir() {
  static const char kDir[] = "./error/";
  struct stat st;
  if (stat(kDir, &st) == 0 && S_ISDIR(st.st_mode)) return kDir;
  if (mkdir(kDir, 0755) == 0) return kDir;
  // Never the root folder: the working directory takes the report.
  return ".";
}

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
  const long len = static_cast<long>(text.size());
  if (width - len <= 0) return text;
  const long field = std::min(width, 200) - 1;
  if (len > field) return text + "\n";
  const long pad = field - len;
  const long left = pad / 2;
  return std::string(static_cast<size_t>(left), fill) + text + std::string(static_cast<size_t>(pad - left), fill) + "\n";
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
