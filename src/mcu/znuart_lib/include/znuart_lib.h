// znuart_lib: the serial-port layer of the MCU link tools, a C-callable layer
// over the die's serial devices and their advisory lock files. Every function
// returns 0 (or a non-negative count) on success and -1 on failure unless
// said otherwise; the layer keeps no state of its own.
#ifndef ZN_MCU_ZNUART_LIB_H_
#define ZN_MCU_ZNUART_LIB_H_

#include <stdint.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

// One serial port, owned by the caller.
struct uart_config {
  int32_t fd;            // open device, negative when not open
  int32_t lock_fd;       // open lock file (uart_lock)
  const char* dev_path;  // as given to uart_init; not copied
  int32_t baud;          // bit/s
  int32_t data_bits;     // 5..8
  int32_t stop_bits;     // 2 for two stop bits, else one
  uint8_t parity_odd;    // parity on, odd
  uint8_t parity_even;   // parity on, even; wins over parity_odd
};

// Opens the device read-write (never as controlling terminal) and sets the
// defaults 115200 8N1; the line itself is not touched. "Open %s failed.\n"
// and -1 when the open fails.
int uart_init(struct uart_config* cfg, const char* dev_path);
// Applies the configured line settings in raw mode. uart_setup: reads block
// until a byte arrives (VTIME 0, VMIN 1); uart_setup_timeout: a read returns
// 0 after 6 s without a byte (VTIME 60, VMIN 0). A speed or character size
// the layer does not know prints why and returns -1 with nothing applied.
int uart_setup(struct uart_config* cfg);
int uart_setup_timeout(struct uart_config* cfg);
// The settings that uart_setup applies, made on t (raw mode, speed,
// character size, stop bits, parity, VTIME and VMIN); -1 with the reason
// printed, and t unchanged, for an unknown speed or character size.
int uart_line_settings(const struct uart_config* cfg, struct termios* t, int vtime, int vmin);
// One write()/read() of up to n bytes: the raw count (0 after a read timeout).
int uart_send(struct uart_config* cfg, const void* data, int n);
int uart_recv(struct uart_config* cfg, void* buf, int n);
// Closes an open port and returns close()'s result (fd becomes -1); returns
// fd as it is when it is negative.
int uart_deinit(struct uart_config* cfg);
// Exclusive flock on the lock file (created owner-only when missing, never
// through a symbolic link), waiting while another holder keeps it; -1 when
// the lock file cannot be opened. uart_unlock releases it and closes it.
int uart_lock(struct uart_config* cfg, const char* lock_path);
int uart_unlock(struct uart_config* cfg);
// Discards pending input and output / waits until written output is sent.
int uart_flash(struct uart_config* cfg);
int uart_drain(struct uart_config* cfg);
// The port's VTIME and VMIN; the setter discards pending input and output
// first and applies both at once.
int get_termios_vtime_vmin(struct uart_config* cfg, int* vtime, int* vmin);
int set_termios_vtime_vmin(struct uart_config* cfg, int vtime, int vmin);

#ifdef __cplusplus
}
#endif

#endif  // ZN_MCU_ZNUART_LIB_H_
