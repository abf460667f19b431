// Whole-file reads and replacing writes through the platform seam.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/platform.h"

namespace zn {
namespace platform {

namespace {

// Reads from fd until limit bytes or the end; closes fd in every case.
int ReadAllAndClose(int fd, size_t limit, std::string* out) {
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
  return ReadAllAndClose(fd, limit, out);
}

int ReadSharedFileUpTo(const std::string& path, size_t limit, std::string* out, long long* age_ns) {
  if (age_ns == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // O_NONBLOCK: a FIFO opens at once and reads as empty.
  const int fd = Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  struct timespec now;
  if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    const int e = errno;
    Close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    Close(fd);
    errno = EINVAL;
    return -1;
  }
  constexpr long long kNsPerSec = 1000000000LL;
  *age_ns = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * kNsPerSec + (now.tv_nsec - st.st_mtim.tv_nsec);
  return ReadAllAndClose(fd, limit, out);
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

}  // namespace

PrivateFileWriter::PrivateFileWriter(const std::string& path, mode_t mode) : path_(path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    err_ = EISDIR;
    return;
  }
  tmp_ = dir + "." + base.substr(0, kStemBytes) + ".XXXXXX";
  // mkostemp adds O_RDWR|O_CREAT|O_EXCL and mode 0600 from creation.
  fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    err_ = errno;
    tmp_.clear();
    return;
  }
  if (mode != 0600 && ::fchmod(fd_, mode) != 0) err_ = errno;
}

PrivateFileWriter::~PrivateFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool PrivateFileWriter::Write(const void* data, size_t n) {
  if (fd_ < 0 || err_ != 0) return false;
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err_ = w < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(w);
    written_ += static_cast<size_t>(w);
  }
  return true;
}

int PrivateFileWriter::Commit() {
  if (fd_ >= 0 && err_ == 0 && ::fsync(fd_) != 0) err_ = errno;
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && err_ == 0) err_ = errno;
    fd_ = -1;
  }
  if (err_ == 0 && ::rename(tmp_.c_str(), path_.c_str()) != 0) err_ = errno;
  if (err_ != 0) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    errno = err_;
    return -1;
  }
  tmp_.clear();
  return 0;
}

}  // namespace platform
}  // namespace zn
