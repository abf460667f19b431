// One log written by several processes of a program (programs run side by
// side, a forked child), and rotations that cannot be done as asked: every
// line ends up in the log or a backup once, a failed move keeps the log and
// says so, a rotation costs the backups that exist, and a log whose name
// another user holds goes on under the process's own name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "zn_test/other_user.h"
#include "zn_test/regex_text.h"

namespace logger_test {
namespace {

namespace fs = std::filesystem;
using runtime::log::LogTimer;

bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// The probe's log file name (without pid) and its backups' prefix.
std::string LogName() { return "logger_probe_trace-" + LogTimer::GetDate() + ".log"; }

// The tagged lines ("... : line TAG-I ...") of the log and every backup of
// it, each with the number of times it is found; *files counts the files.
std::map<std::string, int> TaggedLines(const std::string& dir, const std::string& backup_dir, int* files,
                                       std::vector<std::string>* lines = nullptr) {
  std::vector<std::string> paths = {dir + "/" + LogName()};
  for (const std::string& name : ListDir(backup_dir)) {
    if (name.rfind(LogName() + ".", 0) == 0) paths.push_back(backup_dir + "/" + name);
  }
  *files = 0;
  std::map<std::string, int> found;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    ++*files;
    const std::string text = ReadFile(path);
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      const size_t tag = line.find(" : line ");
      if (tag == std::string::npos) continue;
      const size_t from = tag + 8;
      ++found[line.substr(from, line.find(' ', from) - from)];
      if (lines) lines->push_back(line);
    }
  }
  return found;
}

// A configuration that logs warnings and errors to the file only, with the
// backups in ./vq/, and the given extra file keys.
void WriteConfig(const std::string& dir, const std::string& file_keys) {
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {"logger": {"console": {"level": 6}, "file": {"level": 3, )" +
                                         std::string(R"("backup_dir": "./vq/")") + file_keys + "}}}}");
}

// Three processes and a fourth that forks a child log into one log at once,
// with "max_size" small (a rotation every hundred lines or so) and at the
// defaults (5 MiB, 20 backups). Every line is found once, in the log or a
// backup, and the child's lines name the child.
TEST(SharedLog, EveryLineOfSeveralProcessesIsKeptOnce) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A forked child of a process with threads that starts threads of its own
  // (its loggers) is ended by the thread sanitizer; under the address
  // sanitizer it may find the sanitizer's allocator locked by a parent thread
  // for good (Manager.ForkedChildEndsWithItsOwnStatus says more).
  constexpr bool kForkedChild = false;
#else
  constexpr bool kForkedChild = true;
#endif
  struct Case {
    std::string name;
    std::string file_keys;
    long lines;  // per process
  };
  const Case cases[] = {
      {"small", R"(, "max_size": 20000, "max_files": 1000)", 3000},
      {"defaults", "", 25000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir("shared_" + c.name);
    WriteConfig(dir, c.file_keys);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<ProbeEnv> env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    const std::string count = std::to_string(c.lines);
    std::vector<StartedProbe> probes;
    for (const char* tag : {"p0", "p1", "p2"}) probes.push_back(StartProbe({"lines", tag, count}, dir, env));
    probes.push_back(StartProbe({kForkedChild ? "forklines" : "lines", "f", count}, dir, env));
    std::vector<ProcResult> results;
    for (const StartedProbe& p : probes) results.push_back(WaitProbe(p));
    for (const ProcResult& r : results) ASSERT_EQ(r.status, 0) << r.err;
    const std::string& forker = results.back().out;
    std::vector<std::string> tags = {"p0", "p1", "p2", "f"};
    std::string child_pid;
    if (kForkedChild) {
      ASSERT_TRUE(Contains(forker, "child=0\n")) << forker;
      const size_t at = forker.find("child_pid=") + 10;
      child_pid = forker.substr(at, forker.find('\n', at) - at);
      tags.push_back("c" + child_pid);
    }
    int files = 0;
    std::vector<std::string> lines;
    const std::map<std::string, int> found = TaggedLines(dir, dir + "/vq", &files, &lines);
    EXPECT_GT(files, 2) << "the log was not rotated more than once";
    std::set<std::string> expected;
    for (const std::string& tag : tags) {
      for (long i = 0; i < c.lines; ++i) expected.insert(tag + "-" + std::to_string(i));
    }
    if (kForkedChild) expected.insert("f-before-0");
    size_t missing = 0, repeated = 0, unknown = 0;
    std::string examples;
    for (const std::string& tag : expected) {
      auto it = found.find(tag);
      const int times = it == found.end() ? 0 : it->second;
      if (times == 0) ++missing;
      if (times > 1) ++repeated;
      if (times != 1 && examples.size() < 200) examples += " " + tag + "x" + std::to_string(times);
    }
    for (const auto& [tag, times] : found) unknown += expected.count(tag) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << examples;
    EXPECT_EQ(repeated, 0u) << examples;
    EXPECT_EQ(unknown, 0u);
    if (kForkedChild) {
      // The child's main thread logged them: its id is the child's pid.
      size_t named = 0, child_lines = 0;
      for (const std::string& line : lines) {
        if (!Contains(line, " : line c" + child_pid + "-")) continue;
        ++child_lines;
        named += Contains(line, "] [" + child_pid + "] [") ? 1 : 0;
      }
      EXPECT_EQ(named, child_lines);
    }
  }
}

// Whether this process may make a mount namespace of its own with a small
// file system in it ("" when it may, else why not).
std::string PrivateMountUnavailable() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=16k") == 0
                ? 0
                : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "cannot mount a small file system in a mount namespace of its own (needs CAP_SYS_ADMIN)";
  }
  return std::string();
}

// In the probe's process: a full file system of 16 KiB at ./vq, seen by the
// probe only (its own mount namespace).
bool MountFullBackupFolder() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mkdir("vq", 0700) != 0 || ::mount("tmpfs", "vq", "tmpfs", 0, "size=16k,mode=0700") != 0) return false;
  const int fd = ::open("vq/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char kBlock[4096] = {};
  while (::write(fd, kBlock, sizeof kBlock) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// A move of the log that cannot be done: a folder at backup 1's name, or
// the backup folder on a file system that is full (the log is copied there
// and the copy fails). The log is kept, with every line whole, and a line on
// standard error says it was not rotated and why.
TEST(SharedLog, AMoveThatFailsKeepsTheLog) {
  struct Case {
    std::string name;
    bool full_file_system;  // else a folder at backup 1's name
    std::string why;        // in the line that says so
  };
  const std::string why_not = PrivateMountUnavailable();
  std::vector<Case> cases = {{"folder", false, "cannot move it to ./vq//" + LogName() + ".1: Is a directory"}};
  if (why_not.empty()) cases.push_back({"full", true, ": No space left on device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir("failed_" + c.name);
    WriteConfig(dir, R"(, "max_size": 3000, "max_files": 5)");
    if (!c.full_file_system) MakeDir(dir + "/vq/" + LogName() + ".1");
    constexpr long kLines = 300;
    const ProcResult r = WaitProbe(StartProbe({"lines", "t", std::to_string(kLines)}, dir, {}, false,
                                              c.full_file_system ? &MountFullBackupFolder : nullptr));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = ReadFile(dir + "/" + LogName());
    int files = 0;
    std::vector<std::string> lines;
    const std::map<std::string, int> found = TaggedLines(dir, dir + "/vq", &files, &lines);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(found.size(), static_cast<size_t>(kLines));
    for (const auto& [tag, times] : found) EXPECT_EQ(times, 1) << tag;
    for (const std::string& line : lines) EXPECT_EQ(line.substr(line.size() - 10), std::string(10, '.')) << line;
    EXPECT_TRUE(Contains(r.err, "Log file ./" + LogName() + " not rotated (its lines go on in it): ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.why)) << r.err;
    // Tried again only once another "max_size" of lines is written, not at
    // every line.
    size_t said = 0;
    for (size_t at = 0; (at = r.err.find(" not rotated ", at)) != std::string::npos; ++at) ++said;
    EXPECT_LT(said, static_cast<size_t>(kLines) / 4) << r.err;
  }
  if (!why_not.empty()) GTEST_SKIP() << "the full file system was not tried: " << why_not;
}

// "max_files" a million: a rotation costs the backups that exist, not what
// the setting allows (a walk over every index took 26 s a rotation). The
// probe's bound is the test's only clock.
TEST(SharedLog, ARotationCostsTheBackupsThatExist) {
  const std::string dir = MakeDir("many");
  WriteConfig(dir, R"(, "max_size": 10, "max_files": 1000000)");
  constexpr long kLines = 30;  // every line rotates
  const ProcResult r = RunProbe({"lines", "m", std::to_string(kLines)}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  int files = 0;
  const std::map<std::string, int> found = TaggedLines(dir, dir + "/vq", &files);
  EXPECT_EQ(files, kLines);
  EXPECT_EQ(found.size(), static_cast<size_t>(kLines));
  // The newest line is in the log, the oldest in the highest backup.
  EXPECT_TRUE(Contains(ReadFile(dir + "/" + LogName()), " : line m-29 "));
  EXPECT_TRUE(Contains(ReadFile(dir + "/vq/" + LogName() + ".29"), " : line m-0 "));
}

// A process that holds the log's lock for good (stopped, or not this
// program) costs the others one wait of the lock's bound: then they write on
// into the log, and its rotations are said not to be done, each at once.
TEST(SharedLog, ALockHeldForGoodDelaysTheLogOnce) {
  const std::string dir = MakeDir("held");
  WriteConfig(dir, R"(, "max_size": 3000, "max_files": 5)");
  const std::string log = dir + "/" + LogName();
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  constexpr long kLines = 100;
  const ProcResult r = RunProbe({"lines", "h", std::to_string(kLines)}, dir);
  ::close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  int files = 0;
  const std::map<std::string, int> found = TaggedLines(dir, dir + "/vq", &files);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(found.size(), static_cast<size_t>(kLines));
  const std::string waited = "log file ./" + LogName() + ": another process has held its lock for 10 s; writing on\n";
  EXPECT_EQ(r.err.find(waited), r.err.rfind(waited)) << r.err;
  EXPECT_TRUE(Contains(r.err, waited)) << r.err;
  EXPECT_TRUE(Contains(r.err, " not rotated (its lines go on in it): another process has held its lock for 10 s\n"))
      << r.err;
}

// The backups kept are bounded by "max_files" only in a folder where no
// other user may rename them away: a backup folder another user owns, or one
// anyone may write that is not sticky, is given up (with a line) for the
// working folder; a sticky one is used.
TEST(SharedLog, ABackupFolderOthersMayTakeBackupsFromIsNotUsed) {
  const std::string why_not = zn_test::OtherUserUnavailable();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  struct Case {
    std::string name;
    bool theirs;
    mode_t mode;
    std::string refusal;  // "" when the folder is used
  };
  const Case cases[] = {
      {"theirs", true, 0777, "The ./vq/ directory belongs to another user. Log backup files will be saved in the "
                             "current vq directory\n"},
      {"open", false, 0777, "The ./vq/ directory may be written by other users and is not sticky. Log backup files "
                            "will be saved in the current vq directory\n"},
      {"sticky", false, 01777, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir("backups_" + c.name);
    WriteConfig(dir, R"(, "max_size": 10, "max_files": 3)");
    const std::string vq = MakeDir(dir + "/vq", c.mode);
    if (c.theirs) {
      ASSERT_EQ(::chown(vq.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
    }
    const ProcResult r = RunProbe({"lines", "b", "10"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, c.refusal.size()), c.refusal) << r.err;
    const std::string used = c.refusal.empty() ? vq : dir;
    int files = 0;
    const std::map<std::string, int> found = TaggedLines(dir, used, &files);
    EXPECT_EQ(files, 4);  // the log and "max_files" backups
    EXPECT_TRUE(Contains(ReadFile(used + "/" + LogName() + ".3"), " : line b-6 "));
    if (!c.refusal.empty()) {
      EXPECT_TRUE(ListDir(vq).empty());
    }
  }
}

// Another user's file (mode 0644) at the log's name, met by a caller who is
// not root: in a folder anyone may write it is replaced by the log (its bytes
// left whole); in a sticky folder (where it cannot be replaced) the log goes
// on under the process's own name, with one line naming both. Never a
// refused line at every message.
TEST(SharedLog, AnotherUsersFileAtTheLogsNameDoesNotStopTheLog) {
  const std::string why_not = zn_test::OtherUserUnavailable();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  struct Case {
    std::string name;
    mode_t mode;
    bool replaced;  // else another name
  };
  const Case cases[] = {{"open", 0777, true}, {"sticky", 01777, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other user's folder, so that only its owner's rights would let a
    // caller take away their file.
    const std::string dir = MakeDir("theirs_" + c.name);
    ASSERT_EQ(::chown(dir.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    WriteConfig(dir, "");
    const std::string theirs = dir + "/" + LogName();
    WriteFile(theirs, "theirs\n");
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    ASSERT_EQ(::chown(theirs.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
    const int kept = ::open(theirs.c_str(), O_RDONLY | O_CLOEXEC);  // to read their file afterwards
    ASSERT_GE(kept, 0);
    const ProcResult r = RunProbe({"lines", "o", "50"}, dir, {}, /*unprivileged=*/true);
    char bytes[64] = {};
    const ssize_t n = ::pread(kept, bytes, sizeof bytes, 0);
    ::close(kept);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), "theirs\n");
    struct stat st;
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    std::string log_path = theirs;
    if (c.replaced) {
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(st.st_uid, zn_test::kOtherUid);
      EXPECT_EQ(ReadFile(theirs), "theirs\n");
      std::vector<std::string> m;
      ASSERT_TRUE(zn_test::RegexMatch(r.err,
                                      R"(log file \./+(logger_probe_trace-[-0-9]+\.log): another user's file or a )"
                                      R"(second name of a file; the log goes on in \./+(logger_probe_[0-9]+_trace-)"
                                      R"([-0-9]+\.log)\n)",
                                      &m))
          << r.err;
      EXPECT_EQ(m[1], LogName());
      log_path = dir + "/" + m[2];
    }
    const std::string log = ReadFile(log_path);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(Contains(log, " : line o-" + std::to_string(i) + " ")) << i;
  }
}

}  // namespace
}  // namespace logger_test
