// Whole-file reads and replacing writes through the platform seam.
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/platform.h"

namespace zn {
namespace platform {

int ReadFileUpTo(const std::string& path, size_t limit, std::string* out) {
  const int fd = Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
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

int WriteFileReplacing(const std::string& path, const std::string& bytes, size_t* written) {
  static std::atomic<unsigned> counter{0};
  if (written) *written = 0;
  // A fresh file of a name nobody can guess ahead: a link or file planted
  // at the temporary name is never followed or reused (the folder may be
  // writable by others, as /tmp is).
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." + suffix;
    fd = Open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  if (Close(fd) != 0 && err == 0) err = errno;
  const std::string mapped_tmp = MapPath(tmp);
  if (err == 0 && std::rename(mapped_tmp.c_str(), MapPath(path).c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(mapped_tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

namespace {

// The temporary name's stem: the target's name, shortened so that the hidden
// prefix and the random suffix still fit in a file name (255 bytes).
constexpr size_t kStemBytes = 200;

}  // namespace

PrivateFileWriter::PrivateFileWriter(const std::string& path) : path_(path) {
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
  }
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
