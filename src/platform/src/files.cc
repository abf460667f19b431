// Whole-file reads and replacing writes through the platform seam.
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

}  // namespace platform
}  // namespace zn
