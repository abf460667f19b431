// The die's own files and folders: modes, opening, temporary names, locks.
#include "die_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal.h"

namespace zn {
namespace emu {
namespace internal {

namespace {

std::mutex g_modes_mutex;
std::map<std::string, DieModes>* g_modes = new std::map<std::string, DieModes>;  // guarded, never freed
// Paths whose refusal this process has printed (one line each).
std::set<std::string>* g_refused_entries = new std::set<std::string>;  // guarded by g_modes_mutex

int CloseKeepingErrno(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

// The root that holds path (the longest one whose folder passed its checks in
// this process) and its modes; "" and the private modes when none does.
std::string RootOfPath(const std::string& path, DieModes* modes) {
  std::lock_guard<std::mutex> g(g_modes_mutex);
  std::string best;
  *modes = DieModes{};
  for (const auto& [root, m] : *g_modes) {
    if (root.size() > best.size() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
      best = root;
      *modes = m;
    }
  }
  return best;
}

}  // namespace

std::string OwnerAndMode(uid_t owner, mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return "owner uid " + std::to_string(owner) + ", mode " + buf;
}

DieModes ModesFromRootMode(mode_t root_mode, gid_t root_group) {
  // A group that may write the root uses the die; one that may only look
  // into it (the 0755 of a plain mkdir) does not, and reads nothing of it.
  if ((root_mode & 0020) == 0) return DieModes{};
  return DieModes{0660, 0770, root_group};
}

DieModes ModesOfRoot(const std::string& root) {
  std::lock_guard<std::mutex> g(g_modes_mutex);
  auto it = g_modes->find(root);
  return it == g_modes->end() ? DieModes{} : it->second;
}

DieModes CurrentDieModes() { return ModesOfRoot(CurrentRoot()); }

void SetRootModes(const std::string& root, const DieModes& modes) {
  std::lock_guard<std::mutex> g(g_modes_mutex);
  (*g_modes)[root] = modes;
}

namespace {

// The first refusal this process printed, and the process (a child forked
// later inherits it, but printed nothing).
std::atomic<const std::string*> g_first_refusal{nullptr};
pid_t g_first_refusal_pid = 0;

std::atomic<bool> g_refusal_is_last{false};
std::atomic<unsigned> g_lines_said{0};

void RepeatFirstRefusal() {
  const std::string* line = g_first_refusal.load(std::memory_order_acquire);
  if (line != nullptr && ::getpid() == g_first_refusal_pid && !g_refusal_is_last.load()) {
    std::fprintf(stderr, "%s\n", line->c_str());
  }
}

}  // namespace

unsigned LinesSaid() { return g_lines_said.load(); }

void KeepRefusalLast() { g_refusal_is_last.store(true); }

void ReportRefusal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  g_lines_said.fetch_add(1);
  static std::once_flag once;
  std::call_once(once, [&] {
    g_first_refusal_pid = ::getpid();
    g_first_refusal.store(new std::string(line), std::memory_order_release);  // never freed: read at exit
    std::atexit(RepeatFirstRefusal);
  });
}

int CheckDieEntry(const std::string& path, const struct stat& st) {
  DieModes m;
  const std::string root = RootOfPath(path, &m);
  const uid_t me = ::geteuid();
  const bool folder = S_ISDIR(st.st_mode);
  // In a shared root the group's members use one another's files; nobody
  // else is trusted with the die's contents.
  const bool trusted = st.st_uid == me || (m.group != DieModes::kNoGroup && st.st_gid == m.group);
  const mode_t allowed = folder ? m.dir : m.file;
  // Another user who could open the file may still hold it open, and reads
  // what goes into it from then on: narrowing its mode is no cure.
  const bool exposed = (st.st_mode & 0066 & ~allowed) != 0;
  if (trusted && !exposed) return 0;
  const std::string owner_mode = OwnerAndMode(st.st_uid, st.st_mode);
  const std::string why = trusted ? "may be read or written by other users (" + owner_mode + ")"
                                  : "belongs to another user (" + owner_mode + "; this process runs as uid " +
                                        std::to_string(me) + ")";
  const std::string where = root.empty() ? std::string("the emulator root") : "the emulator root " + root;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(g_modes_mutex);
    first = g_refused_entries->insert(path).second;
  }
  if (first) {
    ReportRefusal(std::string("znemu: the die's ") + (folder ? "folder " : "file ") + path + " " + why +
                  ": it is not used; remove " + where +
                  " (its files may have been read or changed by others; the die is made anew at its next use), "
                  "or set ZN_EMU_ROOT to a folder of your own");
  }
  errno = EACCES;
  return -1;
}

int MakeDieDir(const std::string& path, mode_t dir) {
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  // The folder itself, never a link at its name, is checked and given its mode.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) errno = ENOTDIR;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd, errno);
  const mode_t now = st.st_mode & 07777;
  // A new folder gets exactly dir (the umask would take the group's rights of
  // a shared root) and keeps the set-group-id bit it took from its parent, so
  // the files of a shared root stay its group's; an older one of this user
  // only loses rights: once closed, nobody else finds a name in it, and each
  // file it holds is checked as it is opened.
  const mode_t want = made ? (dir | (now & S_ISGID)) : (now & (dir | S_ISGID));
  if (now != want && (made || st.st_uid == ::geteuid())) {
    if (::fchmod(fd, want) != 0) return CloseKeepingErrno(fd, errno);
    st.st_mode = (st.st_mode & ~07777) | want;
  }
  const int checked = CheckDieEntry(path, st);
  ::close(fd);
  return checked;
}

int MakeDieDirs(const std::string& root, const std::string& rel, mode_t dir) {
  for (size_t at = rel.find('/', 1);; at = rel.find('/', at + 1)) {
    const std::string part = rel.substr(0, at);
    if (!part.empty() && part != "/" && MakeDieDir(root + part, dir) != 0) return -1;
    if (at == std::string::npos) return 0;
  }
}

namespace {

// OpenDieFile, with CheckDieEntry's refusal of a file that is there or
// without it (a record file the user named lies outside every root: its own
// rules are OpenRecordFile's).
int OpenFileOfDie(const std::string& path, int flags, mode_t mode, bool check_owner) {
  // O_NONBLOCK: a FIFO opens at once (and is then refused); it is taken off
  // again for the regular file.
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  bool made = false;
  // With O_CREAT: a new file, or the one that is there (which another
  // process may remove in between: a rebuild of the die; then once more).
  for (int attempt = 0; fd < 0; ++attempt) {
    if (flags & O_CREAT) {
      fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, mode);
      made = fd >= 0;
      if (fd >= 0) break;
      if (errno != EEXIST || (flags & O_EXCL)) return -1;
    }
    fd = ::open(path.c_str(), base);
    if (fd < 0 && (errno != ENOENT || !(flags & O_CREAT) || attempt >= 2)) return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd, errno);
  if (!S_ISREG(st.st_mode)) return CloseKeepingErrno(fd, EINVAL);
  if (!made && check_owner && CheckDieEntry(path, st) != 0) return CloseKeepingErrno(fd, EACCES);
  const mode_t now = st.st_mode & 07777;
  const mode_t want = made ? mode : (now & mode);
  if ((flags & O_CREAT) && now != want && (made || st.st_uid == ::geteuid()) && ::fchmod(fd, want) != 0) {
    return CloseKeepingErrno(fd, errno);
  }
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return CloseKeepingErrno(fd, errno);
  }
  return fd;
}

}  // namespace

int OpenDieFile(const std::string& path, int flags, mode_t mode) { return OpenFileOfDie(path, flags, mode, true); }

std::string NewTempName(const std::string& path) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::string();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return path + ".tmp." + std::to_string(CurrentPid()) + "." + hex;
}

int NewTempFile(const std::string& path, mode_t mode, std::string* tmp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = NewTempName(path);
    if (name.empty()) return -1;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (::fchmod(fd, mode) != 0) {
      const int e = errno;
      ::unlink(name.c_str());
      return CloseKeepingErrno(fd, e);
    }
    *tmp = name;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int WriteDieFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp;
  const int fd = NewTempFile(path, mode, &tmp);
  if (fd < 0) return -1;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::unlink(tmp.c_str());
      return CloseKeepingErrno(fd, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  // rename replaces whatever is at path, a link included, without following it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

int OpenRecordFile(const std::string& path, mode_t mode, std::string* why) {
  const int fd = OpenFileOfDie(path, O_WRONLY | O_APPEND | O_CREAT, mode, false);
  if (fd < 0) {
    const int e = errno;
    if (why) {
      *why = e == ELOOP ? "it is a symbolic link" : e == EINVAL ? "it is not a regular file" : std::strerror(e);
    }
    errno = e;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd, errno);
  if (st.st_uid != ::geteuid()) {
    if (why) *why = "it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(::geteuid());
    return CloseKeepingErrno(fd, EPERM);
  }
  // Another name of the same file (a hard link) would have the records land
  // in a file the user did not name; as the logs, the record takes none.
  if (st.st_nlink != 1) {
    if (why) *why = "it is a second name of a file (it has " + std::to_string(st.st_nlink) + " names)";
    return CloseKeepingErrno(fd, EPERM);
  }
  return fd;
}

namespace {

using LockClock = std::chrono::steady_clock;

// The locks this process gave up waiting for, with when: the next waits for
// one within the bound belong to the same request (the steps of a program's
// start-up each need the die), which has been told once.
std::mutex g_given_up_mutex;
std::map<std::string, LockClock::time_point>* g_given_up =
    new std::map<std::string, LockClock::time_point>;  // guarded, never freed
// False while the map is empty: a lock taken looks at nothing else.
std::atomic<bool> g_any_given_up{false};

// When this process last gave up on the lock of path: false when it never did
// (or took the lock since).
bool LastGiveUp(const std::string& path, LockClock::time_point* when) {
  if (!g_any_given_up.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_given_up_mutex);
  auto it = g_given_up->find(path);
  if (it == g_given_up->end()) return false;
  *when = it->second;
  return true;
}

// Forgets a give-up once the lock was taken.
void ForgetGiveUp(const std::string& path) {
  if (!g_any_given_up.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(g_given_up_mutex);
  g_given_up->erase(path);
  g_any_given_up.store(!g_given_up->empty(), std::memory_order_release);
}

// Notes a give-up of a wait that began at start: true for the first one since
// then (whose line is printed), false when another thread gave up meanwhile.
bool NoteGiveUp(const std::string& path, LockClock::time_point start) {
  std::lock_guard<std::mutex> g(g_given_up_mutex);
  auto [it, fresh] = g_given_up->emplace(path, LockClock::now());
  if (!fresh && it->second >= start) return false;
  it->second = LockClock::now();
  g_any_given_up.store(true, std::memory_order_release);
  return true;
}

// The process the system names as the holder of a flock of fd's file (the
// machine's lock table, /proc/locks: "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INO
// ..."), or 0 where it shows none (no such table, another kind of lock, a
// holder outside this process's view).
pid_t LockHolder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  const int table = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (table < 0) return 0;
  // The table has a line per lock of the machine: a bounded read is enough
  // to find a holder, which is a hint in a line, never a decision.
  std::string text;
  char buf[8192];
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(table, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(table);
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    char kind[16] = {0}, device[64] = {0};
    long pid = 0;
    // A waiter's line ("N: -> FLOCK ...") holds nothing and does not match.
    if (std::sscanf(text.substr(at, end - at).c_str(), "%*s %15s %*s %*s %ld %63s", kind, &pid, device) == 3 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(device, want) == 0 && pid > 0) {
      return static_cast<pid_t>(pid);
    }
    at = end + 1;
  }
  return 0;
}

}  // namespace

int LockDieFile(int fd, int op, const std::string& path) {
  const auto start = LockClock::now();
  const auto limit = start + std::chrono::milliseconds(kDieLockWaitMs);
  // A lock this process gave up on a moment ago is tried once: the request
  // it serves has waited its bound and been told.
  LockClock::time_point last;
  const bool told = LastGiveUp(path, &last) && start - last < std::chrono::milliseconds(kDieLockWaitMs);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) {
      ForgetGiveUp(path);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return -1;
    // Told already, or another thread of this process gave up on it while
    // this one waited.
    if (told || (LastGiveUp(path, &last) && last >= start)) {
      errno = EBUSY;
      return -1;
    }
    if (LockClock::now() >= limit) break;
    // Short pauses: a lock of the die is held for a short section by the
    // root's other processes, and the waiter should not sleep long past it.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
  if (!NoteGiveUp(path, start)) {
    errno = EBUSY;
    return -1;
  }
  const pid_t holder = LockHolder(fd);
  const std::string who = holder > 0 ? "process " + std::to_string(holder) + " holds it; " : std::string();
  const std::string todo = holder > 0 ? "let that process finish, or end it, then try again"
                                      : "find its holder with `fuser " + path +
                                            "`, let it finish or end it, then try again";
  std::fprintf(stderr,
               "znemu: gave up waiting for the lock of %s: another process has held it for %d s "
               "(%sa process of the root's users that keeps it stops every user of the die): %s\n",
               path.c_str(), kDieLockWaitMs / 1000, who.c_str(), todo.c_str());
  g_lines_said.fetch_add(1);
  errno = EBUSY;
  return -1;
}

}  // namespace internal
}  // namespace emu
}  // namespace zn
