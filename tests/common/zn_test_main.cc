// The main of every GoogleTest binary. ctest runs each case through
// tests/isolate.sh, in a fresh temporary folder with its own emulator root;
// a binary started by hand (from the checkout, say) makes such a folder
// itself and runs its tests there, so that what the tests and the runtime
// write into the working folder (logs, rt_config.json, error/, dumps) never
// lands in the folder it was started from, and the emulated die of the
// user's own runs is never touched. The libraries write into the working
// folder and take their copy of the environment while they load, before
// main: the folder is made and entered, and its environment set, by the
// program's preinit function, which runs before any library's initialisers.
// The tests run in a child started afresh there, and this process removes
// the folder once the child has ended, unless ZN_KEEP_TEST_DIRS is set. A
// process that runs more than one test (by hand, or --gtest_repeat) runs
// each in a folder of its own inside that one, as ctest's runs are.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

volatile sig_atomic_t g_child = 0;

// The folder the preinit function made, empty when the environment already
// named one (the tests' own process, or a run under tests/isolate.sh).
char g_dir[PATH_MAX];
// The program's path as started, resolved before the move, for the child.
char g_self[PATH_MAX];
int g_error = 0;  // errno of a failed make or move

// Before every library's initialisers (the main program's preinit array runs
// first): a binary started by hand moves into a new folder of its own, with
// its environment, so that nothing that runs while the libraries load writes
// into the folder it was started from; the environment it sets is the one
// the libraries read while they load (the C library's start then sets
// environ to the one the program was started with, so main sets the
// variables again for the child). Only C library calls; a failure is main's
// to report.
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
  if (mkdir(emu, 0700) != 0 || chdir(g_dir) != 0) {
    g_error = errno;
    rmdir(emu);
    rmdir(g_dir);
    g_dir[0] = '\0';
    return;
  }
  setenv("ZN_TEST_DIR", g_dir, 1);
  if (std::getenv("ZN_EMU_ROOT") == nullptr) setenv("ZN_EMU_ROOT", emu, 1);
  if (std::getenv("ZN_PLATFORM") == nullptr) setenv("ZN_PLATFORM", "emulated", 1);
}

__attribute__((section(".preinit_array"), used)) void (*const g_enter_own_folder)(int, char**, char**) =
    EnterOwnFolder;

// Each test of a process that runs more than one starts in a new folder
// "<n>-<suite>.<name>" inside the process's own, so that no test meets the
// files of one before it (each ctest run is a process of one test, which
// stays in the folder it was given).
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
    std::string name = std::to_string(++count_) + "-" + test.test_suite_name() + "." + test.name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    name.resize(std::min<size_t>(name.size(), 200));  // a name of a folder has at most 255 bytes
    const std::string dir = top_ + "/" + name;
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

// A stop asked of the wrapper is the tests' to act on; the folder is removed
// once they have ended.
void PassOn(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

int RunIsolated(int argc, char** argv, bool keep) {
  const std::string dir = g_dir;
  if (dir.empty()) {
    std::fprintf(stderr, "zn_test_main: no folder of its own under %s: %s\n",
                 std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp", std::strerror(g_error));
    return 1;
  }
  // The C library's start, after the preinit function, set the environment
  // back to the one the program was started with: the child gets the
  // folder's again.
  setenv("ZN_TEST_DIR", dir.c_str(), 1);
  if (std::getenv("ZN_EMU_ROOT") == nullptr) setenv("ZN_EMU_ROOT", (dir + "/emu").c_str(), 1);
  if (std::getenv("ZN_PLATFORM") == nullptr) setenv("ZN_PLATFORM", "emulated", 1);
  // A test that starts its own binary again finds it from the new folder.
  const bool by_path = argc > 0 && std::strchr(argv[0], '/') != nullptr;
  if (by_path && g_self[0] != '\0') argv[0] = g_self;
  std::fprintf(stderr, "zn_test_main: working in %s\n", dir.c_str());
  std::fflush(nullptr);
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &pass, nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("zn_test_main: fork");
    return 1;
  }
  if (child == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    if (by_path) {
      execv(argv[0], argv);
    } else {
      execvp(argv[0], argv);
    }
    std::perror("zn_test_main: exec");
    _exit(127);
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("zn_test_main: waitpid");
      status = 1 << 8;
      break;
    }
  }
  if (!keep) {
    std::error_code ec;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ec);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Read once, here at start-up, before any test starts a thread.
  const bool isolated = std::getenv("ZN_TEST_DIR") != nullptr && g_dir[0] == '\0';
  const bool keep = std::getenv("ZN_KEEP_TEST_DIRS") != nullptr;
  if (!isolated) return RunIsolated(argc, argv, keep);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FolderPerTest);
  return RUN_ALL_TESTS();
}
