// Named sensor readings and the shared sampling round behind them.
#include "znhwmon/sensor_readings.h"

#include "platform/clock.h"

namespace zn {
namespace hwmon {

// A record whose type is 0 counts as absent, and its names are left out rather than reported as
// zero. The result so holds up to 14 entries: nine from chip, one from board, four from power. The
// channel numbers don't follow the names: SP0 is channel 7, between DDR0 at 6 and DDR1 at 8.
std::vector<NamedReading> NameReadings(const HwMonData& chip, const HwMonData& board, const HwMonData& power) {
  std::vector<NamedReading> out;
  const bool has_chip = chip.type != 0;
  const bool has_power = power.type != 0;
  auto add = [&](bool present, const char* name, double v) {
    if (present) out.push_back({name, v});
  };
  add(has_chip, "AI0", chip.values[4]);
  add(has_chip, "AI1", chip.values[5]);
  add(has_chip, "CPU0", chip.values[1]);
  add(has_chip, "CPU1", chip.values[2]);
  add(has_chip, "CPU2", chip.values[3]);
  add(board.type != 0, "Board", board.values[0]);
  add(has_power, "CURR", power.values[2]);
  add(has_chip, "DDR0", chip.values[6]);
  add(has_chip, "DDR1", chip.values[8]);
  add(has_chip, "DDR2", chip.values[9]);
  add(has_power, "POWER", power.values[3]);
  add(has_chip, "SP0", chip.values[7]);
  add(has_power, "VIN", power.values[0]);
  add(has_power, "VOUT", power.values[1]);
  return out;
}

// Lets concurrent callers share one hardware round: a caller either joins the running round, gets
// the stored result while it is younger than period_, or samples itself.
std::vector<NamedReading> SharedSensorSampler::Readings() {
  std::unique_lock<std::mutex> lock(mu_);
  if (sampling_) {
    const uint64_t seen = rounds_;
    // Waits for the counter and not for sampling_ to clear: a waiter that wakes late, with the
    // next round already running, still sees a changed count and returns.
    done_.wait(lock, [&] { return rounds_ != seen; });
    return last_;
  }
  const auto now = zn::platform::MonotonicNow();
  // Until a first round has ended last_ holds no sample, hence the test of rounds_. The age counts
  // from the start of a round, not from its end.
  if (rounds_ > 0 && now - last_start_ < period_) return last_;
  sampling_ = true;
  last_start_ = now;
  // Sampling runs unlocked so that Rounds() and joining callers aren't held up on the mutex;
  // sampling_ keeps a second round from starting meanwhile.
  lock.unlock();

  std::vector<NamedReading> result;
  {
    HWMonCollector collector;
    collector.monitorSearch();
    collector.collectMonData();
    result = NameReadings(collector.getTSensorData(), collector.getBoardTSensorData(),
                          collector.getCorePowerData());
  }

  lock.lock();
  // The result must be stored before the lock is released, since woken waiters return last_ as
  // soon as they see the new count.
  last_ = result;
  ++rounds_;
  sampling_ = false;
  done_.notify_all();
  return result;
}

uint64_t SharedSensorSampler::Rounds() const {
  std::lock_guard<std::mutex> g(mu_);
  return rounds_;
}

}  // namespace hwmon
}  // namespace zn
