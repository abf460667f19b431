// The host side of the board MCU's serial line: port discipline, frames and
// the three exchange shapes. Shared unchanged by the in-band daemon and the
// MCU tools; processes take turns on the port through its lock file.
//
// Frames: ask A0 A1; ack "$READY"; command (80 bytes) 02 00 00 00 class
// command argument, zeros; data (80 bytes) payload from byte 4; a read
// command's reply (1, 4 or 16 bytes) follows the command without an ack.
#ifndef ZN_MCU_MCU_LINK_H_
#define ZN_MCU_MCU_LINK_H_

#include <stdint.h>

#include "znuart_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_FRAME_BYTES 80
#define MCU_PAYLOAD_OFFSET 4
// Every exchange ends within this many seconds of die time from the moment
// its process holds the port: three read timeouts. An MCU answers a frame in
// milliseconds; a peer that sends a byte now and then, each inside the 6 s
// read timeout, would otherwise stretch an exchange without end.
#define MCU_EXCHANGE_DEADLINE_S 18

// The port's state while this process holds it.
extern struct uart_config to_mcu_uartcfg;

// Lock, open and set up "/dev/ttyS3" (6 s read timeout) and start the
// exchange's deadline: 0; -1 lock file not opened; -2 port not opened (lock
// released); -3 set-up refused (port closed, lock released).
int alloc_uart_to_mcu(void);
// Starts a new deadline on the port this process holds: a sequence of
// exchanges within one opening (the upgrade's packets) gives each its own.
void mcu_exchange_restart(void);
// 1 when the deadline of the current (or last) exchange has passed, so that a
// failed step failed for lack of time; 0 otherwise.
int mcu_exchange_expired(void);
// Closes the port and releases the lock.
int free_uart_to_mcu(void);
// Writes / reads exactly n bytes: 0, or -1 as soon as one call moves nothing
// (6 s of silence or an error) or the exchange's deadline passes.
int send_mcu_data(const void* buffer, int n);
int wait_mcu_data(void* buffer, int n);
int send_mcu_ask(void);
// 0 when the next 6 bytes are "$READY", -1 otherwise.
int wait_mcu_ack(void);
// 1 when the 6 bytes are "$READY".
int verify_mcu_ack(const uint8_t* bytes);
// The 80-byte command frame for (class, command, argument).
void build_mcu_cmd(uint8_t frame[MCU_FRAME_BYTES], uint8_t cls, uint8_t command, uint8_t argument);
int send_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument);

// The opening every exchange shares: lock and open the port, ask, wait for
// the ack, send the command; 0 or -1 to -4 as below. The port is left as it
// is for the caller's next steps and free_uart_to_mcu (also after a failure).
int open_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument);

// Exchanges; each one locks, opens, talks, closes and unlocks, also when a
// step fails. 0, or the failed step: -1 lock/open, -2 ask not sent, -3 no ack
// to the ask, -4 command not sent, then
//   to_mcu_cmd:           -5 no ack to the command;
//   to_mcu_cmd_send_data: -5 no ack to the command, -6 data not sent, -7 no
//                         ack to the data;
//   to_mcu_cmd_recv_data: -5 reply incomplete.
int to_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument);
int to_mcu_cmd_send_data(uint8_t cls, uint8_t command, uint8_t argument, const void* frame, int n);
int to_mcu_cmd_recv_data(uint8_t cls, uint8_t command, uint8_t argument, void* buffer, int n);

// The step that an exchange result names, for messages: recv is non-zero for
// to_mcu_cmd_recv_data results. "" for 0.
const char* mcu_exchange_step(int result, int recv);
// What a message adds after the step: ", deadline of 18 s passed" when
// mcu_exchange_expired(), else "".
const char* mcu_exchange_lateness(void);

#ifdef __cplusplus
}
#endif

#endif  // ZN_MCU_MCU_LINK_H_
