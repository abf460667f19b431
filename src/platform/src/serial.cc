// Terminal attributes of serial ports: the same calls in both modes, since
// the emulated ports are real pseudo-terminals.
#include "platform/serial.h"

#include <poll.h>
#include <time.h>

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

// Returns 1 when poll reports an event, 0 on timeout and -1 on error. POLLERR and POLLHUP also
// count as 1, even if not requested.
int WaitSerial(int fd, short events, int timeout_ms) {
  // A negative timeout would make poll wait forever; here it becomes a single immediate check.
  if (timeout_ms < 0) timeout_ms = 0;
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (int left = timeout_ms;;) {
    struct pollfd p = {fd, events, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // From 10.9 s to 11.15 s this is 1000 - 750 = 250 ms, so a 1000 ms timeout interrupted then
    // resumes with 750.
    const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return 0;
    left = timeout_ms - static_cast<int>(spent);
  }
}

}  // namespace platform
}  // namespace zn
