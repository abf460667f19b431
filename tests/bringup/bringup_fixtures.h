// Emulated boards for the bring-up tests: boot memory zones, boards with
// boot scripts, image folders, and readers of what the bring-up left behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "boardstart/boardstart.h"
#include "die_setup.h"
#include "emulator/boot_model.h"
#include "emulator/pcie_board.h"
#include "platform/platform.h"

namespace bringup_test {

// Die time runs 100 times as fast: the 60 s and 120 s limits take 0.6 s and 1.2 s.
constexpr double kTimeScale = 100;

// The emulated host's boards, each with a boot script ("boot" object; null:
// no script), plus the zones that hold the boot loader, the DDR
// configuration blocks and the images of die 0.
inline void SetBoards(const std::vector<nlohmann::json>& scripts,
                      const std::vector<std::string>& failing_commands = {}) {
  // A rebuilt die leaves the node markers of boards it no longer has.
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  for (int b = 0; b < 16; ++b) ::unlink(zn::platform::MapPath("/dev/Q710x" + std::to_string(b)).c_str());
  zn_test::EditDie([&](nlohmann::json& die) {
    nlohmann::json zones = nlohmann::json::array();
    for (const auto& z : die["zones"]) {
      if (z["name"] != "BOOT" && z["name"] != "DDR") zones.push_back(z);
    }
    die["zones"] = zones;
    die["zones"].push_back({{"name", "BOOT"}, {"phy_addr", "0x3ff020000"}, {"size", "0x10000"}});
    die["zones"].push_back({{"name", "DDR"}, {"phy_addr", "0x400000000"}, {"size", "0x80000000"}});
    nlohmann::json boards = nlohmann::json::array();
    for (const auto& s : scripts) {
      nlohmann::json b = {{"bdf", "0x10000"}, {"chips", 1}};
      if (!s.is_null()) b["boot"] = s;
      boards.push_back(b);
    }
    die["pcie_boards"]["boards"] = boards;
    die["time_scale"] = kTimeScale;
    die["failing_commands"] = failing_commands;
  });
}

// Boot models for boards 0 .. n-1.
inline std::vector<std::unique_ptr<zn::emu::PcieBootModel>> StartModels(int n) {
  std::vector<std::unique_ptr<zn::emu::PcieBootModel>> models;
  for (int i = 0; i < n; ++i) models.push_back(std::make_unique<zn::emu::PcieBootModel>(i));
  return models;
}

// The boot code polls the registers: what it takes shows up a little later.
// True once pred holds, false after 5 s.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 50000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return pred();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    ASSERT_EQ(zn::platform::MakeDirs(path.substr(0, slash)), 0) << path;
  }
  std::ofstream out(zn::platform::MapPath(path), std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A DDR configuration file: length, frequency and type words, then the payload.
inline std::string DdrConfig(uint32_t length, uint32_t frequency, uint32_t type = 0, size_t payload = SIZE_MAX) {
  std::string s(12, '\0');
  const uint32_t words[3] = {length, frequency, type};
  std::memcpy(s.data(), words, 12);
  s.append(payload == SIZE_MAX ? length : payload, '\x5a');
  return s;
}

// Every image of a bring-up for product 11 under dir (rootfs of both kinds),
// each with its own text so its landing place can be checked.
inline void WriteImages(const std::string& dir, const std::vector<uint32_t>& ddr_lengths = {64, 32, 16}) {
  for (const char* name : {"bl2.img", "bl31.img", "Image.img", "rootfs.cpio", "rootfs_vesk1_vesk2.cpio"}) {
    WriteFile(dir + "/" + name, std::string("image ") + name);
  }
  WriteFile(dir + "/dtb/11/q710.dtb.img", "image q710.dtb.img");
  for (int k = 0; k < 3; ++k) {
    WriteFile(dir + "/ddr_config_bin/11/ddr" + std::to_string(k) + "_cfg.bin",
              DdrConfig(ddr_lengths[static_cast<size_t>(k)], 3200 + static_cast<uint32_t>(k)));
  }
}

inline uint32_t Sysctrl(int board, uint32_t offset) {
  uint32_t v = 0;
  EXPECT_EQ(zn::emu::PcieRegionLoad(board, zn::emu::PcieRegion::kRegisterWindow, zn::emu::kPcieSysctrlBase + offset,
                                    4, &v), 0);
  return v;
}

inline std::string DieFile(const std::string& system_path) {
  std::ifstream in(zn::platform::MapPath(system_path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string BringupLog() { return DieFile(kBringupLogPath); }

inline std::vector<uint64_t> TransferAddresses(int board) {
  std::vector<uint64_t> out;
  for (const auto& t : zn::emu::PcieBoardTransfers(board)) out.push_back(t.address);
  return out;
}

inline std::string ChipBytes(int board, uint64_t address, size_t length) {
  std::string s(length, '\0');
  EXPECT_EQ(zn::emu::ReadChipMemory(board, 0, address, s.data(), length), 0);
  return s;
}

}  // namespace bringup_test
