// Logger manager: effective levels, loading and reloading, the trace array,
// the configuration overlay, and loading or shutting down while others log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_util.h"
#include "zn_test/json_text.h"

namespace logger_test {
namespace {

using namespace runtime::log;

bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

std::string TracePath(const std::string& dir) {
  return dir + "/" + GetProcessName() + "_trace-" + LogTimer::GetDate() + ".json";
}

TEST(Manager, EffectiveLevelTable) {
  struct Case {
    int console, file, level;
    bool file_sink;
  };
  const Case cases[] = {
      {4, 4, 4, true}, {2, 1, 1, true}, {4, 0, 0, false}, {6, 6, 6, false},
      {9, 9, 6, false}, {-3, 4, 0, true}, {3, 5, 3, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.console) + "/" + std::to_string(c.file));
    LogConfig cfg = TestConfig("./lv" + std::to_string(n++), c.file, c.console);
    if (c.console < 6 && c.console >= 0) ::testing::internal::CaptureStderr();
    LogMananger::Instance().Load(cfg);
    EXPECT_EQ(LogMananger::Instance().GetLevel(), c.level);
    ccritical("critical line");
    LogMananger::Instance().Shutdown();
    if (c.console < 6 && c.console >= 0) ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exists(LogFilePath(cfg.file_cfg)), c.file_sink);
  }
}

TEST(Manager, GeneratedConfigurationLogsErrorsOnly) {
  const std::string dir = MakeDir("fresh");
  auto r = RunProbe({"level", "log"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "level=4\n")) << r.out;
  const std::string log = ReadFile(dir + "/logger_probe_trace-" + LogTimer::GetDate() + ".log");
  EXPECT_TRUE(Contains(log, "[ZNRT] [")) << log;
  EXPECT_TRUE(Contains(log, "] [logger_probe.cc:")) << log;
  EXPECT_TRUE(Contains(log, "] [error] : probe error\n")) << log;
  EXPECT_TRUE(Contains(log, "] [critical] : probe critical\n")) << log;
  EXPECT_FALSE(Contains(log, "probe warn")) << log;
  EXPECT_FALSE(Contains(log, "probe info")) << log;
  // The console (standard error) gets the same lines.
  EXPECT_TRUE(Contains(r.err, "] [error] : probe error\n")) << r.err;
}

// A child made with fork() has none of the parent's logging threads: it ends
// with its own status whether it logs (its own loggers, appending to the same
// file) or not (the parent's pools and flush thread are left alone).
TEST(Manager, ForkedChildEndsWithItsOwnStatus) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator (GCC 12's) takes no part in fork(): a
  // parent's logging thread that allocates while the parent forks leaves the
  // allocator's lock held for good in the child, whose next allocation then
  // waits for ever (1 child in 9 under load). glibc's malloc, which the
  // program has without the sanitizer, is made safe across fork() by glibc.
  GTEST_SKIP() << "a forked child may find the address sanitizer's allocator locked by a parent thread";
#endif
  for (const char* what : {"quiet", "log"}) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer cannot follow threads started in a forked child of
    // a process with threads ("dup thread with used id"): only the quiet child.
    if (std::string(what) == "log") continue;
#endif
    SCOPED_TRACE(what);
    const std::string dir = MakeDir(std::string("fork_") + what);
    // The thread sanitizer would end a forked child that starts threads; the
    // leak checker would count, in the child, what the parent's vanished
    // workers held (messages they were writing) as leaked.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto r = RunProbe({"fork", what}, dir,
                      {{"TSAN_OPTIONS", std::string(tsan ? tsan : "") + " die_after_fork=0"},
                       {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "child=7\n")) << r.out << r.err;
    const std::string log = ReadFile(dir + "/logger_probe_trace-" + LogTimer::GetDate() + ".log");
    EXPECT_TRUE(Contains(log, "] [error] : probe parent\n")) << log;
    EXPECT_EQ(Contains(log, "] [error] : probe child "), std::string(what) == "log") << log;
  }
}

TEST(Manager, ConfigurationFileOverlay) {
  const std::string dir = MakeDir("overlay");
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {"logger": {
      "name": "PROBE", "pattern": "%n|%l|%v", "output_dir": "./out", "thread_pool_size": 0,
      "trace_log_enable": true, "console": {"level": 6},
      "file": {"level": 2, "pid_enable": 1, "file_name": "p.log", "is_truncate": true}}}})");
  auto r = RunProbe({"level", "log"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "level=2\n")) << r.out;
  // An out-of-range pool size is clamped with one line, never silent.
  EXPECT_TRUE(Contains(r.err, "Logger thread_pool_size 0 out of range 1-1000, using 1\n")) << r.err;
  const std::string pid = r.out.substr(r.out.find("pid=") + 4, r.out.find('\n', r.out.find("pid=")) - r.out.find("pid=") - 4);
  const std::string log = ReadFile(dir + "/out/logger_probe_" + pid + "_p-" + LogTimer::GetDate() + ".log");
  EXPECT_EQ(log, "PROBE|info|probe info\nPROBE|warning|probe warn\nPROBE|error|probe error\n"
                 "PROBE|critical|probe critical\n");
  const std::string trace = ReadFile(dir + "/out/logger_probe_trace-" + LogTimer::GetDate() + ".json");
  EXPECT_EQ(trace, "[\n{\"probe\":0},\n{}]\n");
}

// A file that leaves the logger group out (a daemon's file with its "dms"
// group only) logs as a generated file does: level 4, no debug lines in the
// log file, not the holder's compiled-in file level 1.
TEST(Manager, AFileWithoutTheLoggerGroupKeepsTheDefaultLevel) {
  const std::string dir = MakeDir("dms_only");
  WriteFile(dir + "/rt_config.json", R"({"dms": {"listen_address": "127.0.0.1", "dms_server_port": 10091}})");
  auto r = RunProbe({"level", "log"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "level=4\n")) << r.out;
  const std::string log = ReadFile(dir + "/logger_probe_trace-" + LogTimer::GetDate() + ".log");
  EXPECT_TRUE(Contains(log, "] [error] : probe error\n")) << log;
  EXPECT_FALSE(Contains(log, "[debug]")) << log.substr(0, 400);
  EXPECT_FALSE(Contains(log, "probe info")) << log;
}

TEST(Manager, DebugLevelShowsTheLoadTimeRegistration) {
  const std::string dir = MakeDir("debug");
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {"logger": {"console": {"level": 1}, "file": {"level": 6}}}})");
  auto r = RunProbe({"level"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "level=1\n");
  size_t rows = 0;
  for (size_t pos = 0; (pos = r.err.find("[debug] : Create errcode HX_", pos)) != std::string::npos; ++pos) ++rows;
  EXPECT_EQ(rows, 139u);
  EXPECT_TRUE(Contains(r.err, "[debug] : log=config{\"logger_name\":\"ZNRT\"")) << r.err.substr(0, 400);
}

TEST(Manager, DisabledLoggerBeforeAnyLoadDropsEverything) {
  const std::string dir = MakeDir("disabled");
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {"logger": {"enable": false}}})");
  auto r = RunProbe({"level", "log"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "level=2147483647\n")) << r.out;
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"rt_config.json"});
}

TEST(Manager, UnchangedConfigurationRebuildsNothing) {
  LogConfig cfg = TestConfig("./same");
  cfg.trace_log_enable = true;
  LogMananger::Instance().Load(cfg);
  ctrace("{\"n\":1},");
  LogMananger::Instance().Load(cfg);  // must not close and restart the trace array
  LogMananger::Instance().Shutdown();
  EXPECT_EQ(ReadFile(TracePath("./same")), "[\n{\"n\":1},\n{}]\n");
  // The reload still reports the configuration at debug level.
  const std::string log = ReadFile(LogFilePath(cfg.file_cfg));
  const std::string line = "] [Load] log=" + runtime::log::detail::to_string(cfg) + "\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_TRUE(Contains(log, "] log file close\n")) << log;
}

TEST(Manager, DisablingKeepsTheLevelAndDropsTheLoggers) {
  LogConfig cfg = TestConfig("./dis", /*file_level=*/2);
  LogMananger::Instance().Load(cfg);
  cerror("before");
  cfg.enable = false;
  LogMananger::Instance().Load(cfg);
  EXPECT_EQ(LogMananger::Instance().GetLevel(), 2);
  cerror("after");
  LogMananger::Instance().Shutdown();
  const std::string log = ReadFile(LogFilePath(cfg.file_cfg));
  EXPECT_TRUE(Contains(log, "before"));
  EXPECT_FALSE(Contains(log, "after"));
  EXPECT_FALSE(LogMananger::Instance().GetConfig().enable);
}

TEST(Manager, PoolSizeOutOfRangeIsClampedAndLogs) {
  for (int size : {0, 1001, -4}) {
    SCOPED_TRACE(size);
    LogConfig cfg = TestConfig("./pool" + std::to_string(size + 10));
    cfg.thread_pool_size = size;
    ::testing::internal::CaptureStderr();
    LogMananger::Instance().Load(cfg);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(err, "Logger thread_pool_size " + std::to_string(size) + " out of range 1-1000")) << err;
    cerror("still logging");
    LogMananger::Instance().Shutdown();
    EXPECT_TRUE(Contains(ReadFile(LogFilePath(cfg.file_cfg)), "still logging"));
  }
}

TEST(Manager, TraceFileIsAJsonArrayAfterShutdown) {
  LogConfig cfg = TestConfig("./trace");
  cfg.trace_log_enable = true;
  LogMananger::Instance().Load(cfg);
  constexpr int kThreads = 4, kEvents = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) ctrace("{\"t\":%d,\"i\":%d},", t, i);
    });
  }
  for (auto& th : threads) th.join();
  LogMananger::Instance().Shutdown();
  const std::string text = ReadFile(TracePath("./trace"));
  EXPECT_EQ(text.rfind("[\n", 0), 0u);
  const auto doc = zn_test::ParseJson(text);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), static_cast<size_t>(kThreads * kEvents + 1));
  EXPECT_EQ(doc.back(), nlohmann::json::object());
}

TEST(Manager, LoadAndShutdownWhileOtherThreadsLog) {
  LogConfig a = TestConfig("./swap_a", 2);
  LogConfig b = TestConfig("./swap_b", 3);
  b.trace_log_enable = true;
  LogMananger::Instance().Load(a);
  constexpr int kThreads = 4, kCalls = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        cerror("worker %d", i);
        error("direct {}", i);
        ctrace("{},");
      }
      running.fetch_sub(1);
    });
  }
  // Swap configurations and shut down while the workers log, at least a few
  // rounds and until every worker is done.
  for (int round = 0; round < 6 || running.load() > 0; ++round) {
    LogMananger::Instance().Load(round % 2 ? a : b);
    if (round % 3 == 2) LogMananger::Instance().Shutdown();
  }
  for (auto& th : threads) th.join();
  LogMananger::Instance().Load(b);
  cerror("final line");
  LogMananger::Instance().Shutdown();
  EXPECT_TRUE(Contains(ReadFile(LogFilePath(b.file_cfg)), "final line"));
  // Every trace file that was closed is a complete array.
  const auto doc = zn_test::ParseJson(ReadFile(TracePath("./swap_b")));
  ASSERT_TRUE(doc.is_array());
  EXPECT_EQ(doc.back(), nlohmann::json::object());
}

TEST(Manager, ShutdownTwiceAndLoggingAfterwards) {
  LogConfig cfg = TestConfig("./twice");
  LogMananger::Instance().Load(cfg);
  LogMananger::Instance().Shutdown();
  LogMananger::Instance().Shutdown();
  cerror("dropped");
  EXPECT_EQ(LogMananger::Instance().GetLevel(), 1);
  UpdateRtLogConfig(cfg);  // an explicit reload after Shutdown brings logging back
  cerror("back again");
  LogMananger::Instance().Shutdown();
  const std::string log = ReadFile(LogFilePath(cfg.file_cfg));
  EXPECT_FALSE(Contains(log, "dropped"));
  EXPECT_TRUE(Contains(log, "back again"));
}

TEST(Manager, ProcessName) { EXPECT_EQ(GetProcessName(), "logger_test"); }

}  // namespace
}  // namespace logger_test
