// mcu_burn_id, mcu_upgrade and mcu_version run as programs against the
// emulated MCU on a pseudo-terminal; what they sent is read from the MCU's
// frame record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mcu_link.h"
#include "mcu_peers.h"
#include "zn_test/program_run.h"
#include "zn_test/readme_block.h"

namespace {

using zn_test::EmulatedMcu;
using zn_test::McuCommands;
using zn_test::McuFrame;
using zn_test::ProgramRun;

ProgramRun RunTool(std::vector<std::string> args) {
  return zn_test::RunProgram(std::move(args), {{"ZN_EMU_ROOT", zn::emu::Root()}, {"ZN_PLATFORM", "emulated"}});
}

std::string Usage(const std::string& prog) {
  std::string u;
  for (const char* kind : {"id_core_board", "id_interface_board", "id_product", "id_board"}) {
    u += prog + " r " + kind + " \n";
  }
  for (const char* kind : {"id_core_board", "id_interface_board", "id_product", "id_board"}) {
    u += prog + " w " + kind + " [decstr] \n";
  }
  return u;
}

std::vector<McuFrame> DataFrames(const std::vector<McuFrame>& frames) {
  std::vector<McuFrame> out;
  for (const auto& f : frames) {
    if (f.kind == "data") out.push_back(f);
  }
  return out;
}

TEST(McuBurnId, WriteChecksTheText) {
  EmulatedMcu mcu;
  const std::string prog = MCU_BURN_ID;
  struct Case {
    std::string kind, text;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"id_product", "Q7" + std::string(15, '1'), 255, "product sn invalid\n" + Usage(prog)},
      {"id_product", "Q3123", 255, "product sn invalid\n" + Usage(prog)},
      {"id_board", "12345", 255, "board id len invalid\n" + Usage(prog)},
      {"id_core_board", "L5123", 255, "core board sn invalid\n" + Usage(prog)},
      {"id_interface_board", "L5" + std::string(11, '0'), 255, "interface board sn invalid\n" + Usage(prog)},
  };
  for (const auto& c : cases) {
    const auto run = RunTool({prog, "w", c.kind, c.text});
    EXPECT_EQ(run.status, c.status) << c.kind << " " << c.text;
    EXPECT_EQ(run.out, c.out) << c.kind << " " << c.text;
  }
  EXPECT_TRUE(mcu.Frames().empty()) << "a refused text went to the MCU";

  const auto run = RunTool({prog, "w", "id_board", "1234"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(McuCommands(mcu.Frames()), (std::vector<std::pair<int, int>>{{0xFF, 32}}));
  const auto data = DataFrames(mcu.Frames());
  ASSERT_EQ(data.size(), 1u);
  std::vector<uint8_t> expected(80, 0);
  for (int i = 0; i < 4; ++i) expected[4 + i] = static_cast<uint8_t>('1' + i);
  EXPECT_EQ(data[0].bytes, expected);
}

TEST(McuBurnId, ReadShowsTheKindOrEmpty) {
  EmulatedMcu mcu(nlohmann::json{{"replies", {{"0xff/33", "Q2AB0123456789XYZ"}}}});
  const std::string prog = MCU_BURN_ID;
  struct Case {
    const char* kind;
    const char* out;
  };
  const Case cases[] = {{"id_core_board", "empty\n"},
                        {"id_interface_board", "empty\n"},
                        {"id_product", "Q2AB0123456789XY\n"},
                        {"id_board", "Q2AB\n"}};
  for (const auto& c : cases) {
    const auto run = RunTool({prog, "r", c.kind});
    EXPECT_EQ(run.status, 0) << c.kind;
    EXPECT_EQ(run.out, c.out) << c.kind;
  }
  // What the MCU stores with command 32 it gives back with command 33.
  mcu.SetScript(nlohmann::json::object());
  ASSERT_EQ(RunTool({prog, "w", "id_core_board", "D5CB0001"}).status, 0);
  EXPECT_EQ(RunTool({prog, "r", "id_core_board"}).out, "D5CB0001\n");
  EXPECT_EQ(RunTool({prog, "r", "id_product"}).out, "empty\n");
}

TEST(McuBurnId, ArgumentsAndDie) {
  const std::string prog = MCU_BURN_ID;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Without a command nothing is done: the usage and 255 (as for any refusal).
  const Case cases[] = {{{}, 255},          {{"-h"}, 0},
                        {{"x", "id_board"}, 255}, {{"r", "id_serial"}, 255},
                        {{"r"}, 255},       {{"w", "id_board"}, 255},
                        {{"r", "id_board", "extra"}, 255}, {{"w", "id_board", "1234", "extra"}, 255}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {prog};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunTool(args);
    EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, Usage(prog)) << testing::PrintToString(c.args);
  }
  // Die 1: refused before any port step (no MCU runs: the port is missing
  // and the lock file is never made).
  zn_test::EditDie([](nlohmann::json& die) { die["registers"]["0x1060050"] = "0x10b"; });
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{prog, "r", "id_board"}, std::vector<std::string>{prog, "w", "id_board", "1234"}}) {
    const auto run = RunTool(args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "only support vesk1\n");
  }
  EXPECT_FALSE(zn::platform::Exists(zn::platform::kMcuPortLockPath));
}

TEST(McuUpgrade, FirmwareGoesInPackets) {
  EmulatedMcu mcu;
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, uint32_t>> packets;  // more, length
  };
  const Case cases[] = {{64, {{0, 64}}}, {65, {{1, 64}, {0, 1}}}, {129, {{1, 64}, {1, 64}, {0, 1}}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> image(c.size);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    std::ofstream("fw.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const size_t before = mcu.Frames().size();
    const auto run = RunTool({MCU_UPGRADE, "fw.bin"});
    EXPECT_EQ(run.status, 0) << run.out;
    const auto all = mcu.Frames();
    const std::vector<McuFrame> frames(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(McuCommands(frames), (std::vector<std::pair<int, int>>{{0xCC, 23}})) << c.size;
    const auto data = DataFrames(frames);
    ASSERT_EQ(data.size(), c.packets.size()) << c.size;
    size_t at = 0;
    for (size_t p = 0; p < data.size(); ++p) {
      std::vector<uint8_t> expected(80, 0);
      expected[0] = static_cast<uint8_t>(c.packets[p].first);
      expected[4] = static_cast<uint8_t>(c.packets[p].second);
      std::copy(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + c.packets[p].second),
                expected.begin() + 8);
      at += c.packets[p].second;
      EXPECT_EQ(data[p].bytes, expected) << c.size << " bytes, packet " << p;
    }
  }
}

TEST(McuUpgrade, ArgumentsAndFile) {
  const auto none = RunTool({MCU_UPGRADE});
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, std::string("Usage: ") + MCU_UPGRADE + " mcu_firmware_path\n");
  const auto missing = RunTool({MCU_UPGRADE, "no-such-firmware.bin"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
}

// What is no image (an empty file, a folder, a device) is refused before
// the port is opened: the MCU sees no frame, not even the upgrade command.
// (A FIFO is among the cases of tests/demo/test_program_files.py, which runs
// each with a deadline.)
TEST(McuUpgrade, NoImageNeverReachesThePort) {
  EmulatedMcu mcu;
  std::ofstream("empty.bin", std::ios::trunc).flush();
  ASSERT_EQ(mkdir("folder.bin", 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", "zero.bin"), 0);
  for (const char* image : {"empty.bin", "folder.bin", "zero.bin"}) {
    const auto run = RunTool({MCU_UPGRADE, image});
    EXPECT_EQ(run.status, 255) << image;
    EXPECT_EQ(run.out, "") << image;
  }
  EXPECT_TRUE(mcu.Frames().empty()) << McuCommands(mcu.Frames()).size() << " commands reached the MCU";
}

// A refusal names the image on one line: its control characters escaped.
TEST(McuUpgrade, ARefusalNamesTheFileOnOneLine) {
  EmulatedMcu mcu;
  const auto run = zn_test::RunCaptured([&] {
    setenv("ZN_EMU_ROOT", zn::emu::Root().c_str(), 1);
    setenv("ZN_PLATFORM", "emulated", 1);
    dup2(1, 2);
    execl(MCU_UPGRADE, MCU_UPGRADE, "no\nsuch.bin", static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(run.status, 255) << run.out;
  EXPECT_EQ(run.out, "Error: Cannot open file no\\nsuch.bin for reading: No such file or directory\n");
  EXPECT_TRUE(mcu.Frames().empty());
}

// The image is the user's file, used as given: a path under /dev names the
// machine's device, never a file of the emulated die's root. Each path is
// also a valid image file in the die's root, which the tool must not take.
TEST(McuUpgrade, ThePathNamesTheUsersFileNotTheDies) {
  EmulatedMcu mcu;
  const char* const paths[] = {"/dev/zero", "/dev/null"};
  for (const char* path : paths) {
    const std::string in_die = zn::emu::RootPath(path);
    std::filesystem::create_directories(std::filesystem::path(in_die).parent_path());
    std::ofstream(in_die, std::ios::binary | std::ios::trunc) << std::string(100, 'i');
    // Standard error is the refusal's line: it goes with standard output.
    const auto run = zn_test::RunCaptured([&] {
      setenv("ZN_EMU_ROOT", zn::emu::Root().c_str(), 1);
      setenv("ZN_PLATFORM", "emulated", 1);
      dup2(1, 2);
      execl(MCU_UPGRADE, MCU_UPGRADE, path, static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(run.status, 255) << path << ": " << run.out;
    EXPECT_EQ(run.out, std::string("Error: Cannot open file ") + path + " for reading: not a regular file\n") << path;
    std::filesystem::remove(in_die);
  }
  EXPECT_TRUE(mcu.Frames().empty()) << McuCommands(mcu.Frames()).size() << " commands reached the MCU";
}

TEST(McuVersion, PrintsTheVersionOrTheFailedStep) {
  {
    const auto run = RunTool({MCU_VERSION});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "Open /dev/ttyS3 failed.\nMCU version not read: lock or open of the MCU port (-1)\n");
  }
  EmulatedMcu mcu(nlohmann::json{{"replies", {{"0xdd/0", "MCU-V2.1.0-20261217"}}}});
  const auto run = RunTool({MCU_VERSION});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "MCU VERSION: MCU-V2.1.0-20261\n");
  EXPECT_EQ(McuCommands(mcu.Frames()), (std::vector<std::pair<int, int>>{{0xDD, 0}}));

  mcu.SetScript({{"faults", {{{"at", "ask"}, {"fault", "wrong_ack"}}}}});
  const auto refused = RunTool({MCU_VERSION});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "MCU version not read: no ack to the ask (-3)\n");
  // A failed upgrade and a failed identity write are failures too.
  mcu.SetScript({{"faults", {{{"at", "command"}, {"fault", "wrong_ack"}, {"times", -1}}}}});
  std::ofstream("fw.bin", std::ios::trunc) << "firmware";
  const auto upgrade = RunTool({MCU_UPGRADE, "fw.bin"});
  EXPECT_EQ(upgrade.status, 255);
  EXPECT_EQ(upgrade.out, "MCU upgrade failed: no ack to the command\n");
  const auto burn = RunTool({MCU_BURN_ID, "w", "id_board", "7"});
  EXPECT_EQ(burn.status, 255);
  EXPECT_EQ(burn.out, "identity not stored: no ack to the command (-5)\n");
}

// An MCU that sends the right answer one byte at a time, each byte inside the
// 6 s read timeout, would stretch an exchange for as long as the answer is
// long. Every exchange ends at its deadline instead, with status 255 and the
// step named. The die's time scale S shortens the deadline to 18 s / S of
// real time; the peer's gaps are real time, so each trickle below takes at
// least twice as long as the deadline allows, however loaded the machine.
TEST(McuTools, ATricklingMcuEndsEachExchangeAtItsDeadline) {
  static_assert(MCU_EXCHANGE_DEADLINE_S == 18, "the messages below name the deadline");
  zn_test::EditDie([](nlohmann::json& die) { die["time_scale"] = 6; });  // deadline: 3 s of real time
  std::vector<uint8_t> image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  std::ofstream("fw.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  struct Case {
    std::vector<std::string> args;
    nlohmann::json fault;
    std::string out;
    size_t data_frames;  // sent before the tool gave up
  };
  const Case cases[] = {
      // 16 reply bytes 2 s apart: 30 s.
      {{MCU_VERSION},
       {{"at", "command"}, {"fault", "trickle"}, {"gap_ms", 2000}},
       "MCU version not read: reply incomplete (-5), deadline of 18 s passed\n",
       0},
      // The ack to the ask, 6 bytes 2 s apart: 10 s.
      {{MCU_BURN_ID, "r", "id_board"},
       {{"at", "ask"}, {"fault", "trickle"}, {"gap_ms", 2000}},
       "identity not read: no ack to the ask (-3), deadline of 18 s passed\n",
       0},
      {{MCU_BURN_ID, "w", "id_board", "1234"},
       {{"at", "data"}, {"fault", "trickle"}, {"gap_ms", 2000}},
       "identity not stored: no ack to the data (-7), deadline of 18 s passed\n",
       1},
      // 1000 bytes are 16 packets; the first one's ack trickles.
      {{MCU_UPGRADE, "fw.bin"},
       {{"at", "data"}, {"fault", "trickle"}, {"gap_ms", 2000}},
       "MCU upgrade failed: no ack to packet 1 of 16, deadline of 18 s passed\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EmulatedMcu mcu(nlohmann::json{{"faults", {c.fault}}});  // a new peer: no trickle left from the case before
    const auto run = RunTool(c.args);
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(DataFrames(mcu.Frames()).size(), c.data_frames);
  }
}

// Each packet of an upgrade is an exchange of its own: a slow MCU whose every
// ack takes a sixth of the deadline completes an upgrade that takes longer
// than one deadline.
TEST(McuTools, EachUpgradePacketHasItsOwnDeadline) {
  zn_test::EditDie([](nlohmann::json& die) { die["time_scale"] = 3; });  // deadline: 6 s of real time
  // Every ack: 6 bytes 200 ms apart, 1 s; 16 packets and the opening, 17 s.
  EmulatedMcu mcu(nlohmann::json{
      {"faults", {{{"at", "data"}, {"fault", "trickle"}, {"gap_ms", 200}, {"times", -1}}}}});
  std::ofstream("fw.bin", std::ios::binary | std::ios::trunc) << std::string(1000, 'f');
  const auto run = RunTool({MCU_UPGRADE, "fw.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(DataFrames(mcu.Frames()).size(), 16u);
}

// README's MCU example, run by a shell as written, from a checkout whose build
// folder is this build: the tool starts right after the MCU (the MCU returns
// only once its port is there), prints the version, and the example leaves no
// folder behind; the MCU it stops removes its port. The die's MCU comes up
// late (half a second before its port is there), so an example whose tool
// does not wait for the port fails every time, not only when it wins a race.
// Repeatable in one process (--gtest_repeat): the folders are made afresh.
TEST(McuTools, ReadmeExampleRunsAsWritten) {
  namespace fs = std::filesystem;
  const std::string example = zn_test::ReadmeBlock(ZN_README, "\"$bin/mcu_version\"");
  ASSERT_NE(example.find("znemu_serial\" mcu"), std::string::npos) << "README.md has no MCU example";
  zn_test::EditDie([](nlohmann::json& die) { die["serial_publish_delay_ms"] = 500; });
  const fs::path here = fs::current_path();
  fs::remove_all("checkout");
  fs::remove_all("scratch_parent");
  fs::create_directories("checkout");
  fs::create_directories("scratch_parent");
  fs::create_symlink(fs::path(MCU_VERSION).parent_path().parent_path(), "checkout/build");
  const std::string port = zn::emu::Root() + "/dev/ttyS3";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto run = zn_test::RunCaptured([&] {
      if (chdir("checkout") != 0) return 126;
      setenv("TMPDIR", (here / "scratch_parent").c_str(), 1);
      setenv("ZN_EMU_ROOT", zn::emu::Root().c_str(), 1);
      setenv("ZN_PLATFORM", "emulated", 1);
      // timeout ends the example's whole process group (the MCU included)
      // should it hang.
      execl("/usr/bin/timeout", "timeout", "60", "/bin/bash", "-c", example.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(run.status, 0) << example;
    EXPECT_EQ(run.out, "MCU VERSION: MCU-1.0\n") << example;
    EXPECT_TRUE(fs::is_empty(here / "scratch_parent"));
    EXPECT_TRUE(zn_test::WaitUntil([&] { return access(port.c_str(), F_OK) != 0; }, std::chrono::seconds(10)))
        << "the MCU left " << port;
  }
}

// --background returns once the port is published, with the serving
// process's id, or with 1 when it cannot be published. An MCU that stops
// leaves the port of an MCU started after it on the same path.
TEST(McuTools, BackgroundMcuAndALaterMcuOnThePort) {
  const std::vector<std::pair<std::string, std::string>> env = {{"ZN_EMU_ROOT", zn::emu::Root()},
                                                                 {"ZN_PLATFORM", "emulated"}};
  const auto refused = zn_test::RunProgram({ZN_SERIAL_PEER, "mcu", "--port", "/etc/ttyS3", "--background"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");

  EmulatedMcu first(nlohmann::json{{"replies", {{"0xdd/0", "FIRST"}}}});
  std::ofstream("second.json") << R"({"replies": {"0xdd/0": "SECOND"}})";
  const auto started = zn_test::RunProgram({ZN_SERIAL_PEER, "mcu", "--script", "second.json", "--background"}, env);
  ASSERT_EQ(started.status, 0);
  const pid_t second = static_cast<pid_t>(std::stol(started.out));
  ASSERT_GT(second, 0);
  first.Stop();  // SIGTERM, waited for
  const std::string port = zn::emu::Root() + "/dev/ttyS3";
  EXPECT_EQ(access(port.c_str(), F_OK), 0) << "the first MCU removed the second one's port";
  EXPECT_EQ(RunTool({MCU_VERSION}).out, "MCU VERSION: SECOND\n");
  kill(second, SIGTERM);
  EXPECT_TRUE(zn_test::WaitUntil([&] { return access(port.c_str(), F_OK) != 0; }, std::chrono::seconds(10)));
}

// The record file is the user's own, opened once before the port is
// published: a link at its name, or a second name (a hard link) of another
// file, is refused (status 1, no port, the line) and the file it leads to is
// left as it was.
TEST(McuTools, RecordFileThatIsALinkOrASecondNameIsRefused) {
  const std::vector<std::pair<std::string, std::string>> env = {{"ZN_EMU_ROOT", zn::emu::Root()},
                                                                 {"ZN_PLATFORM", "emulated"}};
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const struct {
    const char* what;
    int (*plant)(const char* victim, const char* name);
    const char* why;  // the reason the line gives
  } cases[] = {
      {"a symbolic link", [](const char* v, const char* n) { return symlink(v, n); }, "it is a symbolic link"},
      {"a second name", [](const char* v, const char* n) { return link(v, n); },
       "it is a second name of a file (it has 2 names)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("frames.jsonl");
    { std::ofstream("victim.txt", std::ios::trunc) << "kept"; }
    ASSERT_EQ(c.plant("victim.txt", "frames.jsonl"), 0);
    const auto run = zn_test::RunCaptured([&] {
      dup2(1, 2);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execl(ZN_SERIAL_PEER, ZN_SERIAL_PEER, "mcu", "--record", "frames.jsonl", "--background",
            static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(run.status, 1) << run.out;
    if (run.status == 0) kill(static_cast<pid_t>(std::stol(run.out)), SIGTERM);
    EXPECT_NE(run.out.find(std::string("znemu_serial: the record file frames.jsonl is not used: ") + c.why),
              std::string::npos)
        << run.out;
    std::stringstream kept;
    kept << std::ifstream("victim.txt").rdbuf();
    EXPECT_EQ(kept.str(), "kept");
    EXPECT_NE(access((zn::emu::Root() + "/dev/ttyS3").c_str(), F_OK), 0) << "the port was published";
  }
}

}  // namespace
