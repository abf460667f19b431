// The serial-port layer: ports through the platform seam, lock files through
// libznhwmon's alloc_lock/free_lock (the one lock-file helper of the die).
#include "znuart_lib.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "platform/serial.h"
#include "znhwmon/hwmon.h"

namespace {

// VTIME counts tenths of a second.
constexpr int kTimeoutVtime = 60;

bool SpeedOf(int baud, speed_t* out) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {{0, B0},         {110, B110},     {134, B134},     {150, B150},       {200, B200},
                 {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},     {2400, B2400},
                 {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}};
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *out = s.speed;
      return true;
    }
  }
  return false;
}

bool SizeOf(int data_bits, tcflag_t* out) {
  switch (data_bits) {
    case 5: *out = CS5; return true;
    case 6: *out = CS6; return true;
    case 7: *out = CS7; return true;
    case 8: *out = CS8; return true;
    default: return false;
  }
}

int Setup(uart_config* cfg, int vtime, int vmin) {
  struct termios t;
  if (zn::platform::TcGetAttr(cfg->fd, &t) != 0) return -1;
  if (uart_line_settings(cfg, &t, vtime, vmin) != 0) return -1;
  zn::platform::TcSetAttr(cfg->fd, TCSANOW, &t);
  zn::platform::TcFlush(cfg->fd, TCIFLUSH);
  zn::platform::TcFlush(cfg->fd, TCOFLUSH);
  return 0;
}

}  // namespace

extern "C" {

int uart_init(uart_config* cfg, const char* dev_path) {
  cfg->dev_path = dev_path;
  cfg->fd = zn::platform::Open(dev_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (cfg->fd < 0) {
    std::printf("Open %s failed.\n", dev_path);
    return -1;
  }
  cfg->baud = 115200;
  cfg->data_bits = 8;
  cfg->stop_bits = 1;
  cfg->parity_odd = 0;
  cfg->parity_even = 0;
  return 0;
}

int uart_line_settings(const uart_config* cfg, struct termios* t, int vtime, int vmin) {
  speed_t speed;
  tcflag_t size;
  if (!SpeedOf(cfg->baud, &speed)) {
    std::printf("baud rate not standard in linux.\n");
    return -1;
  }
  if (!SizeOf(cfg->data_bits, &size)) {
    std::printf("data bits not supported.\n");
    return -1;
  }
  ::cfmakeraw(t);
  // Local-line and hardware flow-control flags stay as the port had them.
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t->c_cflag |= CREAD | size;
  if (cfg->stop_bits == 2) t->c_cflag |= CSTOPB;
  if (cfg->parity_odd || cfg->parity_even) t->c_cflag |= PARENB;
  if (cfg->parity_odd) t->c_cflag |= PARODD;
  if (cfg->parity_even) t->c_cflag &= ~static_cast<tcflag_t>(PARODD);
  ::cfsetispeed(t, speed);
  ::cfsetospeed(t, speed);
  t->c_cc[VTIME] = static_cast<cc_t>(vtime);
  t->c_cc[VMIN] = static_cast<cc_t>(vmin);
  return 0;
}

int uart_setup(uart_config* cfg) { return Setup(cfg, 0, 1); }

int uart_setup_timeout(uart_config* cfg) { return Setup(cfg, kTimeoutVtime, 0); }

int uart_send(uart_config* cfg, const void* data, int n) {
  if (n < 0) return -1;
  return static_cast<int>(zn::platform::Write(cfg->fd, data, static_cast<size_t>(n)));
}

int uart_recv(uart_config* cfg, void* buf, int n) {
  if (n < 0) return -1;
  return static_cast<int>(zn::platform::Read(cfg->fd, buf, static_cast<size_t>(n)));
}

int uart_deinit(uart_config* cfg) {
  if (cfg->fd < 0) return cfg->fd;
  const int rc = zn::platform::Close(cfg->fd);
  cfg->fd = -1;
  return rc;
}

int uart_lock(uart_config* cfg, const char* lock_path) {
  cfg->lock_fd = alloc_lock(lock_path);
  return cfg->lock_fd < 0 ? -1 : 0;
}

int uart_unlock(uart_config* cfg) {
  free_lock(cfg->lock_fd);
  cfg->lock_fd = -1;
  return 0;
}

int uart_flash(uart_config* cfg) {
  const int in = zn::platform::TcFlush(cfg->fd, TCIFLUSH);
  const int out = zn::platform::TcFlush(cfg->fd, TCOFLUSH);
  return in == 0 && out == 0 ? 0 : -1;
}

int uart_drain(uart_config* cfg) { return zn::platform::TcDrain(cfg->fd); }

int get_termios_vtime_vmin(uart_config* cfg, int* vtime, int* vmin) {
  struct termios t;
  if (zn::platform::TcGetAttr(cfg->fd, &t) != 0) return -1;
  if (vtime) *vtime = t.c_cc[VTIME];
  if (vmin) *vmin = t.c_cc[VMIN];
  return 0;
}

int set_termios_vtime_vmin(uart_config* cfg, int vtime, int vmin) {
  struct termios t;
  if (zn::platform::TcGetAttr(cfg->fd, &t) != 0) return -1;
  uart_flash(cfg);
  t.c_cc[VTIME] = static_cast<cc_t>(vtime);
  t.c_cc[VMIN] = static_cast<cc_t>(vmin);
  return zn::platform::TcSetAttr(cfg->fd, TCSANOW, &t);
}

}  // extern "C"
