// Sensor discovery, sampling and averaging of the die's hardware monitors.
#include "znhwmon/hwmon.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/platform.h"

namespace {

constexpr int kSamplesPerRound = 10;
// Ten samples at this spacing make one round last at least a second.
constexpr std::chrono::milliseconds kSamplePeriod{100};
constexpr int kHwmonScan = 20;

// The decimal integer at the start of text (after blanks); 0 when there is
// none.
long long DecimalValue(const std::string& text) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Nothing parsed means 0, so a missing or empty sensor file reads as 0 and cannot be told from a
  // real zero. Trailing text is ignored: "45 C" gives 45.
  if (end == text.c_str()) return 0;
  return v;
}

double FileValue(const std::string& path) { return static_cast<double>(DecimalValue(readStrFromFile(path))); }

// The number behind the first key in line, as "key%d" scans it; false when
// the number does not scan. Values beyond the int range saturate.
bool ScanKey(const std::string& line, const char* key, int* out) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const char* p = line.c_str() + at + std::strlen(key);
  char* end = nullptr;
  // Parsed as long so that the clamp below can see values beyond int. In "vin:12000" the scan
  // starts behind the colon and gives 12000.
  const long v = std::strtol(p, &end, 10);  // blanks and a sign, as %d takes them
  if (end == p) return false;
  *out = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  return true;
}

// Reads a board log file line by line under its lock file.
template <class PerLine>
void ReadLockedLog(const std::string& log, const char* lock, PerLine per_line) {
  // The lock is held from before the open until after the close, so a writer that takes it cannot
  // change the file halfway through. If it cannot be had, fd is -1 and the read goes on without
  // it.
  const int fd = alloc_lock(lock);
  if (FILE* f = zn::platform::Fopen(log.c_str(), "r")) {
    char buf[512];
    std::string line;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      line += buf;
      // fgets returns at most 511 characters, so longer lines are joined piece by piece. The
      // end-of-file test lets a last line without a newline through.
      if (line.back() != '\n' && !std::feof(f)) continue;  // a longer line goes on
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      per_line(line);
      line.clear();
    }
    std::fclose(f);
  }
  free_lock(fd);
}

// Averages the first used values and leaves the others 0: samples of 41 and 43 give 42. The early
// return for an empty list avoids dividing by zero.
HwMonData MeanOf(int32_t type, const std::vector<HwMonData>& samples, int used) {
  HwMonData r;
  r.type = type;
  if (samples.empty()) return r;
  for (int i = 0; i < used; ++i) {
    double sum = 0;
    for (const auto& s : samples) sum += s.values[i];
    r.values[i] = sum / static_cast<double>(samples.size());
  }
  return r;
}

}  // namespace

// Joins pieces until the first newline and strips line ends, so a name file holding "ina226" and a
// newline compares equal to "ina226" in monitorSearch.
std::string readStrFromFile(const std::string& path) {
  FILE* f = zn::platform::Fopen(path.c_str(), "r");
  if (f == nullptr) return std::string();
  std::string line;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  std::fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool file_exists(const std::string& path) { return zn::platform::Exists(path); }

int alloc_lock(const char* path) {
  if (path == nullptr) return -1;
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
  // otherwise hold the lock after this one is closed.
  const int fd = zn::platform::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // A signal can interrupt the wait, so only EINTR repeats the call.
  while (zn::platform::Flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

// Accepts the -1 of a failed alloc_lock, so callers need no check of their own.
void free_lock(int fd) {
  if (fd < 0) return;
  zn::platform::Flock(fd, LOCK_UN);
  zn::platform::Close(fd);
}

// ---- Sensors ----

HwMonData Max20796::collectMonData() {
  HwMonData d;
  d.type = 2;
  // The path chooses the source: the log file is parsed by key, any other path is a
  // hardware-monitor folder. Both give volts and amperes.
  if (device_path == kBoardPmicLog) {
    ReadLockedLog(device_path, kBoardPmicLock, [&](const std::string& line) {
      int v = 0;
      if (line.find("vin:") != std::string::npos && line.size() >= 5) {
        // The log holds thousandths: "vin:12000" becomes 12.0. A key without a number gives 0, and
        // a key that never appears leaves the initial 0. The tests are independent, so one line
        // may hold several keys.
        d.values[0] = ScanKey(line, "vin:", &v) ? v / 1000.0 : 0;
      }
      if (line.find("vout:") != std::string::npos && line.size() >= 6) {
        d.values[1] = ScanKey(line, "vout:", &v) ? v / 1000.0 : 0;
      }
      if (line.find("iout:") != std::string::npos && line.size() >= 6) {
        d.values[2] = ScanKey(line, "iout:", &v) ? v / 1000.0 : 0;
      }
    });
  } else {
    // The label files name the channels; the channel order is fixed.
    readStrFromFile(device_path + "/in1_label");
    readStrFromFile(device_path + "/in2_label");
    readStrFromFile(device_path + "/curr1_label");
    d.values[0] = FileValue(device_path + "/in1_input") / 1000;
    d.values[1] = FileValue(device_path + "/in2_input") / 1000;
    d.values[2] = FileValue(device_path + "/curr1_input") / 1000;
  }
  // Output power, computed for each sample: 0.8 V at 50 A gives 40 W. The average is therefore the
  // mean of the products, not the product of the mean voltage and current.
  d.values[3] = d.values[1] * d.values[2];
  return d;
}

HwMonData Max20796::getData(std::vector<HwMonData> samples) { return MeanOf(2, samples, 4); }

// These type 3 records appear only in the list that the collector's collectMonData returns; its
// three typed getters look for 1, 4 and 2.
HwMonData Ina226::collectMonData() {
  HwMonData d;
  d.type = 3;
  d.values[0] = FileValue(device_path + "/in1_input") / 1000;
  d.values[1] = FileValue(device_path + "/curr1_input") / 1000;
  d.values[2] = FileValue(device_path + "/power1_input") / 1000;
  return d;
}

HwMonData Ina226::getData(std::vector<HwMonData> samples) { return MeanOf(3, samples, 3); }

HwMonData TempSensor::collectMonData() {
  HwMonData d;
  d.type = 1;
  for (int n = 1; n <= 10; ++n) {
    // Channel n is stored at index n - 1 and not scaled. A channel without a file reads as 0.
    d.values[n - 1] = FileValue(device_path + "/temp" + std::to_string(n) + "_input");
  }
  return d;
}

HwMonData TempSensor::getData(std::vector<HwMonData> samples) { return MeanOf(1, samples, 10); }

HwMonData Tmp75bSensor::collectMonData() {
  HwMonData d;
  d.type = 4;
  if (device_path == kBoardTSensorLog) {
    ReadLockedLog(device_path, kBoardTSensorLock, [&](const std::string& line) {
      int v = 0;
      // The log holds degrees, so the value is multiplied to match the millidegrees of the sysfs
      // file: "temp:45" becomes 45000, which getData averages and turns back into 45. If several
      // lines match, the last one counts.
      if (line.size() > 5 && ScanKey(line, "temp:", &v)) d.values[0] = v * 1000.0;
    });
  } else {
    d.values[0] = FileValue(device_path + "/temp1_input");
  }
  return d;
}

// Both sources sample in millidegrees; the average is in degrees.
HwMonData Tmp75bSensor::getData(std::vector<HwMonData> samples) {
  HwMonData r = MeanOf(4, samples, 1);
  r.values[0] /= 1000;
  return r;
}

// ---- Collector ----

void HWMonCollector::monitorSearch() {
  // Kernel devices are added before the log files, and FirstOfType takes the first match, so a log
  // file supplies a value only where no kernel device of that type was found. Monitors are
  // appended, so call this once per collector.
  for (int i = 0; i < kHwmonScan; ++i) {
    const std::string dir = "/sys/class/hwmon/hwmon" + std::to_string(i);
    if (!file_exists(dir)) continue;
    const std::string name = readStrFromFile(dir + "/name");
    std::unique_ptr<HwMon> m;
    if (name == "max20796") {
      m = std::make_unique<Max20796>(dir);
    } else if (name == "ina226") {
      m = std::make_unique<Ina226>(dir);
    } else if (name == "asr_temp_sensor") {
      m = std::make_unique<TempSensor>(dir);
    } else if (name == "tmp75b") {
      m = std::make_unique<Tmp75bSensor>(dir);
    } else {
      continue;
    }
    m->setDevName(name);
    monitors.push_back(std::move(m));
  }
  if (file_exists(kBoardTSensorLog)) {
    monitors.push_back(std::make_unique<Tmp75bSensor>(kBoardTSensorLog));
    monitors.back()->setDevName("tmp75b");
  }
  if (file_exists(kBoardPmicLog)) {
    monitors.push_back(std::make_unique<Max20796>(kBoardPmicLog));
    monitors.back()->setDevName("max20796");
  }
  // samples[i] belongs to monitors[i]; the two lists must keep the same length and order.
  samples.assign(monitors.size(), {});
}

std::vector<HwMonData> HWMonCollector::collectMonData() {
  samples.resize(monitors.size());
  for (int round = 0; round < kSamplesPerRound; ++round) {
    // Every sensor is read once per round, so the samples of different sensors cover the same
    // stretch of time.
    for (size_t i = 0; i < monitors.size(); ++i) samples[i].push_back(monitors[i]->collectMonData());
    zn::platform::SleepFor(kSamplePeriod);
  }
  getData();
  return averages;
}

// Leaves one average per monitor in the monitors' order and clears the samples, so the next round
// does not mix with this one.
void HWMonCollector::getData() {
  averages.clear();
  samples.resize(monitors.size());
  for (size_t i = 0; i < monitors.size(); ++i) {
    averages.push_back(monitors[i]->getData(samples[i]));
    samples[i].clear();
  }
}

HwMonData HWMonCollector::FirstOfType(int32_t type) const {
  for (const auto& a : averages) {
    if (a.type == type) return a;
  }
  // Type 0 tells the caller that no such sensor was found, which the zero values alone would not.
  return HwMonData{};
}

HwMonData HWMonCollector::getTSensorData() const { return FirstOfType(1); }
HwMonData HWMonCollector::getBoardTSensorData() const { return FirstOfType(4); }
HwMonData HWMonCollector::getCorePowerData() const { return FirstOfType(2); }
