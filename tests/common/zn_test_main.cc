// The main of every GoogleTest binary. ctest runs each test through
// tests/isolate.sh: a process of its own, in a fresh temporary folder with its
// own emulator root. A binary started by hand (from the checkout, say) runs
// its tests the same way: it makes a folder of its own, lists its tests, and
// runs each in a child started afresh in a folder "<n>-<suite>.<name>" inside
// that one, with that folder's environment (ZN_TEST_DIR, and ZN_EMU_ROOT its
// emu/ folder) and a session of its own. One process per test is what the
// tests assume: the libraries take their copy of the environment, the
// emulator root included, and write ./rt_config.json while they load, so the
// tests of one process would share one emulated die (its memory zones and
// their owners, its records, its efuse), its configuration and its servers.
// What the tests and the runtime write (logs, rt_config.json, error/, dumps)
// thus never lands in the folder the binary was started from, and the
// emulated die of the user's own runs is never touched. The folders are
// removed once the tests have ended, unless ZN_KEEP_TEST_DIRS is set. The
// binary's own process loads the libraries too, before main: its folder is
// made and entered, and its environment set, by the program's preinit
// function, which runs before any library's initialisers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "zn_test/json_text.h"

namespace {

// The folder the preinit function made, empty when the environment already
// named one (the tests' own process, or a run under tests/isolate.sh).
char g_dir[PATH_MAX];
// The program's path as started, resolved before the move, for the children.
char g_self[PATH_MAX];
int g_error = 0;  // errno of a failed make or move

// Before every library's initialisers (the main program's preinit array runs
// first): a binary started by hand moves into a new folder of its own, with
// its environment, so that nothing that runs while the libraries load writes
// into the folder it was started from; the environment it sets is the one
// the libraries read while they load (the C library's start then sets
// environ to the one the program was started with; each child gets its own
// folder's). Only C library calls; a failure is main's to report.
void EnterOwnFolder(int argc, char** argv, char** envp) {
  // The C library sets environ only after the preinit functions: until then
  // getenv finds nothing and setenv would start an environment of one.
  environ = envp;
  if (std::getenv("ZN_TEST_DIR") != nullptr) return;
  if (argc > 0 && std::strchr(argv[0], '/') != nullptr && realpath(argv[0], g_self) == nullptr) g_self[0] = '\0';
  const char* tmp = std::getenv("TMPDIR");
  const int n = std::snprintf(g_dir, sizeof g_dir, "%s/zntest.XXXXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (n <= 0 || static_cast<size_t>(n) + 4 >= sizeof g_dir || mkdtemp(g_dir) == nullptr) {
    g_error = n > 0 && static_cast<size_t>(n) + 4 < sizeof g_dir ? errno : ENAMETOOLONG;
    g_dir[0] = '\0';
    return;
  }
  char emu[sizeof g_dir + 8];
  std::snprintf(emu, sizeof emu, "%s/emu", g_dir);
  // Other users may pass through (not list) the run's folder to a test's
  // folder inside it (each made 0700), as they pass through TMPDIR to a
  // test's folder under ctest: a test that opens its folder to another user
  // (the emulator's refusals of a root someone else made) needs that.
  if (mkdir(emu, 0700) != 0 || chmod(g_dir, 0711) != 0 || chdir(g_dir) != 0) {
    g_error = errno;
    rmdir(emu);
    rmdir(g_dir);
    g_dir[0] = '\0';
    return;
  }
  setenv("ZN_TEST_DIR", g_dir, 1);
  setenv("ZN_EMU_ROOT", emu, 1);
  if (std::getenv("ZN_PLATFORM") == nullptr) setenv("ZN_PLATFORM", "emulated", 1);
}

__attribute__((section(".preinit_array"), used)) void (*const g_enter_own_folder)(int, char**, char**) =
    EnterOwnFolder;

// A folder "<n>-<suite>.<name>" inside the run's own, a name of at most 255
// bytes.
std::string TestFolderName(unsigned n, const std::string& test) {
  std::string name = std::to_string(n) + "-" + test;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  name.resize(std::min<size_t>(name.size(), 200));
  return name;
}

// Each test of a process that runs more than one (several named to one run
// under tests/isolate.sh, or --gtest_repeat) starts in a new folder inside the
// process's own, so that no test meets the files of one before it; a process
// of one test, as ctest and a binary started by hand run them, stays in the
// folder it was given.
class FolderPerTest : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest& unit) override {
    active_ = unit.test_to_run_count() > 1 || GTEST_FLAG_GET(repeat) != 1;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
      active_ = false;
    } else {
      top_ = here;
    }
  }
  void OnTestStart(const testing::TestInfo& test) override {
    if (!active_) return;
    const std::string dir =
        top_ + "/" + TestFolderName(++count_, std::string(test.test_suite_name()) + "." + test.name());
    if (mkdir(dir.c_str(), 0700) != 0 || chdir(dir.c_str()) != 0) {
      std::perror(("zn_test_main: " + dir).c_str());
      std::exit(1);
    }
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (active_ && chdir(top_.c_str()) != 0) {
      std::perror("zn_test_main: chdir");
      std::exit(1);
    }
  }

 private:
  bool active_ = false;
  std::string top_;
  unsigned count_ = 0;
};

// The bound ctest gives each test (zn_discover_gtests), and the one of its
// listing: a binary started by hand stops a test that outlives it, as ctest
// would, and goes on with the next.
constexpr std::chrono::seconds kTestLimit{300};
constexpr std::chrono::seconds kListLimit{60};
// What a test started and left stopping (its process group) gets this long
// after the test has ended before its folder goes all the same, and a test
// stopped at its bound this long between SIGTERM and SIGKILL (as
// tests/isolate.sh).
constexpr std::chrono::seconds kGrace{10};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The running child: it leads a session and process group of its own, as
// tests/isolate.sh starts each test, so that it and what it started are known
// by that group; 0 between children.
volatile sig_atomic_t g_child = 0;
// The stop signal that came (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT), 0 if none.
volatile sig_atomic_t g_stop = 0;

// A stop asked of the wrapper goes on to the running test's group, and no
// test starts after it; the folders are removed once the tests have ended.
void PassOn(int sig) {
  g_stop = sig;
  const pid_t child = static_cast<pid_t>(g_child);
  // Before the child's setsid its group is still this process's.
  if (child > 0 && ::kill(-child, sig) != 0) ::kill(child, sig);
}

// The signal mask the program started with, which every child gets back.
sigset_t g_start_mask;

// Waits at most `limit` for pid (a child) to end; false while it still runs.
// SIGCHLD is blocked and taken here, so the wait ends as the child does; a
// stop signal's handler interrupts it, and the wait goes on.
bool WaitUpTo(pid_t pid, std::chrono::steady_clock::duration limit, int* status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      std::perror("zn_test_main: waitpid");
      *status = 1 << 8;
      return true;
    }
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sigtimedwait(&chld, nullptr, &ts);
  }
}

// The environment of a child that works in `dir`, as tests/isolate.sh gives
// it: the one the program was started with, the folder's own ZN_TEST_DIR and
// emulator root (always the folder's: a ZN_EMU_ROOT of the user's own is the
// die of their runs), and the sanitizers' suppressions for the Debian
// libraries built without them first, before options of the user's own.
std::vector<std::string> FolderEnvironment(const std::string& dir) {
  std::vector<std::string> env;
  bool platform = false;
  std::string tsan = "TSAN_OPTIONS=suppressions=" ZN_SANITIZER_SUPPRESSIONS "/tsan.supp ";
  std::string lsan = "LSAN_OPTIONS=suppressions=" ZN_SANITIZER_SUPPRESSIONS "/lsan.supp ";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("ZN_TEST_DIR=", 0) == 0 || var.rfind("ZN_EMU_ROOT=", 0) == 0) continue;
    if (var.rfind("TSAN_OPTIONS=", 0) == 0) {
      tsan += var.substr(var.find('=') + 1);
      continue;
    }
    if (var.rfind("LSAN_OPTIONS=", 0) == 0) {
      lsan += var.substr(var.find('=') + 1);
      continue;
    }
    platform = platform || var.rfind("ZN_PLATFORM=", 0) == 0;
    env.push_back(var);
  }
  env.push_back("ZN_TEST_DIR=" + dir);
  env.push_back("ZN_EMU_ROOT=" + dir + "/emu");
  if (!platform) env.push_back("ZN_PLATFORM=emulated");
  env.push_back(tsan);
  env.push_back(lsan);
  return env;
}

struct Outcome {
  int status = 0;          // as waitpid gives it
  bool overran = false;    // stopped at its bound
};

// Runs args in `dir` with that folder's environment, in a session of its
// own, at most `limit`; standard output to `out` when it is given. Then
// waits (at most kGrace) for what it started to end.
Outcome RunInFolder(const std::vector<std::string>& args, const std::string& dir, std::chrono::seconds limit,
                    const char* out = nullptr) {
  const std::vector<std::string> env = FolderEnvironment(dir);
  // Everything the child needs is made before the fork: the child only
  // makes system calls until it runs the program.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool by_path = std::strchr(argv[0], '/') != nullptr;
  // No stop signal is taken between the fork and the child's own
  // dispositions: one that comes meanwhile waits for the child, or is
  // passed on to it once it is known.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int sig : kStopSignals) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &before);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (const int sig : kStopSignals) signal(sig, SIG_DFL);
    setsid();
    if (out != nullptr) {
      const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    sigprocmask(SIG_SETMASK, &g_start_mask, nullptr);
    if (by_path) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execvpe(argv[0], argv.data(), envp.data());
    }
    std::perror("zn_test_main: exec");
    _exit(127);
  }
  Outcome outcome;
  if (child < 0) {
    std::perror("zn_test_main: fork");
    sigprocmask(SIG_SETMASK, &before, nullptr);
    outcome.status = 1 << 8;
    return outcome;
  }
  g_child = child;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!WaitUpTo(child, limit, &outcome.status)) {
    outcome.overran = true;
    ::kill(-child, SIGTERM);
    if (!WaitUpTo(child, kGrace, &outcome.status)) {
      ::kill(-child, SIGKILL);
      WaitUpTo(child, kGrace, &outcome.status);
    }
  }
  g_child = 0;
  // What the test started and left stopping: no wait for what ends them
  // (they are not this process's children), so a look every 20 ms.
  const auto end = std::chrono::steady_clock::now() + kGrace;
  while (::kill(-child, 0) == 0 && std::chrono::steady_clock::now() < end) {
    const timespec nap{0, 20 * 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
  return outcome;
}

std::string Describe(const Outcome& o) {
  if (o.overran) return "still running after " + std::to_string(kTestLimit.count()) + " s: stopped";
  if (WIFSIGNALED(o.status)) return std::string("ended by ") + strsignal(WTERMSIG(o.status));
  return "exit status " + std::to_string(WEXITSTATUS(o.status));
}

bool Passed(const Outcome& o) { return !o.overran && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

// The full names ("Suite.Name") of the tests that the arguments select, in
// their order, from the binary's own listing (GoogleTest's JSON form: a
// test's name or value parameter text printed on lines of their own would
// not be told from the names in its text form). Disabled tests are left out
// unless they are asked for, as GoogleTest runs them.
bool ListTests(const std::vector<std::string>& args, const std::string& dir, bool with_disabled,
               std::vector<std::string>* names) {
  const std::string list = dir + "/tests.json";
  std::vector<std::string> list_args = args;
  list_args.push_back("--gtest_list_tests");
  list_args.push_back("--gtest_output=json:" + list);
  const Outcome o = RunInFolder(list_args, dir, kListLimit, "/dev/null");
  if (!Passed(o)) {
    std::fprintf(stderr, "zn_test_main: listing the tests failed (%s)\n", Describe(o).c_str());
    return false;
  }
  std::ifstream in(list);
  const nlohmann::json doc = zn_test::ParseJsonOrDiscarded(in);
  if (!doc.is_object() || !doc.contains("testsuites") || !doc["testsuites"].is_array()) {
    std::fprintf(stderr, "zn_test_main: the list of tests in %s is not GoogleTest's\n", list.c_str());
    return false;
  }
  auto disabled = [](const std::string& name) { return name.rfind("DISABLED_", 0) == 0; };
  for (const auto& suite : doc["testsuites"]) {
    const std::string suite_name = suite.value("name", "");
    if (!suite.contains("testsuite") || !suite["testsuite"].is_array()) continue;
    for (const auto& test : suite["testsuite"]) {
      const std::string name = test.value("name", "");
      // A parameterized suite "Prefix/Suite": its disabled mark is the suite's.
      const std::string suite_base = suite_name.substr(suite_name.rfind('/') + 1);
      if (!with_disabled && (disabled(suite_base) || disabled(name))) continue;
      names->push_back(suite_name + "." + name);
    }
  }
  std::remove(list.c_str());
  return true;
}

// A word that asks GoogleTest for something other than a run of the tests
// (its help, the list of names): that is done in one child, as asked.
bool AsksForNoRun(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?" || a == "--gtest_help" ||
        a.rfind("--gtest_list_tests", 0) == 0) {
      return true;
    }
  }
  return false;
}

bool AsksForDisabled(const std::vector<std::string>& args, bool from_environment) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--gtest_also_run_disabled_tests" || args[i] == "--gtest_also_run_disabled_tests=1") return true;
    if (args[i].rfind("--gtest_also_run_disabled_tests=", 0) == 0) return false;
  }
  return from_environment;
}

// Ends as the stop signal that came would have ended it, once the folders
// have gone.
int EndStopped() {
  const int sig = static_cast<int>(g_stop);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return 128 + sig;
}

int RunByHand(int argc, char** argv, bool keep, bool disabled_from_environment) {
  const std::string dir = g_dir;
  if (dir.empty()) {
    std::fprintf(stderr, "zn_test_main: no folder of its own under %s: %s\n",
                 std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp", std::strerror(g_error));
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  // A test that starts its own binary again finds it from the new folder.
  if (args.empty()) args.push_back("zn_test");
  if (std::strchr(args[0].c_str(), '/') != nullptr && g_self[0] != '\0') args[0] = g_self;
  std::fprintf(stderr, "zn_test_main: working in %s\n", dir.c_str());
  sigprocmask(SIG_BLOCK, nullptr, &g_start_mask);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (const int sig : kStopSignals) sigaction(sig, &pass, nullptr);

  int result = 0;
  std::vector<std::string> tests;
  std::vector<std::string> failed;
  if (AsksForNoRun(args)) {
    const Outcome o = RunInFolder(args, dir, kTestLimit);
    result = o.overran ? 1 : WIFEXITED(o.status) ? WEXITSTATUS(o.status) : 128 + WTERMSIG(o.status);
  } else if (!ListTests(args, dir, AsksForDisabled(args, disabled_from_environment), &tests)) {
    result = 1;
  } else {
    unsigned n = 0;
    for (const std::string& test : tests) {
      if (g_stop != 0) break;
      const std::string folder = dir + "/" + TestFolderName(++n, test);
      if (mkdir(folder.c_str(), 0700) != 0 || mkdir((folder + "/emu").c_str(), 0700) != 0) {
        std::fprintf(stderr, "zn_test_main: %s: %s\n", folder.c_str(), std::strerror(errno));
        failed.push_back(test + " (no folder of its own)");
        continue;
      }
      std::vector<std::string> one = args;
      one.push_back("--gtest_filter=" + test);
      const Outcome o = RunInFolder(one, folder, kTestLimit);
      if (!Passed(o)) {
        std::fprintf(stderr, "zn_test_main: %s: %s\n", test.c_str(), Describe(o).c_str());
        failed.push_back(test + " (" + Describe(o) + ")");
      }
      if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    }
    const size_t ran = n;
    std::printf("\n[==========] %zu of %zu tests ran, each in a process and folder of its own (%s).\n", ran,
                tests.size(), dir.c_str());
    auto tests_text = [](size_t count) { return std::to_string(count) + (count == 1 ? " test" : " tests"); };
    std::printf("[  PASSED  ] %s.\n", tests_text(ran - failed.size()).c_str());
    if (!failed.empty()) {
      std::printf("[  FAILED  ] %s, listed below:\n", tests_text(failed.size()).c_str());
      for (const auto& f : failed) std::printf("[  FAILED  ] %s\n", f.c_str());
      result = 1;
    }
    std::fflush(stdout);
  }
  if (!keep) {
    std::error_code ec;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ec);
  }
  if (g_stop != 0) return EndStopped();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Read once, here at start-up, before any test starts a thread.
  const bool isolated = std::getenv("ZN_TEST_DIR") != nullptr && g_dir[0] == '\0';
  const bool keep = std::getenv("ZN_KEEP_TEST_DIRS") != nullptr;
  const char* disabled = std::getenv("GTEST_ALSO_RUN_DISABLED_TESTS");
  if (!isolated) return RunByHand(argc, argv, keep, disabled != nullptr && std::strcmp(disabled, "0") != 0);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FolderPerTest);
  return RUN_ALL_TESTS();
}
