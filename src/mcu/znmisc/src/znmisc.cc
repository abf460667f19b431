// Product id and on-chip temperatures for the MCU link programs.
#include "znmisc.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace znmisc {

namespace {

constexpr char kSensorName[] = "asr_temp_sensor";
constexpr int kHwmonScan = 20;
constexpr int kChannels = 10;
constexpr int kSamples = 10;
constexpr std::chrono::milliseconds kSamplePeriod{10};

// The decimal value of a channel file (at most 16 bytes); 0 when the file
// cannot be read.
int ReadChannel(const char* dir, int channel) {
  char path[128];
  std::snprintf(path, sizeof path, "%s%s%d%s", dir, "/temp", channel, "_input");
  std::string text;
  if (zn::platform::ReadFileUpTo(path, 16, &text) != 0) return 0;
  return std::atoi(text.c_str());
}

// The sensor's folder, or false when it is absent.
bool FindSensor(char (&dir)[64]) { return find_sys_hwmon(dir, kSensorName) == 1; }

}  // namespace

int getProductID() {
  const uint32_t boot_mode = getBootMode();
  uint32_t low;
  if (boot_mode == 1) {
    low = getPPID();
  } else {
    low = getChipIndex() == 0 ? getPPID() : 1u;
  }
  return static_cast<int>((low | (boot_mode == 0 ? 0x80u : 0u)) & 0xFFu);
}

int find_sys_hwmon(char* path, const char* name) {
  for (int i = 0; i < kHwmonScan; ++i) {
    std::snprintf(path, 64, "%s%d", "/sys/class/hwmon/hwmon", i);
    struct stat st;
    if (zn::platform::Stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    std::string text;
    if (zn::platform::ReadFileUpTo(std::string(path) + "/name", 63, &text) != 0 || text.empty()) return 0;
    if (std::strncmp(text.c_str(), name, std::strlen(name)) == 0) return 1;
  }
  return 0;
}

int hottest_channel_mean(const int (*samples)[10], int rounds) {
  if (rounds <= 0) return 0;
  long long hottest = 0;
  for (int c = 0; c < kChannels; ++c) {
    long long sum = 0;
    for (int r = 0; r < rounds; ++r) sum += samples[r][c];
    if (c == 0 || sum / rounds > hottest) hottest = sum / rounds;
  }
  return static_cast<int>(hottest);
}

int get_ctsensor_max_temp() {
  char dir[64];
  if (!FindSensor(dir)) return 0;
  int samples[kSamples][kChannels];
  for (int round = 0; round < kSamples; ++round) {
    for (int c = 0; c < kChannels; ++c) samples[round][c] = ReadChannel(dir, c + 1);
    zn::platform::SleepFor(kSamplePeriod);
  }
  return hottest_channel_mean(samples, kSamples);
}

int get_ctsensor_cpuddr_temp() {
  char dir[64];
  if (!FindSensor(dir)) return 0;
  long long sum = 0;
  for (int c : {2, 3, 4, 7, 9, 10}) sum += ReadChannel(dir, c);
  return static_cast<int>(sum / 6);
}

int get_ctsensor_ai0_temp() {
  char dir[64];
  return FindSensor(dir) ? ReadChannel(dir, 5) : 0;
}

int get_ctsensor_ai1_temp() {
  char dir[64];
  return FindSensor(dir) ? ReadChannel(dir, 6) : 0;
}

}  // namespace znmisc
