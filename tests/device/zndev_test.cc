// zndev run as a program on the emulated die of the test's emulator root.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "die_setup.h"
#include "zn_test/program_run.h"

namespace {

using zn_test::ProgramRun;

ProgramRun RunZndev(std::vector<std::string> args, const std::string& emu_root = "") {
  args.insert(args.begin(), ZN_ZNDEV);
  if (emu_root.empty()) return zn_test::RunProgram(args);
  return zn_test::RunProgram(args, {{"ZN_EMU_ROOT", emu_root}});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Zndev, ListsTheTwoDevicesOfTheDefaultDie) {
  const ProgramRun r = RunZndev({});
  EXPECT_EQ(r.status, 0);
  const std::string expected_head =
      "libzndevice version: v2.6.1.\n"
      "Product: Q720Pv2 with ID 11.\n"
      "---------ProductId: 11, ProductName: Q720Pv2, BoardID: 0, ChipID: 0 DeviceID: 0, isMaster: NO Info---------\n"
      "--Tensor Engine Computing Power: 8TOPS, Vector Engine Computing Power: 128GFLOPS, IP:  Info--\n"
      "---------efuse chip id:5a4e0b0000000001c0de000011223344, has_aes_key: No---------.\n"
      "--------- uuid:590876782a8b4b7e---------.\n"
      "product_sn: , iboard_sn: \n"
      "device index: 0, ddr_id:  0, memory zone:     OS, dev_node: /etc/os-release.\n"
      "device index: 0, ddr_id:  2, memory zone:    AI2, dev_node: /dev/te0.\n";
  EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head) << r.out;
  EXPECT_EQ(Count(r.out, "---------ProductId: 11"), 2u);
  const size_t dev1 = r.out.find("DeviceID: 1, isMaster: NO Info");
  ASSERT_NE(dev1, std::string::npos);
  EXPECT_NE(r.out.find("--------- uuid:a332f47f2e684591---------.\n", dev1), std::string::npos);
  EXPECT_NE(r.out.find("device index: 1, ddr_id:  1, memory zone:    AI1, dev_node: /dev/te1.\n", dev1),
            std::string::npos);
  EXPECT_NE(r.out.find("device index: 3, ddr_id:  2, memory zone: CODEC2, dev_node: /dev/vpu-decoder3.\n", dev1),
            std::string::npos);
}

TEST(Zndev, ShowsTheDieOfAnotherEmulatorRoot) {
  // This test's own root becomes a one-device product 4 die; a second root
  // beside it keeps the default die.
  zn_test::SetProduct(4);
  zn_test::SetZones({"AI0", "SP0", "CODEC0"});
  const ProgramRun here = RunZndev({});
  EXPECT_EQ(here.status, 0);
  EXPECT_NE(here.out.find("Product: Q720E with ID 4.\n"), std::string::npos) << here.out;
  EXPECT_EQ(Count(here.out, "---------ProductId:"), 1u);
  EXPECT_NE(here.out.find("device index: 0, ddr_id:  0, memory zone:    AI0, dev_node: /dev/te0.\n"),
            std::string::npos);
  EXPECT_EQ(here.out.find("vpu-decoder2"), std::string::npos);

  // A second root beside this test's own (inside the test's temporary folder):
  // zndev creates the default die there on first use.
  const std::string other = zn::emu::Root() + "-other";
  const ProgramRun there = RunZndev({}, other);
  EXPECT_EQ(there.status, 0);
  EXPECT_NE(there.out.find("Product: Q720Pv2 with ID 11.\n"), std::string::npos) << there.out;
  EXPECT_EQ(Count(there.out, "---------ProductId:"), 2u);
}

TEST(Zndev, WithoutRegistersListsOneUnknownDevice) {
  zn_test::RemoveDieFile("/dev/mem");
  const ProgramRun r = RunZndev({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Product: Unknow with ID 127.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "---------ProductId:"), 1u);
}

TEST(Zndev, ArgumentsItDoesNotTakeAreRefusedBeforeAnyListing) {
  const ProgramRun r = RunZndev({"ignored", "arguments"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Count(r.out, "---------ProductId:"), 0u) << r.out;
}

TEST(Zndev, Help) {
  const ProgramRun r = RunZndev({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: zndev", 0), 0u);
}

}  // namespace
