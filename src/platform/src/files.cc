// Whole-file reads and replacing writes through the platform seam.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace zn {
namespace platform {

namespace {

// Reads up to limit bytes from fd and closes it. 0, or -1 with errno.
int ReadUpToAndClose(int fd, size_t limit, std::string* out) {
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const size_t want = limit - data.size() < sizeof buf ? limit - data.size() : sizeof buf;
    const ssize_t n = Read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      Close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  Close(fd);
  if (out) *out = std::move(data);
  return 0;
}

}  // namespace

int ReadFileUpTo(const std::string& path, size_t limit, std::string* out) {
  const int fd = Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  return ReadUpToAndClose(fd, limit, out);
}

namespace {

// A file of the die that anyone who may write its folder could have placed
// there, opened for reading: never through a link, never waiting. The
// descriptor with *st its status, or -1 with errno (ELOOP, EINVAL for what is
// not a regular file, or the open's own error).
int OpenDieFile(const std::string& path, struct stat* st) {
  // O_NONBLOCK: a FIFO opens at once (and is then refused).
  const int fd = Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int err = 0;
  if (::fstat(fd, st) != 0) {
    err = errno;
  } else if (!S_ISREG(st->st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    Close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int ReadSharedFileUpTo(const std::string& path, size_t limit, std::string* out, long long* age_ns) {
  if (age_ns == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct stat st;
  const int fd = OpenDieFile(path, &st);
  if (fd < 0) return -1;
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    const int e = errno;
    Close(fd);
    errno = e;
    return -1;
  }
  constexpr long long kNsPerSec = 1000000000LL;
  *age_ns = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * kNsPerSec + (now.tv_nsec - st.st_mtim.tv_nsec);
  return ReadUpToAndClose(fd, limit, out);
}

int ReadDieFileUpTo(const std::string& path, size_t limit, std::string* out, struct stat* st) {
  if (st == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const int fd = OpenDieFile(path, st);
  if (fd < 0) return -1;
  return ReadUpToAndClose(fd, limit, out);
}

namespace {

// Keeps fd when it is a regular file, blocking again; otherwise closes it
// with errno EISDIR (a folder) or EINVAL (anything else).
int KeepRegular(int fd) {
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  return KeepRegular(fd);
}

namespace {

// Keeps fd when it is a regular file of the program's own (KeepRegular): of
// this user, under this one name. Otherwise closes it with errno as
// KeepRegular sets it, or EEXIST for another user's file or one with a
// second name (or none left).
int KeepOwnRegular(int fd) {
  if (KeepRegular(fd) < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    err = EEXIST;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The open of a file appended to under a program's own name; access is
// O_WRONLY or O_RDWR.
int OpenOwnAppend(const std::string& path, int access, mode_t mode) {
  // O_NONBLOCK: a FIFO without a reader fails the open (ENXIO) instead of
  // waiting for one, and one with a reader is refused below.
  const int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  return KeepOwnRegular(fd);
}

}  // namespace

int OpenAppendFile(const std::string& path, mode_t mode) { return OpenOwnAppend(path, O_WRONLY, mode); }

int ReadRegularFileUpTo(const std::string& path, size_t limit, std::string* out) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return -1;
  return ReadUpToAndClose(fd, limit, out);
}

std::string RegularFileErrorText(int err) {
  if (err == EINVAL) return "not a regular file";
  if (err == EEXIST) return "another user's file or a second name of a file";
  return std::strerror(err);
}

std::string UserFileError(const std::string& path, int err) {
  return PrintableFileName(path) + ": " + RegularFileErrorText(err);
}

bool ReadUserFile(const std::string& path, size_t max_bytes, std::string* out, std::string* error,
                  struct stat* st) {
  std::string bytes;
  const size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  int fd = OpenRegularFile(path);
  if (fd >= 0 && st != nullptr && ::fstat(fd, st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = -1;
  }
  if (fd < 0 || ReadUpToAndClose(fd, limit, &bytes) != 0) {
    if (error) *error = UserFileError(path, errno);
    return false;
  }
  if (bytes.size() > max_bytes) {
    if (error) *error = PrintableFileName(path) + ": larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  if (out) *out = std::move(bytes);
  return true;
}

IvFileStatus ReadIvFile(const std::string& path, unsigned char iv[kIvBytes], size_t* size) {
  std::string bytes;
  if (ReadRegularFileUpTo(path, kMaxIvFileBytes + 1, &bytes) != 0) return IvFileStatus::kUnreadable;
  if (size) *size = bytes.size();
  if (bytes.size() > kMaxIvFileBytes) return IvFileStatus::kTooLarge;
  if (bytes.size() < kIvBytes) return IvFileStatus::kTooShort;
  std::memcpy(iv, bytes.data(), kIvBytes);
  return IvFileStatus::kOk;
}

int WriteFileReplacing(const std::string& path, const std::string& bytes, size_t* written) {
  PrivateFileWriter file(MapPath(path), 0644);
  const bool wrote = file.Write(bytes.data(), bytes.size());
  if (written) *written = file.written();
  if (!wrote) {
    errno = file.error();
    return -1;
  }
  return file.Commit();
}

namespace {

// The temporary name's stem: the target's name, shortened so that the hidden
// prefix and the random suffix still fit in a file name (255 bytes).
constexpr size_t kStemBytes = 200;
constexpr size_t kSuffixChars = 6;
// Tries at fresh names before giving up: each is one of 62^6.
constexpr int kNameTries = 100;

bool TmpfileUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixChars];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // A name that is taken only costs another try.
    static std::atomic<unsigned> counter{0};
    const unsigned long seed = static_cast<unsigned long>(::getpid()) * 7919u + ++counter;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string s;
  for (unsigned char b : bytes) s.push_back(kChars[b % (sizeof kChars - 1)]);
  return s;
}

// The stem of hidden names beside path: path's folder with its separator
// (none for a bare name), ".", the file's name (shortened to fit) and ".".
// *base receives the file's name.
std::string HiddenStem(const std::string& path, std::string* base) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base->substr(0, kStemBytes) + ".";
}

// Gives the unnamed file open at fd the name. linkat never follows or
// replaces what is at the name (EEXIST then). 0, or -1 with errno.
int LinkUnnamed(int fd, const std::string& name) {
  // The process's own descriptor as the kernel shows it: a fact of this
  // process, never a file of the emulated die, so never MapPath'ed.
  const std::string self_fd = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self_fd.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc: by the descriptor itself, which needs privilege.
  if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
  }
  return -1;
}

// Gives the unnamed file open at fd a fresh name starting with stem: a
// planted file or link there only costs another try. The name, or "" with
// errno.
std::string LinkUnder(int fd, const std::string& stem) {
  for (int i = 0; i < kNameTries; ++i) {
    const std::string name = stem + RandomSuffix();
    if (LinkUnnamed(fd, name) == 0) return name;
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

}  // namespace

PrivateFileWriter::PrivateFileWriter(const std::string& path, mode_t mode) : path_(path) {
  std::string base;
  stem_ = HiddenStem(path, &base);
  if (base.empty()) {
    err_ = EISDIR;
    return;
  }
  const std::string dir = path.substr(0, path.size() - base.size());
  fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else if (TmpfileUnsupported(errno)) {
    tmp_ = stem_ + std::string(kSuffixChars, 'X');
    // mkostemp adds O_RDWR|O_CREAT|O_EXCL and mode 0600 from creation.
    fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) {
    err_ = errno;
    tmp_.clear();
    return;
  }
  // The creation mask may have taken bits from 0600; the mode is exact.
  if (::fchmod(fd_, mode) != 0) err_ = errno;
}

PrivateFileWriter::~PrivateFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

int WriteAll(int fd, const void* data, size_t n, size_t* written) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  int rc = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      rc = -1;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (written != nullptr) *written = done;
  return rc;
}

bool PrivateFileWriter::Write(const void* data, size_t n) {
  if (fd_ < 0 || err_ != 0) return false;
  size_t done = 0;
  const int rc = WriteAll(fd_, data, n, &done);
  written_ += done;
  if (rc != 0) {
    err_ = errno;
    return false;
  }
  return true;
}

int PrivateFileWriter::Commit() {
  if (fd_ >= 0 && err_ == 0 && ::fsync(fd_) != 0) err_ = errno;
  // Where nothing is at path, the unnamed file is linked there in one step:
  // no moment has it under another name, so no kill leaves a copy. Where
  // something is (an old output, a link), it gets a hidden name first and is
  // renamed over it.
  bool placed = false;
  if (fd_ >= 0 && err_ == 0 && unnamed_) {
    if (LinkUnnamed(fd_, path_) == 0) {
      placed = true;
    } else if (errno != EEXIST) {
      err_ = errno;
    } else {
      tmp_ = LinkUnder(fd_, stem_);
      if (tmp_.empty()) err_ = errno;
    }
  }
  if (fd_ >= 0) {
    // Once placed, the file is whole on disk (flushed before the link): a
    // late close error does not make it less so.
    if (::close(fd_) != 0 && err_ == 0 && !placed) err_ = errno;
    fd_ = -1;
  }
  if (err_ == 0 && !placed && ::rename(tmp_.c_str(), path_.c_str()) != 0) err_ = errno;
  if (err_ != 0) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    errno = err_;
    return -1;
  }
  tmp_.clear();
  return 0;
}

namespace {


// A new empty file under a fresh hidden name beside path, renamed over path:
// whatever was there (a link, another user's file) is replaced as a whole,
// never followed, written or emptied. The descriptor (access | O_APPEND,
// close-on-exec), or -1 with errno.
int ReplaceWithNewFile(const std::string& path, int access, mode_t mode) {
  std::string base;
  const std::string stem = HiddenStem(path, &base);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    tmp = stem + RandomSuffix();
    fd = ::open(tmp.c_str(), access | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;  // errno EEXIST: every name tried was taken
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Whether an open that failed with EACCES met another user's regular file at
// path (one this user may not write), rather than a folder it may not write.
bool AnotherUsersFileAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid();
}

}  // namespace

int OpenLogFile(const std::string& path, bool truncate, mode_t mode, bool readable) {
  const int access = readable ? O_RDWR : O_WRONLY;
  int fd = OpenOwnAppend(path, access, mode);
  // Another user's file that this user may not even open (mode 0644, or a
  // sticky folder's protection of others' files) is as little the program's
  // own as one it may open.
  if (fd < 0 && (errno == ELOOP || errno == EEXIST || (errno == EACCES && AnotherUsersFileAt(path)))) {
    fd = ReplaceWithNewFile(path, access, mode);
  }
  if (fd >= 0 && truncate && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ProbeWritableFolder(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (!TmpfileUnsupported(errno)) return -1;
  const std::string stem = folder + (folder.back() == '/' ? "" : "/") + ".temp_test_file.";
  std::string name;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    name = stem + RandomSuffix();
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  ::close(fd);
  ::unlink(name.c_str());
  return 0;
}

int CopyFileReplacing(int fd, const std::string& path, mode_t mode) {
  PrivateFileWriter out(path, mode);
  if (!out.ok()) {
    errno = out.error();
    return -1;
  }
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;  // the writer's destructor removes its file
    if (n == 0) break;
    if (!out.Write(buf, static_cast<size_t>(n))) {
      errno = out.error();
      return -1;
    }
    at += n;
  }
  return out.Commit();
}

bool OwnedByAnotherUser(const struct stat& st) { return st.st_uid != ::geteuid() && st.st_uid != 0; }

bool OthersMayWrite(const struct stat& folder) {
  return OwnedByAnotherUser(folder) || (folder.st_mode & S_IWOTH) != 0;
}

bool OthersMayTakeEntries(const struct stat& folder) {
  return OwnedByAnotherUser(folder) || ((folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0);
}

std::string PrintableFileName(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace platform
}  // namespace zn
