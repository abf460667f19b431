// mcu_inband_daemon on emulated dies: die 0 (this test's root) with the
// emulated MCU on "/dev/ttyS3" and a die link on "/dev/ttyS8" to die 1, a
// die of its own root whose daemon answers on its "/dev/ttyS9". What die 0
// told the MCU is read from the MCU's frame record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcu_peers.h"
#include "platform/platform.h"
#include "znuart_lib.h"

namespace {

using std::chrono::seconds;
using zn_test::Background;
using zn_test::EmulatedMcu;
using zn_test::McuCommands;
using zn_test::McuFrame;
using zn_test::ReadFile;
using zn_test::WaitUntil;

using Commands = std::vector<std::pair<int, int>>;

constexpr uint32_t kDie1Word1 = 0x11110404;  // register 0x2840404 of die 1
constexpr uint32_t kDie1Word2 = 0x11110400;  // register 0x2840400 of die 1
constexpr char kDie1ChipId[] = "00112233445566778899aabbccddee0f";

std::string Die1Root() {
  return zn_test::MakeOtherDie("die1", [](nlohmann::json& die) {
    die["registers"]["0x1060050"] = "0x10b";
    die["registers"]["0x2840404"] = zn_test::Hex(kDie1Word1);
    die["registers"]["0x2840400"] = zn_test::Hex(kDie1Word2);
    die["efuse"]["bytes"] = {{"172", kDie1ChipId}};
    die["hwmon"] = {{{"name", "asr_temp_sensor"},
                     {"files",
                      {{"temp1_input", "50"}, {"temp2_input", "51"}, {"temp3_input", "52"}, {"temp4_input", "53"},
                       {"temp5_input", "54"}, {"temp6_input", "55"}, {"temp7_input", "56"}, {"temp8_input", "57"},
                       {"temp9_input", "58"}, {"temp10_input", "59"}}}}};
  });
}

std::unique_ptr<Background> Daemon(const std::string& root, const std::string& name) {
  return std::make_unique<Background>(std::vector<std::string>{MCU_INBAND_DAEMON},
                                      std::vector<std::pair<std::string, std::string>>{{"ZN_EMU_ROOT", root},
                                                                                       {"ZN_PLATFORM", "emulated"}},
                                      zn::emu::Root() + "/../" + name + ".out");
}

// The wire between die 0's "/dev/ttyS8" and die 1's "/dev/ttyS9".
std::unique_ptr<Background> Link(const std::string& die1_root) {
  auto link = std::make_unique<Background>(
      std::vector<std::string>{zn_test::PeerProgram(), "link", zn::emu::Root(), "/dev/ttyS8", die1_root, "/dev/ttyS9"},
      std::vector<std::pair<std::string, std::string>>{}, zn::emu::Root() + "/../link.out");
  const std::string end = die1_root + "/dev/ttyS9";
  EXPECT_TRUE(WaitUntil([&] { return access(end.c_str(), F_OK) == 0; }, seconds(10)));
  return link;
}

void RaiseGpio(int number) {
  zn_test::WriteDieFile("/sys/class/gpio/gpio" + std::to_string(number) + "/value", "1\n");
}

size_t Count(const Commands& commands, std::pair<int, int> c) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), c));
}

std::vector<McuFrame> DataOf(const std::vector<McuFrame>& frames, int cls, int command) {
  std::vector<McuFrame> out;
  for (const auto& f : frames) {
    if (f.kind == "data" && f.cls == cls && f.command == command) out.push_back(f);
  }
  return out;
}

int32_t I32At(const std::vector<uint8_t>& bytes, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// No sanitizer report in a daemon's output.
void ExpectClean(const std::string& out) {
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error", "LeakSanitizer"}) {
    EXPECT_EQ(out.find(report), std::string::npos) << out;
  }
}

// The one line "[YYYY-mm-dd HH:MM:SS] message\n".
void ExpectLogLine(const std::string& text, const std::string& message) {
  ASSERT_EQ(text.size(), 23 + message.size()) << text;
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text.substr(20), "] " + message + "\n") << text;
}

class InbandDaemon : public ::testing::Test {
 protected:
  // Die 1's daemon on its end of the link; it says it runs by raising its
  // GPIO 54 (on the board the line is wired to die 0's GPIO 54).
  void StartDieOne() {
    die1 = Die1Root();
    link = Link(die1);
    responder = Daemon(die1, "die1");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(die1 + "/sys/class/gpio/gpio54/value") == "1"; }, seconds(10)));
    EXPECT_EQ(ReadFile(die1 + "/sys/class/gpio/gpio54/direction"), "out\n");
  }
  // The MCU, then die 0's daemon through its start sequence (up to the
  // version read).
  void StartDieZero(const nlohmann::json& script = zn_test::BoardMcuScript()) {
    mcu = std::make_unique<EmulatedMcu>(script);
    manager = Daemon(zn::emu::Root(), "die0");
    ASSERT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xDD, 0}) == 1; }, seconds(20)));
  }

  std::string die1;
  // Stopped in reverse order: die 0, die 1, the link, the MCU.
  std::unique_ptr<EmulatedMcu> mcu;
  std::unique_ptr<Background> link, responder, manager;
};

TEST_F(InbandDaemon, StartSequenceDieOneAndBoardValues) {
  ASSERT_NO_FATAL_FAILURE(StartDieOne());
  ASSERT_NO_FATAL_FAILURE(StartDieZero());
  const Commands start = {{0xFF, 34}, {0xFF, 35}, {0xFF, 38}, {0xFF, 41}, {0xFF, 47}, {0xFF, 48}, {0xDD, 0}};
  const Commands seen = McuCommands(mcu->Frames());
  ASSERT_GE(seen.size(), start.size());
  EXPECT_EQ(Commands(seen.begin(), seen.begin() + 7), start);
  const auto frames = mcu->Frames();
  EXPECT_EQ(I32At(DataOf(frames, 0xFF, 34).at(0).bytes, 4), 0x0b);
  EXPECT_EQ(static_cast<uint32_t>(I32At(DataOf(frames, 0xFF, 35).at(0).bytes, 4)), 0x5a4e0404u);
  EXPECT_EQ(static_cast<uint32_t>(I32At(DataOf(frames, 0xFF, 38).at(0).bytes, 4)), 0x5a4e0400u);
  EXPECT_EQ(static_cast<uint32_t>(I32At(DataOf(frames, 0xFF, 47).at(0).bytes, 4)), 0x20260801u);

  // Only die 1 up: its identity, then 44 and 45 every cycle, never 46, and
  // no 0xBB 23 (that waits for both dies).
  RaiseGpio(54);
  ASSERT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xFF, 45}) >= 2; }, seconds(30)));
  const auto later = mcu->Frames();
  const Commands all = McuCommands(later);
  const auto at36 = std::find(all.begin(), all.end(), std::make_pair(0xFF, 36));
  ASSERT_NE(at36, all.end());
  EXPECT_EQ(*(at36 + 1), std::make_pair(0xFF, 39));
  EXPECT_EQ(*(at36 + 2), std::make_pair(0xFF, 42));
  EXPECT_EQ(static_cast<uint32_t>(I32At(DataOf(later, 0xFF, 36).at(0).bytes, 4)), kDie1Word1);
  EXPECT_EQ(static_cast<uint32_t>(I32At(DataOf(later, 0xFF, 39).at(0).bytes, 4)), kDie1Word2);
  const auto chip = DataOf(later, 0xFF, 42).at(0).bytes;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", chip[4 + i]);
  EXPECT_EQ(std::string(hex), "00112233445566778899aabbccddee0f");
  EXPECT_GE(Count(all, {0xFF, 44}), 2u);
  EXPECT_EQ(Count(all, {0xFF, 46}), 0u);
  EXPECT_EQ(Count(all, {0xBB, 23}), 0u);
  EXPECT_EQ(Count(all, {0xFF, 17}), 0u);
  // Die 1's temperatures: mean of channels 2, 3, 4, 7, 9, 10, AI0, AI1.
  const auto temps = DataOf(later, 0xFF, 45).back().bytes;
  EXPECT_EQ(I32At(temps, 4), (51 + 52 + 53 + 56 + 58 + 59) / 6);
  EXPECT_EQ(I32At(temps, 8), 54);
  EXPECT_EQ(I32At(temps, 12), 55);
  // The hottest temperature covers die 0 (49) and die 1 (59).
  EXPECT_EQ(I32At(DataOf(later, 0xEE, 85).back().bytes, 4), 59);

  // Board values: die 0 logs what it read, die 1 what die 0 pushed.
  const std::string t_log = "/opt/zn/run/znsmi/board_tsensor.log", p_log = "/opt/zn/run/znsmi/board_pmic.log";
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(die1 + p_log).empty(); }, seconds(20)));
  for (const std::string& root : {zn::emu::Root(), die1}) {
    ExpectLogLine(ReadFile(root + t_log), "temp:45");
    ExpectLogLine(ReadFile(root + p_log), "vin:12000 vout:850 iout:30000");
  }

  manager->Stop();
  responder->Stop();
  const std::string out = manager->Output();
  EXPECT_NE(out.find("PRODUCT ID: 0b000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MCU VERSION: MCU-V2.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vesk2 up\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("power down"), std::string::npos) << out;
  ExpectClean(out);
  ExpectClean(responder->Output());
}

TEST_F(InbandDaemon, KeepAliveOnceBothDiesAreUpEvenWithASilentDie) {
  ASSERT_NO_FATAL_FAILURE(StartDieOne());
  ASSERT_NO_FATAL_FAILURE(StartDieZero());
  RaiseGpio(54);
  ASSERT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xFF, 45}) >= 1; }, seconds(20)));
  // Die 2 comes up later (it has no link here: its identity is not
  // answered, and it is up all the same).
  RaiseGpio(57);
  ASSERT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xFF, 17}) >= 4; }, seconds(30)));
  {
    const auto frames = mcu->Frames();
    const Commands all = McuCommands(frames);
    EXPECT_EQ(Count(all, {0xBB, 23}), 1u);
    const auto bb23 = std::find(all.begin(), all.end(), std::make_pair(0xBB, 23));
    const auto ff17 = std::find(all.begin(), all.end(), std::make_pair(0xFF, 17));
    EXPECT_LT(bb23, ff17);
    // Each 0xFF 17 is followed by 0xBB 253 in the same opening; the toggle
    // starts at 0.
    std::vector<int> toggles;
    // (The last pair may still be on the wire.)
    for (size_t i = 0; i + 2 < frames.size(); ++i) {
      if (frames[i].kind != "command" || frames[i].cls != 0xFF || frames[i].command != 17) continue;
      toggles.push_back(frames[i].argument);
      EXPECT_EQ(frames[i + 1].kind, "ask");
      EXPECT_EQ(frames[i + 2].kind, "command");
      EXPECT_EQ(frames[i + 2].cls, 0xBB);
      EXPECT_EQ(frames[i + 2].command, 253);
    }
    ASSERT_GE(toggles.size(), 3u);
    EXPECT_EQ(std::vector<int>(toggles.begin(), toggles.begin() + 3), (std::vector<int>{0, 1, 0}));
  }
  // Die 1 falls silent: its exchanges time out, the keep-alive goes on.
  responder->Stop();
  const size_t before = Count(McuCommands(mcu->Frames()), {0xFF, 17});
  EXPECT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xFF, 17}) >= before + 3; }, seconds(40)));
  manager->Stop();
  const std::string out = manager->Output();
  EXPECT_NE(out.find("vesk3 up\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vesk2: hottest temperature query not answered\n"), std::string::npos) << out;
  ExpectClean(out);
}

// A board value the MCU does not give is neither logged nor pushed; a log
// file that cannot be written is reported and the daemon goes on. (Each
// cycle waits out the 6 s read timeout of the short reply.)
TEST_F(InbandDaemon, UnreadValuesAreNotLoggedAndFailedWritesReported) {
  auto script = zn_test::BoardMcuScript();
  script["faults"] = {{{"at", "command"}, {"class", "0xee"}, {"command", 17}, {"fault", "short_reply"}, {"times", -1}}};
  // The PMIC log's name is taken by a folder: its rewrite must fail.
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/run/znsmi/board_pmic.log"), 0);
  ASSERT_NO_FATAL_FAILURE(StartDieZero(script));
  ASSERT_TRUE(WaitUntil([&] { return Count(McuCommands(mcu->Frames()), {0xFF, 44}) >= 2; }, seconds(40)));
  EXPECT_FALSE(zn::platform::Exists("/opt/zn/run/znsmi/board_tsensor.log"));
  manager->Stop();
  const std::string out = manager->Output();
  EXPECT_NE(out.find("Failed to open log file /opt/zn/run/znsmi/board_pmic.log: Is a directory\n"),
            std::string::npos)
      << out;
  ExpectClean(out);
}

// Die 0's side of the link played by the test against die 1's daemon.
TEST_F(InbandDaemon, ResponderAnswersCommandsAndIgnoresOthers) {
  ASSERT_NO_FATAL_FAILURE(StartDieOne());
  uart_config cfg;
  ASSERT_EQ(uart_init(&cfg, "/dev/ttyS8"), 0);
  ASSERT_EQ(uart_setup(&cfg), 0);
  ASSERT_EQ(set_termios_vtime_vmin(&cfg, 50, 0), 0);  // 5 s per read at most
  auto send = [&](std::vector<uint8_t> bytes) {
    ASSERT_EQ(uart_send(&cfg, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  };
  auto recv = [&](size_t n) {
    std::vector<uint8_t> got(n);
    size_t done = 0;
    while (done < n) {
      const int r = uart_recv(&cfg, got.data() + done, static_cast<int>(n - done));
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    got.resize(done);
    return got;
  };
  const std::vector<uint8_t> ask = {0xB0, 0xB1}, ack = {'$', 'R', 'E', 'A', 'D', 'Y'};
  // Identity: three asks answered without acks.
  send(ask);
  EXPECT_EQ(I32At(recv(4), 0), static_cast<int32_t>(kDie1Word1));
  send(ask);
  EXPECT_EQ(I32At(recv(4), 0), static_cast<int32_t>(kDie1Word2));
  send(ask);
  EXPECT_EQ(recv(16).size(), 16u);
  // Command 7: acked, then ignored; the next ask starts afresh.
  send(ask);
  EXPECT_EQ(recv(6), ack);
  send({7, 0, 0, 0});
  send(ask);
  EXPECT_EQ(recv(6), ack);
  send({3, 0, 0, 0});
  EXPECT_EQ(I32At(recv(4), 0), 59);
  // Command 2: the board values go into die 1's logs.
  send(ask);
  EXPECT_EQ(recv(6), ack);
  send({2, 0, 0, 0});
  EXPECT_EQ(recv(6), ack);
  std::vector<uint8_t> values(16);
  const int32_t v[4] = {45, 12000, 850, 30000};
  std::memcpy(values.data(), v, 16);
  send(values);
  EXPECT_EQ(recv(6), ack);
  ExpectLogLine(ReadFile(die1 + "/opt/zn/run/znsmi/board_tsensor.log"), "temp:45");
  ExpectLogLine(ReadFile(die1 + "/opt/zn/run/znsmi/board_pmic.log"), "vin:12000 vout:850 iout:30000");
  // Command 1: the temperatures frame.
  send(ask);
  EXPECT_EQ(recv(6), ack);
  send({1, 0, 0, 0});
  const auto temps = recv(12);
  ASSERT_EQ(temps.size(), 12u);
  EXPECT_EQ(I32At(temps, 0), (51 + 52 + 53 + 56 + 58 + 59) / 6);
  uart_deinit(&cfg);
  responder->Stop();
  ExpectClean(responder->Output());
}

}  // namespace
