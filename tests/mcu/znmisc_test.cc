// Chip registers and on-chip temperatures on the emulated die: the mapping
// around a register word, the MCU link's product id, the hardware-monitor
// scan and the temperature means.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "die_setup.h"
#include "emulator/emu.h"
#include "znmisc.h"

namespace {

using zn_test::EditDie;
using zn_test::Hex;

// Length of the last mapping of "/dev/mem" that this process asked for.
uint64_t LastMappedLength() {
  // Stays 0 when the log holds no matching request, so a register read that mapped nothing fails
  // the length checks.
  uint64_t length = 0;
  for (const auto& r : zn::emu::RequestLog("/dev/mem")) {
    if (r.request != zn::emu::kOpMmap || r.sent.size() != 16) continue;
    // The length is the second 8-byte field of the 16 sent bytes. Each match overwrites the one
    // before, which leaves the latest mapping's length.
    std::memcpy(&length, r.sent.data() + 8, 8);
  }
  return length;
}

TEST(ChipRegisters, WordNearAPageEndMapsTwoPages) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t boundary = 0x2841000;
  // The boundary must be a page boundary on the host too. With 4 KiB pages it is; with 64 KiB
  // pages the remainder is 0x1000 and the test stops here.
  ASSERT_EQ(boundary % page, 0u);
  struct Case {
    uint64_t before_boundary;
    uint64_t pages;
  };
  // In both cases the 4-byte word lies wholly in the first page: 20 bytes before the boundary is
  // 0x2840fec, 40 is 0x2840fd8. The second page at 20 therefore comes from the wider window mapped
  // around the word.
  for (const Case c : {Case{20, 2}, Case{40, 1}}) {
    const uint32_t address = static_cast<uint32_t>(boundary - c.before_boundary);
    EditDie([&](nlohmann::json& die) { die["registers"][Hex(address)] = "0xc0ffee"; });
    // Cleared after the edit, so that the length read below belongs to the getCSRValue call.
    zn::emu::ClearRequestLog();
    EXPECT_EQ(getCSRValue(address), 0xc0ffeeu) << c.before_boundary;
    EXPECT_EQ(LastMappedLength(), c.pages * page) << c.before_boundary;
  }
}

TEST(ChipRegisters, ProductIdByBootModeAndDie) {
  struct Case {
    uint32_t boot_mode, die, ppid;
    int product;
  };
  // In boot mode 0 a nonzero die gives 0x81 whatever the ppid (0x33 too), while die 0 gives the
  // ppid with bit 7 set: 0x0b becomes 0x8b. In boot mode 1 the ppid comes back unchanged.
  const Case cases[] = {
      {0, 1, 0x0b, 0x81}, {0, 2, 0x33, 0x81}, {0, 0, 0x0b, 0x8b}, {1, 1, 0x0b, 0x0b}, {1, 0, 0x05, 0x05}};
  for (const auto& c : cases) {
    EditDie([&](nlohmann::json& die) {
      die["registers"]["0x2840460"] = Hex(c.boot_mode << 10);
      // The die number sits above the ppid's low byte: die 2 with ppid 0x33 is written as 0x233.
      die["registers"]["0x1060050"] = Hex((c.die << 8) | c.ppid);
    });
    EXPECT_EQ(znmisc::getProductID(), c.product) << "boot mode " << c.boot_mode << ", die " << c.die;
  }
}

void SetSensors(const nlohmann::json& hwmon) {
  // Replaces the whole list, so no sensor of an earlier case stays behind.
  EditDie([&](nlohmann::json& die) { die["hwmon"] = hwmon; });
}

nlohmann::json Channels(const int (&values)[10]) {
  nlohmann::json files;
  // File names count from 1 but the array from 0: values[5] becomes temp6_input.
  for (int c = 0; c < 10; ++c) files["temp" + std::to_string(c + 1) + "_input"] = std::to_string(values[c]);
  return files;
}

TEST(OnChipSensor, ScanStopsAtTheFirstGapAndMatchesByPrefix) {
  struct Case {
    const char* name;
    nlohmann::json hwmon;
    int found;
    const char* folder;
  };
  const Case cases[] = {
      {"exact name", {{{"name", "tmp75b"}}, {{"name", "asr_temp_sensor"}}}, 1, "/sys/class/hwmon/hwmon1"},
      {"longer name", {{{"name", "asr_temp_sensor_v2"}}}, 1, "/sys/class/hwmon/hwmon0"},
      {"no hwmon0", {{{"index", 1}, {"name", "asr_temp_sensor"}}}, 0, nullptr},
      {"gap before it", {{{"name", "tmp75b"}}, {{"index", 2}, {"name", "asr_temp_sensor"}}}, 0, nullptr},
      {"shorter name", {{{"name", "asr_temp"}}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SetSensors(c.hwmon);
    char path[64] = {0};
    EXPECT_EQ(znmisc::find_sys_hwmon(path, "asr_temp_sensor"), c.found) << c.name;
    if (c.folder) {
      EXPECT_STREQ(path, c.folder) << c.name;
    }
  }
  // An empty name file ends the scan as well.
  SetSensors({{{"name", "tmp75b"}}, {{"name", "asr_temp_sensor"}}});
  // The matching sensor is still at hwmon1, so a result of 0 shows that the scan stopped at hwmon0
  // and did not just skip it.
  std::filesystem::resize_file(zn::platform::MapPath("/sys/class/hwmon/hwmon0/name"), 0);
  char path[64];
  EXPECT_EQ(znmisc::find_sys_hwmon(path, "asr_temp_sensor"), 0);
}

TEST(OnChipSensor, Temperatures) {
  SetSensors({{{"name", "asr_temp_sensor"}, {"files", Channels({41, 40, 41, 42, 43, 47, 44, 41, 45, 45})}}});
  EXPECT_EQ(znmisc::get_ctsensor_max_temp(), 47);
  // 257 / 6, truncated to 42.
  EXPECT_EQ(znmisc::get_ctsensor_cpuddr_temp(), (40 + 41 + 42 + 44 + 45 + 45) / 6);
  EXPECT_EQ(znmisc::get_ctsensor_ai0_temp(), 43);
  EXPECT_EQ(znmisc::get_ctsensor_ai1_temp(), 47);

  // Channels 2, 3, 4, 7, 9, 10 at 40..45: 255 / 6 truncated.
  SetSensors({{{"name", "asr_temp_sensor"}, {"files", Channels({90, 40, 41, 42, 0, 0, 43, 90, 44, 45})}}});
  // The channels left out hold 90 or 0, so counting one by mistake shows: an extra 90 would give
  // 345 / 7 = 49, an extra 0 would give 36.
  EXPECT_EQ(znmisc::get_ctsensor_cpuddr_temp(), 42);

  // Unreadable channels count as 0; no sensor at all reads 0 everywhere.
  SetSensors({{{"name", "asr_temp_sensor"}, {"files", {{"temp5_input", "38"}}}}});
  EXPECT_EQ(znmisc::get_ctsensor_max_temp(), 38);
  EXPECT_EQ(znmisc::get_ctsensor_ai1_temp(), 0);
  SetSensors(nlohmann::json::array());
  EXPECT_EQ(znmisc::get_ctsensor_max_temp(), 0);
  EXPECT_EQ(znmisc::get_ctsensor_cpuddr_temp(), 0);
}

TEST(OnChipSensor, HottestMeanTruncatesPerChannel) {
  int samples[10][10];
  for (auto& round : samples) {
    for (int& v : round) v = 41;
  }
  // The first index is the round, the second the channel: this heats channel 6 in all ten rounds.
  for (int r = 0; r < 10; ++r) samples[r][5] = 47;
  EXPECT_EQ(znmisc::hottest_channel_mean(samples, 10), 47);
  // One 46 among nine 47: 469 / 10 is 46.
  for (int r = 0; r < 10; ++r) samples[r][5] = r == 0 ? 46 : 47;
  EXPECT_EQ(znmisc::hottest_channel_mean(samples, 10), 46);
  // Channels colder than 0 still give the largest mean, not 0.
  for (auto& round : samples) {
    for (int& v : round) v = -5;
  }
  EXPECT_EQ(znmisc::hottest_channel_mean(samples, 10), -5);
}

}  // namespace
