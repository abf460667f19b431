// A GoogleTest binary that the harness tests start by hand (ctest does not
// list it): its tests hold only when each runs in a process, a folder and an
// emulator root of its own, as ctest runs them and as a binary started by
// hand must.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Tests of this process so far: 1 in a process of one test.
int g_tests_here = 0;

// Defined first, so that a run of it and the others reaches it first: it
// waits to be stopped, and says so by a file in its folder.
TEST(Probe, WaitsForAStop) {
  const int fd = ::open("waiting", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Only a stop that never comes reaches this bound.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FAIL() << "no stop came";
}

TEST(Probe, FailsOnPurpose) { FAIL() << "this probe fails, so that the run's summary names it"; }

// The rows only differ by name: the second and third fail where tests share
// a process, a folder or an emulated die.
class Alone : public testing::TestWithParam<int> {};

TEST_P(Alone, HasAProcessFolderAndEmulatorRootOfItsOwn) {
  EXPECT_EQ(++g_tests_here, 1) << "tests before this one in this process";
  const char* dir = std::getenv("ZN_TEST_DIR");
  const char* root = std::getenv("ZN_EMU_ROOT");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(root), std::string(dir) + "/emu");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir);
  // The folder it sits in lets other users through, as TMPDIR does under
  // ctest (a test may open its own folder to another user).
  struct stat up {};
  ASSERT_EQ(::stat((std::string(dir) + "/..").c_str(), &up), 0);
  EXPECT_EQ(up.st_mode & 07777, 0711u);
  // What a test leaves in its root or its folder, the next would meet.
  for (const std::string& mine : {std::string(root) + "/claimed", std::string("claimed")}) {
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << mine << " was there before this test";
    if (fd >= 0) ::close(fd);
  }
}

// The sanitizers' suppressions that tests/isolate.sh gives every test come
// first, then the options the binary was started with (the harness tests
// start it with these two).
TEST(Probe, HasTheSanitizersSuppressionsAsUnderCtest) {
  const struct {
    const char* variable;
    const char* file;
    const char* own;
  } rows[] = {{"TSAN_OPTIONS", "/tests/sanitizers/tsan.supp", "report_bugs=1"},
              {"LSAN_OPTIONS", "/tests/sanitizers/lsan.supp", "report_objects=0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    const char* value = std::getenv(row.variable);
    ASSERT_NE(value, nullptr);
    const std::string options = value;
    const std::string first = "suppressions=";
    const size_t end = options.find(' ');
    ASSERT_EQ(options.rfind(first, 0), 0u) << options;
    ASSERT_NE(end, std::string::npos) << options;
    const std::string file = options.substr(first.size(), end - first.size());
    const std::string tail = row.file;
    EXPECT_TRUE(file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) << file;
    EXPECT_EQ(::access(file.c_str(), R_OK), 0) << file;
    EXPECT_EQ(options.substr(end + 1), row.own);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Alone, testing::Values(1, 2, 3));

}  // namespace
