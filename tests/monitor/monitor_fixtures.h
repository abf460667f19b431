// Fixtures of the die monitoring tests: the emulated die's hardware-monitor
// devices, board log files, time scale and /proc entries.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "die_setup.h"

namespace monitor_test {

// One hwmon device of die.json; index < 0 takes the list position.
struct HwmonDevice {
  std::string name;
  nlohmann::json files;
  int index = -1;
};

inline nlohmann::json OnChipFiles(int first = 40) {
  nlohmann::json f;
  for (int n = 1; n <= 10; ++n) f["temp" + std::to_string(n) + "_input"] = std::to_string(first + n - 1);
  return f;
}

// Replaces the die's hwmon devices (and optionally sets its time scale).
inline void SetHwmon(const std::vector<HwmonDevice>& devices, double time_scale = 100) {
  zn_test::EditDie([&](nlohmann::json& die) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
      nlohmann::json e = {{"name", d.name}, {"files", d.files.is_null() ? nlohmann::json::object() : d.files}};
      if (d.index >= 0) e["index"] = d.index;
      list.push_back(e);
    }
    die["hwmon"] = list;
    die["time_scale"] = time_scale;
  });
}

inline void SetTimeScale(double scale) {
  zn_test::EditDie([&](nlohmann::json& die) { die["time_scale"] = scale; });
}

// A /proc entry of the emulated die: "/proc/<n>/status" with an NStgid line
// and "/proc/<n>/cmdline".
// Once the die has a /proc folder, it is the die's whole process table:
// a process it does not list has no entries there, whatever this machine
// runs under that number. (The seam creates no /proc folder, so the fixture
// writes there directly.)
inline void AddProcEntry(int n, const std::string& nstgid_line, const std::string& cmdline) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const std::string dir = zn::emu::RootPath("/proc/" + std::to_string(n));
  ::mkdir(zn::emu::RootPath("/proc").c_str(), 0755);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  std::ofstream(dir + "/status") << "Name:\tx\n" << nstgid_line << "\n";
  std::ofstream(dir + "/cmdline", std::ios::binary) << cmdline;
}

}  // namespace monitor_test
