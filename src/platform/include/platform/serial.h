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

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_SERIAL_H_
