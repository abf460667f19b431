// The die's sensor readings under the names the status console reads
// ("AI0", "AI1", "CPU0".."CPU2", "Board", "CURR", "DDR0".."DDR2", "POWER",
// "SP0", "VIN", "VOUT"), sampled at most once per period however many
// callers ask at the same time.
#ifndef ZN_MONITOR_ZNHWMON_SENSOR_READINGS_H_
#define ZN_MONITOR_ZNHWMON_SENSOR_READINGS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "znhwmon/hwmon.h"

namespace zn {
namespace hwmon {

struct NamedReading {
  std::string name;
  double value = 0;
};

// The named readings of one sampling round, in the console's order. The
// on-chip channels give CPU0-2 (2-4), AI0 and AI1 (5, 6), DDR0 (7), SP0 (8),
// DDR1 and DDR2 (9, 10); the PMIC gives VIN, VOUT, CURR and POWER; the board
// sensor gives Board. A sensor the die lacks (type 0) contributes no name.
std::vector<NamedReading> NameReadings(const HwMonData& chip, const HwMonData& board, const HwMonData& power);

// Samples the die's sensors (a fresh search and one ten-sample round of
// HWMonCollector) for any number of threads: a round starts at most once per
// period of die time; callers that arrive while a round runs wait for it and
// share its result, later callers within the period get the last result.
class SharedSensorSampler {
 public:
  explicit SharedSensorSampler(std::chrono::nanoseconds period = std::chrono::seconds(1)) : period_(period) {}

  std::vector<NamedReading> Readings();
  // Rounds sampled so far.
  uint64_t Rounds() const;

 private:
  const std::chrono::nanoseconds period_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool sampling_ = false;                  // guarded by mu_
  uint64_t rounds_ = 0;                    // guarded by mu_
  std::chrono::nanoseconds last_start_{};  // guarded by mu_
  std::vector<NamedReading> last_;         // guarded by mu_
};

}  // namespace hwmon
}  // namespace zn

#endif  // ZN_MONITOR_ZNHWMON_SENSOR_READINGS_H_
