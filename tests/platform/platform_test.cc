// The platform seam: mode, path placement, programs, clock, interfaces.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "zn_test/other_user.h"

namespace {

namespace zp = zn::platform;

TEST(Platform, EmulatedUnderTheTestRunner) {
  EXPECT_EQ(zp::GetMode(), zp::Mode::kEmulated);
  EXPECT_EQ(zp::EmuRoot(), std::string(std::getenv("ZN_EMU_ROOT")));
}

TEST(Platform, PathPlacement) {
  const std::string root = zp::EmuRoot();
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"/dev/znmem", root + "/dev/znmem"},
      {"/dev", root + "/dev"},
      {"/sys/kernel/debug/clk/eng0_mem_clk/clk_rate", root + "/sys/kernel/debug/clk/eng0_mem_clk/clk_rate"},
      {"/opt/zn/etc/product_info", root + "/opt/zn/etc/product_info"},
      {"/devices/x", "/devices/x"},
      {"/system", "/system"},
      {"/tmp/a", "/tmp/a"},
      {"/etc/os-release", "/etc/os-release"},
      {"relative/dev/x", "relative/dev/x"},
      {"/proc/self/exe", "/proc/self/exe"},  // the emulator provides no such file
  };
  for (const auto& c : cases) EXPECT_EQ(zp::MapPath(c.in), c.out) << c.in;
  // A /proc file that the emulator provides is used in place of the real one.
  ASSERT_EQ(zp::MakeDirs("/proc/zn"), -1) << "/proc itself is not created";
  ASSERT_EQ(mkdir((root + "/proc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/proc/zn").c_str(), 0755), 0);
  FILE* f = std::fopen((root + "/proc/zn/x").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(zp::MapPath("/proc/zn/x"), root + "/proc/zn/x");
  char buf[256];
  EXPECT_GT(zp::Readlink("/proc/self/exe", buf, sizeof buf), 0);
  // With a /proc folder of its own the die's process table is the only one:
  // another process it does not list has no entries, whatever runs on this
  // machine under that number (1 always does); this process's own entries
  // and the machine-wide files it does not provide stay the machine's.
  const std::string own = "/proc/" + std::to_string(getpid()) + "/exe";
  const struct {
    std::string in;
    std::string out;
  } with_table[] = {
      {"/proc/1/cmdline", root + "/proc/1/cmdline"},
      {"/proc/1", root + "/proc/1"},
      {own, own},
      {"/proc/self/status", "/proc/self/status"},
      {"/proc/meminfo", "/proc/meminfo"},
      {"/proc/12x/status", "/proc/12x/status"},
  };
  for (const auto& c : with_table) EXPECT_EQ(zp::MapPath(c.in), c.out) << c.in;
  EXPECT_FALSE(zp::Exists("/proc/1/cmdline"));
  EXPECT_GT(zp::Readlink(own.c_str(), buf, sizeof buf), 0);
}

TEST(Platform, FilesAndFolders) {
  ASSERT_EQ(zp::MakeDirs("/opt/zn/test/a"), 0);
  // Fopen reads only: every writer goes through platform/files.h.
  for (const char* mode : {"w", "a", "r+", "wb", "ab+"}) {
    errno = 0;
    EXPECT_EQ(zp::Fopen("/opt/zn/test/a/f.txt", mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  EXPECT_FALSE(zp::Exists("/opt/zn/test/a/f.txt"));
  ASSERT_EQ(zp::WriteFileReplacing("/opt/zn/test/a/f.txt", "hello\n"), 0);
  FILE* f = zp::Fopen("/opt/zn/test/a/f.txt", "r");
  ASSERT_NE(f, nullptr);
  char line[16] = {};
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "hello\n");
  fclose(f);
  EXPECT_TRUE(zp::Exists("/opt/zn/test/a/f.txt"));
  EXPECT_EQ(zp::ListDir("/opt/zn/test/a"), std::vector<std::string>{"f.txt"});
  struct stat st;
  EXPECT_EQ(zp::Stat("/opt/zn/test/a/f.txt", &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(zp::Access("/opt/zn/test/a/f.txt", R_OK), 0);
  EXPECT_EQ(zp::Fopen(nullptr, "r"), nullptr);
  EXPECT_TRUE(zp::ListDir("/opt/none").empty());
}

// Replacing writes go through a fresh temporary file: links planted at the
// temporary names of the old scheme (path.tmp.<pid>.<n>) and a link at the
// path itself are never followed.
TEST(Platform, WriteFileReplacingFollowsNoLink) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    std::ofstream("victim.txt") << "victim";
  }
  const std::string stem = "die.txt.tmp." + std::to_string(getpid()) + ".";
  for (int n = 0; n < 64; ++n) ASSERT_EQ(symlink("victim.txt", (stem + std::to_string(n)).c_str()), 0);
  ASSERT_EQ(symlink("victim.txt", "die.txt"), 0);
  for (int round = 0; round < 3; ++round) {
    const std::string bytes = "record " + std::to_string(round);
    ASSERT_EQ(zp::WriteFileReplacing("die.txt", bytes), 0) << std::strerror(errno);
    EXPECT_EQ(read("die.txt"), bytes);
  }
  EXPECT_EQ(read("victim.txt"), "victim");
  struct stat st;
  ASSERT_EQ(lstat("die.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at the path is replaced";
  size_t temporaries = 0;
  for (const std::string& name : zp::ListDir(".")) temporaries += name.rfind(".die.txt.", 0) == 0;
  EXPECT_EQ(temporaries, 0u) << "no temporary file left";
  errno = 0;
  EXPECT_EQ(zp::WriteFileReplacing("no/such/folder/f", "x"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Private files are written beside their path and renamed into place: a
// link at the path is replaced (its target untouched), nothing shows before
// the commit, and a failure leaves the path as it was with no temporary file.
TEST(Platform, PrivateFileWriter) {
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto hidden_files = [] {
    size_t n = 0;
    for (const std::string& name : zp::ListDir(".")) n += name[0] == '.';
    return n;
  };
  {
    std::ofstream("target.txt") << "target";
  }
  ASSERT_EQ(symlink("target.txt", "out.txt"), 0);
  const mode_t old_mask = umask(0);
  {
    zp::PrivateFileWriter w("out.txt");
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w.Write("new ", 4));
    EXPECT_TRUE(w.Write("bytes", 5));
    struct stat st;
    ASSERT_EQ(lstat("out.txt", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "nothing in place before the commit";
    EXPECT_EQ(w.Commit(), 0);
  }
  umask(old_mask);
  EXPECT_EQ(read("target.txt"), "target");
  struct stat st;
  ASSERT_EQ(lstat("out.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read("out.txt"), "new bytes");

  {
    zp::PrivateFileWriter w("out.txt");
    EXPECT_TRUE(w.Write("dropped", 7));
  }  // never committed
  EXPECT_EQ(read("out.txt"), "new bytes");

  ASSERT_EQ(mkdir("folder", 0700), 0);
  {
    zp::PrivateFileWriter w("folder");
    EXPECT_TRUE(w.Write("x", 1));
    errno = 0;
    EXPECT_EQ(w.Commit(), -1) << "a folder is not replaced";
    EXPECT_EQ(errno, EISDIR);
  }
  zp::PrivateFileWriter missing("no/such/folder/f");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(missing.Commit(), -1);
  EXPECT_EQ(hidden_files(), 0u) << "no temporary file left";
}

// A writer's process killed before the commit leaves nothing behind: the
// file has no name until then (on file systems with unnamed files).
TEST(Platform, PrivateFileWriterKilledBeforeCommitLeavesNothing) {
  ASSERT_EQ(mkdir("kill", 0700), 0);
  const int probe = open("kill", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files here: " << std::strerror(errno);
  close(probe);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    zp::PrivateFileWriter w("kill/out.txt");
    const bool wrote = w.ok() && w.Write("half of a secret", 16);
    const char c = wrote ? 'w' : 'x';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'w');
  EXPECT_TRUE(zp::ListDir("kill").empty()) << "a name before the commit";
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(zp::ListDir("kill").empty()) << "left behind by a killed writer";
}

// A file a user names is read as given (never from the emulated die's
// folder) and only when it is a regular file; nothing makes it wait.
TEST(Platform, ReadRegularFileUpTo) {
  std::string die_file;
  ASSERT_EQ(zp::ReadFileUpTo(zp::kProductInfoPath, 4096, &die_file), 0) << "the emulated die has its product file";
  {
    std::ofstream("plain.txt") << "0123456789abcdefTAIL";
  }
  ASSERT_EQ(mkdir("folder", 0700), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);  // no writer: an open that waits would never return
  struct Case {
    std::string path;
    int rc;
    int err;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain.txt", 0, 0, "0123456789abcdef"},
      {"folder", -1, EISDIR, ""},
      {"fifo", -1, EINVAL, ""},
      {"/dev/null", -1, EINVAL, ""},
      {"missing", -1, ENOENT, ""},
      // Only the emulated die has it: the user's path is the machine's.
      {zp::kProductInfoPath, -1, ENOENT, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    errno = 0;
    EXPECT_EQ(zp::ReadRegularFileUpTo(c.path, 16, &out), c.rc) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(out, c.rc == 0 ? c.bytes : "stale") << c.path;
  }
  EXPECT_EQ(zp::RegularFileErrorText(EINVAL), "not a regular file");
  EXPECT_EQ(zp::RegularFileErrorText(EISDIR), std::strerror(EISDIR));
  // The descriptor reads as any other: the open's no-waiting does not stay.
  const int fd = zp::OpenRegularFile("plain.txt");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// A regular file of another user's (uid 20400) at path, holding text; false
// when this process cannot give files away (not root).
bool MakeOtherUsersFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return ::chown(path.c_str(), zn_test::kOtherUid, zn_test::kOtherUid) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file a program appends to under a name of its own: created when
// missing, appended to when a regular file; a link, a FIFO (with or without
// a reader), a device and a folder at the name are refused at once, and a
// link's target is never touched.
TEST(Platform, OpenAppendFile) {
  std::ofstream("victim.txt") << "victim";
  std::ofstream("log.txt") << "first\n";
  ASSERT_EQ(symlink("victim.txt", "link.txt"), 0);
  ASSERT_EQ(symlink("gone.txt", "dangling.txt"), 0);
  ASSERT_EQ(symlink("/dev/null", "null_link.txt"), 0);
  ASSERT_EQ(mkdir("folder", 0700), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkfifo("read_fifo", 0600), 0);
  const int reader = open("read_fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    const char* path;
    int err;  // 0: opened
  };
  const Case cases[] = {
      {"log.txt", 0},       {"new.txt", 0},        {"link.txt", ELOOP}, {"dangling.txt", ELOOP},
      {"null_link.txt", ELOOP}, {"/dev/null", EINVAL}, {"folder", EISDIR}, {"fifo", EINVAL},
      {"read_fifo", EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    const int fd = zp::OpenAppendFile(c.path);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
      EXPECT_EQ(write(fd, "more\n", 5), 5);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  close(reader);
  std::ifstream log("log.txt");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "first\nmore\n");
  std::ifstream victim("victim.txt");
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "victim");
  EXPECT_FALSE(std::filesystem::exists("gone.txt"));
}

// Only the program's own file is appended to: a regular file that another
// user planted at the name (to be grown, or read later), or a second name of
// one of this user's files (a hard link), is refused at once and left as it
// was, and the refusal says why.
TEST(Platform, OpenAppendFileTakesOnlyTheProgramsOwnFile) {
  std::ofstream("own.txt") << "own";
  ASSERT_EQ(link("own.txt", "second_name.txt"), 0);
  struct Case {
    const char* path;
    const char* before;  // what the name holds before and after
  };
  std::vector<Case> cases = {{"second_name.txt", "own"}};
  const std::string why_not = zn_test::OtherUserUnavailable();
  if (why_not.empty()) {
    ASSERT_TRUE(MakeOtherUsersFile("theirs.txt", "theirs"));
    cases.push_back({"theirs.txt", "theirs"});
  }
  for (const Case& c : cases) {
    errno = 0;
    const int fd = zp::OpenAppendFile(c.path);
    EXPECT_EQ(fd, -1) << c.path;
    EXPECT_EQ(errno, EEXIST) << c.path;
    if (fd >= 0) close(fd);
    EXPECT_EQ(ReadText(c.path), c.before) << c.path;
    EXPECT_EQ(zp::UserFileError(c.path, EEXIST),
              std::string(c.path) + ": another user's file or a second name of a file");
  }
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

// A log under a program's own name: what is not the program's own file (a
// link, another user's file, a second name of a file) is replaced by a new,
// empty log that the descriptor writes, and what was there (a link's target,
// the planted file's bytes, the other name) is left as it was; a FIFO or a
// folder is still refused without a wait.
TEST(Platform, OpenLogFileReplacesWhatIsNotTheProgramsOwn) {
  std::ofstream("victim.txt") << "victim";
  std::ofstream("own.txt") << "own";
  std::ofstream("kept.log") << "kept\n";
  ASSERT_EQ(symlink("victim.txt", "link.log"), 0);
  ASSERT_EQ(symlink("gone.txt", "dangling.log"), 0);
  ASSERT_EQ(link("own.txt", "second.log"), 0);
  ASSERT_EQ(mkfifo("fifo.log", 0600), 0);
  ASSERT_EQ(mkdir("folder.log", 0700), 0);
  struct Case {
    const char* path;
    int err;              // 0: opened
    const char* written;  // the name's text after "new\n" was written
  };
  std::vector<Case> cases = {
      {"kept.log", 0, "kept\nnew\n"}, {"missing.log", 0, "new\n"}, {"link.log", 0, "new\n"},
      {"dangling.log", 0, "new\n"},    {"second.log", 0, "new\n"},  {"fifo.log", EINVAL, nullptr},
      {"folder.log", EISDIR, nullptr},
  };
  const std::string why_not = zn_test::OtherUserUnavailable();
  // Their file keeps its one name (a second one would be refused as such
  // first); a descriptor reads it afterwards, to see that it is left whole.
  int theirs = -1;
  if (why_not.empty()) {
    ASSERT_TRUE(MakeOtherUsersFile("theirs.log", "theirs\n"));
    theirs = open("theirs.log", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    cases.push_back({"theirs.log", 0, "new\n"});
  }
  for (const Case& c : cases) {
    errno = 0;
    const int fd = zp::OpenLogFile(c.path);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
      continue;
    }
    ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
    EXPECT_EQ(write(fd, "new\n", 4), 4) << c.path;
    struct stat by_fd, by_name;
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    close(fd);
    ASSERT_EQ(lstat(c.path, &by_name), 0) << c.path;
    EXPECT_TRUE(S_ISREG(by_name.st_mode)) << c.path;
    EXPECT_EQ(by_name.st_ino, by_fd.st_ino) << c.path << ": the descriptor is the file at the name";
    EXPECT_EQ(by_name.st_uid, geteuid()) << c.path;
    EXPECT_EQ(by_name.st_nlink, 1u) << c.path;
    EXPECT_EQ(ReadText(c.path), c.written) << c.path;
  }
  EXPECT_EQ(ReadText("victim.txt"), "victim");
  EXPECT_EQ(ReadText("own.txt"), "own");
  EXPECT_FALSE(std::filesystem::exists("gone.txt"));
  if (theirs >= 0) {
    char bytes[32] = {};
    const ssize_t n = pread(theirs, bytes, sizeof bytes, 0);
    close(theirs);
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), "theirs\n");
  }
  // Nothing is left under a hidden name.
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    EXPECT_NE(e.path().filename().string().rfind(".", 0), 0u) << e.path();
  }
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

// The write probe of a folder uses no fixed name: a link or a FIFO planted
// under the name an earlier probe used is neither followed nor waited on,
// and the probe leaves nothing behind.
TEST(Platform, ProbeWritableFolder) {
  ASSERT_EQ(mkdir("probed", 0755), 0);
  std::ofstream("victim.txt") << "victim";
  ASSERT_EQ(symlink("../victim.txt", "probed/temp_test_file"), 0);
  ASSERT_EQ(mkfifo("probed/.temp_test_file", 0600), 0);
  EXPECT_EQ(zp::ProbeWritableFolder("probed"), 0) << std::strerror(errno);
  EXPECT_EQ(zp::ProbeWritableFolder("probed/"), 0) << std::strerror(errno);
  EXPECT_EQ(ReadText("victim.txt"), "victim");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator("probed")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  errno = 0;
  EXPECT_EQ(zp::ProbeWritableFolder("victim.txt"), -1);
  EXPECT_EQ(zp::ProbeWritableFolder("no_such_folder"), -1);
}

// A copy goes from the descriptor's start whatever its offset, into a new
// file renamed over the target: a link there is replaced, its target kept.
TEST(Platform, CopyFileReplacing) {
  std::ofstream("victim.txt") << "victim";
  ASSERT_EQ(symlink("victim.txt", "copy.txt"), 0);
  const int fd = open("source.txt", O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string text(100000, 'x');
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(zp::CopyFileReplacing(fd, "copy.txt", 0640), 0) << std::strerror(errno);
  close(fd);
  struct stat st;
  ASSERT_EQ(lstat("copy.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText("copy.txt"), text);
  EXPECT_EQ(ReadText("victim.txt"), "victim");
}

// A whole user file within its bound: the size the file claims is never
// trusted (a sparse file reads as a long run of zeros, a link may lead to a
// device), and a refusal names the file and why.
TEST(Platform, ReadUserFile) {
  {
    std::ofstream("eight") << "01234567";
  }
  {
    std::ofstream("sparse");
  }
  ASSERT_EQ(truncate("sparse", 2LL << 30), 0);  // 2 GiB that take no disk
  ASSERT_EQ(symlink("/dev/zero", "zero_link"), 0);
  ASSERT_EQ(mkfifo("fifo_u", 0600), 0);
  struct Case {
    std::string path;
    size_t max;
    bool ok;
    std::string text;  // the bytes, or the error
  };
  const Case cases[] = {
      {"eight", 8, true, "01234567"},
      {"eight", 7, false, "eight: larger than 7 bytes"},
      {"sparse", 16, false, "sparse: larger than 16 bytes"},
      {"zero_link", 16, false, "zero_link: not a regular file"},
      {"fifo_u", 16, false, "fifo_u: not a regular file"},
      {".", 16, false, std::string(".: ") + std::strerror(EISDIR)},
      {"missing", 16, false, std::string("missing: ") + std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    std::string out = "stale", error;
    EXPECT_EQ(zp::ReadUserFile(c.path, c.max, &out, &error), c.ok) << c.path;
    EXPECT_EQ(c.ok ? out : error, c.text) << c.path;
    if (!c.ok) {
      EXPECT_EQ(out, "stale") << c.path;
    }
  }
  EXPECT_EQ(zp::UserFileError("f", EINVAL), "f: not a regular file");
}

// A refusal names the file on one line whatever its name holds: control
// characters C-style escaped, and the backslash, so that a newline in a name
// cannot end the line early nor forge a second one, nor an escape sequence
// steer a terminal; the file is still the one named.
TEST(Platform, RefusalsNameFilesOnOneLine) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"plain.zno", "plain.zno"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("esc\x1b[2Jdel\x7f") + '\x01', "esc\\x1b[2Jdel\\x7f\\x01"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zp::PrintableFileName(c.name), c.shown) << c.shown;
    EXPECT_EQ(zp::UserFileError(c.name, ENOENT), c.shown + ": " + std::strerror(ENOENT)) << c.shown;
  }
  // A real file of such a name, too large: its refusal is one line.
  const std::string name = "big\nfile";
  {
    std::ofstream(name) << "0123";
  }
  std::string error;
  EXPECT_FALSE(zp::ReadUserFile(name, 2, nullptr, &error));
  EXPECT_EQ(error, "big\\nfile: larger than 2 bytes");
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(Platform, ProgramsAreRecordedNotRun) {
  int status = 99;
  std::string out = "stale";
  ASSERT_EQ(zp::RunProgram({"date", "-s", "2020-01-01 00:00:00"}, &out, &status), 0);
  ASSERT_EQ(zp::RunProgram({"ip", "addr", "add", "a b\"c"}), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  const auto cmds = zp::RecordedCommands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"date", "-s", "2020-01-01 00:00:00"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"ip", "addr", "add", "a b\"c"}));
  EXPECT_EQ(zp::RunProgram({}), -1);
}

TEST(Platform, EmulatedClockOffset) {
  struct timespec before, set, after;
  ASSERT_EQ(zp::ClockGetTime(CLOCK_REALTIME, &before), 0);
  set = before;
  set.tv_sec += 86400 * 3;
  ASSERT_EQ(zp::SetRealtimeClock(set), 0);
  ASSERT_EQ(zp::ClockGetTime(CLOCK_REALTIME, &after), 0);
  EXPECT_GE(after.tv_sec - before.tv_sec, 86400 * 3 - 1);
  EXPECT_LT(after.tv_sec - before.tv_sec, 86400 * 4);
  struct timespec bad = set;
  bad.tv_nsec = 1000000000;
  EXPECT_EQ(zp::SetRealtimeClock(bad), -1);
}

// A file in a folder anyone may write: read with its age, taken on the clock
// that stamped it (a wall-clock setting of the emulated die ages no file);
// a link, a FIFO or a folder in its place is refused without waiting.
TEST(Files, SharedFileIsReadWithItsAge) {
  ASSERT_EQ(zp::MakeDirs("/dev/shm"), 0);
  const std::string path = zp::MapPath("/dev/shm/aged");
  struct Case {
    const char* name;
    long shift_s;  // the file's time stamp against the machine's clock
    bool set_die_clock;
  } cases[] = {{"past", -100, false}, {"ahead", 100, false}, {"past, die clock set a day ahead", -100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << "record";
    struct timespec now;
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    struct timespec times[2] = {now, now};
    times[1].tv_sec += c.shift_s;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (c.set_die_clock) {
      struct timespec ahead = now;
      ahead.tv_sec += 86400;
      ASSERT_EQ(zp::SetRealtimeClock(ahead), 0);
    }
    std::string out;
    long long age_ns = 0;
    ASSERT_EQ(zp::ReadSharedFileUpTo("/dev/shm/aged", 4, &out, &age_ns), 0);
    EXPECT_EQ(out, "reco");
    // At least the shift; the slack is only the time this test took.
    EXPECT_GE(age_ns, -c.shift_s * 1000000000LL);
    EXPECT_LT(age_ns, (-c.shift_s + 3600) * 1000000000LL);
  }
  ASSERT_EQ(::symlink(path.c_str(), zp::MapPath("/dev/shm/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(zp::MapPath("/dev/shm/fifo").c_str(), 0600), 0);
  const struct {
    const char* path;
    int error;
  } refused[] = {{"/dev/shm/missing", ENOENT}, {"/dev/shm/link", ELOOP}, {"/dev/shm/fifo", EINVAL},
                 {"/dev/shm", EINVAL}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    std::string out = "unchanged";
    long long age_ns = 7;
    errno = 0;
    EXPECT_EQ(zp::ReadSharedFileUpTo(r.path, 16, &out, &age_ns), -1);
    EXPECT_EQ(errno, r.error);
    EXPECT_EQ(out, "unchanged");
  }
  std::string out;
  EXPECT_EQ(zp::ReadSharedFileUpTo("/dev/shm/aged", 16, &out, nullptr), -1);
}

// A file of the die read with its status (a settings file checked for its
// owner and mode); a link, a FIFO of the right mode or a folder in its place
// is refused at once, never waited on.
TEST(Files, DieFileIsReadWithItsStatus) {
  ASSERT_EQ(zp::MakeDirs("/opt/zn/etc/folder.conf"), 0);
  const std::string file = zp::MapPath("/opt/zn/etc/file.conf");
  std::ofstream(file) << "port = 2000\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), zp::MapPath("/opt/zn/etc/link.conf").c_str()), 0);
  ASSERT_EQ(::mkfifo(zp::MapPath("/opt/zn/etc/fifo.conf").c_str(), 0600), 0);
  const struct {
    const char* path;
    int error;  // 0: read
  } cases[] = {{"/opt/zn/etc/file.conf", 0},      {"/opt/zn/etc/missing.conf", ENOENT},
               {"/opt/zn/etc/link.conf", ELOOP},  {"/opt/zn/etc/fifo.conf", EINVAL},
               {"/opt/zn/etc/folder.conf", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "unchanged";
    struct stat st {};
    errno = 0;
    if (c.error == 0) {
      ASSERT_EQ(zp::ReadDieFileUpTo(c.path, 4, &out, &st), 0);
      EXPECT_EQ(out, "port");
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_EQ(zp::ReadDieFileUpTo(c.path, 16, &out, &st), -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(out, "unchanged");
    }
  }
  std::string out;
  EXPECT_EQ(zp::ReadDieFileUpTo("/opt/zn/etc/file.conf", 16, &out, nullptr), -1);
}

TEST(Platform, InterfaceAddresses) {
  std::string ip = "unchanged";
  EXPECT_EQ(zp::GetInterfaceIPv4("nosuch0", &ip), -1);
  EXPECT_EQ(ip, "unchanged");
  ASSERT_EQ(zp::GetInterfaceIPv4("meth0", &ip), 0);
  EXPECT_EQ(ip, "192.0.2.11");
}

// Runs in a child started with ZN_PLATFORM=hardware (see below).
TEST(PlatformHardware, DISABLED_RunsProgramsAndReadsRealPaths) {
  ASSERT_EQ(zp::GetMode(), zp::Mode::kHardware);
  EXPECT_EQ(zp::MapPath("/dev/znmem"), "/dev/znmem");
  std::string out;
  int status = -1;
  ASSERT_EQ(zp::RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, &out, &status), 0);
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(zp::RunProgram({"/nonexistent/program"}, &out, &status), -1);
  std::string ip;
  ASSERT_EQ(zp::GetInterfaceIPv4("lo", &ip), 0);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(zp::GetInterfaceIPv4("nosuch0", &ip), -1);
}

TEST(PlatformHardware, ModeForcedByEnvironment) {
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ZN_PLATFORM", "hardware", 1);
    execl(self, self, "--gtest_also_run_disabled_tests",
          "--gtest_filter=PlatformHardware.DISABLED_RunsProgramsAndReadsRealPaths", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
