// Who may reach the emulated die's files: another user reads none of them
// and holds none of its locks, a lock kept by a process of the root's users
// ends its waiters after the bound, a root another user made or may write is
// refused, and links planted at the die's temporary names are never followed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "platform/platform.h"
#include "zn_test/regex_text.h"
#include "znmem.h"

namespace {

namespace zp = zn::platform;

// A user and group no account of the machine has.
constexpr uid_t kStranger = 20400;
constexpr gid_t kStrangerGroup = 20400;

bool CanActAsAnotherUser() { return ::geteuid() == 0; }
constexpr char kNeedsRoot[] = "acting as another user needs the superuser (setresuid in a forked child)";

std::string TestDir() {
  const char* d = std::getenv("ZN_TEST_DIR");
  return d != nullptr ? d : ".";
}

// A fresh folder of the test's own, reachable (not listable) by other users,
// as a folder under /tmp is.
std::string FreshFolder(const std::string& name, mode_t mode) {
  EXPECT_EQ(::chmod(TestDir().c_str(), 0711), 0);
  const std::string path = TestDir() + "/" + name;
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn in a forked child as the stranger; the child's exit status (or
// 128 + signal). fn's return value is the status.
int AsStranger(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kStrangerGroup, kStrangerGroup, kStrangerGroup) != 0 ||
        ::setresuid(kStranger, kStranger, kStranger) != 0) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a forked child with its standard error in a file; the exit
// status and what it printed there.
int InChild(const std::function<int()>& fn, std::string* err) {
  const std::string err_path = TestDir() + "/child." + std::to_string(::getpid()) + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(121);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (err) *err = ReadAll(err_path);
  ::unlink(err_path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Moves this (child) process to another emulator root.
void MoveTo(const std::string& root) {
  ::setenv("ZN_EMU_ROOT", root.c_str(), 1);
  zn::emu::RereadEnvironment();
}

// A root its owner made with a plain mkdir (0755: others may look into it)
// holds a program's input in device memory; another user opens none of the
// die's files, so it reads nothing and takes none of its locks.
TEST(DieAccess, AnotherUserOpensNoneOfTheDiesFiles) {
  if (!CanActAsAnotherUser()) GTEST_SKIP() << kNeedsRoot;
  const std::string root = FreshFolder("looked-into", 0755);
  const int made = InChild(
      [&] {
        MoveTo(root);
        znmem_resource_struct res;
        uint64_t phy = 0;
        void* vir = nullptr;
        if (znmem_resource_create(&res) != 0 || znmem_block_alloc(res, 4096, "AI2", &phy) != 0 ||
            znmem_block_map_no_cache(res, phy, 4096, &vir) != 0) {
          return 1;
        }
        std::memcpy(vir, "the program's input", 19);
        return 0;  // ends with the bytes in the zone file
      },
      nullptr);
  ASSERT_EQ(made, 0);
  const char* files[] = {"/.state/zone-AI2.mem", "/.state/blocks.tab", "/.die.lock", "/die.json", "/dev/mem",
                         "/sys/bus/nvmem/devices/halvix-efuse0/nvmem"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::string path = root + f;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 07777);
    // 0: opened and read nothing or held the lock; 1: opened, read and locked
    // (what it could then do); 2: refused with EACCES; 3: refused otherwise.
    const int seen = AsStranger([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno == EACCES ? 2 : 3;
      char b;
      const bool used = ::read(fd, &b, 1) == 1 || ::flock(fd, LOCK_SH | LOCK_NB) == 0;
      return used ? 1 : 0;
    });
    EXPECT_EQ(seen, 2) << "another user opened " << path;
  }
}

// A process of the root's own users that keeps a lock of the die (its
// start-up's, the block table's, a node's) stops its waiters only for the
// bound: they fail with a line naming the lock's file.
TEST(DieAccess, ALockKeptByAnotherProcessEndsItsWaitersWithItsLine) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const std::string fresh = FreshFolder("fresh-root", 0700);
  const struct {
    const char* what;
    std::string lock_file;
    std::function<bool()> call;  // true when the call failed, as it should
  } cases[] = {
      {"the first use of a root", fresh + "/.die.lock",
       [&] {
         MoveTo(fresh);
         return zn::emu::EnsureDie() == -1 && errno == EBUSY;
       }},
      {"an allocation", zn::emu::Root() + "/.state/blocks.tab",
       [] {
         znmem_resource_struct res;
         uint64_t phy = 0;
         return znmem_resource_create(&res) != 0 || znmem_block_alloc(res, 4096, "SP1", &phy) != 0;
       }},
      {"a node's lock (the e-fuse array's)", zp::MapPath(zp::kEfuseNvmemPath),
       [] {
         const int fd = zp::Open(zp::kEfuseNvmemPath, O_RDWR);
         return fd >= 0 && zp::Flock(fd, LOCK_EX) == -1 && errno == EBUSY;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder keeps the lock until told (or, were the waiter never to
    // give up, for half a minute: then the waiter's call goes through and the
    // case fails instead of hanging).
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(c.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], "1", 1) != 1) ::_exit(1);
      ::alarm(30);
      char b;
      while (::read(release[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    std::string err;
    const int failed = InChild([&] { return c.call() ? 0 : 1; }, &err);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(ready[0]);
    EXPECT_EQ(failed, 0) << "the call went through (it waited for the holder)";
    EXPECT_NE(err.find("znemu: gave up waiting for the lock of " + c.lock_file), std::string::npos) << err;
  }
}

// The default root is "<parent>/zn-emu-<uid>"; the die's start-up takes it
// only when its user made it and nobody else may write it. A root named by
// ZN_EMU_ROOT is its owner's to share, but never with every user.
TEST(DieAccess, RootsAnotherUserMadeOrMayWriteAreRefusedWithTheirLine) {
  if (!CanActAsAnotherUser()) GTEST_SKIP() << kNeedsRoot;
  using zn::emu::RootKind;
  const struct {
    const char* what;
    RootKind kind;
    std::function<void(const std::string& root)> prepare;  // makes what is at root first
    const char* refusal;  // the line's pattern after "the emulator root ROOT ", or null: taken
    mode_t mode_after;    // the root's mode once taken
  } cases[] = {
      {"missing", RootKind::kDefault, [](const std::string&) {}, nullptr, 0700},
      {"made first by another user for everyone", RootKind::kDefault,
       [](const std::string& root) {
         ASSERT_EQ(AsStranger([&] { return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), 0777) == 0 ? 0 : 1; }), 0);
       },
       "belongs to another user \\(owner uid 20400, mode 0777; this process runs as uid [0-9]+\\): it is not used; "
       "its owner \\(or the superuser\\) must remove it, or set ZN_EMU_ROOT to a folder of your own",
       0},
      {"a link another user planted", RootKind::kDefault,
       [](const std::string& root) {
         ASSERT_EQ(AsStranger([&] {
                     return ::mkdir((root + ".theirs").c_str(), 0777) == 0 &&
                                    ::symlink((root + ".theirs").c_str(), root.c_str()) == 0
                                ? 0
                                : 1;
                   }),
                   0);
       },
       "is a symbolic link \\(owner uid 20400, mode 0777\\): it is not used; remove it, or set ZN_EMU_ROOT to a "
       "folder of your own",
       0},
      {"its user's, writable by all", RootKind::kDefault,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
       },
       "may be written by other users \\(owner uid [0-9]+, mode 0777\\): it is not used; remove it \\(its files may "
       "have been changed by others\\), or set ZN_EMU_ROOT to a folder of your own",
       0},
      {"its user's of an earlier version", RootKind::kDefault,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
       },
       nullptr, 0700},
      {"named, sticky and writable by all", RootKind::kNamed,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
       },
       "may be written by any user \\(owner uid [0-9]+, mode 1777\\): it is not used; take other users' write "
       "right away \\(chmod o-w .*\\) and share it with a group instead, or set ZN_EMU_ROOT to a folder of your own",
       0},
      {"named, shared with a group", RootKind::kNamed,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
       },
       nullptr, 02770},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A parent as /tmp is: everyone may make folders in it.
    const std::string parent = FreshFolder("parent" + std::to_string(n++), 01777);
    const std::string root = zn::emu::DefaultRootIn(parent);
    EXPECT_EQ(root, parent + "/zn-emu-" + std::to_string(::getuid()));
    c.prepare(root);
    std::string refusal;
    const int rc = zn::emu::PrepareRoot(root, c.kind, &refusal);
    if (c.refusal == nullptr) {
      EXPECT_EQ(rc, 0) << refusal;
      struct stat st;
      ASSERT_EQ(::lstat(root.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode_after) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EACCES);
      const std::string pattern = "znemu: the emulator root " + root + " " + c.refusal;
      EXPECT_TRUE(zn_test::RegexMatch(refusal, pattern)) << refusal << "\n" << pattern;
    }
  }
}

// A refused root is never used: the die's start-up fails with the line, and
// no path of the system leads into the folder.
TEST(DieAccess, ARefusedRootIsNeverUsed) {
  const std::string root = FreshFolder("for-everyone", 0777);
  std::string err;
  const int rc = InChild(
      [&] {
        MoveTo(root);
        if (zn::emu::EnsureDie() != -1 || errno != EACCES) return 1;
        if (zp::MapPath("/opt/zn/etc/product_info").rfind(root, 0) == 0) return 2;
        if (zp::MakeDirs("/opt/zn/run") == 0 && zp::Exists("/opt/zn/run")) return 3;
        if (zp::Open("/dev/znmem", O_RDWR) >= 0) return 4;
        return 0;
      },
      &err);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_TRUE(zn_test::RegexSearch(err, "znemu: the emulator root " + root +
                                            " may be written by any user \\(owner uid [0-9]+, mode 0777\\)"))
      << err;
  std::vector<std::string> left;
  if (DIR* d = ::opendir(root.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
    }
    ::closedir(d);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// Links planted at the temporary names the die's files were once written
// under (name.tmp.PID) for the process that makes the die: the files the
// links point to stay as they were, and the die's files are its own.
TEST(DieAccess, LinksAtTheTemporaryNamesAreNotFollowed) {
  const std::string root = FreshFolder("planted", 0700);
  const std::string victim = TestDir() + "/the-users-own-file";
  const std::string kept = "the user's own 23 bytes";
  { std::ofstream(victim, std::ios::binary) << kept; }
  ASSERT_EQ(::mkdir((root + "/dev").c_str(), 0700), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(1);
    MoveTo(root);
    if (zn::emu::EnsureDie() != 0) ::_exit(2);
    struct timespec ts = {1700000000, 0};
    if (zp::SetRealtimeClock(ts) != 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(go[0]);
  const char* planted[] = {"/die.json", "/dev/mem", "/clock_offset"};
  for (const char* f : planted) {
    const std::string link = root + f + ".tmp." + std::to_string(pid);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << link;
  }
  ASSERT_EQ(::write(go[1], "1", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(victim), kept);
  for (const char* f : planted) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(::lstat((root + f).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

}  // namespace
