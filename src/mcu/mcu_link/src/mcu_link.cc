// The MCU link: frames and exchanges over the serial layer.
#include "mcu_link.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial.h"

namespace {

constexpr char kMcuPort[] = "/dev/ttyS3";
constexpr uint8_t kAsk[2] = {0xA0, 0xA1};
constexpr char kAck[] = "$READY";
constexpr int kAckBytes = 6;
// The port's read timeout (VTIME 60): the kernel counts it in real time.
constexpr int kReadTimeoutMs = 6000;
constexpr std::chrono::nanoseconds kExchangeDeadline = std::chrono::seconds(MCU_EXCHANGE_DEADLINE_S);

// End of the current exchange on the die's clock (ns); 0 before the first.
// Atomic: the daemon's threads take turns on the port under their mutex, and
// a stale read here must not be a data race.
std::atomic<int64_t> g_deadline_ns{0};

// Real milliseconds the next wait on the port may take: the read timeout, or
// less when the deadline is nearer; 0 when the deadline has passed.
int WaitSlice() {
  const int64_t deadline = g_deadline_ns.load();
  if (deadline == 0) return kReadTimeoutMs;
  const int64_t left = deadline - zn::platform::MonotonicNow().count();
  if (left <= 0) return 0;
  // Die time runs TimeScale() times as fast as real time on an emulated die.
  const double real_ms = std::ceil(static_cast<double>(left) / zn::platform::TimeScale() / 1e6);
  return real_ms >= kReadTimeoutMs ? kReadTimeoutMs : static_cast<int>(real_ms);
}

// Waits for the port to be ready for `events` within the exchange's bounds.
bool PortReady(short events) {
  const int slice = WaitSlice();
  return slice > 0 && zn::platform::WaitSerial(to_mcu_uartcfg.fd, events, slice) == 1;
}

int Finish(int result) {
  free_uart_to_mcu();
  return result;
}

}  // namespace

extern "C" {

uart_config to_mcu_uartcfg = {-1, -1, nullptr, 0, 0, 0, 0, 0};

int alloc_uart_to_mcu(void) {
  if (uart_lock(&to_mcu_uartcfg, zn::platform::kMcuPortLockPath) != 0) return -1;
  if (uart_init(&to_mcu_uartcfg, kMcuPort) != 0) {
    uart_unlock(&to_mcu_uartcfg);
    return -2;
  }
  if (uart_setup_timeout(&to_mcu_uartcfg) != 0) {
    uart_deinit(&to_mcu_uartcfg);
    uart_unlock(&to_mcu_uartcfg);
    return -3;
  }
  mcu_exchange_restart();
  return 0;
}

void mcu_exchange_restart(void) {
  g_deadline_ns.store((zn::platform::MonotonicNow() + kExchangeDeadline).count());
}

int mcu_exchange_expired(void) {
  const int64_t deadline = g_deadline_ns.load();
  return deadline != 0 && zn::platform::MonotonicNow().count() >= deadline ? 1 : 0;
}

int free_uart_to_mcu(void) {
  uart_deinit(&to_mcu_uartcfg);
  // The lock may already be gone after a failed open (alloc released it).
  if (to_mcu_uartcfg.lock_fd >= 0) uart_unlock(&to_mcu_uartcfg);
  return 0;
}

int send_mcu_data(const void* buffer, int n) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int done = 0; done < n;) {
    if (!PortReady(POLLOUT)) return -1;
    const int w = uart_send(&to_mcu_uartcfg, p + done, n - done);
    if (w <= 0) return -1;
    done += w;
  }
  return 0;
}

int wait_mcu_data(void* buffer, int n) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (int done = 0; done < n;) {
    // The read itself would wait up to the read timeout; the wait before it
    // also ends at the deadline.
    if (!PortReady(POLLIN)) return -1;
    const int r = uart_recv(&to_mcu_uartcfg, p + done, n - done);
    if (r <= 0) return -1;
    done += r;
  }
  return 0;
}

int send_mcu_ask(void) { return send_mcu_data(kAsk, sizeof kAsk); }

int verify_mcu_ack(const uint8_t* bytes) { return std::memcmp(bytes, kAck, kAckBytes) == 0 ? 1 : 0; }

int wait_mcu_ack(void) {
  uint8_t ack[kAckBytes];
  if (wait_mcu_data(ack, kAckBytes) != 0) return -1;
  return verify_mcu_ack(ack) ? 0 : -1;
}

void build_mcu_cmd(uint8_t frame[MCU_FRAME_BYTES], uint8_t cls, uint8_t command, uint8_t argument) {
  std::memset(frame, 0, MCU_FRAME_BYTES);
  frame[0] = 2;
  frame[4] = cls;
  frame[5] = command;
  frame[6] = argument;
}

int send_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument) {
  uint8_t frame[MCU_FRAME_BYTES];
  build_mcu_cmd(frame, cls, command, argument);
  return send_mcu_data(frame, MCU_FRAME_BYTES);
}

int open_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument) {
  if (alloc_uart_to_mcu() != 0) return -1;
  if (send_mcu_ask() != 0) return -2;
  if (wait_mcu_ack() != 0) return -3;
  if (send_mcu_cmd(cls, command, argument) != 0) return -4;
  return 0;
}

int to_mcu_cmd(uint8_t cls, uint8_t command, uint8_t argument) {
  const int rc = open_mcu_cmd(cls, command, argument);
  if (rc != 0) return Finish(rc);
  return Finish(wait_mcu_ack() != 0 ? -5 : 0);
}

int to_mcu_cmd_send_data(uint8_t cls, uint8_t command, uint8_t argument, const void* frame, int n) {
  const int rc = open_mcu_cmd(cls, command, argument);
  if (rc != 0) return Finish(rc);
  if (wait_mcu_ack() != 0) return Finish(-5);
  if (send_mcu_data(frame, n) != 0) return Finish(-6);
  return Finish(wait_mcu_ack() != 0 ? -7 : 0);
}

int to_mcu_cmd_recv_data(uint8_t cls, uint8_t command, uint8_t argument, void* buffer, int n) {
  const int rc = open_mcu_cmd(cls, command, argument);
  if (rc != 0) return Finish(rc);
  return Finish(wait_mcu_data(buffer, n) != 0 ? -5 : 0);
}

const char* mcu_exchange_step(int result, int recv) {
  switch (result) {
    case 0: return "";
    case -1: return "lock or open of the MCU port";
    case -2: return "ask not sent";
    case -3: return "no ack to the ask";
    case -4: return "command not sent";
    case -5: return recv ? "reply incomplete" : "no ack to the command";
    case -6: return "data not sent";
    case -7: return "no ack to the data";
    default: return "unknown step";
  }
}

const char* mcu_exchange_lateness(void) {
#define MCU_STR2(x) #x
#define MCU_STR(x) MCU_STR2(x)
  return mcu_exchange_expired() ? ", deadline of " MCU_STR(MCU_EXCHANGE_DEADLINE_S) " s passed" : "";
#undef MCU_STR
#undef MCU_STR2
}

}  // extern "C"
