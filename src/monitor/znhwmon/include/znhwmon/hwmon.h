// libznhwmon: the sensors of the die this process runs on.
//
// The collector finds the die's hardware-monitor devices ("/sys/class/hwmon"),
// and where the die's kernel shows no board sensor of its own, the board
// sensor log files that the in-band daemon keeps; it reads every sensor ten
// times, 100 ms of die time apart (zn::platform::SleepFor), and averages the
// readings into one record per sensor. Every path goes through libznplatform.
#ifndef ZN_MONITOR_ZNHWMON_HWMON_H_
#define ZN_MONITOR_ZNHWMON_HWMON_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One averaged (or single) reading of one sensor.
struct HwMonData {
  // 1 on-chip temperature sensor, 2 PMIC, 3 power monitor, 4 board
  // temperature sensor; 0 in an empty record (no such sensor).
  int32_t type = 0;
  // Type 1: channels 1-10 as read (degrees). Type 2: input V, output V,
  // output A, power W. Type 3: bus voltage, current, power (file value /
  // 1000). Type 4: board temperature (a single sample in millidegrees, an
  // average in degrees Celsius). Unused values are 0.
  double values[10] = {0};
};

// Board sensor log files of the in-band daemon and their lock files.
inline constexpr char kBoardTSensorLog[] = "/opt/zn/run/znsmi/board_tsensor.log";
inline constexpr char kBoardTSensorLock[] = "/opt/zn/run/znsmi/board_tsensor_lock";
inline constexpr char kBoardPmicLog[] = "/opt/zn/run/znsmi/board_pmic.log";
inline constexpr char kBoardPmicLock[] = "/opt/zn/run/znsmi/board_pmic_lock";

// The first line of a text file without its line end; "" when unreadable.
std::string readStrFromFile(const std::string& path);
bool file_exists(const std::string& path);

// Exclusive flock on a lock file, created owner-only when missing (never
// through a symbolic link); waits for the lock. The descriptor, or -1 (the
// caller's read then goes on unlocked, as the writer's does).
int alloc_lock(const char* path);
void free_lock(int fd);

// One sensor: a hardware-monitor folder or a board sensor log file.
class HwMon {
 public:
  explicit HwMon(std::string path) : device_path(std::move(path)) {}
  virtual ~HwMon() = default;
  HwMon(const HwMon&) = delete;
  HwMon& operator=(const HwMon&) = delete;

  // The mean of the samples, with the class's type. Needs at least one sample
  // (an empty list gives the type and zeros).
  virtual HwMonData getData(std::vector<HwMonData> samples) = 0;
  // One sample.
  virtual HwMonData collectMonData() = 0;

  void setDevName(const std::string& name) { device_name = name; }
  const std::string& getDevName() const { return device_name; }
  const std::string& getDevPath() const { return device_path; }

 protected:
  std::string device_name;
  std::string device_path;
};

class Max20796 : public HwMon {
 public:
  using HwMon::HwMon;
  HwMonData getData(std::vector<HwMonData> samples) override;
  HwMonData collectMonData() override;
};

class Ina226 : public HwMon {
 public:
  using HwMon::HwMon;
  HwMonData getData(std::vector<HwMonData> samples) override;
  HwMonData collectMonData() override;
};

class TempSensor : public HwMon {
 public:
  using HwMon::HwMon;
  HwMonData getData(std::vector<HwMonData> samples) override;
  HwMonData collectMonData() override;
};

class Tmp75bSensor : public HwMon {
 public:
  using HwMon::HwMon;
  HwMonData getData(std::vector<HwMonData> samples) override;
  HwMonData collectMonData() override;
};

// Finds the sensors once and samples them; used by one thread.
class HWMonCollector {
 public:
  HWMonCollector() = default;
  HWMonCollector(const HWMonCollector&) = delete;
  HWMonCollector& operator=(const HWMonCollector&) = delete;

  // hwmon0 to hwmon19 (gaps skipped) by exact name, then the board log files.
  void monitorSearch();
  // Ten samples of every sensor, 100 ms apart, averaged; a copy of averages.
  std::vector<HwMonData> collectMonData();
  // Averages the samples into averages and empties the sample lists.
  void getData();

  // The first average of type 1, 4 and 2; an all-zero record otherwise.
  HwMonData getTSensorData() const;
  HwMonData getBoardTSensorData() const;
  HwMonData getCorePowerData() const;

  const std::vector<std::unique_ptr<HwMon>>& getMonitors() const { return monitors; }

 private:
  HwMonData FirstOfType(int32_t type) const;

  std::vector<std::unique_ptr<HwMon>> monitors;
  std::vector<std::vector<HwMonData>> samples;
  std::vector<HwMonData> averages;
};

#endif  // ZN_MONITOR_ZNHWMON_HWMON_H_
