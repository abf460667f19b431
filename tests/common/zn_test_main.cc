// The main of every GoogleTest binary. ctest runs each case through
// tests/isolate.sh, in a fresh temporary folder with its own emulator root;
// a binary started by hand (from the checkout, say) makes such a folder
// itself and works there, so that what the tests and the runtime write into
// the working folder (logs, rt_config.json, error/, dumps) never lands in the
// source tree. The folder is removed afterwards unless ZN_KEEP_TEST_DIRS is set.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Read once, here at start-up, before any test starts a thread.
  const bool isolated = std::getenv("ZN_TEST_DIR") != nullptr;
  const bool keep = std::getenv("ZN_KEEP_TEST_DIRS") != nullptr;
  std::string dir;
  if (!isolated) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zntest.XXXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("zn_test_main: mkdtemp");
      return 1;
    }
    dir = pattern;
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
    if (argc > 0 && std::string(argv[0]).find('/') != std::string::npos && realpath(argv[0], self) != nullptr) {
      argv[0] = self;
    }
    if (chdir(dir.c_str()) != 0) {
      std::perror("zn_test_main: chdir");
      return 1;
    }
    std::fprintf(stderr, "zn_test_main: working in %s\n", dir.c_str());
  }
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (!dir.empty() && !keep) {
    std::error_code ec;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
