// Terminal attributes of serial ports: the same calls in both modes, since
// the emulated ports are real pseudo-terminals.
#include "platform/serial.h"

#include <cerrno>

namespace zn {
namespace platform {

int TcGetAttr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }

int TcSetAttr(int fd, int when, const struct termios* t) {
  if (t == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::tcsetattr(fd, when, t);
}

int TcFlush(int fd, int queue) { return ::tcflush(fd, queue); }

int TcDrain(int fd) {
  int rc;
  do {
    rc = ::tcdrain(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace platform
}  // namespace zn
