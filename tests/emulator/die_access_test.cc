// Who may reach the emulated die's files: another user reads none of them
// and holds none of its locks, a lock kept by a process of the root's users
// ends its waiters after the bound (one line a request), a root another user
// made or may write is refused in every spelling of its name, what is inside
// a root is used only when it is the user's own, and what is planted at the
// die's temporary names is never followed or reused.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "die_files.h"
#include "emulator/emu.h"
#include "platform/platform.h"
#include "zn_test/child_process.h"
#include "zn_test/pty_terminal.h"
#include "zn_test/readme_block.h"
#include "zn_test/regex_text.h"
#include "znmem.h"

// The random source of the die's temporary names (getrandom, which the
// emulator calls through the dynamic linker, so this definition is the one it
// reaches), scripted by a test that must know the next names: while
// g_scripted_names is armed, each call hands out the planted value every
// other time (the first attempt of each new temporary file) and a fresh one
// in between (its second attempt). Unarmed, it is the system's.
namespace {
constexpr uint64_t kPlantedRandom = 0x5a5a5a5a5a5a5a5aULL;
std::atomic<bool> g_scripted_names{false};
std::atomic<uint64_t> g_scripted_calls{0};
}  // namespace

extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  if (!g_scripted_names.load() || len != sizeof(uint64_t)) {
    return static_cast<ssize_t>(::syscall(SYS_getrandom, buf, len, flags));
  }
  const uint64_t n = g_scripted_calls.fetch_add(1);
  const uint64_t v = n % 2 == 0 ? kPlantedRandom : 0x1000 + n;
  std::memcpy(buf, &v, sizeof v);
  return static_cast<ssize_t>(sizeof v);
}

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

// Runs fn in a forked child as uid with gid and the supplementary groups;
// the child's exit status (or 128 + signal). fn's return value is the status.
int AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a forked child as the stranger.
int AsStranger(const std::function<int()>& fn) { return AsUser(kStranger, kStrangerGroup, {}, fn); }

// Why the rows where another user acts in the test's folder cannot run here,
// or "" when they can: they need the superuser, and a folder above the test's
// (TMPDIR's, say) may be closed to other users.
std::string StrangerUnavailable() {
  if (!CanActAsAnotherUser()) return kNeedsRoot;
  if (::chmod(TestDir().c_str(), 0711) != 0) return "cannot open " + TestDir() + " to other users";
  if (AsStranger([] { return ::access(TestDir().c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
    return "uid 20400 cannot reach " + TestDir() + " (a folder above it is closed to other users)";
  }
  return std::string();
}

// Runs fn in a forked child with its standard error in a file; the exit
// status and what it printed there.
int InChild(const std::function<int()>& fn, std::string* err) {
  static int counter = 0;
  const std::string err_path =
      TestDir() + "/child." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".err";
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

// Moves this (child) process to the default root (ZN_EMU_ROOT unset).
void MoveToDefaultRoot() {
  ::unsetenv("ZN_EMU_ROOT");
  zn::emu::RereadEnvironment();
}

// Status of a child that could not have a /tmp of its own.
constexpr int kNoPrivateTmp = 124;

// Gives this (child) process a /tmp of its own, empty, as a fresh machine's
// (mode 1777), so that the default root /tmp/zn-emu-<uid> can be made and
// checked without touching the user's own: a mount namespace of its own
// (a user namespace too when not the superuser, the uids mapped to
// themselves). False when the system does not allow one.
bool PrivateTmp() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// Runs fn in a forked child with a /tmp of its own (PrivateTmp) and its
// standard error in *err; the child's status, kNoPrivateTmp when it could
// have none. The test's own folder may lie under the machine's /tmp, which
// the child no longer sees by name: fn works in its working folder by
// relative names.
int WithPrivateTmp(const std::function<int()>& fn, std::string* err) {
  return InChild([&] { return PrivateTmp() ? fn() : kNoPrivateTmp; }, err);
}
constexpr char kNoPrivateTmpReason[] =
    "a /tmp of the test's own needs a mount namespace (unshare), which this system does not allow";

// What a program does first with the die: a block of device memory that it
// fills with its input. 0 when it could, 1 when the die refused it.
constexpr char kInput[] = "the caller's input bytes";
int WriteInputToDeviceMemory() {
  znmem_resource_struct res;
  uint64_t phy = 0;
  void* vir = nullptr;
  if (znmem_resource_create(&res) != 0 || znmem_block_alloc(res, 4096, "AI2", &phy) != 0 ||
      znmem_block_map_no_cache(res, phy, 4096, &vir) != 0) {
    return 1;
  }
  std::memcpy(vir, kInput, sizeof kInput);
  return 0;
}

// True when a file under folder (its first 64 KiB) holds the caller's input.
bool TreeHoldsInput(const std::string& folder) {
  // nftw's callback is a plain function: it reports through this.
  static bool found;
  found = false;
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_F && S_ISREG(st->st_mode)) {
          const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            std::string head(65536, '\0');
            const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
            if (n > 0 && head.substr(0, static_cast<size_t>(n)).find(kInput) != std::string::npos) found = true;
            ::close(fd);
          }
        }
        return 0;
      },
      16, FTW_PHYS);
  return found;
}

// Opens everything under folder to every user: files 0666, folders 0777.
void OpenToAll(const std::string& folder) {
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D) ::chmod(path, 0777);
        if (type == FTW_F && S_ISREG(st->st_mode)) ::chmod(path, 0666);
        return 0;
      },
      16, FTW_PHYS);
}

// A process that holds an exclusive flock of a file until it is let go
// (or, should the test never let it go, for at most limit_s seconds: then the
// waiters' calls go through and the test fails instead of hanging).
class HeldLock {
 public:
  HeldLock(const std::string& file, unsigned limit_s) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], "1", 1) != 1) ::_exit(1);
      ::alarm(limit_s);
      char b;
      while (::read(release[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char b = 0;
    held_ = pid_ > 0 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldLock() { LetGo(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Ends the holder and waits for it.
  void LetGo() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A root its owner made with a plain mkdir (0755: others may look into it)
// holds a program's input in device memory; another user opens none of the
// die's files, so it reads nothing and takes none of its locks.
TEST(DieAccess, AnotherUserOpensNoneOfTheDiesFiles) {
  if (const std::string why = StrangerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string root = FreshFolder("looked-into", 0755);
  const int made = InChild(
      [&] {
        MoveTo(root);
        return WriteInputToDeviceMemory();  // ends with the bytes in the zone file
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
    HeldLock holder(c.lock_file, 30);
    ASSERT_TRUE(holder.held());
    std::string err;
    const int failed = InChild([&] { return c.call() ? 0 : 1; }, &err);
    holder.LetGo();
    EXPECT_EQ(failed, 0) << "the call went through (it waited for the holder)";
    EXPECT_NE(err.find("znemu: gave up waiting for the lock of " + c.lock_file), std::string::npos) << err;
  }
}

// The default root is "<parent>/zn-emu-<uid>"; the die's start-up takes it
// only when its user made it and nobody else may write it. A root named by
// ZN_EMU_ROOT is its owner's to share with a group, never with every user,
// and never another user's that is not shared with the caller; the caller
// must be able to write it.
TEST(DieAccess, RootsAnotherUserMadeOrMayWriteAreRefusedWithTheirLine) {
  using zn::emu::RootKind;
  // Who checks the root: this process, or a child as kCaller (a user who is
  // not the superuser) in the stranger's group or not.
  constexpr uid_t kCaller = 20401;
  enum class Caller { kThisProcess, kInStrangersGroup, kInNoGroup };
  // What a row needs of this machine: the superuser (to make another user's
  // folder), and another user who reaches the test's folder.
  enum class Needs { kNothing, kSuperuser, kStranger };
  // A folder at root of uid and gid with mode, as its owner made it.
  const auto made_as = [](uid_t uid, gid_t gid, mode_t mode) {
    return [=](const std::string& root) {
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
      ASSERT_EQ(::chown(root.c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod(root.c_str(), mode), 0);
    };
  };
  const std::string strangers = "belongs to another user \\(owner uid 20400, mode ";
  const std::string runs_as = "; this process runs as uid [0-9]+\\): it is not used; ";
  const std::string default_remedy =
      "its owner \\(or the superuser\\) must remove it, or set ZN_EMU_ROOT to a folder of your own";
  const std::string named_remedy = "its owner may share it with a group of yours ";
  const struct {
    const char* what;
    RootKind kind;
    Needs needs;
    Caller caller;
    std::function<void(const std::string& root)> prepare;  // makes what is at root first
    std::string refusal;  // the line's pattern after "the emulator root ROOT ", or empty: taken
    mode_t mode_after;    // the root's mode once taken
  } cases[] = {
      {"missing", RootKind::kDefault, Needs::kNothing, Caller::kThisProcess, [](const std::string&) {}, "", 0700},
      {"made first by another user for everyone", RootKind::kDefault, Needs::kStranger, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(AsStranger([&] { return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), 0777) == 0 ? 0 : 1; }), 0);
       },
       strangers + "0777" + runs_as + default_remedy, 0},
      // Others may not write it: only the owner check refuses it.
      {"made first by another user, closed to others", RootKind::kDefault, Needs::kSuperuser, Caller::kThisProcess,
       made_as(kStranger, kStrangerGroup, 0755), strangers + "0755" + runs_as + default_remedy, 0},
      {"a link another user planted", RootKind::kDefault, Needs::kStranger, Caller::kThisProcess,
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
      {"its user's, writable by all", RootKind::kDefault, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
       },
       "may be written by other users \\(owner uid [0-9]+, mode 0777\\): it is not used; remove it \\(its files may "
       "have been changed by others\\), or set ZN_EMU_ROOT to a folder of your own",
       0},
      // What a umask of 002 makes: the line names the group's write bit.
      {"its user's, writable by its group", RootKind::kDefault, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
       },
       "may be written by other users \\(owner uid [0-9]+, mode 0775: its group write bit \\(g\\+w\\) lets group "
       "[0-9]+ write it\\): it is not used; remove it \\(its files may have been changed by others\\), or set "
       "ZN_EMU_ROOT to a folder of your own",
       0},
      {"its user's of an earlier version", RootKind::kDefault, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
       },
       "", 0700},
      {"named, sticky and writable by all", RootKind::kNamed, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
       },
       "may be written by any user \\(owner uid [0-9]+, mode 1777\\): it is not used; take other users' write "
       "right away \\(chmod o-w .*\\) and share it with a group instead, or set ZN_EMU_ROOT to a folder of your own",
       0},
      {"named, shared with a group", RootKind::kNamed, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
       },
       "", 02770},
      {"named, made by another user", RootKind::kNamed, Needs::kSuperuser, Caller::kThisProcess,
       made_as(kStranger, kStrangerGroup, 0755),
       strangers + "0755" + runs_as + named_remedy +
           "\\(install -d -m 2770 -g GROUP .* makes such a folder\\), or set ZN_EMU_ROOT to a folder of your own",
       0},
      {"named, another user's shared with a group of the caller", RootKind::kNamed, Needs::kStranger, Caller::kInStrangersGroup,
       made_as(kStranger, kStrangerGroup, 02770), "", 02770},
      {"named, another user's shared with a group the caller is not in", RootKind::kNamed, Needs::kStranger, Caller::kInNoGroup,
       made_as(kStranger, kStrangerGroup, 02770), strangers + "2770" + runs_as + named_remedy + ".*", 0},
      {"named, the caller's own that it may not write", RootKind::kNamed, Needs::kStranger, Caller::kInNoGroup,
       made_as(kCaller, kCaller, 0555),
       "cannot be written by this user \\(owner uid 20401, mode 0555; this process runs as uid 20401\\): it is not "
       "used; set ZN_EMU_ROOT to a folder you may write",
       0},
      {"named, a link", RootKind::kNamed, Needs::kNothing, Caller::kThisProcess,
       [](const std::string& root) {
         ASSERT_EQ(::mkdir((root + ".elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + ".elsewhere").c_str(), root.c_str()), 0);
       },
       "is a symbolic link \\(owner uid [0-9]+, mode 0777\\): it is not used; remove it, or set ZN_EMU_ROOT to a "
       "folder of your own",
       0},
  };
  const std::string stranger_unavailable = StrangerUnavailable();
  std::vector<std::string> skipped;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs == Needs::kSuperuser && !CanActAsAnotherUser()) {
      skipped.push_back(std::string(c.what) + ": " + kNeedsRoot);
      continue;
    }
    if (c.needs == Needs::kStranger && !stranger_unavailable.empty()) {
      skipped.push_back(std::string(c.what) + ": " + stranger_unavailable);
      continue;
    }
    // A parent as /tmp is: everyone may make folders in it.
    const std::string parent = FreshFolder("parent" + std::to_string(n++), 01777);
    const std::string root = zn::emu::DefaultRootIn(parent);
    EXPECT_EQ(root, parent + "/zn-emu-" + std::to_string(::getuid()));
    c.prepare(root);
    std::string refusal;
    int rc = -1;
    int err = 0;
    if (c.caller == Caller::kThisProcess) {
      rc = zn::emu::PrepareRoot(root, c.kind, &refusal);
      err = errno;
    } else {
      // The child's verdict: 0 taken, 1 refused with EACCES, 2 otherwise; the
      // line in a file of the parent folder.
      const std::string line_file = parent + "/refusal";
      const std::vector<gid_t> groups =
          c.caller == Caller::kInStrangersGroup ? std::vector<gid_t>{kStrangerGroup} : std::vector<gid_t>{};
      const int verdict = AsUser(kCaller, kCaller, groups, [&] {
        std::string line;
        const int got = zn::emu::PrepareRoot(root, c.kind, &line);
        const int e = errno;
        std::ofstream(line_file) << line;
        return got == 0 ? 0 : e == EACCES ? 1 : 2;
      });
      refusal = ReadAll(line_file);
      ::unlink(line_file.c_str());
      rc = verdict == 0 ? 0 : -1;
      err = verdict == 1 ? EACCES : verdict;
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(rc, 0) << refusal;
      struct stat st;
      ASSERT_EQ(::lstat(root.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode_after) << std::oct << (st.st_mode & 07777);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, EACCES);
      const std::string pattern = "znemu: the emulator root " + root + " " + c.refusal;
      EXPECT_TRUE(zn_test::RegexMatch(refusal, pattern)) << refusal << "\n" << pattern;
    }
  }
  if (!skipped.empty()) {
    std::string why;
    for (const auto& s : skipped) why += "\n  " + s;
    GTEST_SKIP() << "rows not run here:" << why;
  }
}

// The default root spelled in any other way (ZN_EMU_ROOT naming it) is the
// default root, with its rules: one its group may write (what a umask of 002
// makes) is refused, as it is under its plain name. A /tmp of the test's own
// holds it, so the user's own default root is never touched.
TEST(DieAccess, TheDefaultRootInAnySpellingHasTheDefaultRootsRules) {
  const std::string uid = std::to_string(::getuid());
  const std::string name = "zn-emu-" + uid;
  const char* spellings[] = {"", "/tmp//@", "/tmp/./@", "/tmp/@/", "//tmp/@", "/tmp/sub/../@", "/tmp/to-tmp/@"};
  std::string err;
  const int rc = WithPrivateTmp(
      [&] {
        if (::mkdir(("/tmp/" + name).c_str(), 0700) != 0 || ::chmod(("/tmp/" + name).c_str(), 0775) != 0 ||
            ::mkdir("/tmp/sub", 0700) != 0 || ::symlink("/tmp", "/tmp/to-tmp") != 0) {
          return 2;
        }
        int wrong = 0;
        for (const char* s : spellings) {
          std::string spelling = s;
          if (const size_t at = spelling.find('@'); at != std::string::npos) spelling.replace(at, 1, name);
          // Each spelling in a process of its own, as a program would start
          // with it: 0 when refused as the default root is.
          const pid_t pid = ::fork();
          if (pid == 0) {
            if (spelling.empty()) {
              MoveToDefaultRoot();
            } else {
              MoveTo(spelling);
            }
            const bool refused = zn::emu::Root() == "/tmp/" + name && zn::emu::EnsureDie() == -1 && errno == EACCES;
            std::fprintf(stderr, "%s: %s\n", spelling.empty() ? "(unset)" : spelling.c_str(),
                         refused ? "refused" : "taken");
            ::_exit(refused ? 0 : 1);
          }
          int status = 0;
          if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++wrong;
        }
        return wrong == 0 ? 0 : 1;
      },
      &err);
  if (rc == kNoPrivateTmp) GTEST_SKIP() << kNoPrivateTmpReason;
  EXPECT_EQ(rc, 0) << err;
  const std::string line = "znemu: the emulator root /tmp/" + name +
                           " may be written by other users \\(owner uid [0-9]+, mode 0775: its group write bit";
  std::istringstream lines(err);
  int refusals = 0;
  for (std::string l; std::getline(lines, l);) refusals += zn_test::RegexSearch(l, line) ? 1 : 0;
  EXPECT_EQ(refusals, static_cast<int>(std::size(spellings))) << err;
}

// The names a root is spelled with are one root: CanonicalRoot drops "//",
// "/./", a trailing "/", takes ".." back and names existing folders by their
// real paths (a link at the default root's place is left for its check).
TEST(DieAccess, EverySpellingOfARootIsOneName) {
  const std::string dir = FreshFolder("spelled", 0700);
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  const std::string real = zn::emu::CanonicalRoot(dir);
  const struct {
    std::string spelling;
    std::string name;
  } cases[] = {
      {dir + "//real", real + "/real"},
      {dir + "/./real/", real + "/real"},
      {dir + "/link", real + "/real"},
      {dir + "/link/../real//", real + "/real"},
      {dir + "/real/new/../also-new", real + "/real/also-new"},
      {dir + "/missing/./a//b/", real + "/missing/a/b"},
      {"relative/root", "relative/root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zn::emu::CanonicalRoot(c.spelling), c.name) << c.spelling;
    EXPECT_EQ(zn::emu::KindOfRoot(zn::emu::CanonicalRoot(c.spelling)), zn::emu::RootKind::kNamed) << c.spelling;
  }
  const std::string tmp = zn::emu::CanonicalRoot("/tmp");
  const std::string default_root = zn::emu::DefaultRootIn(tmp);
  for (const std::string& s : {tmp + "//zn-emu-" + std::to_string(::getuid()), "/tmp/./zn-emu-" + std::to_string(::getuid()) + "/"}) {
    EXPECT_EQ(zn::emu::CanonicalRoot(s), default_root) << s;
    EXPECT_EQ(zn::emu::KindOfRoot(zn::emu::CanonicalRoot(s)), zn::emu::RootKind::kDefault) << s;
  }
}

// README's example of a crypto key file, run by a shell as written by a user
// whose umask is 002 (user private groups), before anything else made the
// default root; then a program that reads the key runs on that root.
TEST(DieAccess, ReadmeKeyExampleUnderAGroupUmaskThenAProgramRuns) {
  const std::string example = zn_test::ReadmeBlock(ZN_README, "zncrypto_file.key");
  ASSERT_NE(example.find("root=\"${ZN_EMU_ROOT:-/tmp/zn-emu-$(id -u)}\""), std::string::npos)
      << "README.md has no key example";
  { std::ofstream("plain.txt") << "sixteen bytes!!\n"; }
  std::string err;
  const int rc = WithPrivateTmp(
      [&] {
        ::unsetenv("ZN_EMU_ROOT");
        ::umask(002);
        const auto run = [](const std::vector<const char*>& argv) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
          }
          int status = 0;
          return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        if (run({"/bin/sh", "-c", example.c_str(), nullptr}) != 0) return 2;
        if (run({ZN_AES128_FILE_ENCRYPT, "plain.txt", "secret.bin", nullptr}) != 0) return 3;
        struct stat st;
        const std::string root = "/tmp/zn-emu-" + std::to_string(::getuid());
        if (::lstat(root.c_str(), &st) != 0 || (st.st_mode & 0077) != 0) return 4;
        return 0;
      },
      &err);
  if (rc == kNoPrivateTmp) GTEST_SKIP() << kNoPrivateTmpReason;
  EXPECT_EQ(rc, 0) << err;
  struct stat st;
  ASSERT_EQ(::stat("secret.bin", &st), 0) << err;
  EXPECT_EQ(st.st_size, 16) << err;
}

// A root named by ZN_EMU_ROOT that another user made, or put in place of the
// caller's own between two of the caller's programs, is refused with its line:
// none of the caller's input reaches that user's die, open to all as it is.
TEST(DieAccess, ANamedRootAnotherUserMadeOrPutInPlaceIsRefused) {
  if (const std::string why = StrangerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The stranger's own die at root, everything in it open to every user.
  const auto strangers_die = [](const std::string& root) {
    return AsStranger([&] {
      if (::mkdir(root.c_str(), 0755) != 0) return 1;
      MoveTo(root);
      if (zn::emu::EnsureDie() != 0) return 2;
      znmem_resource_struct res;
      uint64_t phy = 0;
      if (znmem_resource_create(&res) != 0 || znmem_block_alloc(res, 4096, "AI2", &phy) != 0) return 3;
      OpenToAll(root);
      if (::chmod(root.c_str(), 0755) != 0) return 4;
      return 0;
    });
  };
  const struct {
    const char* what;
    mode_t parent_mode;
    bool caller_first;  // the caller's own program uses the root first
  } cases[] = {
      {"made first in a sticky shared folder", 01777, false},
      {"put in place of the caller's under a world-writable folder", 0777, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = FreshFolder("shared" + std::to_string(n++), c.parent_mode);
    const std::string root = parent + "/zn-emu";
    if (c.caller_first) {
      std::string err;
      ASSERT_EQ(InChild(
                    [&] {
                      MoveTo(root);
                      return WriteInputToDeviceMemory();
                    },
                    &err),
                0)
          << err;
      ASSERT_EQ(AsStranger([&] { return ::rename(root.c_str(), (root + ".gone").c_str()) == 0 ? 0 : 1; }), 0);
    }
    ASSERT_EQ(strangers_die(root), 0);
    std::string err;
    const int rc = InChild(
        [&] {
          MoveTo(root);
          return WriteInputToDeviceMemory();
        },
        &err);
    EXPECT_EQ(rc, 1) << "the caller used the other user's root";
    EXPECT_TRUE(zn_test::RegexSearch(err, "znemu: the emulator root " + root +
                                              " belongs to another user \\(owner uid 20400, mode 0755; this process "
                                              "runs as uid [0-9]+\\): it is not used"))
        << err;
    EXPECT_FALSE(TreeHoldsInput(root)) << "the caller's input is in the other user's die";
  }
}

// Inside a root of the caller, a file or folder of the die that another user
// owns (not the group of a root shared with it) or that others may read or
// write is not used: the request fails with a line that names it, and
// nothing of the caller's reaches it.
TEST(DieAccess, FilesAndFoldersOfTheDieThatAreNotTheCallersAreNotUsed) {
  constexpr gid_t kOtherGroup = 20402;
  const std::string me = std::to_string(::geteuid());
  const struct {
    const char* what;
    mode_t root_mode;  // 02770: shared with its group (kStrangerGroup)
    const char* rel;
    bool folder;
    uid_t uid;  // the planted entry's owner and group
    gid_t gid;
    mode_t mode;
    const char* refusal;  // the line's pattern after "znemu: the die's ", or null: taken
  } cases[] = {
      {"another user's zone, open to all", 0700, "/.state/zone-AI2.mem", false, kStranger, kStrangerGroup, 0666,
       "file ROOT/.state/zone-AI2.mem belongs to another user \\(owner uid 20400, mode 0666; this process runs as "
       "uid [0-9]+\\): it is not used; remove the emulator root ROOT"},
      {"another user's block table, private to them", 0700, "/.state/blocks.tab", false, kStranger, kStrangerGroup,
       0600, "file ROOT/.state/blocks.tab belongs to another user \\(owner uid 20400, mode 0600; .*"},
      {"another user's layout", 0700, "/die.json", false, kStranger, kStrangerGroup, 0644,
       "file ROOT/die.json belongs to another user \\(owner uid 20400, mode 0644; .*"},
      {"another user's state folder, open to all", 0700, "/.state", true, kStranger, kStrangerGroup, 0777,
       "folder ROOT/.state belongs to another user \\(owner uid 20400, mode 0777; .*"},
      {"the caller's zone that others may read", 0700, "/.state/zone-AI2.mem", false, ::geteuid(), ::getegid(),
       0644, "file ROOT/.state/zone-AI2.mem may be read or written by other users \\(owner uid [0-9]+, mode 0644\\): "
             "it is not used; .*"},
      {"the group's zone in a root shared with it", 02770, "/.state/zone-AI2.mem", false, kStranger,
       kStrangerGroup, 0660, nullptr},
      {"another group's zone in a shared root", 02770, "/.state/zone-AI2.mem", false, kStranger, kOtherGroup, 0660,
       "file ROOT/.state/zone-AI2.mem belongs to another user \\(owner uid 20400, mode 0660; .*"},
  };
  std::vector<std::string> skipped;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid != ::geteuid() && !CanActAsAnotherUser()) {
      skipped.push_back(std::string(c.what) + ": " + kNeedsRoot);
      continue;
    }
    const std::string root = FreshFolder("inside" + std::to_string(n++), 0700);
    if (c.root_mode & 0020) {
      if (!CanActAsAnotherUser()) {
        skipped.push_back(std::string(c.what) + ": " + kNeedsRoot);
        continue;
      }
      ASSERT_EQ(::chown(root.c_str(), ::geteuid(), kStrangerGroup), 0);
      ASSERT_EQ(::chmod(root.c_str(), c.root_mode), 0);
    }
    std::string err;
    ASSERT_EQ(InChild(
                  [&] {
                    MoveTo(root);
                    znmem_resource_struct res;
                    return zn::emu::EnsureDie() == 0 && znmem_resource_create(&res) == 0 ? 0 : 1;
                  },
                  &err),
              0)
        << err;
    // What the other user (or the caller, long ago) left at the name: the
    // die's own layout, or bytes of theirs.
    const std::string path = root + c.rel;
    const std::string planted =
        c.folder ? std::string() : std::strstr(c.rel, ".json") ? ReadAll(path) : "another user's bytes";
    if (c.folder) {
      ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    } else {
      ASSERT_TRUE(::unlink(path.c_str()) == 0 || errno == ENOENT) << path;
      { std::ofstream(path, std::ios::binary) << planted; }
      if (c.uid != ::geteuid()) {
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
      }
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const int rc = InChild(
        [&] {
          MoveTo(root);
          return WriteInputToDeviceMemory();
        },
        &err);
    if (c.refusal == nullptr) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_TRUE(TreeHoldsInput(root + "/.state")) << err;
      continue;
    }
    EXPECT_EQ(rc, 1) << "the die used " << path;
    std::string pattern = std::string("znemu: the die's ") + c.refusal;
    for (size_t at; (at = pattern.find("ROOT")) != std::string::npos;) pattern.replace(at, 4, root);
    EXPECT_TRUE(zn_test::RegexSearch(err, pattern)) << err << "\n" << pattern;
    if (!c.folder) {
      // The die would have made a zone file its zone's size (a gigabyte):
      // its size and first bytes say whether it was taken.
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), planted.size()) << "the die took " << path;
      std::ifstream in(path, std::ios::binary);
      std::string head(planted.size(), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      EXPECT_EQ(head, planted) << "the die wrote into " << path;
    }
    EXPECT_FALSE(TreeHoldsInput(root)) << err;
  }
  if (!skipped.empty()) {
    std::string why;
    for (const auto& s : skipped) why += "\n  " + s;
    GTEST_SKIP() << "rows not run here:" << why;
  }
}

// A process that keeps the die's start-up lock stops a program's start-up,
// which needs the die at several steps (each device's memory, the layout):
// the program is told once, with what to do, and each program (each request)
// is told once.
TEST(DieAccess, ALockHeldPastTheBoundIsReportedOnceARequest) {
  const std::string root = FreshFolder("held", 0700);
  const std::string lock = root + "/.die.lock";
  // Held until the test is done (the bound on a hang: a minute).
  HeldLock holder(lock, 60);
  ASSERT_TRUE(holder.held());
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    std::string err;
    const int rc = InChild(
        [&] {
          MoveTo(root);
          znmem_resource_struct first, second;
          const bool failed = znmem_resource_create(&first) != 0 && znmem_resource_create(&second) != 0 &&
                              zn::emu::EnsureDie() == -1 && errno == EBUSY;
          return failed ? 0 : 1;
        },
        &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(zn_test::CountOf(err, "znemu: gave up waiting for the lock of " + lock + ": "), 1) << err;
    // The holder as the system names it, or the way to find it.
    EXPECT_TRUE(err.find("(process " + std::to_string(holder.pid()) + " holds it; ") != std::string::npos ||
                err.find("find its holder with `fuser " + lock + "`") != std::string::npos)
        << err;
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

// A program on a refused root: what the user reads last on the terminal is
// the refusal, with what to do, not the program's lines about the board it
// then misses.
TEST(DieAccess, AProgramOnARefusedRootEndsWithTheRefusal) {
  const std::string root = FreshFolder("open-to-all", 0777);
  { std::ofstream("plain.txt") << "sixteen bytes!!\n"; }
  zn_test::PtyTerminal term({ZN_AES128_FILE_ENCRYPT, "plain.txt", "secret.bin"}, 24,
                            zn_test::PtyTerminal::Mode::kRaw, [&] { ::setenv("ZN_EMU_ROOT", root.c_str(), 1); });
  ASSERT_TRUE(term.ok());
  EXPECT_NE(term.Wait(), 0);
  const std::string screen = term.Collect(std::chrono::milliseconds(0));
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  // The program stops on the refusal: it is all that is said.
  ASSERT_EQ(lines.size(), 1u) << screen;
  const std::string refusal = "znemu: the emulator root " + root + " may be written by any user (";
  EXPECT_EQ(lines.front().rfind(refusal, 0), 0u) << screen;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// A library user that goes on after a refusal (the lines about the board it
// misses follow) reads the refusal again as the process ends; a program that
// stops on it (StartDie) says it once.
TEST(DieAccess, ARefusalIsTheLastLineOnceOrTwice) {
  const std::string root = FreshFolder("said-twice", 0777);
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "stops at its start" : "goes on");
    std::string err;
    const int rc = InChild(
        [&] {
          MoveTo(root);
          if ((start ? zn::emu::StartDie() : zn::emu::EnsureDie()) != -1 || errno != EACCES) return 2;
          if (!start) std::fprintf(stderr, "a line about the board\n");
          std::exit(1);  // the process's own end: its exit handlers run
        },
        &err);
    EXPECT_EQ(rc, 1) << err;
    const std::vector<std::string> lines = LinesOf(err);
    ASSERT_EQ(lines.size(), start ? 1u : 3u) << err;
    EXPECT_EQ(lines.front().rfind("znemu: the emulator root " + root + " may be written by any user (", 0), 0u)
        << err;
    EXPECT_EQ(lines.back(), lines.front()) << err;
  }
}

// A program's start checks the root and the files the die serves from (the
// root's own, /dev's and the driver state's) as their opening would, and says
// the first refusal in its one line; a folder of the caller's that others may
// reach is closed to them, as the die takes its folders; what the open looks
// at itself (a link) is left to it, and a die that cannot be used without a
// line of its own still gets one.
TEST(DieAccess, AProgramsStartSaysTheFirstRefusalOfTheDie) {
  const struct {
    const char* what;
    const char* rel;  // planted in a made die, or null
    mode_t mode;
    bool link;          // a link to /etc/hostname at rel, not a file
    const char* line;   // the one line's pattern (ROOT: the root), or null: the start passes
    mode_t after = 0;   // rel's mode after a start that passes (0: not looked at)
  } cases[] = {
      {"a node the system's others may read", "/dev/znmem", 0644, false,
       "^znemu: the die's file ROOT/dev/znmem may be read or written by other users \\(owner uid [0-9]+, mode "
       "0644\\): it is not used; remove the emulator root ROOT"},
      {"the driver state open to all", "/.state/blocks.tab", 0666, false,
       "^znemu: the die's file ROOT/.state/blocks.tab may be read or written by other users"},
      {"a file of the root others may read", "/clock_offset", 0604, false,
       "^znemu: the die's file ROOT/clock_offset may be read or written by other users"},
      {"a folder of the caller's open to all", "/dev/shm", 0777, false, nullptr, 0700},
      {"a layout that is no layout", "/die.json", 0600, false, "^znemu: no usable die at ROOT: "},
      {"a link among the nodes", "/dev/ttyS7", 0, true, nullptr},
      {"the caller's own die", nullptr, 0, false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = FreshFolder("start" + std::to_string(n++), 0700);
    std::string err;
    ASSERT_EQ(InChild(
                  [&] {
                    MoveTo(root);
                    return zn::emu::StartDie() == 0 ? 0 : 1;
                  },
                  &err),
              0)
        << err;
    if (c.rel != nullptr) {
      const std::string path = root + c.rel;
      if (c.link) {
        ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0) << path;
      } else {
        if (std::strcmp(c.rel, "/die.json") == 0) {
          std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a layout";
        } else if (::access(path.c_str(), F_OK) != 0) {
          std::ofstream(path, std::ios::binary) << "planted";
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << path;
      }
    }
    const int rc = InChild(
        [&]() -> int {
          MoveTo(root);
          std::exit(zn::emu::StartDie() == 0 ? 0 : 1);
        },
        &err);
    if (c.line == nullptr) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(err, "");
      if (c.after != 0) {
        struct stat st;
        ASSERT_EQ(::lstat((root + c.rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
      }
      continue;
    }
    EXPECT_EQ(rc, 1) << err;
    const std::vector<std::string> lines = LinesOf(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    std::string pattern = c.line;
    for (size_t at; (at = pattern.find("ROOT")) != std::string::npos;) pattern.replace(at, 4, root);
    EXPECT_TRUE(zn_test::RegexSearch(lines.front(), pattern)) << err << "\n" << pattern;
  }
}

// The name of the temporary file beside path that the die's next new file
// takes first while the random source is scripted.
std::string PlantedTempName(const std::string& path, pid_t pid) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kPlantedRandom));
  return path + ".tmp." + std::to_string(pid) + "." + hex;
}

// Every regular file under folder, by its name below it ("/dev/mem").
std::vector<std::string> FilesUnder(const std::string& folder) {
  static std::vector<std::string>* found;
  static size_t skip;
  std::vector<std::string> files;
  found = &files;
  skip = folder.size();
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_F && S_ISREG(st->st_mode)) found->push_back(std::string(path).substr(skip));
        return 0;
      },
      16, FTW_PHYS);
  return files;
}

// What is planted at the name the die's temporary file takes first stays as
// it was, whatever it is, and the file is written under another new name: a
// link is not followed (the file it leads to, or the one a dangling link
// names, is neither written nor made), a file or FIFO there is not reused.
TEST(DieAccess, TheDiesTemporaryFilesAreAlwaysNewFiles) {
  const std::string dir = FreshFolder("temporary", 0700);
  const std::string victim = dir + "/the-users-own-file";
  const std::string target = dir + "/not-to-be-made";
  const std::string kept = "the user's own 23 bytes";
  const struct {
    const char* what;
    std::function<int(const std::string& at)> plant;
  } cases[] = {
      {"a link to the user's file", [&](const std::string& at) { return ::symlink(victim.c_str(), at.c_str()); }},
      {"a dangling link", [&](const std::string& at) { return ::symlink(target.c_str(), at.c_str()); }},
      {"a second name of the user's file", [&](const std::string& at) { return ::link(victim.c_str(), at.c_str()); }},
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(victim, std::ios::binary | std::ios::trunc) << kept; }
    const std::string path = dir + "/file" + std::to_string(n++);
    const std::string planted = PlantedTempName(path, ::getpid());
    ASSERT_EQ(c.plant(planted), 0) << planted;
    struct stat before;
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    g_scripted_calls = 0;
    g_scripted_names = true;
    const int rc = zn::emu::internal::WriteDieFileAtomic(path, "the die's bytes", 0600);
    g_scripted_names = false;
    EXPECT_EQ(rc, 0) << std::strerror(errno);
    EXPECT_EQ(g_scripted_calls.load(), 2u) << "the planted name was not the first one taken";
    EXPECT_EQ(ReadAll(victim), kept);
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "a file was made through the dangling link";
    struct stat after;
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0) << "what was planted is gone";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(path), "the die's bytes");
  }
}

// Links planted at the temporary names the die's start-up and the clock
// offset really take first (the random source scripted), at every file of
// the die: the file they point to stays as it was, and the die's files are
// its own, private regular files.
TEST(DieAccess, LinksAtTheTemporaryNamesAreNotFollowed) {
  // The die's files, as a die of another root has them.
  const std::string scratch = FreshFolder("scratch", 0700);
  ASSERT_EQ(InChild(
                [&] {
                  MoveTo(scratch);
                  struct timespec ts = {1700000000, 0};
                  return zn::emu::EnsureDie() == 0 && zp::SetRealtimeClock(ts) == 0 ? 0 : 1;
                },
                nullptr),
            0);
  const std::vector<std::string> files = FilesUnder(scratch);
  ASSERT_GT(files.size(), 10u);
  const std::string root = FreshFolder("planted", 0700);
  const std::string victim = TestDir() + "/the-users-own-file";
  const std::string kept = "the user's own 23 bytes";
  { std::ofstream(victim, std::ios::binary) << kept; }
  std::string err;
  const int rc = InChild(
      [&] {
        // The child plants at its own names (its pid is in them), folders
        // made as the die would find them.
        for (const auto& f : files) {
          for (size_t at = f.find('/', 1); at != std::string::npos; at = f.find('/', at + 1)) {
            if (::mkdir((root + f.substr(0, at)).c_str(), 0700) != 0 && errno != EEXIST) return 11;
          }
          if (::symlink(victim.c_str(), PlantedTempName(root + f, ::getpid()).c_str()) != 0) return 12;
        }
        MoveTo(root);
        g_scripted_names = true;
        if (zn::emu::EnsureDie() != 0) return 2;
        struct timespec ts = {1700000000, 0};
        if (zp::SetRealtimeClock(ts) != 0) return 3;
        g_scripted_names = false;
        // A planted name taken first for each file written whole.
        return g_scripted_calls.load() >= 6 ? 0 : 4;
      },
      &err);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(ReadAll(victim), kept);
  for (const char* f : {"/die.json", "/dev/mem", "/clock_offset", "/opt/zn/etc/product_info"}) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(::lstat((root + f).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

}  // namespace
