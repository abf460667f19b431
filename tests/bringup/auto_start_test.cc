// pcie_auto_start against emulated boards whose boot code follows die.json
// scripts: the address plan, the per-board sequence and its outcome (status
// words, result array, die address map, count reported to the driver), and
// the boards that fail on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bringup_fixtures.h"
#include "emulator/emu.h"
#include "pcie_requests.h"

namespace {

using bringup_test::BringupLog;
using bringup_test::DieFile;
using bringup_test::SetBoards;
using bringup_test::StartModels;
using bringup_test::Sysctrl;
using nlohmann::json;

constexpr uint32_t kBase = (10u << 24) | (20u << 16) | (30u << 8) | 40u;  // 10.20.30.40
char kImages[] = "images";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> StartStatus(int board) {
  std::vector<std::string> out;
  for (const auto& r : zn::emu::PcieBoardRecords(board)) {
    // With start position 0, rfind can match only at index 0, which makes this a prefix test.
    if (r.rfind("start_status", 0) == 0) out.push_back(r);
  }
  return out;
}

TEST(AutoStart, AddressPlanThatDoesNotFitStartsNothing) {
  struct Case {
    uint32_t base;
    int boards;
    // 0 means that a run took place, even if every board in it timed out; 1 means that the
    // arguments were refused before any board was touched.
    int result;
  };
  // A board needs four consecutive last octets, base to base + 3, so 253 already fails: 253 + 3 =
  // 256 would carry into the third octet. The last two rows differ by a single board and so
  // bracket the limit on the third octet.
  const Case cases[] = {
      {0x0A141EFD, 1, 1},  // last octet 253
      {0x0A141EFE, 1, 1},
      {0x0A141EFF, 1, 1},
      {0x0A14FA01, 6, 1},  // third octet 250 + six boards passes 255
      {0x0A14FA01, 5, 0},  // five boards take third octets 250 .. 254
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " with " << std::dec << c.boards << " boards");
    // Boards whose boot loader never becomes ready: the run ends on its time limit.
    SetBoards(std::vector<json>(static_cast<size_t>(c.boards), json{{"stuck_bit", 1}}));
    ::unlink(zn::platform::MapPath(kBringupLogPath).c_str());
    EXPECT_EQ(pcie_auto_start(kImages, c.base, nullptr), c.result);
    // The log was deleted just before the call, so its presence can only come from this iteration.
    EXPECT_EQ(zn::platform::Exists(kBringupLogPath), c.result == 0) << "the log is opened only for a run";
    for (int b = 0; b < c.boards; ++b) {
      // Register 0x710 receives the board's host address before the wait for the boot code, so it
      // is set even on boards that never become ready. In the last row board 4 gets 0x0A14FA01 + 4
      // * 256 = 0x0A14FE01. After a refusal it must still read 0.
      EXPECT_EQ(Sysctrl(b, 0x710), c.result == 0 ? c.base + static_cast<uint32_t>(b) * 256 : 0u) << b;
    }
  }
}

TEST(AutoStart, SearchFindsBoardNodesAndTheDiagnosticsPrintTheTableAndRecords) {
  SetBoards({json::object(), json::object()});
  const std::vector<device_info> found = search_device();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_STREQ(found[1].device_pathname, "/dev/Q710x1");
  EXPECT_STREQ(found[1].device_buf_pathname, "1");
  EXPECT_STREQ(found[1].class_pathname, "/sys/class/hx/Q710x1");
  EXPECT_EQ(found[1].status, -3);
  EXPECT_EQ(found[1].list_index, 1u);
  // Two boards were found, yet this count is 1, so it must not be used as the number of boards.
  EXPECT_EQ(get_dev_info_cnt(), 1);
  testing::internal::CaptureStdout();
  dump_dev_info();
  dump_device_info(found);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"---------------------------0-------------------------\n", "dev_file_prefix: /dev/Q710x\n",
                           "dev type: easic\n", "device id: 1\n", "class pathname: /sys/class/hx/Q710x0\n"}) {
    EXPECT_TRUE(Contains(out, line)) << line << out;
  }
  char path[] = "/sys/devices/pci0000:00/0000:00:01.0/hx/Q710x0";
  // The old content shows that the buffer is overwritten rather than appended to. The expected
  // name is the path component just before the class directory.
  char bus[256] = "stale";
  get_bus_name(path, bus);
  EXPECT_STREQ(bus, "0000:00:01.0");
}

TEST(AutoStart, AnImageDirectoryThatDoesNotFitTheRecordStartsNothing) {
  SetBoards({json::object()});
  // The two lengths straddle the limit: 255 characters and the terminator fill 256 bytes, and one
  // character more no longer fits.
  const std::string longest(255, 'd'), too_long(256, 'd');
  EXPECT_EQ(pcie_auto_start(too_long.c_str(), kBase, nullptr), 1);
  EXPECT_EQ(pcie_auto_start(nullptr, kBase, nullptr), 1);
  // These two checks must come before the accepted call below, which opens the log and writes
  // 0x710.
  EXPECT_FALSE(zn::platform::Exists(kBringupLogPath));
  EXPECT_EQ(Sysctrl(0, 0x710), 0u);
  // 255 characters fit: the board starts (and waits in vain for its boot code).
  EXPECT_EQ(pcie_auto_start(longest.c_str(), kBase, nullptr), 0);
  EXPECT_EQ(Sysctrl(0, 0x710), kBase);
}

TEST(AutoStart, BoardsStartInParallelAndTheOutcomeReachesMapResultAndDriver) {
  // Nodes 0 and 2 (node 1 is missing): device ids 0 and 2, segments base and base + 256.
  SetBoards({json::object(), nullptr, json{{"product_id", 11}, {"started", 3}}});
  // Removing the node leaves a gap in the numbering. Board 2 keeps its device id 2 but is the
  // second board found, so its segment is base + 256, not base + 512.
  zn_test::RemoveDieFile("/dev/Q710x1");
  bringup_test::WriteImages(kImages);
  auto models = StartModels(1);
  // Held by name, unlike board 0's model, because the done bits and DDR blocks it saw are read
  // below. Both models must live through the call, since the bring-up waits for their answers.
  zn::emu::PcieBootModel board2(2);

  uint32_t result[1 + 5 * 2] = {};
  ASSERT_EQ(pcie_auto_start(kImages, kBase, result), 0);

  const uint32_t seg2 = kBase + 256;
  // The first word counts the boards found; five words per board follow: status, host address and
  // three die addresses. A status has the device id from bit 8 up and four outcome bits below: bit
  // 0 for the host network, bit 1 for die 0, bits 2 and 3 for the other two dies. So 0x20F is
  // device 2 with everything up.
  const uint32_t expected[] = {2,
                               0x0F, kBase, kBase + 1, kBase + 2, kBase + 3,
                               0x20F, seg2, seg2 + 1, seg2 + 2, seg2 + 3};
  EXPECT_EQ(std::vector<uint32_t>(result, result + 11), std::vector<uint32_t>(expected, expected + 11));
  EXPECT_EQ(DieFile(kDeviceIpMapPath),
            "[board0]\nhost_ip=10.20.30.40\nvesk0_ip=10.20.30.41\nvesk1_ip=10.20.30.42\nvesk2_ip=10.20.30.43\n"
            "[board2]\nhost_ip=10.20.31.40\nvesk0_ip=10.20.31.41\nvesk1_ip=10.20.31.42\nvesk2_ip=10.20.31.43\n");
  EXPECT_EQ(StartStatus(0), std::vector<std::string>{"start_status 1 2"}) << "request 0x91A on board 0";
  EXPECT_EQ(Sysctrl(2, 0x710), seg2);
  EXPECT_EQ(Sysctrl(2, 0x720), 2u);

  // Die 0's images in order at their selector-0 addresses, each in place.
  EXPECT_EQ(bringup_test::TransferAddresses(2),
            (std::vector<uint64_t>{0x3FF020A00, 0x3FF020200, 0x3FF020200, 0x3FF020200, 0x400000A00, 0x4006FFA00,
                                   0x440000000, 0x4007FFA00}));
  // Each image file contains its own name, so reading the text back proves that the right file
  // landed here. 17 characters are enough to tell rootfs.cpio from rootfs_vesk1_vesk2.cpio.
  EXPECT_EQ(bringup_test::ChipBytes(2, 0x4006FFA00, 18), "image q710.dtb.img");
  EXPECT_EQ(bringup_test::ChipBytes(2, 0x440000000, 17), "image rootfs.cpio");
  // Eight transfers give only five done bits, because the three DDR blocks set none. Bit 4 appears
  // twice, once for the device tree and once for the root file system.
  EXPECT_EQ(board2.DoneBits(), (std::vector<uint32_t>{1, 2, 4, 4, 8}));
  const auto blocks = board2.DdrBlocks();
  // Must stop the test on a mismatch, as the loop below indexes three blocks.
  ASSERT_EQ(blocks.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    // WriteImages gives file k the frequency 3200 + k, so this also checks that the files were
    // sent in order.
    EXPECT_EQ(blocks[k].frequency, 3200u + k);
    // Code 2 marks the last block of a configuration. Each of these files fits in one block, so
    // code 1, which announces more, does not occur.
    EXPECT_EQ(blocks[k].code, 2u);
  }
  EXPECT_EQ(blocks[0].length, 64u);

  // The host's network interfaces, from argument vectors.
  const auto commands = zn::platform::RecordedCommands();
  // The boards run in parallel, so the commands are looked up without regard to order. The
  // interface number follows the device id (ceth2), while the address follows the position among
  // the boards found.
  for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
           {"sudo", "ifconfig", "ceth0", "10.20.30.40"},
           {"sudo", "tc", "qdisc", "add", "dev", "ceth0", "root", "pfifo_fast"},
           {"sudo", "ifconfig", "ceth2", "10.20.31.40"},
           {"sudo", "tc", "qdisc", "add", "dev", "ceth2", "root", "pfifo_fast"}}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c[2];
  }
  const std::string log = BringupLog();
  for (const char* line : {"] [INFO] board 2 start.\n", "] [INFO] board 2 product_id = 11\n",
                           "] [INFO] board 2 ddr1 path = images/ddr_config_bin/11/ddr1_cfg.bin\n",
                           "] [INFO] board 2 dtb path = images/dtb/11/\n", "] [INFO] board 2 vesk1 vesk2 ok .\n",
                           "] [INFO] board 0 :sudo ifconfig ceth0 10.20.30.40 ok .\n",
                           "] [ERROR] board 0 :set_board_start_status ok.\n", "] [INFO] complete \n\n"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
  // The colon directly after the number selects the per-board failure lines; messages written as
  // "board 0 :" do not match.
  EXPECT_FALSE(Contains(log, "[ERROR] board 0: ")) << log;
}

TEST(AutoStart, DiesThatNeverReportLeaveDieZeroAndTheNetworkAndAreNotCounted) {
  SetBoards({json{{"finished", false}}});
  bringup_test::WriteImages(kImages);
  auto models = StartModels(1);
  uint32_t result[6] = {};
  ASSERT_EQ(pcie_auto_start(kImages, kBase, result), 0);
  // 0x3 leaves only the network and die 0 bits, and a die that did not come up has address 0
  // instead of its planned one. The first word is still 1, as it counts boards found, whereas the
  // count reported to the driver below is 0, as it takes only boards with all four bits.
  EXPECT_EQ(std::vector<uint32_t>(result, result + 6), (std::vector<uint32_t>{1, 0x3, kBase, kBase + 1, 0, 0}));
  EXPECT_EQ(DieFile(kDeviceIpMapPath), "[board0]\nhost_ip=10.20.30.40\nvesk0_ip=10.20.30.41\n");
  const std::string log = BringupLog();
  EXPECT_TRUE(Contains(log, "[ERROR] board 0 vesk1 vesk2 timeout .\n")) << log;
  EXPECT_TRUE(Contains(log, "[ERROR] board 0: vesk1启动失败.\n")) << log;
  EXPECT_TRUE(Contains(log, "[ERROR] board 0: vesk2启动失败.\n")) << log;
  EXPECT_FALSE(Contains(log, "host ip 配置失败")) << log;
  EXPECT_EQ(StartStatus(0), std::vector<std::string>{"start_status 1 0"});
}

TEST(AutoStart, NoBoardWritesAnEmptyMapAndCannotReportTheCount) {
  SetBoards({});
  zn_test::WriteDieFile(kDeviceIpMapPath, "[board0]\nhost_ip=1.2.3.4\n");  // a stale map of an earlier run
  // The array has room for the count alone; 99 shows that the 0 is really written.
  uint32_t result[1] = {99};
  ASSERT_EQ(pcie_auto_start(kImages, kBase, result), 0);
  EXPECT_EQ(result[0], 0u);
  // DieFile returns an empty string for a missing file too, so existence has to be checked
  // separately.
  EXPECT_TRUE(zn::platform::Exists(kDeviceIpMapPath));
  EXPECT_EQ(DieFile(kDeviceIpMapPath), "");
  const std::string log = BringupLog();
  EXPECT_TRUE(Contains(log, "[ERROR] 服务器没有连接板卡\n")) << log;
  // The count is reported through board 0's node, which does not exist here.
  EXPECT_TRUE(Contains(log, "[ERROR] board 0 :open fail.\n")) << log;
}

// A board that fails on the way keeps only its number (or, past die 0, the
// bits it earned) and says why in the log; the other board is not held up.
TEST(AutoStart, FailingBoardsEndWithTheirReason) {
  struct Case {
    const char* name;
    json script;
    std::vector<std::string> failing_commands;
    int failing_transfer;  // 0-based index of the board's transfer request that fails; -1: none
    uint32_t status;
    const char* log;
  };
  // A board that stops before die 0 is up ends with 0x000. A failed host command costs only bit 0,
  // hence 0x00E. Transfer 0 is the boot loader and transfer 1 the first DDR block.
  const Case cases[] = {
      {"no product id", {{"product_id", 0}}, {}, -1, 0x000, "[ERROR] board 0 vesk0 read product timeout .\n"},
      {"kernel never ready", {{"stuck_bit", 8}}, {}, -1, 0x000,
       "[ERROR] board 0 ready bit 0x8 for images/Image.img timeout.\n"},
      {"die 0 never up", {{"os_up", false}}, {}, -1, 0x000, "[ERROR] board 0 vesk0 timeout .\n"},
      {"DDR block lost", json::object(), {}, 1, 0x000, "[ERROR] board 0 :ddr0 trainning fail.\n"},
      // The board's boot code is told the boot loader is done and decides to go on.
      {"boot loader lost", json::object(), {}, 0, 0x00F,
       "[ERROR] board 0 transfer of images/bl2.img to 0x3ff020a00 failed.\n"},
      {"address command fails", json::object(), {"ifconfig"}, -1, 0x00E,
       "[ERROR] board 0 :sudo ifconfig ceth0 10.20.30.40 fail.\n"},
      {"queue command fails", json::object(), {"tc"}, -1, 0x00E,
       "[ERROR] board 0 :sudo ifconfig ceth0 10.20.30.40 qdisc pfifo_fas fail.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script applies to board 0 alone, but failing commands belong to the host and hit both
    // boards.
    SetBoards({c.script, json::object()}, c.failing_commands);
    bringup_test::WriteImages(kImages);
    zn::emu::ClearFaults();
    if (c.failing_transfer >= 0) {
      zn::emu::Fault f;
      f.node = "/dev/Q710x0";
      f.request = ZN_PCIE_REQ_WRITE_BLOCK;
      // Lets that many matching requests pass first: 1 spares the boot loader and fails the ddr0
      // block.
      f.skip = c.failing_transfer;
      zn::emu::InjectFault(f);
    }
    ::unlink(zn::platform::MapPath(kBringupLogPath).c_str());
    // One count and two records of five words, so board 1's status is at index 1 + 5 = 6.
    uint32_t result[11] = {};
    {
      auto models = StartModels(2);
      ASSERT_EQ(pcie_auto_start(kImages, kBase, result), 0);
    }
    zn::emu::ClearFaults();
    // Board 1 meets the same commands but none of the board 0 faults.
    const uint32_t status1 = c.failing_commands.empty() ? 0x10F : 0x10E;
    EXPECT_EQ(result[1], c.status);
    EXPECT_EQ(result[6], status1) << "board 1 is not held up";
    const std::string log = BringupLog();
    EXPECT_TRUE(Contains(log, c.log)) << log;
    // Only complete boards count: a missing product id gives 0 + 1 = 1, the lost boot loader 1 + 1
    // = 2, and a failing command 0.
    const int count = (c.status == 0xF) + (status1 == 0x10F);
    EXPECT_EQ(StartStatus(0), std::vector<std::string>{"start_status 1 " + std::to_string(count)});
  }
}

}  // namespace
