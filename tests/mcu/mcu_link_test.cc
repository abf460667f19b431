// The serial layer and the MCU link on real pseudo-terminals: line settings
// as the port shows them, the command frame on the wire, every exchange's
// failure codes against a misbehaving emulated MCU, and the port lock
// between processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "emulator/emu.h"
#include "mcu_link.h"
#include "mcu_peers.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "zn_test/program_run.h"
#include "znuart_lib.h"

namespace {

using zn_test::EmulatedMcu;
using zn_test::RunCaptured;

struct termios PortSettings(int fd) {
  struct termios t;
  EXPECT_EQ(zn::platform::TcGetAttr(fd, &t), 0);
  return t;
}

// Compares field by field, since padding or fields not listed here could make a comparison of the
// whole struct differ.
bool SameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetospeed(&a) == cfgetospeed(&b) &&
         cfgetispeed(&a) == cfgetispeed(&b);
}

// True when the MCU port's lock file can be taken at once.
bool McuLockFree() {
  const int fd = zn::platform::Open(zn::platform::kMcuPortLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A flock lock belongs to the open file, not the process, so this fresh open also notices a lock
  // that the test process itself still holds. LOCK_NB makes a held lock fail at once instead of
  // blocking, and the close below gives up the lock just taken.
  const bool free = zn::platform::Flock(fd, LOCK_EX | LOCK_NB) == 0;
  zn::platform::Close(fd);
  return free;
}

// Each case runs on its own opened port, and the returned number names the step that failed: 10
// open, 11 first setup, 12 a refusal that was missing or changed the port, 13 settings not
// applied.
TEST(SerialLayer, LineSettingsAcceptedAndRefused) {
  EmulatedMcu mcu;
  struct Case {
    int baud;
    int data_bits;
    bool accepted;
    const char* message;
    speed_t speed;
  };
  // The refusals are the serial layer's own choice: Linux has constants for 50, 75 and 460800
  // bit/s, yet they are turned down. The speed of a refused row is not looked at.
  const Case cases[] = {
      {57600, 8, true, "", B57600},
      {115200, 8, true, "", B115200},
      {230400, 5, true, "", B230400},
      {50, 8, false, "baud rate not standard in linux.\n", 0},
      {75, 8, false, "baud rate not standard in linux.\n", 0},
      {460800, 8, false, "baud rate not standard in linux.\n", 0},
      {128000, 8, false, "baud rate not standard in linux.\n", 0},
      {115200, 9, false, "data bits not supported.\n", 0},
  };
  for (const auto& c : cases) {
    const auto run = RunCaptured([&] {
      uart_config cfg;
      if (uart_init(&cfg, "/dev/ttyS3") != 0) return 10;
      // A known starting point that every refused case must leave alone.
      cfg.baud = 9600;
      if (uart_setup(&cfg) != 0) return 11;
      const struct termios before = PortSettings(cfg.fd);
      cfg.baud = c.baud;
      cfg.data_bits = c.data_bits;
      const int rc = uart_setup_timeout(&cfg);
      const struct termios after = PortSettings(cfg.fd);
      uart_deinit(&cfg);
      // A refusal must happen before anything is written to the port, so the settings read back
      // have to equal those from the 9600 setup.
      if (!c.accepted) return rc == -1 && SameSettings(before, after) ? 0 : 12;
      // (A pseudo-terminal keeps 8 bits without parity whatever it is told:
      // character size and parity are checked on the settings below.)
      const bool applied = rc == 0 && cfgetospeed(&after) == c.speed && cfgetispeed(&after) == c.speed &&
                           after.c_cc[VTIME] == 60 &&
                           after.c_cc[VMIN] == 0 && (after.c_lflag & (ICANON | ECHO)) == 0;
      return applied ? 0 : 13;
    });
    EXPECT_EQ(run.status, 0) << c.baud << " bit/s, " << c.data_bits << " data bits";
    EXPECT_EQ(run.out, c.message) << c.baud;
  }
}

// Works on a termios struct in memory, without a port, because a pseudo-terminal would not show
// character size and parity as they were set.
TEST(SerialLayer, CharacterSizeStopBitsAndParity) {
  struct Case {
    int data_bits;
    uint8_t odd, even;
    int stop_bits;
    tcflag_t expected;  // of CSIZE | PARENB | PARODD | CSTOPB
  };
  // The last two rows fix the odd inputs: with both parity flags set even wins (PARODD is
  // cleared), and a stop bit count of 3 is treated as one stop bit.
  const Case cases[] = {{8, 0, 0, 1, CS8},
                        {5, 0, 0, 1, CS5},
                        {7, 1, 0, 1, CS7 | PARENB | PARODD},
                        {8, 0, 1, 2, CS8 | PARENB | CSTOPB},
                        {8, 1, 1, 1, CS8 | PARENB},
                        {6, 0, 0, 3, CS6}};
  for (const auto& c : cases) {
    uart_config cfg = {-1, -1, nullptr, 115200, c.data_bits, c.stop_bits, c.odd, c.even};
    struct termios t;
    std::memset(&t, 0, sizeof t);
    // PARODD and CSTOPB start out set so that rows without them prove they get cleared, not merely
    // left unset.
    t.c_cflag = CLOCAL | CRTSCTS | PARODD | CSTOPB;  // flow control and local line stay
    ASSERT_EQ(uart_line_settings(&cfg, &t, 0, 1), 0);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.expected)
        << c.data_bits << " bits, odd " << int(c.odd) << ", even " << int(c.even) << ", stop " << c.stop_bits;
    // CREAD was not set at the start, so it has to be added here while the other two survive.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CRTSCTS | CREAD), CLOCAL | CRTSCTS | CREAD);
  }
}

TEST(SerialLayer, ReadTimingSettings) {
  EmulatedMcu mcu;
  uart_config cfg;
  ASSERT_EQ(uart_init(&cfg, "/dev/ttyS3"), 0);
  EXPECT_EQ(cfg.baud, 115200);
  EXPECT_EQ(cfg.data_bits, 8);
  EXPECT_EQ(cfg.stop_bits, 1);
  ASSERT_EQ(uart_setup(&cfg), 0);
  // Starting from -1, a value no port reports, shows that the getter really fills both in.
  int vtime = -1, vmin = -1;
  ASSERT_EQ(get_termios_vtime_vmin(&cfg, &vtime, &vmin), 0);
  // VTIME 0 with VMIN 1 makes a read block without limit until a byte arrives.
  EXPECT_EQ(vtime, 0);
  EXPECT_EQ(vmin, 1);
  // VTIME counts tenths of a second: 20 with VMIN 0 lets a read wait 2 s at most.
  ASSERT_EQ(set_termios_vtime_vmin(&cfg, 20, 0), 0);
  ASSERT_EQ(get_termios_vtime_vmin(&cfg, &vtime, &vmin), 0);
  EXPECT_EQ(vtime, 20);
  EXPECT_EQ(vmin, 0);
  EXPECT_EQ(uart_deinit(&cfg), 0);
  EXPECT_EQ(cfg.fd, -1);
}

TEST(SerialLayer, FailedOpenIsReportedAndNotClosed) {
  const auto run = RunCaptured([] {
    uart_config cfg;
    // A stale descriptor number: a failed open must replace it with a negative one, or the deinit
    // below would act on descriptor 5, which this test never opened.
    cfg.fd = 5;
    if (uart_init(&cfg, "/dev/ttyS7") != -1 || cfg.fd >= 0) return 1;
    const int fd = cfg.fd;
    return uart_deinit(&cfg) == fd ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Open /dev/ttyS7 failed.\n");
}

TEST(McuLink, CommandFrameOnTheWire) {
  const uint8_t expected[MCU_FRAME_BYTES] = {0x02, 0x00, 0x00, 0x00, 0xEE, 0x55, 0x00};
  uint8_t frame[MCU_FRAME_BYTES];
  // Filled with a pattern so that a byte build_mcu_cmd leaves unwritten shows up as 0xAA. In the
  // expected frame the class 0xEE is byte 4 and the command 85 is byte 5, as 0x55.
  std::memset(frame, 0xAA, sizeof frame);
  build_mcu_cmd(frame, 0xEE, 85, 0);
  EXPECT_EQ(std::memcmp(frame, expected, MCU_FRAME_BYTES), 0);

  EmulatedMcu mcu;
  uint8_t data[MCU_FRAME_BYTES] = {0};
  data[4] = 71;
  ASSERT_EQ(to_mcu_cmd_send_data(0xEE, 85, 0, data, MCU_FRAME_BYTES), 0);
  const auto frames = mcu.Frames();
  // The record holds what the MCU received, in wire order: ask, command, data. Its own acks are
  // not among the frames.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, "ask");
  EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{0xA0, 0xA1}));
  EXPECT_EQ(frames[1].kind, "command");
  EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(expected, expected + MCU_FRAME_BYTES));
  EXPECT_EQ(frames[2].kind, "data");
  EXPECT_EQ(frames[2].bytes, std::vector<uint8_t>(data, data + MCU_FRAME_BYTES));
  EXPECT_TRUE(McuLockFree());
}

// Runs all three kinds of exchange against one fault at a time. The code tells the step that
// failed: -3 the ask, -5 the command, -7 the data.
TEST(McuLink, ExchangesReportTheFailedStepAndFreeTheLock) {
  EmulatedMcu mcu;
  struct Case {
    const char* name;
    nlohmann::json fault;
    int plain, send, recv;  // to_mcu_cmd, to_mcu_cmd_send_data, to_mcu_cmd_recv_data of 4 bytes
  };
  // A fault shows only in exchanges that have the faulty step. A bad ack to the command leaves the
  // receiving exchange at 0, as it expects the reply there, and a bad ack to the data touches only
  // the sending one. "times" -1 keeps the fault in force for all three calls of a row.
  const Case cases[] = {
      {"answered", nullptr, 0, 0, 0},
      {"wrong ack to the ask", {{"at", "ask"}, {"fault", "wrong_ack"}, {"times", -1}}, -3, -3, -3},
      {"wrong ack to the command", {{"at", "command"}, {"fault", "wrong_ack"}, {"times", -1}}, -5, -5, 0},
      {"wrong ack to the data", {{"at", "data"}, {"fault", "wrong_ack"}, {"times", -1}}, 0, -7, 0},
  };
  for (const auto& c : cases) {
    nlohmann::json script = {{"replies", {{"0xee/17", 45}}}, {"faults", nlohmann::json::array()}};
    // The "answered" row has a null fault and runs with an empty fault list.
    if (!c.fault.is_null()) script["faults"].push_back(c.fault);
    mcu.SetScript(script);
    uint8_t data[MCU_FRAME_BYTES] = {0};
    uint8_t reply[4] = {0};
    EXPECT_EQ(to_mcu_cmd(0xBB, 23, 0), c.plain) << c.name;
    // Checked after each exchange, since every early return has to give up the lock too; one kept
    // behind would block the next user of the port.
    EXPECT_TRUE(McuLockFree()) << c.name;
    EXPECT_EQ(to_mcu_cmd_send_data(0xFF, 34, 0, data, MCU_FRAME_BYTES), c.send) << c.name;
    EXPECT_TRUE(McuLockFree()) << c.name;
    EXPECT_EQ(to_mcu_cmd_recv_data(0xEE, 17, 0, reply, 4), c.recv) << c.name;
    EXPECT_TRUE(McuLockFree()) << c.name;
    // The reply means something only after a successful read; 45 fits in one byte, so the first is
    // enough.
    if (c.recv == 0) {
      EXPECT_EQ(reply[0], 45) << c.name;
    }
  }
}

// The one wait for the 6 s read timeout: three bytes of a 4-byte reply.
TEST(McuLink, ShortReplyTimesOut) {
  EmulatedMcu mcu(nlohmann::json{{"replies", {{"0xee/18", 12000}}},
                                 {"faults", {{{"at", "command"}, {"class", "0xee"}, {"command", 18}, {"fault", "short_reply"}}}}});
  uint8_t reply[4] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(to_mcu_cmd_recv_data(0xEE, 18, 0, reply, 4), -5);
  // The lower bound proves that the call waited for the missing byte instead of giving up after
  // the third; it sits half a second under the timeout to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
  EXPECT_TRUE(McuLockFree());
}

TEST(McuLink, PortThatCannotOpen) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);  // no MCU peer: "/dev/ttyS3" is missing
  const auto run = RunCaptured([] {
    const int alloc = alloc_uart_to_mcu();
    // Freeing after a failed alloc must be harmless, and the exchanges below must still fail with
    // -1 rather than block on a lock left behind.
    free_uart_to_mcu();
    uint8_t buf[16];
    const bool all = to_mcu_cmd(0xBB, 23, 0) == -1 && to_mcu_cmd_send_data(0xFF, 32, 0, buf, 16) == -1 &&
                     to_mcu_cmd_recv_data(0xDD, 0, 0, buf, 16) == -1;
    return alloc == -2 && all && McuLockFree() ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0) << run.out;
}

// The parent holds the lock while a forked child tries an exchange. The child must stay silent
// until the unlock and then succeed, reporting its result through the pipe.
TEST(McuLink, SecondProcessWaitsForTheLock) {
  EmulatedMcu mcu;
  uart_config holder;
  ASSERT_EQ(uart_lock(&holder, zn::platform::kMcuPortLockPath), 0);
  struct stat st;
  ASSERT_EQ(zn::platform::Stat(zn::platform::kMcuPortLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    const char rc = static_cast<char>(to_mcu_cmd(0xBB, 23, 0));
    (void)!write(pipefd[1], &rc, 1);
    // _exit skips the destructors and exit handlers copied from the parent, so the child does not
    // tear down the emulated MCU the parent still uses.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without writing gives end of file, so
  // the read below returns 0 and fails instead of hanging.
  close(pipefd[1]);
  // Gives the child time to reach the lock; without the pause an empty record would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(mcu.Frames().empty()) << "the second process talked while the lock was held";
  // The child inherited the holder's descriptor, and a flock lock lasts while any copy is open, so
  // an explicit unlock is needed: closing the parent's copy alone would leave the child waiting.
  ASSERT_EQ(uart_unlock(&holder), 0);
  char rc = 1;
  // Blocks until the child's exchange has ended, so the MCU's record is complete when it is
  // compared below.
  ASSERT_EQ(read(pipefd[0], &rc, 1), 1);
  close(pipefd[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(zn_test::McuCommands(mcu.Frames()), (std::vector<std::pair<int, int>>{{0xBB, 23}}));
}

}  // namespace
