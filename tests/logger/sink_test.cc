// Rotating log file sink: names, rotation with backups, never-rotate limits,
// recreation of a deleted file, the moves of backups, the backup directory
// fallback when it cannot be written, and what another user who may write
// the log's folders can plant there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "common/log_file_sink.h"
#include "test_util.h"
#include "zn_test/other_user.h"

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

// The log and its backups hold what the program logs (model paths, inputs'
// names, errors): only the user it runs as may read them, whatever the umask,
// and a log that an older build left readable to others is made private.
TEST(FileSink, TheLogAndItsBackupsArePrivateToTheirUser) {
  const mode_t old_umask = ::umask(0);
  std::filesystem::create_directories("d");
  const std::string date = runtime::log::LogTimer::GetDate();
  const std::string name = "./d/logger_test_s-" + date + ".log";
  WriteFile(name, "old lines\n");
  ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
  auto sink = MakeSink(SinkConfig(10, 3));
  Write(*sink, "a message much longer than ten bytes");
  Write(*sink, "next");
  sink->flush();
  ::umask(old_umask);
  for (const std::string& f : {sink->GetDateName(), sink->GetBackUpFileName(1)}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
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

// The file at path is a regular file (not a link) of this user's.
void ExpectOwnRegularFile(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, ::geteuid()) << path;
}

// A link renamed over the open log's name: the next line starts a new log
// at the name (the old file is no longer there to read), and the link's
// target is never written.
TEST(FileSink, ALinkRenamedOverTheOpenLogStartsANewLog) {
  WriteFile("victim.txt", "victim\n");
  auto sink = MakeSink(SinkConfig(1000, 3));
  Write(*sink, "one");
  sink->flush();
  const std::string name = sink->GetDateName();
  ASSERT_EQ(::symlink("../victim.txt", "d/planted"), 0);
  ASSERT_EQ(::rename("d/planted", name.c_str()), 0);
  Write(*sink, "two");
  sink->flush();
  EXPECT_EQ(ReadFile("victim.txt"), "victim\n");
  ExpectOwnRegularFile(name);
  EXPECT_EQ(ReadFile(name), "two\n");
}

// What another user can plant at the log's name before the first line: a
// regular file of theirs (which the log would grow, for them to read), or a
// second name of a file of this user's. The log replaces it and never
// writes into it. Their file has this one name (a second one would be
// refused as such first): it is read afterwards through a descriptor.
TEST(FileSink, AFileThatIsNotTheProgramsOwnAtTheLogsNameIsReplaced) {
  struct Case {
    std::string file_name;
    bool another_users;  // else a second name of own.txt
  };
  const std::string why_not = zn_test::OtherUserUnavailable();
  std::vector<Case> cases = {{"second.log", false}};
  if (why_not.empty()) cases.push_back({"theirs.log", true});
  MakeDir("d");
  WriteFile("own.txt", "own\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    FileConfig cfg = SinkConfig(1000, 3);
    cfg.file_name = c.file_name;
    auto sink = MakeSink(cfg);
    const std::string name = sink->GetDateName();
    int kept = -1;  // their file, to read it afterwards
    if (c.another_users) {
      WriteFile(name, "theirs\n");
      ASSERT_EQ(::chown(name.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
      kept = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(kept, 0);
    } else {
      ASSERT_EQ(::link("own.txt", name.c_str()), 0);
    }
    Write(*sink, "mine");
    sink->flush();
    ExpectOwnRegularFile(name);
    EXPECT_EQ(ReadFile(name), "mine\n");
    if (kept >= 0) {
      char bytes[32] = {};
      const ssize_t n = ::pread(kept, bytes, sizeof bytes, 0);
      ::close(kept);
      EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), "theirs\n");
    }
  }
  EXPECT_EQ(ReadFile("own.txt"), "own\n");
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

// Another user (uid 20400) who may write the log's folder (mode 0777, not
// sticky) removes the log's name and renames links to a file of this user's
// over it while the program logs error lines (each flushed): the file the
// links point at keeps its bytes. The race is run for a bounded number of
// lines, stopping early once the file has changed.
TEST(FileSink, LinksAnotherUserRenamesOverTheLogsNameLeaveTheirTargetAlone) {
  std::string why_not = zn_test::OtherUserUnavailable();
  const std::string shared = why_not.empty() ? zn_test::MakeSharedFolder("shared", &why_not) : std::string();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::string victim = MakeDir("mine") + "/victim.txt";
  const std::string original = "this user's own file: its bytes must stay as they are, whatever the log does.\n";
  WriteFile(victim, original);
  FileConfig cfg = SinkConfig(1 << 30, 3);
  cfg.file_dir = shared;
  cfg.backup_dir = shared + "/bak/";
  cfg.file_name = "race.log";
  auto sink = MakeSink(cfg);
  Write(*sink, "first line");
  sink->flush();
  const std::string name = sink->GetDateName();
  const std::string planted = shared + "/planted";
  testing::internal::CaptureStderr();  // lines about what was replaced or lost under the race
  long steps = 0;
  {
    zn_test::OtherUserLoop other(
        [&] {
          ::unlink(name.c_str());
          ::symlink(victim.c_str(), planted.c_str());
          ::rename(planted.c_str(), name.c_str());
        },
        /*max_steps=*/20000000);
    constexpr int kLines = 60000;
    for (int i = 0; i < kLines; ++i) {
      Write(*sink, "an error line " + std::to_string(i));
      sink->flush();
      if (i % 512 == 0 && ReadFile(victim) != original) break;
    }
    steps = other.Stop();
  }
  testing::internal::GetCapturedStderr();
  ASSERT_GT(steps, 0) << "the other user did not act";
  EXPECT_EQ(ReadFile(victim), original);
}

// The backup folder's write probe: a link (to a file of this user's) or a
// FIFO that another user put under the name "temp_test_file" there is
// neither followed nor waited on; the rotation goes on as usual.
TEST(FileSink, WhatIsAtTheBackupProbesOldNameIsNeitherFollowedNorWaitedOn) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    const std::string tag = fifo ? "f" : "l";
    WriteFile("victim.txt", "victim\n");
    FileConfig cfg = SinkConfig(10, 3);
    cfg.file_name = tag + ".log";
    cfg.backup_dir = "bak_" + tag + "/";
    MakeDir("bak_" + tag);
    const std::string probe = "bak_" + tag + "/temp_test_file";
    ASSERT_EQ(fifo ? ::mkfifo(probe.c_str(), 0666) : ::symlink("../victim.txt", probe.c_str()), 0);
    auto sink = MakeSink(cfg);
    Write(*sink, "a line longer than the limit");
    auto rotation = std::async(std::launch::async, [&] { Write(*sink, "next"); });
    // A deadline for the failure only: a rotation that waits on the FIFO is
    // let go (a reader opens it) and reported.
    const bool waited = rotation.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    if (waited) {
      const int reader = ::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      rotation.wait();
      if (reader >= 0) ::close(reader);
    }
    EXPECT_FALSE(waited) << "the rotation waited on the FIFO at " << probe;
    sink->flush();
    EXPECT_EQ(ReadFile("victim.txt"), "victim\n");
    EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "a line longer than the limit\n");
    EXPECT_EQ(ReadFile(sink->GetDateName()), "next\n");
  }
}

// A link at a backup's name (to another folder, to a file) is replaced by
// the backup: the log never moves into the folder, the file is never
// written.
TEST(FileSink, ALinkAtABackupsNameIsReplacedNotFollowed) {
  MakeDir("elsewhere");
  WriteFile("victim.txt", "victim\n");
  for (const char* target : {"../elsewhere", "../victim.txt"}) {
    SCOPED_TRACE(target);
    FileConfig cfg = SinkConfig(10, 3);
    cfg.file_name = std::string(target).find("victim") != std::string::npos ? "v.log" : "e.log";
    cfg.backup_dir = "bak/";
    MakeDir("bak");
    auto sink = MakeSink(cfg);
    ASSERT_EQ(::symlink(target, sink->GetBackUpFileName(1).c_str()), 0);
    Write(*sink, "a line longer than the limit");
    Write(*sink, "next");
    sink->flush();
    ExpectOwnRegularFile(sink->GetBackUpFileName(1));
    EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "a line longer than the limit\n");
    EXPECT_EQ(ReadFile(sink->GetDateName()), "next\n");
  }
  EXPECT_TRUE(ListDir("elsewhere").empty());
  EXPECT_EQ(ReadFile("victim.txt"), "victim\n");
}

// A backup folder on another file system (a rename cannot reach it): the
// log is copied there from its open descriptor, so its lines are kept.
TEST(FileSink, BackupFolderOnAnotherFileSystemKeepsTheLines) {
  char folder[] = "/dev/shm/zn_log_backup.XXXXXX";
  struct stat here, there;
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no /dev/shm folder here";
  const bool apart = ::stat(".", &here) == 0 && ::stat(folder, &there) == 0 && here.st_dev != there.st_dev;
  if (apart) {
    FileConfig cfg = SinkConfig(10, 3);
    cfg.backup_dir = std::string(folder) + "/";
    auto sink = MakeSink(cfg);
    Write(*sink, "a line longer than the limit");
    Write(*sink, "next");
    sink->flush();
    EXPECT_EQ(ReadFile(sink->GetBackUpFileName(1)), "a line longer than the limit\n");
    EXPECT_EQ(ReadFile(sink->GetDateName()), "next\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!apart) GTEST_SKIP() << "/dev/shm is on the working folder's file system";
}

}  // namespace
}  // namespace logger_test
