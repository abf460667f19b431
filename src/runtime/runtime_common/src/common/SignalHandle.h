// The process-wide signal hub: one handler for every catchable signal,
// callbacks connected per signal number, a SIGINT handler that passes the
// signal on to registered children and ends the process with status 0, and a
// crash handler that writes one crash report (stack trace, time, signal) to
// standard error and to ./error/ and then lets the signal end the process.
// The report goes to a new file beside its name, renamed into place (a link
// at the name is replaced, never followed).
//
// The handler itself does only async-signal-safe work: crash signals write
// their report on an alternate signal stack without the heap or locks of
// their own (a crash may come from inside malloc), and a report that cannot
// finish is ended by SIGALRM after a few seconds; every other signal is
// handed through a pipe to a dispatcher thread that runs the callbacks. The
// debugger of a debugger report runs in a process group of its own under a
// keeper process, which kills that group at a deadline: the debugger holds
// the crashed process stopped while it works, so only a process outside it
// can bound it.
#ifndef ZNRT_RUNTIME_COMMON_SIGNAL_HANDLE_H_
#define ZNRT_RUNTIME_COMMON_SIGNAL_HANDLE_H_

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>

class SignalHandle {
 public:
  using SignalCallback = std::function<void(int)>;
  static constexpr int kMaxSignal = 64;

  // Reads "rt_basic/hook_signal_enable" and starts the hub when it is true.
  SignalHandle();
  ~SignalHandle();
  SignalHandle(const SignalHandle&) = delete;
  SignalHandle& operator=(const SignalHandle&) = delete;

  static SignalHandle* Instance();

  // Hooks signals 1..64 except SIGCHLD and SIGPIPE and connects the built-in
  // handlers: the interrupt handler, and the crash handler when crash_reports
  // is true (without it the crash signals keep their default actions). A
  // closed output pipe is never a crash: SIGPIPE keeps the action the process
  // started with.
  static void Start(bool crash_reports = true);
  // "rt_basic/hook_signal_enable" of ./rt_config.json: whether a program
  // writes crash reports (README). Programs start the hub with
  // Start(CrashReportsConfigured()).
  static bool CrashReportsConfigured();
  // The installed handler.
  static void Callback(int sig);
  // Appends callback to the list of sig (0..64), or of every signal for -1.
  // Connect before the signals are expected: the lists are not locked.
  static void Connect(const SignalCallback& callback, int sig);
  // Connects the interrupt handler and the crash handler.
  void RegisterErrorHandle();
  void ConnectCrashHandler();
  // Signals other than SIGINT are forwarded to pid while it is registered;
  // SIGINT reaches it through the interrupt handler.
  void AddChildPid(int pid);
  static void SetVerboseMode(bool verbose);
  // Watchdog: restarts the program in a child whenever it ends. Returns 0 in
  // the child.
  static int StartDaemon(int argc, char** argv);

  // The two report writers of the crash handler (which calls their
  // signal-safe cores directly).
  static void backward_print_stacktrace(int sig, const std::string& time);
  static void gdb_print_stacktrace(int sig, const std::string& time);
  // Basic report with the C library's symbol texts; uses the heap, so it is
  // not for signal context.
  static void defalut_print_stacktrace(int sig);
  // "./error/", created when missing; "." when it cannot be made.
  static std::string error_dir();
  static int getConsoleWidth();
  static std::string formatWithPadding(const std::string& text, char fill, int width);
  static void monitor_gdb_process(std::atomic<bool>& done);
  // The debugger program of the debugger report (default "/usr/bin/gdb")
  // and the longest it may run, in seconds (default 60), after which it and
  // every process of its group are killed. Set before Start; tests put a
  // stand-in and a short limit in place.
  static void SetDebugger(const char* path, int seconds);

  static SignalHandle handle_;

 private:
  static std::string GetProcessName();
  static std::string CrashReportPath(int pid);
  static void InterruptHandler(int sig);
  static void CrashHandler(int sig);
  static void DispatchLoop(int fd);
  static void EnsureDispatcher();

  std::list<SignalCallback> callbacks_[kMaxSignal + 1];
  std::atomic<bool> started_{false};
  // Registered children; fixed slots so that signal context may read them.
  static constexpr int kMaxChildren = 64;
  std::atomic<int> child_pids_[kMaxChildren] = {};
};

// One instance for the whole process, shared by every program and library
// that includes this header; constructed by the first initialiser reaching it.
inline SignalHandle SignalHandle::handle_;

#endif  // ZNRT_RUNTIME_COMMON_SIGNAL_HANDLE_H_
