// pcie_second_stage as a program on die 0: its inner dies are the emulated
// boards 0 and 1 (their boot code runs in this process from die.json
// scripts), its own registers are the die's register file, reached with
// "devmem" through the platform's runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bringup_fixtures.h"
#include "emulator/emu.h"
#include "zn_test/program_run.h"

namespace {

using bringup_test::SetBoards;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string DevmemRead(const std::string& address) {
  std::string out;
  int status = -1;
  EXPECT_EQ(zn::platform::RunProgram({"devmem", address, "32"}, &out, &status), 0);
  EXPECT_EQ(status, 0);
  return out;
}

bool Recorded(const std::vector<std::string>& argv) {
  const auto commands = zn::platform::RecordedCommands();
  return std::find(commands.begin(), commands.end(), argv) != commands.end();
}

zn_test::ProgramRun SecondStage(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZN_PCIE_SECOND_STAGE};
  argv.insert(argv.end(), args.begin(), args.end());
  return zn_test::RunProgram(argv);
}

TEST(SecondStage, StartsBothInnerDiesOrReportsTheOnesThatStayedSilent) {
  struct Case {
    const char* name;
    std::vector<json> scripts;
    const char* bits;  // what die 0's 0x284071C reads afterwards
    std::vector<std::string> start_status;
    std::vector<const char*> printed;
    bool die2_bridged;
  };
  const Case cases[] = {
      {"both dies start", {json::object(), json::object()}, "0x00000003\n", {"start_status 1 2"},
       {"chip 0 vesk1 result = 1\n", "chip 1 vesk2 result = 1\n", "vesk1 启动成功\n", "vesk2 启动成功\n"}, true},
      {"die 2 silent", {json::object(), json{{"finished", false}}}, "0x00000001\n", {"start_status 1 1"},
       {"chip 1 timeout\n", "chip 1 vesk2 result = 0\n", "vesk2 启动失败\n"}, false},
      {"no inner die", {}, "0x00000000\n", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBoards(c.scripts);
    ::unlink((zn::emu::Root() + "/commands.log").c_str());
    bringup_test::WriteImages("/opt/vesk_image");
    zn_test::ProgramRun run;
    {
      auto models = bringup_test::StartModels(static_cast<int>(c.scripts.size()));
      run = SecondStage({"168430090"});  // 10.10.10.10
    }
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* text : c.printed) EXPECT_TRUE(Contains(run.out, text)) << text << "\n" << run.out;
    EXPECT_EQ(DevmemRead("0x284071C"), c.bits);
    EXPECT_EQ(DevmemRead("0x2840718"), "0x00000001\n");
    EXPECT_TRUE(Recorded({"devmem", "0x2840718", "w", "0x1"}));
    std::vector<std::string> start_status;
    for (const auto& r : zn::emu::PcieBoardRecords(0)) {
      if (r.rfind("start_status", 0) == 0) start_status.push_back(r);
    }
    EXPECT_EQ(start_status, c.start_status);
    EXPECT_EQ(Recorded({"ip", "link", "set", "dev", "ceth0", "master", "br0"}), !c.scripts.empty());
    EXPECT_EQ(Recorded({"ip", "link", "set", "dev", "ceth1", "up"}), c.die2_bridged);
    const std::string log = bringup_test::BringupLog();
    if (c.scripts.empty()) {
      EXPECT_TRUE(Contains(log, "[ERROR] board 0 :open fail.\n")) << log;
      continue;
    }
    // The inner dies take the board number and product id of die 0 and the segment.
    for (int die = 0; die < 2; ++die) {
      EXPECT_EQ(bringup_test::Sysctrl(die, 0x72C), 11u);
      EXPECT_EQ(bringup_test::Sysctrl(die, 0x710), 168430090u);
    }
    EXPECT_EQ(bringup_test::ChipBytes(1, 0x440000000, 29), "image rootfs_vesk1_vesk2.cpio");
    EXPECT_TRUE(Contains(log, "[INFO] board 1 ddr 2 trainning end\n")) << log;
    EXPECT_TRUE(Recorded({"devmem", "0x284072C", "32", "11"}));
  }
}

TEST(SecondStage, ASegmentThatIsMissingOrNotANumberEndsWithUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"ten"}, {"-1"}, {"4294967296"}, {"1", "2"}}) {
    const auto run = SecondStage(args);
    EXPECT_EQ(run.status, 1) << (args.empty() ? "" : args[0]);
  }
  const auto help = SecondStage({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "usage: pcie_second_stage SEGMENT")) << help.out;
  EXPECT_FALSE(zn::platform::Exists(kBringupLogPath)) << "nothing is started";
}

}  // namespace
