// Serial ports: terminal attributes of descriptors that zn::platform::Open
// returned for "/dev/ttyS<N>" paths.
//
// On hardware the paths are the die's UARTs. In emulated mode they are the
// slave ends of pseudo-terminals that the emulator's serial peer
// (znemu_serial) publishes under the emulator root, so these calls work on
// real terminals in both modes and behave as the termios calls they wrap:
// 0, or -1 with errno.
#ifndef ZN_PLATFORM_SERIAL_H_
#define ZN_PLATFORM_SERIAL_H_

#include <termios.h>

namespace zn {
namespace platform {

int TcGetAttr(int fd, struct termios* t);
int TcSetAttr(int fd, int when, const struct termios* t);
// queue: TCIFLUSH, TCOFLUSH or TCIOFLUSH.
int TcFlush(int fd, int queue);
int TcDrain(int fd);
// Waits up to timeout_ms (real milliseconds) until the port is ready for
// `events` (POLLIN, POLLOUT): 1 when ready (or hung up, so that the next read
// or write reports it), 0 when the time ran out, -1 with errno. A wait that a
// signal interrupts goes on for the time left.
int WaitSerial(int fd, short events, int timeout_ms);

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_SERIAL_H_
