// Test helpers that change the emulated die of the test's own emulator root:
// register words, zones, device nodes and files, by editing "die.json" and
// rebuilding the die from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/emu.h"
#include "platform/platform.h"
#include "zn_test/json_text.h"

namespace zn_test {

inline void EditDie(const std::function<void(nlohmann::json&)>& edit) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const std::string path = zn::emu::Root() + "/die.json";
  nlohmann::json die;
  {
    std::ifstream in(path);
    ASSERT_TRUE(in.good());
    die = zn_test::ParseJson(in);
  }
  edit(die);
  {
    std::ofstream out(path, std::ios::trunc);
    out << die.dump(2);
  }
  ASSERT_EQ(zn::emu::RebuildDie(), 0);
}

inline std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Product registers: boot-mode word, chip word (chip index and product
// number), die 0's product number and the board register.
inline void SetProduct(uint8_t product_id, uint32_t chip_index = 0, uint32_t board = 0, uint32_t vesk0_ppid = 0) {
  EditDie([&](nlohmann::json& die) {
    const bool pcie = product_id & 0x80;
    die["registers"]["0x2840460"] = Hex(pcie ? 0 : 0x400);
    die["registers"]["0x1060050"] = Hex((chip_index << 8) | (product_id & 0x7F));
    die["registers"]["0x284072c"] = Hex(vesk0_ppid ? vesk0_ppid : (product_id & 0x7F));
    die["registers"]["0x2840720"] = Hex(board);
  });
}

inline void SetZones(const std::vector<std::string>& names) {
  EditDie([&](nlohmann::json& die) {
    nlohmann::json zones = nlohmann::json::array();
    uint64_t addr = 0x100000000ull;
    for (const auto& n : names) {
      zones.push_back({{"name", n}, {"phy_addr", addr}, {"size", "0x1000000"}});
      addr += 0x1000000;
    }
    die["zones"] = zones;
  });
}

// Writes a file of the die (a system path such as "/opt/zn/etc/product_info").
inline void WriteDieFile(const std::string& system_path, const std::string& text) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const std::string mapped = zn::platform::MapPath(system_path);
  ASSERT_EQ(zn::platform::MakeDirs(system_path.substr(0, system_path.rfind('/'))), 0) << mapped;
  std::ofstream out(mapped, std::ios::trunc | std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good());
}

inline void SetChipId(const std::string& hex32) {
  EditDie([&](nlohmann::json& die) { die["efuse"]["bytes"] = {{"172", hex32}}; });
}

inline void RemoveDieFile(const std::string& system_path) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(::unlink(zn::platform::MapPath(system_path).c_str()), 0) << system_path;
}

}  // namespace zn_test
