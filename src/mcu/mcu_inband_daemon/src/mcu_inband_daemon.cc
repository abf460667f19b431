// mcu_inband_daemon: board management between the board MCU and the three
// dies (vesk1 = die 0, vesk2 = die 1, vesk3 = die 2).
//
// On die 0 (manager) it hands the MCU the identities of all dies, polls the
// MCU once a second for the board values, keeps the board sensor log files
// and feeds the MCU the on-chip temperatures, talking to dies 1 and 2 over
// the die links "/dev/ttyS8" and "/dev/ttyS9". On dies 1 and 2 (responder) it
// raises GPIO 54, answers die 0 on "/dev/ttyS9" and writes the board sensor
// log files from the values die 0 pushes.
//
// Die-link frames: ask B0 B1, ack "$READY", command {byte 0 = 1, 2 or 3, three
// bytes not read}; then 12 bytes of temperatures (1), an ack, the 16 bytes
// of board values and an ack (2), or the 4-byte hottest temperature (3).
#include <fcntl.h>
#include <csignal>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "mcu_link.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "znefuse.h"
#include "znhwmon/hwmon.h"
#include "znmisc.h"
#include "znuart_lib.h"

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr char kLogFolder[] = "/opt/zn/run/znsmi";
constexpr uint8_t kLinkAsk[2] = {0xB0, 0xB1};
constexpr char kAck[] = "$READY";
// Die 0 waits this long (VTIME, tenths of a second) for a byte from a die
// link: a die that stops answering is skipped for the cycle instead of
// holding the mutex, and with it the MCU traffic, for ever.
constexpr int kLinkVtime = 20;
// An identity value is offered to the MCU this many times.
constexpr int kIdentityTries = 3;

constexpr uint32_t kRegWord1 = 0x2840404;
constexpr uint32_t kRegWord2 = 0x2840400;
constexpr uint32_t kRegWord3 = 0x03800000;

uart_config to_vesk1_uartcfg = {-1, -1, nullptr, 0, 0, 0, 0, 0};
uart_config to_vesk2_uartcfg = {-1, -1, nullptr, 0, 0, 0, 0, 0};
uart_config to_vesk3_uartcfg = {-1, -1, nullptr, 0, 0, 0, 0, 0};

std::atomic<int> vesk2_up_flag{0};
std::atomic<int> vesk3_up_flag{0};
std::mutex mtx;

// The latest board values read from the MCU (under mtx); a value is pushed
// to the other dies only once it has been read.
struct BoardValues {
  int32_t temp = 0, vin = 0, vout = 0, iout = 0;
  bool have_temp = false, have_vin = false, have_vout = false, have_iout = false;
  bool Complete() const { return have_temp && have_vin && have_vout && have_iout; }
};
BoardValues to_vesk23;  // guarded by mtx

void PutI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
int32_t GetI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- Board sensor log files ----

// The board log's lock, with its folder made first (the folder may be
// missing on a fresh die).
int LockBoardLog(const char* lock) {
  zn::platform::MakeDirs(kLogFolder);
  return alloc_lock(lock);
}

// Rewrites the one-line log "[time] message\n" (local time) as a whole, by
// a temporary file and a rename, so a reader never sees half of it. A failed
// write is reported and the caller goes on. 0 or -1.
int log_message_notime_cover(const char* path, const char* format, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  struct timespec now;
  zn::platform::ClockGetTime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string("[") + stamp + "] " + message + "\n";
  zn::platform::MakeDirs(kLogFolder);
  if (zn::platform::WriteFileReplacing(path, line) != 0) {
    std::printf("Failed to open log file %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

void WriteTempLog(int32_t temp) { log_message_notime_cover(kBoardTSensorLog, "temp:%d", temp); }

void WritePmicLog(int32_t vin, int32_t vout, int32_t iout) {
  log_message_notime_cover(kBoardPmicLog, "vin:%d vout:%d iout:%d", vin, vout, iout);
}

// ---- GPIO ----

// Writes the bytes that "echo" would into a GPIO control file.
void WriteGpioFile(const std::string& path, const std::string& bytes) {
  const int fd = zn::platform::Open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || zn::platform::Write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::printf("GPIO write of %s failed: %s\n", path.c_str(), std::strerror(errno));
  }
  if (fd >= 0) zn::platform::Close(fd);
}

void SetUpGpio(int number, const char* direction) {
  const std::string dir = "/sys/class/gpio/gpio" + std::to_string(number);
  if (!zn::platform::Exists(dir)) WriteGpioFile("/sys/class/gpio/export", std::to_string(number) + "\n");
  WriteGpioFile(dir + "/direction", std::string(direction) + "\n");
}

// Tells die 0 that this die runs: GPIO 54 high.
void tell_vesk1_system_up() {
  SetUpGpio(54, "out");
  WriteGpioFile("/sys/class/gpio/gpio54/value", "1");
}

bool GpioHigh(int number) {
  std::string value;
  const std::string path = "/sys/class/gpio/gpio" + std::to_string(number) + "/value";
  return zn::platform::ReadFileUpTo(path, 1, &value) == 0 && value == "1";
}

// ---- Die links ----

bool LinkSend(uart_config* cfg, const void* data, int n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int done = 0; done < n;) {
    const int w = uart_send(cfg, p + done, n - done);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

// Reads exactly n bytes; on die 0 each read gives up after kLinkVtime.
bool LinkWait(uart_config* cfg, void* data, int n) {
  uint8_t* p = static_cast<uint8_t*>(data);
  for (int done = 0; done < n;) {
    const int r = uart_recv(cfg, p + done, n - done);
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

bool LinkWaitAck(uart_config* cfg) {
  uint8_t ack[6];
  return LinkWait(cfg, ack, 6) && std::memcmp(ack, kAck, 6) == 0;
}

bool LinkSendCmd(uart_config* cfg, uint8_t command) {
  const uint8_t frame[4] = {command, 0, 0, 0};
  return LinkSend(cfg, frame, 4);
}

// A die-link exchange from die 0 that failed: what the die may still send is
// dropped, so the next exchange starts clean.
bool LinkFailed(uart_config* cfg, const char* die, const char* what) {
  std::printf("%s: %s not answered\n", die, what);
  uart_flash(cfg);
  return false;
}

// Die 0: ask, ack, command, then reply bytes (commands 1 and 3).
bool LinkQuery(uart_config* cfg, const char* die, uint8_t command, void* reply, int n) {
  if (cfg->fd < 0) return false;
  if (!LinkSend(cfg, kLinkAsk, 2) || !LinkWaitAck(cfg) || !LinkSendCmd(cfg, command) || !LinkWait(cfg, reply, n)) {
    return LinkFailed(cfg, die, command == 1 ? "temperature query" : "hottest temperature query");
  }
  return true;
}

// ---- MCU sends ----

// One value at byte 4 of the data frame, offered up to kIdentityTries times.
void SendIdentity(uint8_t* frame, uint8_t command) {
  for (int i = 0; i < kIdentityTries; ++i) {
    if (to_mcu_cmd_send_data(0xFF, command, 0, frame, MCU_FRAME_BYTES) == 0) return;
  }
  std::printf("MCU refused identity command %d\n", command);
}

void SendWordIdentity(uint8_t* frame, uint8_t command, uint32_t word) {
  PutI32(frame + MCU_PAYLOAD_OFFSET, static_cast<int32_t>(word));
  SendIdentity(frame, command);
}

bool ReadChipId(uint8_t id[16]) {
  std::memset(id, 0, 16);
  znefuse_init();
  const int rc = znefuse_get_chipid(id);
  znefuse_deinit();
  return rc == 0;
}

// A read command's 4-byte value; false (value untouched) when not read.
bool ReadMcuI32(uint8_t command, int32_t* value) {
  uint8_t b[4];
  if (to_mcu_cmd_recv_data(0xEE, command, 0, b, 4) != 0) return false;
  *value = GetI32(b);
  return true;
}

void CheckPowerGood(uint8_t command, const char* message) {
  std::lock_guard<std::mutex> g(mtx);
  uint8_t good = 1;
  if (to_mcu_cmd_recv_data(0xEE, command, 0, &good, 1) == 0 && good == 0) std::printf("%s\n", message);
}

// ---- Die 0 ----

void default_mcu_ipmi_info_setup() {
  uint8_t frame[MCU_FRAME_BYTES] = {0};
  const int32_t product = znmisc::getProductID();
  PutI32(frame + MCU_PAYLOAD_OFFSET, product);
  SendIdentity(frame, 34);
  const uint8_t* p = frame + MCU_PAYLOAD_OFFSET;
  std::printf("PRODUCT ID: %02x%02x%02x%02x\n", p[0], p[1], p[2], p[3]);
  SendWordIdentity(frame, 35, getCSRValue(kRegWord1));
  SendWordIdentity(frame, 38, getCSRValue(kRegWord2));
  ReadChipId(frame + MCU_PAYLOAD_OFFSET);
  SendIdentity(frame, 41);
  SendWordIdentity(frame, 47, getCSRValue(kRegWord3));
  SendWordIdentity(frame, 48, getCSRValue(kRegWord3));
  char version[17] = {0};
  const int rc = to_mcu_cmd_recv_data(0xDD, 0, 0, version, 16);
  if (rc == 0) {
    std::printf("MCU VERSION: %s\n", version);
  } else {
    std::printf("MCU version not read: %s\n", mcu_exchange_step(rc, 1));
  }
}

// Forwards a die's identity (die 1: commands 36, 39, 42; die 2: 37, 40, 43).
// The responder answers each ask with the value, without an ack.
void ForwardIdentity(uart_config* link, const char* die, uint8_t first_command) {
  const struct {
    int bytes;
    uint8_t command;
    const char* what;
  } kSteps[] = {{4, first_command, "identity word 0x2840404"},
                {4, static_cast<uint8_t>(first_command + 3), "identity word 0x2840400"},
                {16, static_cast<uint8_t>(first_command + 6), "chip id"}};
  for (const auto& s : kSteps) {
    std::lock_guard<std::mutex> g(mtx);
    uint8_t frame[MCU_FRAME_BYTES] = {0};
    if (link->fd < 0 || !LinkSend(link, kLinkAsk, 2) || !LinkWait(link, frame + MCU_PAYLOAD_OFFSET, s.bytes)) {
      LinkFailed(link, die, s.what);
      continue;
    }
    SendIdentity(frame, s.command);
  }
}

void mon_thread1() {
  SetUpGpio(54, "in");
  SetUpGpio(57, "in");
  while (!vesk2_up_flag.load() || !vesk3_up_flag.load()) {
    zn::platform::SleepFor(microseconds(55555));
    if (!vesk2_up_flag.load() && GpioHigh(54)) {
      zn::platform::SleepFor(microseconds(11111));
      ForwardIdentity(&to_vesk2_uartcfg, "vesk2", 36);
      vesk2_up_flag.store(1);
      std::printf("vesk2 up\n");
    }
    if (!vesk3_up_flag.load() && GpioHigh(57)) {
      zn::platform::SleepFor(microseconds(11111));
      ForwardIdentity(&to_vesk3_uartcfg, "vesk3", 37);
      vesk3_up_flag.store(1);
      std::printf("vesk3 up\n");
    }
  }
}

void mon_thread2() {
  for (;;) {
    zn::platform::SleepFor(seconds(1));
    {
      const int lock = LockBoardLog(kBoardTSensorLock);
      {
        std::lock_guard<std::mutex> g(mtx);
        int32_t temp;
        if (ReadMcuI32(17, &temp)) {
          WriteTempLog(temp);
          to_vesk23.temp = temp;
          to_vesk23.have_temp = true;
        }
      }
      free_lock(lock);
    }
    {
      const int lock = LockBoardLog(kBoardPmicLock);
      {
        std::lock_guard<std::mutex> g(mtx);
        if (ReadMcuI32(18, &to_vesk23.vin)) to_vesk23.have_vin = true;
      }
      {
        std::lock_guard<std::mutex> g(mtx);
        if (ReadMcuI32(19, &to_vesk23.vout)) to_vesk23.have_vout = true;
      }
      {
        std::lock_guard<std::mutex> g(mtx);
        if (ReadMcuI32(20, &to_vesk23.iout)) to_vesk23.have_iout = true;
        if (to_vesk23.have_vin && to_vesk23.have_vout && to_vesk23.have_iout) {
          WritePmicLog(to_vesk23.vin, to_vesk23.vout, to_vesk23.iout);
        }
      }
      free_lock(lock);
    }
    CheckPowerGood(34, "vesk power down!");
    CheckPowerGood(51, "ddr1 power down!");
    CheckPowerGood(68, "ddr2 ddr3 power down!");

    int32_t hottest = znmisc::get_ctsensor_max_temp();
    {
      std::lock_guard<std::mutex> g(mtx);
      const struct {
        const std::atomic<int>& up;
        uart_config* link;
        const char* die;
      } kDies[] = {{vesk2_up_flag, &to_vesk2_uartcfg, "vesk2"}, {vesk3_up_flag, &to_vesk3_uartcfg, "vesk3"}};
      for (const auto& d : kDies) {
        uint8_t b[4];
        if (d.up.load() && LinkQuery(d.link, d.die, 3, b, 4) && GetI32(b) > hottest) hottest = GetI32(b);
      }
      uint8_t frame[MCU_FRAME_BYTES] = {0};
      PutI32(frame + MCU_PAYLOAD_OFFSET, hottest);
      to_mcu_cmd_send_data(0xEE, 85, 0, frame, MCU_FRAME_BYTES);
    }
    {
      uint8_t frame[MCU_FRAME_BYTES] = {0};
      PutI32(frame + MCU_PAYLOAD_OFFSET, znmisc::get_ctsensor_cpuddr_temp());
      PutI32(frame + MCU_PAYLOAD_OFFSET + 4, znmisc::get_ctsensor_ai0_temp());
      PutI32(frame + MCU_PAYLOAD_OFFSET + 8, znmisc::get_ctsensor_ai1_temp());
      std::lock_guard<std::mutex> g(mtx);
      to_mcu_cmd_send_data(0xFF, 44, 0, frame, MCU_FRAME_BYTES);
    }
    if (vesk2_up_flag.load()) {
      std::lock_guard<std::mutex> g(mtx);
      uint8_t frame[MCU_FRAME_BYTES] = {0};
      if (LinkQuery(&to_vesk2_uartcfg, "vesk2", 1, frame + MCU_PAYLOAD_OFFSET, 12)) {
        to_mcu_cmd_send_data(0xFF, 45, 0, frame, MCU_FRAME_BYTES);
      }
    }
    if (vesk3_up_flag.load()) {
      std::lock_guard<std::mutex> g(mtx);
      uint8_t frame[MCU_FRAME_BYTES] = {0};
      if (LinkQuery(&to_vesk3_uartcfg, "vesk3", 1, frame + MCU_PAYLOAD_OFFSET, 12)) {
        to_mcu_cmd_send_data(0xFF, 46, 0, frame, MCU_FRAME_BYTES);
      }
    }
  }
}

// Pushes the board values to one die: ask, ack, command 2, ack, 16 bytes, ack.
void PushBoardValues(uart_config* link, const char* die, const uint8_t values[16]) {
  if (link->fd < 0) return;
  if (!LinkSend(link, kLinkAsk, 2) || !LinkWaitAck(link) || !LinkSendCmd(link, 2) || !LinkWaitAck(link) ||
      !LinkSend(link, values, 16) || !LinkWaitAck(link)) {
    LinkFailed(link, die, "board value push");
  }
}

void mon_thread3() {
  uint8_t toggle = 1;
  bool announced = false;
  for (;;) {
    zn::platform::SleepFor(seconds(1));
    const bool both_up = vesk2_up_flag.load() && vesk3_up_flag.load();
    if (both_up && !announced) {
      std::lock_guard<std::mutex> g(mtx);
      to_mcu_cmd(0xBB, 23, 0);
      announced = true;
    } else if (announced) {
      std::lock_guard<std::mutex> g(mtx);
      toggle ^= 1;
      // One opening of the port for both; a step that fails ends the pair
      // (each wait would otherwise cost the full read timeout).
      const bool sent = open_mcu_cmd(0xFF, 17, toggle) == 0 && wait_mcu_ack() == 0 && send_mcu_ask() == 0 &&
                        wait_mcu_ack() == 0 && send_mcu_cmd(0xBB, 253, 0) == 0 && wait_mcu_ack() == 0;
      free_uart_to_mcu();
      if (!sent) std::printf("MCU keep-alive not answered\n");
    }
    if (!vesk2_up_flag.load() && !vesk3_up_flag.load()) continue;
    uint8_t values[16];
    {
      std::lock_guard<std::mutex> g(mtx);
      if (!to_vesk23.Complete()) continue;
      PutI32(values, to_vesk23.temp);
      PutI32(values + 4, to_vesk23.vin);
      PutI32(values + 8, to_vesk23.vout);
      PutI32(values + 12, to_vesk23.iout);
    }
    if (vesk2_up_flag.load()) {
      std::lock_guard<std::mutex> g(mtx);
      PushBoardValues(&to_vesk2_uartcfg, "vesk2", values);
    }
    if (vesk3_up_flag.load()) {
      std::lock_guard<std::mutex> g(mtx);
      PushBoardValues(&to_vesk3_uartcfg, "vesk3", values);
    }
  }
}

void OpenDieLink(uart_config* cfg, const char* path) {
  if (uart_init(cfg, path) != 0) return;
  if (uart_setup(cfg) != 0 || set_termios_vtime_vmin(cfg, kLinkVtime, 0) != 0) {
    std::printf("Set-up of %s failed.\n", path);
    uart_deinit(cfg);
  }
}

int start_vesk1_deamon() {
  OpenDieLink(&to_vesk2_uartcfg, "/dev/ttyS8");
  OpenDieLink(&to_vesk3_uartcfg, "/dev/ttyS9");
  default_mcu_ipmi_info_setup();
  std::thread t1(mon_thread1), t2(mon_thread2), t3(mon_thread3);
  t1.join();
  t2.join();
  t3.join();
  return 0;
}

// ---- Dies 1 and 2 ----

// Blocking reads on the responder: a read that fails (the port closed under
// it) is retried after a pause rather than in a tight loop.
bool ResponderWait(void* data, int n) {
  if (LinkWait(&to_vesk1_uartcfg, data, n)) return true;
  zn::platform::SleepFor(seconds(1));
  return false;
}

void AnswerIdentity() {
  uint8_t ask[2];
  uint8_t word[4];
  while (!ResponderWait(ask, 2)) {
  }
  PutI32(word, static_cast<int32_t>(getCSRValue(kRegWord1)));
  LinkSend(&to_vesk1_uartcfg, word, 4);
  while (!ResponderWait(ask, 2)) {
  }
  PutI32(word, static_cast<int32_t>(getCSRValue(kRegWord2)));
  LinkSend(&to_vesk1_uartcfg, word, 4);
  while (!ResponderWait(ask, 2)) {
  }
  uint8_t id[16];
  ReadChipId(id);
  LinkSend(&to_vesk1_uartcfg, id, 16);
}

int start_vesk2_or_vesk3_deamon() {
  uart_config* link = &to_vesk1_uartcfg;
  if (uart_init(link, "/dev/ttyS9") != 0 || uart_setup(link) != 0) {
    std::printf("The link to vesk1 is not usable; nothing to answer.\n");
    return 1;
  }
  tell_vesk1_system_up();
  AnswerIdentity();
  for (;;) {
    uint8_t ask[2];
    uint8_t command[4];
    if (!ResponderWait(ask, 2)) continue;
    LinkSend(link, kAck, 6);
    if (!ResponderWait(command, 4)) continue;
    if (command[0] == 1) {
      uint8_t temps[12];
      PutI32(temps, znmisc::get_ctsensor_cpuddr_temp());
      PutI32(temps + 4, znmisc::get_ctsensor_ai0_temp());
      PutI32(temps + 8, znmisc::get_ctsensor_ai1_temp());
      LinkSend(link, temps, 12);
    } else if (command[0] == 2) {
      uint8_t values[16];
      LinkSend(link, kAck, 6);
      if (!ResponderWait(values, 16)) continue;
      const int temp_lock = LockBoardLog(kBoardTSensorLock);
      const int pmic_lock = LockBoardLog(kBoardPmicLock);
      WriteTempLog(GetI32(values));
      WritePmicLog(GetI32(values + 4), GetI32(values + 8), GetI32(values + 12));
      free_lock(pmic_lock);
      free_lock(temp_lock);
      LinkSend(link, kAck, 6);
    } else if (command[0] == 3) {
      uint8_t hottest[4];
      PutI32(hottest, znmisc::get_ctsensor_max_temp());
      LinkSend(link, hottest, 4);
    }
    // Any other command: nothing; the next ask starts a new exchange.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (!help) {
      const bool help_first = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
      std::fprintf(stderr, "mcu_inband_daemon: unexpected argument \"%s\" (it takes none)\n", argv[help_first ? 2 : 1]);
    }
    std::printf("Usage: %s\n"
                "Board management between the board MCU and the dies: on die 0 it forwards identities and\n"
                "temperatures to the MCU and keeps the board sensor logs; on dies 1 and 2 it answers die 0.\n",
                argv[0]);
    return help ? 0 : 1;
  }
  // Lines reach a log or a pipe as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  if (zn::platform::CheckDie() != 0) return 1;
  return getChipIndex() != 0 ? start_vesk2_or_vesk3_deamon() : start_vesk1_deamon();
}
