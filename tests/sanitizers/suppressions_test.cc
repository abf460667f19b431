// tests/sanitizers/tsan.supp leaves races of our own code reported: a race
// between this program's main thread and a callback that gRPC runs on one of
// its own threads (the shape of every service handler) still ends the
// sanitized process with a report, under the suppressions every test runs
// with.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "zn_test/child_process.h"

namespace {

int g_unguarded = 0;                // written by both threads, without any order between them
std::atomic<bool> g_called{false};  // relaxed: gives the sanitizer no order either

// The racing program: gRPC's thread writes in a callback, then main reads.
[[noreturn]] void RaceUnderAGrpcCallback() {
  grpc::Alarm alarm;
  alarm.Set(std::chrono::system_clock::now() + std::chrono::milliseconds(10), [](bool) {
    g_unguarded = 2;
    g_called.store(true, std::memory_order_relaxed);
  });
  for (int i = 0; i < 30000 && !g_called.load(std::memory_order_relaxed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!g_called.load(std::memory_order_relaxed)) std::_Exit(3);
  std::exit(g_unguarded == 2 ? 0 : 4);  // through the sanitizer's exit, which gives 66 after a report
}

TEST(TsanSuppressions, RaceInCodeThatGrpcCallsIsReported) {
  if (std::getenv("ZN_RACE_SCENARIO") != nullptr) RaceUnderAGrpcCallback();
  const char* options = std::getenv("TSAN_OPTIONS");
  ASSERT_NE(options, nullptr);
  ASSERT_NE(std::string(options).find("tsan.supp"), std::string::npos) << "runs without the suite's suppressions";
  ::setenv("ZN_RACE_SCENARIO", "1", 1);
  const pid_t pid =
      zn_test::SpawnProgram({"/proc/self/exe", "--gtest_filter=TsanSuppressions.RaceInCodeThatGrpcCallsIsReported"},
                            "race.out");
  ::unsetenv("ZN_RACE_SCENARIO");
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 1200 && (r = waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the racing program hung";
  }
  const std::string out = zn_test::ReadFile("race.out");
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 66) << "the sanitizer's exit code after a report\n" << out;
  EXPECT_NE(out.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << out;
  EXPECT_NE(out.find("g_unguarded"), std::string::npos) << out;
}

}  // namespace
