// A test binary started by hand, as README's Layout describes: each of its
// tests runs in a process, a folder and an emulator root of its own (the
// libraries copy the environment, ZN_EMU_ROOT included, once per process) with
// the sanitizers' suppressions that tests/isolate.sh gives, the run's summary
// names each test that failed, a stop ends the test that runs and starts no
// other, and no folder stays behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "zn_test/bounded_wait.h"
#include "zn_test/child_process.h"

namespace fs = std::filesystem;

namespace {

// Starts the probe binary as from a shell, in `start` with TMPDIR `tmp` and
// none of the variables the suite's wrapper sets; what it prints goes to
// `out`.
pid_t StartProbe(const std::string& filter, const std::string& start, const std::string& tmp,
                 const std::string& out) {
  const std::string arg = "--gtest_filter=" + filter;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::chdir(start.c_str()) != 0) {
    _exit(126);
  }
  for (const char* name : {"ZN_TEST_DIR", "ZN_EMU_ROOT", "ZN_PLATFORM", "ZN_KEEP_TEST_DIRS"}) ::unsetenv(name);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // A user's own options (the defaults), in the place of the suppressions
  // that tests/isolate.sh gave this test.
  ::setenv("TSAN_OPTIONS", "report_bugs=1", 1);
  ::setenv("LSAN_OPTIONS", "report_objects=0", 1);
  ::execl(ZN_HARNESS_PROBE, ZN_HARNESS_PROBE, arg.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The status of pid as waitpid gives it, once it has ended (within the hang
// bound).
int StatusOf(pid_t pid) {
  int status = 0;
  zn_test::AwaitOrEnd([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "the probe binary to end");
  return status;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A start folder and a TMPDIR of the row's own, both empty (absolute: the
// probe starts in the one).
struct Folders {
  explicit Folders(const std::string& row)
      : start(Here() + row + "-start"), tmp(Here() + row + "-tmp"), out(Here() + row + ".out") {
    fs::create_directory(start);
    fs::create_directory(tmp);
  }
  static std::string Here() { return fs::current_path().string() + "/"; }
  std::string start, tmp, out;
};

struct RunRow {
  const char* name;
  const char* filter;
  int exit_status;
  std::vector<std::string> printed;  // lines of the run's output
  std::vector<std::string> absent;   // texts it must not hold
};

TEST(ByHand, EachTestRunsAloneAndTheSummaryNamesEachFailure) {
  const RunRow rows[] = {
      {"alone", "Rows/Alone.*:Probe.HasTheSanitizersSuppressionsAsUnderCtest", 0, {"[  PASSED  ] 4 tests."},
       {"[  FAILED  ]"}},
      {"a-failure",
       "Probe.FailsOnPurpose:Rows/Alone.*",
       1,
       {"[  PASSED  ] 3 tests.", "[  FAILED  ] 1 test, listed below:",
        "[  FAILED  ] Probe.FailsOnPurpose (exit status 1)"},
       {"[  FAILED  ] Rows/Alone"}},
      {"none-selected", "NoSuchTest.*", 0, {"[  PASSED  ] 0 tests."}, {"[  FAILED  ]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Folders f(row.name);
    const int status = StatusOf(StartProbe(row.filter, f.start, f.tmp, f.out));
    const std::string out = zn_test::ReadFile(f.out);
    EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), row.exit_status) << out;
    for (const auto& line : row.printed) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    for (const auto& text : row.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(Entries(f.start), std::vector<std::string>()) << "written where the binary was started";
    EXPECT_EQ(Entries(f.tmp), std::vector<std::string>()) << "left in TMPDIR";
  }
}

// True once some test of the run under tmp has said it waits.
bool SomeTestWaits(const std::string& tmp) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "waiting") return true;
  }
  return false;
}

TEST(ByHand, AStopEndsTheRunningTestStartsNoOtherAndLeavesNoFolder) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const Folders f("stop-" + std::to_string(sig));
    const pid_t pid = StartProbe("Probe.WaitsForAStop:Rows/Alone.*", f.start, f.tmp, f.out);
    ASSERT_GT(pid, 0);
    zn_test::AwaitOrEnd([&] { return SomeTestWaits(f.tmp); }, "the probe's test to start waiting");
    ASSERT_EQ(::kill(pid, sig), 0);
    const int status = StatusOf(pid);
    const std::string out = zn_test::ReadFile(f.out);
    // Ended as the signal ends a program, so that a shell loop over the
    // binaries stops at Ctrl-C as it would with any other program.
    EXPECT_TRUE(WIFSIGNALED(status)) << status << "\n" << out;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(out.find("[ RUN      ] Rows/Alone"), std::string::npos) << out;
    EXPECT_EQ(Entries(f.start), std::vector<std::string>());
    EXPECT_EQ(Entries(f.tmp), std::vector<std::string>()) << "left in TMPDIR";
  }
}

}  // namespace
