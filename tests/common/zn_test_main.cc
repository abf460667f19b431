// The main of every GoogleTest binary. ctest runs each case through
// tests/isolate.sh, in a fresh temporary folder with its own emulator root;
// a binary started by hand (from the checkout, say) makes such a folder
// itself and runs its tests there, so that what the tests and the runtime
// write into the working folder (logs, rt_config.json, error/, dumps) never
// lands in the source tree, and the emulated die of the user's own runs is
// never touched. The libraries take their copy of the environment while they
// load, before main: the tests therefore run in a child started afresh with
// the folder's environment, and this process removes the folder once the
// child has ended, unless ZN_KEEP_TEST_DIRS is set.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

volatile sig_atomic_t g_child = 0;

// A stop asked of the wrapper is the tests' to act on; the folder is removed
// once they have ended.
void PassOn(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

int RunIsolated(int argc, char** argv, bool keep) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zntest.XXXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("zn_test_main: mkdtemp");
    return 1;
  }
  const std::string emu = dir + "/emu";
  if (mkdir(emu.c_str(), 0700) != 0) {
    std::perror("zn_test_main: mkdir");
    return 1;
  }
  setenv("ZN_TEST_DIR", dir.c_str(), 1);
  if (std::getenv("ZN_EMU_ROOT") == nullptr) setenv("ZN_EMU_ROOT", emu.c_str(), 1);
  if (std::getenv("ZN_PLATFORM") == nullptr) setenv("ZN_PLATFORM", "emulated", 1);
  // A test that starts its own binary again finds it from the new folder.
  static char self[PATH_MAX];
  const bool by_path = argc > 0 && std::string(argv[0]).find('/') != std::string::npos;
  if (by_path && realpath(argv[0], self) != nullptr) argv[0] = self;
  if (chdir(dir.c_str()) != 0) {
    std::perror("zn_test_main: chdir");
    return 1;
  }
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
  const bool isolated = std::getenv("ZN_TEST_DIR") != nullptr;
  const bool keep = std::getenv("ZN_KEEP_TEST_DIRS") != nullptr;
  if (!isolated) return RunIsolated(argc, argv, keep);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
