// The signal hub in child processes: crash reports, SIGINT, dispatch order,
// forwarding to registered children, start from the configuration.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/SignalHandle.h"
#include "common/rt_config.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZN_SANITIZER_ALLOCATOR 1
// Exported by the sanitizer runtimes; GCC ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#if defined(__SANITIZE_THREAD__)
// The children of these tests start the hub's dispatcher thread after a fork
// of the (multi-threaded) test process.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

namespace fs = std::filesystem;

// "d" stands for one decimal digit, every other character for itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Longest wait for a scenario's process. Only a hang comes near it (the hub
// ends a report that cannot finish within seconds); the child is then killed
// and the wait status says SIGKILL.
constexpr int kScenarioSeconds = 120;

// Waits for pid at most seconds; kills it and its process group when it is
// still running then.
int WaitBounded(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 20; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    usleep(50000);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// This process's children, those it started and those handed to it as a
// subreaper (every id in /proc/self/task/*/children).
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Makes this process the one that collects whatever its scenario children
// leave (a debugger whose keeper is gone would otherwise go to init).
void CollectOrphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// No process of a scenario outlives it: every child of this process (a
// subreaper, see CollectOrphans) ends within `seconds`; whatever is left
// then fails the test and is killed and reaped.
void ExpectNoProcessLeft(int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r == 0) usleep(50000);
  }
  const std::vector<pid_t> left = OwnChildren();
  std::string names;
  for (pid_t pid : left) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    names += " " + std::to_string(pid) + " (" + name + ")";
    kill(pid, SIGKILL);
  }
  for (pid_t pid : left) waitpid(pid, nullptr, 0);
  ADD_FAILURE() << "processes left behind:" << names;
}

// Runs body in a fresh process: the test binary itself, started again for
// this one test, with fd (when given) left open for it. Returns the wait status
// and the child's pid. A fresh process (instead of a plain fork of the test
// process) is what the hub meets in a real program, and what thread
// sanitizers can follow.
int RunFresh(const std::string& test, const std::function<void(int fd)>& body, int fd = -1,
             pid_t* child_pid = nullptr) {
  const char* scenario = std::getenv("ZN_SIGNAL_SCENARIO");
  if (scenario != nullptr && test == scenario) {
    const char* fd_text = std::getenv("ZN_SIGNAL_FD");
    body(fd_text ? std::atoi(fd_text) : -1);
    _exit(0);
  }
  std::fflush(nullptr);
  const std::string filter = "--gtest_filter=SignalHubTest." + test;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a scenario that hangs is killed with all it started
    setenv("ZN_SIGNAL_SCENARIO", test.c_str(), 1);
    setenv("ZN_SIGNAL_FD", std::to_string(fd).c_str(), 1);
    execl("/proc/self/exe", "rtcommon_signal_test", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child_pid != nullptr) *child_pid = pid;
  return WaitBounded(pid, kScenarioSeconds);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> Reports(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("_crash_info.log") != std::string::npos) out.push_back(e.path());
  return out;
}

// A registered child as an exec'd program would be: default actions, and an
// alarm so that a lost signal cannot hang the test.
[[noreturn]] void ResetAndWait(int ready_fd) {
  for (int sig = 1; sig <= 64; ++sig) signal(sig, SIG_DFL);
  alarm(20);
  (void)!write(ready_fd, "r", 1);
  for (;;) pause();
}

// A real fault: a store to a page without access rights.
void Segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

TEST(SignalHubTest, SegvWritesOneReportAndEndsBySegv) {
  pid_t child = 0;
  const time_t before = time(nullptr);
  const int status = RunFresh("SegvWritesOneReportAndEndsBySegv", [](int) {
    SignalHandle::Start();
    Segfault();
  }, -1, &child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename().string(), "rtcommon_signal_test_" + std::to_string(child) + "_crash_info.log");
  const std::string text = ReadFile(reports[0]);
  const std::string start = "backtrace of function call start";
  ASSERT_EQ(text.compare(0, start.size(), start), 0) << text;
  const std::string stamp = text.substr(start.size(), 27);  // [yy/mm/dd at time HH:MM:SS]
  EXPECT_TRUE(MatchesShape(stamp, "[dd/dd/dd at time dd:dd:dd]")) << stamp;
  // The handler formats the local time by hand: it is one that strftime
  // gives for a second of the child's life.
  bool seen = false;
  for (time_t t = before; t <= time(nullptr) && !seen; ++t) {
    struct tm local;
    char expect[28];
    localtime_r(&t, &local);
    strftime(expect, sizeof expect, "[%y/%m/%d at time %H:%M:%S]", &local);
    seen = stamp == expect;
  }
  EXPECT_TRUE(seen) << stamp;
  const std::string header = " Signal id: 11, below is a quick summary of the error signal\n\n#0 object ";
  EXPECT_EQ(text.substr(start.size() + 27, header.size()), header) << text;
  EXPECT_NE(text.find("\n#1 object "), std::string::npos);
  EXPECT_NE(text.find(", at 0x"), std::string::npos);
  EXPECT_NE(text.find(" ,in "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 30), "backtrace of function call end");
}

// The report goes to a new file renamed over its name: a link planted at the
// name (by another user of the working folder, say) is replaced and its
// target left alone; a folder there keeps the report under a hidden name,
// with a line saying where.
TEST(SignalHubTest, ReportReplacesALinkAtItsNameAndFollowsNone) {
  std::ofstream("victim.txt") << "victim";
  fs::create_directory("error");
  const int status = RunFresh("ReportReplacesALinkAtItsNameAndFollowsNone", [](int) {
    const std::string name = "error/rtcommon_signal_test_" + std::to_string(getpid()) + "_crash_info.log";
    if (symlink("../victim.txt", name.c_str()) != 0) _exit(7);
    SignalHandle::Start();
    abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(ReadFile("victim.txt"), "victim");
  auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(reports[0])));
  EXPECT_NE(ReadFile(reports[0]).find("Signal id: 6"), std::string::npos);
  // A report holds the crashed program's memory addresses and stack: for the
  // user the program ran as alone.
  struct stat st;
  ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("error")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 1u);  // nothing left beside it
}

// A link at ./error is not the crash-report folder: the report goes to the
// working folder as for a file at the name, never into the link's target.
TEST(SignalHubTest, LinkAtErrorIsNotFollowed) {
  fs::create_directory("elsewhere");
  // The scenario's process runs this test from its start again.
  if (!fs::is_symlink(fs::symlink_status("error"))) {
    ASSERT_EQ(symlink("elsewhere", "error"), 0);
  }
  const int status = RunFresh("LinkAtErrorIsNotFollowed", [](int) {
    SignalHandle::Start();
    raise(SIGFPE);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_TRUE(Reports("elsewhere").empty()) << "the report went through the link";
  EXPECT_EQ(Reports(".").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("error")));
}

// A report that cannot be written (a folder the process may not write) is
// not lost without a word: one line on standard error says so. Run as root,
// the crashing process first becomes a user nobody else is (root writes any
// folder).
constexpr uid_t kUnusedId = 20400;

// Makes this process a user nobody else is (ids kUnusedId, no groups).
bool BecomeUnusedUser() {
  return setgroups(0, nullptr) == 0 && setresgid(kUnusedId, kUnusedId, kUnusedId) == 0 &&
         setresuid(kUnusedId, kUnusedId, kUnusedId) == 0;
}

TEST(SignalHubTest, ReportThatCannotBeWrittenSaysSoOnStandardError) {
  if (geteuid() == 0 && std::getenv("ZN_SIGNAL_SCENARIO") == nullptr) {
    const pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) _exit(BecomeUnusedUser() ? 0 : 1);
    int probe_status = 0;
    ASSERT_EQ(waitpid(probe, &probe_status, 0), probe);
    if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0) {
      GTEST_SKIP() << "root here cannot become another user (setresuid refused), and root writes any folder";
    }
  }
  fs::create_directory("error");
  ASSERT_EQ(chmod("error", 0555), 0);
  const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  const int status = RunFresh(
      "ReportThatCannotBeWrittenSaysSoOnStandardError",
      [](int fd) {
        if (dup2(fd, 2) < 0) _exit(7);
        if (geteuid() == 0 && !BecomeUnusedUser()) _exit(8);
        SignalHandle::Start();
        raise(SIGFPE);
      },
      err);
  close(err);
  chmod("error", 0755);
  ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  const std::string text = ReadFile("stderr.txt");
  EXPECT_NE(text.find("Signal id: 8"), std::string::npos) << "the report itself still goes to standard error";
  const size_t at = text.find("crash report not written: cannot create ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" (errno 13)\n", at), std::string::npos) << text.substr(at);
  // On a line of its own, also after a banner written without its line end
  // (standard output is no terminal here).
  ASSERT_GT(at, 0u);
  EXPECT_EQ(text[at - 1], '\n') << text;
  EXPECT_TRUE(Reports("error").empty());
}

// ./error made by another user (uid 20400, mode 0777) in a working folder
// that other users may write is not the crash-report folder: its owner could
// read the reports or put them elsewhere. The report goes to the working
// folder, and a line on its own says so.
TEST(SignalHubTest, AnotherUsersErrorFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder of another user (uid 20400)";
  // The scenario's process runs this test from its start again: the set-up
  // is the same twice.
  struct stat here;
  ASSERT_EQ(stat(".", &here), 0);
  fs::create_directory("error");
  ASSERT_EQ(chown("error", kUnusedId, kUnusedId), 0);
  ASSERT_EQ(chmod("error", 0777), 0);
  ASSERT_EQ(chmod(".", 01777), 0);
  const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  const int status = RunFresh(
      "AnotherUsersErrorFolderIsRefused",
      [](int fd) {
        if (dup2(fd, 2) < 0) _exit(7);
        SignalHandle::Start();
        raise(SIGFPE);
      },
      err);
  close(err);
  chmod(".", here.st_mode & 07777);
  ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_TRUE(Reports("error").empty());
  EXPECT_EQ(Reports(".").size(), 1u);
  const std::string text = ReadFile("stderr.txt");
  EXPECT_NE(text.find("\ncrash report folder ./error refused: it belongs to another user and other users may write "
                      "the working folder; the report goes to the working folder\n"),
            std::string::npos)
      << text;
}

// A closed output pipe is no crash: the hub leaves SIGPIPE as the process
// had it, so a write into a closed pipe ends the process by SIGPIPE with no
// report (or, where the process ignores it, fails with EPIPE).
TEST(SignalHubTest, ClosedPipeIsNoCrash) {
  const int status = RunFresh("ClosedPipeIsNoCrash", [](int) {
    SignalHandle::Start();
    int fds[2];
    if (pipe(fds) != 0) _exit(7);
    close(fds[0]);
    (void)!write(fds[1], "x", 1);
    _exit(8);  // not reached: the write ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_TRUE(Reports("error").empty());
  EXPECT_TRUE(Reports(".").empty());
}

TEST(SignalHubTest, ClosedPipeFailsTheWriteWhereIgnored) {
  const int ignored = RunFresh("ClosedPipeFailsTheWriteWhereIgnored", [](int) {
    signal(SIGPIPE, SIG_IGN);
    SignalHandle::Start();
    int fds[2];
    if (pipe(fds) != 0) _exit(7);
    close(fds[0]);
    _exit(write(fds[1], "x", 1) < 0 && errno == EPIPE ? 0 : 9);
  });
  ASSERT_TRUE(WIFEXITED(ignored)) << ignored;
  EXPECT_EQ(WEXITSTATUS(ignored), 0);
}

// Without crash reports (Start(false), as programs start the hub when
// "rt_basic/hook_signal_enable" is off) a crash ends the process by its own
// signal and writes nothing.
TEST(SignalHubTest, NoReportWithoutCrashReports) {
  const int status = RunFresh("NoReportWithoutCrashReports", [](int) {
    SignalHandle::Start(false);
    Segfault();
  });
#ifdef ZN_SANITIZER_ALLOCATOR
  // The sanitizer's own handler, left in place, reports the fault and exits.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
#else
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
  EXPECT_TRUE(Reports("error").empty());
  EXPECT_TRUE(Reports(".").empty());
}

TEST(SignalHubTest, StartTwiceAbortStillOneReport) {
  const int status = RunFresh("StartTwiceAbortStillOneReport", [](int) {
    SignalHandle::Start();
    SignalHandle::Start();
    abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(Reports("error").size(), 1u);
}

TEST(SignalHubTest, ReportGoesToWorkingDirectoryWhenErrorIsAFile) {
  std::ofstream("error") << "not a folder";
  const int status = RunFresh("ReportGoesToWorkingDirectoryWhenErrorIsAFile", [](int) {
    SignalHandle::Start();
    raise(SIGFPE);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_EQ(Reports(".").size(), 1u);
}

TEST(SignalHubTest, SigintForwardedToChildrenThenExitZero) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // collect the grandchild
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int status = RunFresh("SigintForwardedToChildrenThenExitZero", [](int out) {
    SignalHandle::Start();
    int ready[2];
    if (pipe(ready) != 0) _exit(8);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      ResetAndWait(ready[1]);  // default SIGINT action ends it
    }
    char c;
    if (read(ready[0], &c, 1) != 1) _exit(8);
    SignalHandle::Instance()->AddChildPid(grandchild);
    if (write(out, &grandchild, sizeof grandchild) != sizeof grandchild) _exit(9);
    kill(getpid(), SIGINT);
    for (int i = 0; i < 500; ++i) usleep(10000);
    _exit(7);  // SIGINT did not end the process
  }, pipefd[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pid_t grandchild = 0;
  ASSERT_EQ(read(pipefd[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  int gstatus = 0;
  ASSERT_EQ(waitpid(grandchild, &gstatus, 0), grandchild);
  ASSERT_TRUE(WIFSIGNALED(gstatus));
  EXPECT_EQ(WTERMSIG(gstatus), SIGINT);
}

TEST(SignalHubTest, OtherSignalsForwardedToRegisteredChild) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int status = RunFresh("OtherSignalsForwardedToRegisteredChild", [](int out) {
    SignalHandle::Start();
    int ready[2];
    if (pipe(ready) != 0) _exit(8);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      ResetAndWait(ready[1]);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) _exit(8);
    SignalHandle::Instance()->AddChildPid(grandchild);
    if (write(out, &grandchild, sizeof grandchild) != sizeof grandchild) _exit(9);
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 50; ++i) usleep(10000);
    _exit(5);
  }, pipefd[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);  // the hub itself ignored SIGUSR1
  pid_t grandchild = 0;
  ASSERT_EQ(read(pipefd[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  int gstatus = 0;
  ASSERT_EQ(waitpid(grandchild, &gstatus, 0), grandchild);
  ASSERT_TRUE(WIFSIGNALED(gstatus));
  EXPECT_EQ(WTERMSIG(gstatus), SIGUSR1);
}

TEST(SignalHubTest, SignalsWithoutCallbackAreSwallowed) {
  const int status = RunFresh("SignalsWithoutCallbackAreSwallowed", [](int which) {
    if (which == 1) {
      SignalHandle::Start();
      kill(getpid(), SIGKILL);
      usleep(1000000);
      return;
    }
    SignalHandle::Start();
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP}) kill(getpid(), sig);
    usleep(100000);
    _exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const int killed = RunFresh("SignalsWithoutCallbackAreSwallowed", [](int) {}, 1);
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

TEST(SignalHubTest, CallbacksRunLastConnectedFirstWithTheSignalNumber) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int status = RunFresh("CallbacksRunLastConnectedFirstWithTheSignalNumber", [](int out) {
    SignalHandle::Start();
    SignalHandle::Connect([out](int sig) { char c[2] = {'A', static_cast<char>(sig)}; (void)!write(out, c, 2); }, SIGUSR2);
    SignalHandle::Connect([out](int sig) { char c[2] = {'B', static_cast<char>(sig)}; (void)!write(out, c, 2); }, SIGUSR2);
    SignalHandle::Connect([out](int sig) { char c[2] = {'C', static_cast<char>(sig)}; (void)!write(out, c, 2); }, -1);
    kill(getpid(), SIGUSR2);
    usleep(100000);
    kill(getpid(), SIGHUP);
    usleep(100000);
    SignalHandle::Connect([](int) {}, 99);  // outside the lists: ignored
    _exit(0);
  }, pipefd[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(pipefd[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  const std::string expect = {'C', char(SIGUSR2), 'B', char(SIGUSR2), 'A', char(SIGUSR2), 'C', char(SIGHUP)};
  EXPECT_EQ(got, expect);
}

TEST(SignalHubTest, BannerPadding) {
  struct Case { std::string text; int width; std::string expect; };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "abc"},
      {"abc", 8, "--abc--\n"},
      {"abcd", 8, "-abcd--\n"},
      {"x", 300, std::string(99, '-') + "x" + std::string(99, '-') + "\n"},
      {std::string(250, 'y'), 300, std::string(250, 'y') + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignalHandle::formatWithPadding(c.text, '-', c.width), c.expect) << c.width;
  // Standard output of a test is no terminal: width 0, banners unchanged.
  EXPECT_EQ(SignalHandle::formatWithPadding("t", '-', 0), "t");
}

TEST(SignalHubTest, ErrorDirCreatedOnce) {
  EXPECT_EQ(SignalHandle::error_dir(), "./error/");
  EXPECT_TRUE(fs::is_directory("error"));
  EXPECT_EQ(SignalHandle::error_dir(), "./error/");
}

TEST(SignalHubTest, DebuggerReportHoldsTheCrashedThread) {
  if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/gdb";
  CollectOrphans();
  fs::remove_all("error");
  pid_t child = 0;
  const int status = RunFresh("DebuggerReportHoldsTheCrashedThread", [](int) {
    rt_service::RtConfigPaser::Instance().SetCfgVal<bool>({"rt_basic", "gdb_trace_enable"}, true);
    SignalHandle::Start();
    Segfault();
  }, -1, &child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename().string(), "rtcommon_signal_test_" + std::to_string(child) + "_crash_info.log");
  const std::string text = ReadFile(reports[0]);
  EXPECT_NE(text.find("backtrace of function call start"), std::string::npos);
  EXPECT_NE(text.find("backtrace of function call end"), std::string::npos);
  EXPECT_NE(text.find("<signal handler called>"), std::string::npos) << text;
  EXPECT_NE(text.find("Signal id: 11"), std::string::npos);
  ExpectNoProcessLeft();
}

// In the place of the debugger (see DebuggerStartsWithNoSignalBlocked):
// writes how many signals it started with blocked, prints a crashed thread
// and ends.
[[noreturn]] void ActAsMaskReportingDebugger() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) count += sigismember(&blocked, sig) == 1;
  std::ofstream("debugger_blocked") << count;
  std::printf("Thread 1 (stand-in)\n#1  <signal handler called>\n");
  std::fflush(stdout);
  _exit(0);
}

// The debugger starts with no signal blocked, whatever the crashed thread
// had blocked inside its handler (the crash signal; under the thread
// sanitizer's handler every signal that can be; here the signals a program
// leaves to another thread): gdb, started with SIGCHLD blocked, now and then
// waited out its whole limit for the stops of the threads it attached to,
// and the report held no thread.
TEST(SignalHubTest, DebuggerStartsWithNoSignalBlocked) {
  if (std::getenv("ZN_MASK_DEBUGGER") != nullptr) ActAsMaskReportingDebugger();
  CollectOrphans();
  fs::remove_all("error");
  fs::remove("debugger_blocked");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status = RunFresh("DebuggerStartsWithNoSignalBlocked", [self](int) {
    // The stand-in is this test binary, run for this test only.
    setenv("ZN_MASK_DEBUGGER", "1", 1);
    setenv("GTEST_FILTER", "SignalHubTest.DebuggerStartsWithNoSignalBlocked", 1);
    unsetenv("ZN_SIGNAL_SCENARIO");
    rt_service::RtConfigPaser::Instance().SetCfgVal<bool>({"rt_basic", "gdb_trace_enable"}, true);
    SignalHandle::SetDebugger(self.c_str(), 30);
    SignalHandle::Start();
    // Every signal but the faults blocked on the thread that crashes (a
    // fault that is blocked ends the process without its handler).
    sigset_t others;
    sigfillset(&others);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&others, sig);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    Segfault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(ReadFile("debugger_blocked"), "0");
  const auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadFile(reports[0]).find("<signal handler called>"), std::string::npos) << ReadFile(reports[0]);
  ExpectNoProcessLeft();
}

// In the place of the debugger (see HangingDebuggerIsEndedAtItsLimit): holds
// the crashed process stopped, ignores SIGTERM, starts a child of its own
// that does the same, and never ends.
[[noreturn]] void ActAsHangingDebugger() {
  signal(SIGTERM, SIG_IGN);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg, last;
  while (std::getline(cmdline, arg, '\0')) last = arg;
  const pid_t crashed = static_cast<pid_t>(std::atoi(last.c_str()));
  if (crashed > 0 && ptrace(PTRACE_ATTACH, crashed, nullptr, nullptr) == 0) {
    int status = 0;
    waitpid(crashed, &status, __WALL);
    std::ofstream("debugger_attached") << crashed;
  }
  std::printf("Thread 1 (stand-in)\n");
  std::fflush(stdout);
  if (fork() == 0) {
    std::ofstream("debugger_child") << getpid();
    for (;;) pause();
  }
  for (;;) pause();
}

// A debugger that never ends is killed with its whole process group at the
// report's limit (SIGTERM would not end it); the crashed process, which it
// held stopped, then writes the report (banners only) and ends by its signal,
// and nothing it started is left.
TEST(SignalHubTest, HangingDebuggerIsEndedAtItsLimit) {
  if (std::getenv("ZN_HANGING_DEBUGGER") != nullptr) ActAsHangingDebugger();
  CollectOrphans();
  fs::remove_all("error");
  fs::remove("debugger_attached");
  fs::remove("debugger_child");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t child = 0;
  const int status = RunFresh("HangingDebuggerIsEndedAtItsLimit", [self](int) {
    // The stand-in is this test binary, run for this test only.
    setenv("ZN_HANGING_DEBUGGER", "1", 1);
    setenv("GTEST_FILTER", "SignalHubTest.HangingDebuggerIsEndedAtItsLimit", 1);
    unsetenv("ZN_SIGNAL_SCENARIO");
    rt_service::RtConfigPaser::Instance().SetCfgVal<bool>({"rt_basic", "gdb_trace_enable"}, true);
    // Long enough for the stand-in to start and attach on a loaded machine.
    SignalHandle::SetDebugger(self.c_str(), 8);
    SignalHandle::Start();
    Segfault();
  }, -1, &child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "not ended by its own signal";
  EXPECT_TRUE(fs::exists("debugger_attached")) << "the stand-in did not hold the process";
  EXPECT_TRUE(fs::exists("debugger_child"));
  const auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = ReadFile(reports[0]);
  EXPECT_NE(text.find("backtrace of function call start"), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace of function call end"), std::string::npos) << text;
  ExpectNoProcessLeft();
}

// An abort raised inside malloc with the heap's lock held (a double free of a
// block too large for the per-thread cache and the fast bins; the guard block
// keeps it from merging into the top of the heap) still gives a report and
// ends the process by the signal: neither report writer needs the heap.
TEST(SignalHubTest, CrashInsideMallocEndsWithReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator catches the double free itself";
#endif
  struct Case {
    const char* name;
    bool debugger;
  };
  const Case cases[] = {{"stack walker", false}, {"debugger", true}};
  CollectOrphans();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].debugger && access("/usr/bin/gdb", X_OK) != 0) continue;
    fs::remove_all("error");
    pid_t child = 0;
    const int status = RunFresh("CrashInsideMallocEndsWithReport", [](int debugger) {
      if (debugger == 1) {
        rt_service::RtConfigPaser::Instance().SetCfgVal<bool>({"rt_basic", "gdb_trace_enable"}, true);
      }
      SignalHandle::Start();
      void* volatile block = std::malloc(4096);
      void* volatile guard = std::malloc(4096);
      std::free(block);
      std::free(block);
      std::free(guard);
      _exit(6);
    }, i, &child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_NE(WTERMSIG(status), SIGKILL) << "the crashed process hung";
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const auto reports = Reports("error");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename().string(), "rtcommon_signal_test_" + std::to_string(child) + "_crash_info.log");
    const std::string text = ReadFile(reports[0]);
    EXPECT_NE(text.find("Signal id: 6, below is a quick summary of the error signal"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace of function call end"), std::string::npos) << text;
    if (!cases[i].debugger) {
      EXPECT_NE(text.find(" ,in "), std::string::npos) << text;
    }
    ExpectNoProcessLeft();
  }
}

#if ZN_SANITIZER_ALLOCATOR
// Set just before a crash: from then on any use of the heap by the crashing
// thread ends the process with status 42 (the sanitizer allocator calls these
// hooks on every malloc and free; other threads, such as one that is still
// starting, may allocate).
std::atomic<bool> g_heap_forbidden{false};
std::atomic<long> g_crashing_thread{0};
void ForbiddenHeap() {
  if (!g_heap_forbidden || syscall(SYS_gettid) != g_crashing_thread) return;
  static const char msg[] = "heap used after the crash\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(42);
}
void OnMalloc(const volatile void*, size_t) { ForbiddenHeap(); }
void OnFree(const volatile void*) { ForbiddenHeap(); }
#endif

// The sanitizer builds, whose allocators catch the double free above before
// a crash, check the same property directly: neither report writer touches
// the heap once the crash signal has come.
TEST(SignalHubTest, CrashReportNeverUsesTheHeap) {
#if !ZN_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "needs the allocator hooks of the sanitizer builds";
#else
  CollectOrphans();
  for (int debugger = 0; debugger < 2; ++debugger) {
    SCOPED_TRACE(debugger ? "debugger" : "stack walker");
    if (debugger && access("/usr/bin/gdb", X_OK) != 0) continue;
    fs::remove_all("error");
    const int status = RunFresh("CrashReportNeverUsesTheHeap", [](int with_debugger) {
      if (with_debugger == 1) {
        rt_service::RtConfigPaser::Instance().SetCfgVal<bool>({"rt_basic", "gdb_trace_enable"}, true);
      }
      SignalHandle::Start();
      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
      g_crashing_thread = syscall(SYS_gettid);
      g_heap_forbidden = true;
      raise(SIGBUS);
      _exit(6);
    }, debugger);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    EXPECT_EQ(Reports("error").size(), 1u);
    ExpectNoProcessLeft();
  }
#endif
}

// Frame lines name functions of shared objects demangled, as their source
// spells them: a callback aborts on the hub's dispatcher thread.
TEST(SignalHubTest, ReportNamesFunctionsDemangled) {
  const int status = RunFresh("ReportNamesFunctionsDemangled", [](int) {
    SignalHandle::Start();
    SignalHandle::Connect([](int) { abort(); }, SIGUSR1);
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 100; ++i) usleep(100000);
    _exit(9);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto reports = Reports("error");
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = ReadFile(reports[0]);
  EXPECT_NE(text.find("libznrt_runtime_common.so, at 0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" ,in SignalHandle::DispatchLoop(int)\n"), std::string::npos) << text;
}

// The watchdog runs the program in a child and starts it again after it ends.
TEST(SignalHubTest, WatchdogRestartsTheProgram) {
  CollectOrphans();
  std::fflush(nullptr);
  pid_t watchdog = fork();
  if (watchdog == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // the progress bar
    char name[] = "watchdog_test";
    char* argv[] = {name, nullptr};
    if (SignalHandle::StartDaemon(1, argv) == 0) {
      std::ofstream("runs.txt", std::ios::app) << getpid() << "\n";
      _exit(0);
    }
    _exit(1);
  }
  int lines = 0;
  for (int i = 0; i < 200 && lines < 2; ++i) {
    usleep(50000);
    std::ifstream in("runs.txt");
    lines = static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  kill(watchdog, SIGKILL);
  int status = 0;
  waitpid(watchdog, &status, 0);
  EXPECT_GE(lines, 2);
  ExpectNoProcessLeft();  // the program's last run ends by itself
}

// A process whose configuration enables the hook starts the hub while it loads.
TEST(SignalHubTest, StartedWhileLoadingWhenConfigured) {
  if (std::getenv("ZN_SIGNAL_HELPER") != nullptr) {
    Segfault();  // reported only when the hub started itself
    return;
  }
  {
    std::ofstream cfg("rt_config.json");
    cfg << R"({"rt_basic": {"hook_signal_enable": true}})";
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setenv("ZN_SIGNAL_HELPER", "1", 1);
    execl("/proc/self/exe", "rtcommon_signal_test", "--gtest_filter=SignalHubTest.StartedWhileLoadingWhenConfigured",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(Reports("error").size(), 1u);
}

}  // namespace
