// Rotating log file sink: names, rotation with backups, never-rotate limits,
// recreation of a deleted file, the mv of backups, and the backup directory
// fallback when it cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_file_sink.h"
#include "test_util.h"

namespace logger_test {
namespace {

using runtime::log::FileConfig;
using Sink = runtime::log::LogFileSinkImpl<std::mutex>;

bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

FileConfig SinkConfig(int64_t max_size, int64_t max_files) {
  FileConfig cfg;
  cfg.level = 1;
  cfg.max_file_size = max_size;
  cfg.max_files = max_files;
  cfg.file_name = "s.log";
  cfg.backup_dir = "bak/";
  cfg.file_dir = "./d";
  return cfg;
}

void Write(Sink& sink, const std::string& text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "t", spdlog::level::info, text);
  sink.log(msg);
}

std::unique_ptr<Sink> MakeSink(const FileConfig& cfg) {
  auto sink = std::make_unique<Sink>(cfg);
  sink->set_pattern("%v");
  return sink;
}

TEST(FileSink, Names) {
  const std::string date = runtime::log::LogTimer::GetDate();
  FileConfig cfg = SinkConfig(100, 3);
  auto sink = MakeSink(cfg);
  EXPECT_EQ(sink->GetDateName(), "./d/logger_test_s-" + date + ".log");
  EXPECT_EQ(sink->GetBackUpFileName(2), "bak//logger_test_s-" + date + ".log.2");
  cfg.pid_enable = true;
  auto with_pid = MakeSink(cfg);
  EXPECT_EQ(with_pid->GetDateName(), "./d/logger_test_" + std::to_string(::getpid()) + "_s-" + date + ".log");
  EXPECT_FALSE(Exists("./d"));  // nothing is created before the first message
}

TEST(FileSink, FirstLongMessageIsWrittenAndTheNextRotates) {
  auto sink = MakeSink(SinkConfig(10, 3));
  Write(*sink, "a message much longer than ten bytes");
  sink->flush();
  EXPECT_EQ(ReadFile(sink->GetDateName()), "a message much longer than ten bytes\n");
  EXPECT_FALSE(Exists(sink->GetBackUpFileName(1)));
  Write(*sink, "next");
  sink->flush();
  EXPECT_EQ(ReadFile(sink->GetDateName()), "next\n");
  EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "a message much longer than ten bytes\n");
}

TEST(FileSink, BackupsShiftAndTheOldestIsDropped) {
  auto sink = MakeSink(SinkConfig(10, 3));
  for (int i = 1; i <= 5; ++i) Write(*sink, "message " + std::to_string(i));  // 10 bytes each: every write rotates
  sink->flush();
  EXPECT_EQ(ReadFile(sink->GetDateName()), "message 5\n");
  EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "message 4\n");
  EXPECT_EQ(ReadFile(sink->GetBackUpFileName(2)), "message 3\n");
  EXPECT_EQ(ReadFile(sink->GetBackUpFileName(3)), "message 2\n");
  EXPECT_FALSE(Exists(sink->GetBackUpFileName(4)));
}

TEST(FileSink, ZeroBackupCountStillKeepsOneBackup) {
  auto sink = MakeSink(SinkConfig(10, 0));
  for (int i = 1; i <= 3; ++i) Write(*sink, "message " + std::to_string(i));
  sink->flush();
  EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "message 2\n");
  EXPECT_EQ(ReadFile(sink->GetDateName()), "message 3\n");
}

TEST(FileSink, NeverRotatingLimits) {
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{-1000}}) {
    SCOPED_TRACE(limit);
    FileConfig cfg = SinkConfig(limit, 3);
    cfg.file_name = "n" + std::to_string(-limit) + ".log";
    auto sink = MakeSink(cfg);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
      Write(*sink, "line " + std::to_string(i));
      expected += "line " + std::to_string(i) + "\n";
    }
    sink->flush();
    EXPECT_EQ(ReadFile(sink->GetDateName()), expected);
    EXPECT_EQ(sink->CurrentSize(), expected.size());
    EXPECT_FALSE(Exists(sink->GetBackUpFileName(1)));
  }
}

TEST(FileSink, DeletedFileIsRecreated) {
  auto sink = MakeSink(SinkConfig(1000, 3));
  Write(*sink, "one");
  sink->flush();
  ASSERT_EQ(::unlink(sink->GetDateName().c_str()), 0);
  Write(*sink, "two");
  sink->flush();
  EXPECT_EQ(ReadFile(sink->GetDateName()), "two\n");
}

TEST(FileSink, TruncateEmptiesAnExistingFileOnlyWhenSet) {
  for (bool truncate : {false, true}) {
    FileConfig cfg = SinkConfig(1000, 3);
    cfg.truncate = truncate;
    cfg.file_name = truncate ? "t.log" : "k.log";
    {
      auto sink = MakeSink(cfg);
      MakeDir("d");
      WriteFile(sink->GetDateName(), "old\n");
      Write(*sink, "new");
    }  // destruction flushes
    auto again = MakeSink(cfg);
    EXPECT_EQ(ReadFile(again->GetDateName()), truncate ? "new\n" : "old\nnew\n");
  }
}

// The log's name is the program's own: a link planted there is replaced by
// the log and its target left alone (also with truncate set, which would
// empty it), and a FIFO there is refused with a line instead of waited on.
TEST(FileSink, ALinkOrFifoAtTheLogsNameIsNeverWrittenThrough) {
  for (bool truncate : {false, true}) {
    FileConfig cfg = SinkConfig(1000, 3);
    cfg.truncate = truncate;
    cfg.file_name = truncate ? "lt.log" : "lk.log";
    const std::string victim = truncate ? "victim_t.txt" : "victim_k.txt";
    WriteFile(victim, "victim\n");
    auto sink = MakeSink(cfg);
    MakeDir("d");
    ASSERT_EQ(::symlink(("../" + victim).c_str(), sink->GetDateName().c_str()), 0);
    Write(*sink, "new");
    sink->flush();
    EXPECT_EQ(ReadFile(victim), "victim\n") << truncate;
    EXPECT_EQ(ReadFile(sink->GetDateName()), "new\n") << truncate;
  }
  FileConfig cfg = SinkConfig(1000, 3);
  cfg.file_name = "fifo.log";
  auto sink = MakeSink(cfg);
  MakeDir("d");
  ASSERT_EQ(::mkfifo(sink->GetDateName().c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  Write(*sink, "lost");  // returns: nothing waits for a reader
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, sink->GetDateName() + ": not a regular file")) << err;
}

TEST(FileSink, RenameFilePassesPathsUnchanged) {
  const std::vector<std::string> names = {"plain", "with space", "-leading-dash", "quote'\"s", "$(touch pwned)",
                                          "semi;colon&amp", "star*"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    WriteFile(name, "x");
    const std::string target = "moved " + name;
    EXPECT_TRUE(Sink::RenameFile(name, target));
    EXPECT_FALSE(Exists(name));
    EXPECT_EQ(ReadFile(target), "x");
  }
  EXPECT_FALSE(Exists("pwned"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Sink::RenameFile("missing", "elsewhere"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, "Faied to mv missing elsewhere\n")) << err;
}

TEST(FileSink, UnwritableBackupDirectoryFallsBack) {
  const std::string root_owned = MakeDir("root_owned", 0555);
  struct Case {
    std::string backup_dir;
    std::string messages;  // permission lines expected
    std::string backups;   // where backup 1 ends up
  };
  const Case cases[] = {
      {root_owned + "/logs/vq/", "The " + root_owned + "/logs/vq/ directory cannot be created", "vq"},
      {"ro/sub", "The ro/sub directory cannot be created", "."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup_dir);
    const std::string dir = MakeDir("work" + std::to_string(n++));
    MakeDir(dir + "/ro/sub", 0555);
    ::chmod((dir + "/ro").c_str(), 0555);
    auto r = RunProbe({"rotate", c.backup_dir}, dir, {}, /*unprivileged=*/true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Permission denied: " + c.messages)) << r.err;
    const std::string backup =
        dir + "/" + c.backups + "/logger_probe_r-" + runtime::log::LogTimer::GetDate() + ".log.1";
    EXPECT_EQ(ReadFile(backup), "second message\n") << r.err;
    ::chmod((dir + "/ro").c_str(), 0755);  // lets the test directory be removed
  }
}

}  // namespace
}  // namespace logger_test
