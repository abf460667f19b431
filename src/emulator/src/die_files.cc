// The die's own files and folders: modes, opening, temporary names, locks.
#include "die_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"

namespace zn {
namespace emu {
namespace internal {

namespace {

std::mutex g_modes_mutex;
std::map<std::string, DieModes>* g_modes = new std::map<std::string, DieModes>;  // guarded, never freed

int CloseKeepingErrno(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

DieModes ModesFromRootMode(mode_t root_mode) {
  // A group that may write the root uses the die; one that may only look
  // into it (the 0755 of a plain mkdir) does not, and reads nothing of it.
  if ((root_mode & 0020) == 0) return DieModes{};
  return DieModes{0660, 0770};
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
  // only loses rights.
  const mode_t want = made ? (dir | (now & S_ISGID)) : (now & (dir | S_ISGID));
  if (now != want && (made || st.st_uid == ::geteuid()) && ::fchmod(fd, want) != 0) {
    return CloseKeepingErrno(fd, errno);
  }
  ::close(fd);
  return 0;
}

int MakeDieDirs(const std::string& root, const std::string& rel, mode_t dir) {
  for (size_t at = rel.find('/', 1);; at = rel.find('/', at + 1)) {
    const std::string part = rel.substr(0, at);
    if (!part.empty() && part != "/" && MakeDieDir(root + part, dir) != 0) return -1;
    if (at == std::string::npos) return 0;
  }
}

int OpenDieFile(const std::string& path, int flags, mode_t mode) {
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
  const int fd = OpenDieFile(path, O_WRONLY | O_APPEND | O_CREAT, mode);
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
  return fd;
}

int LockDieFile(int fd, int op, const std::string& path) {
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::milliseconds(kDieLockWaitMs);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return -1;
    if (Clock::now() >= limit) break;
    // Short pauses: a lock of the die is held for a short section by the
    // root's other processes, and the waiter should not sleep long past it.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
  std::fprintf(stderr,
               "znemu: gave up waiting for the lock of %s: another process has held it for %d s "
               "(a process of the root's users that keeps it stops every user of the die)\n",
               path.c_str(), kDieLockWaitMs / 1000);
  errno = EBUSY;
  return -1;
}

}  // namespace internal
}  // namespace emu
}  // namespace zn
