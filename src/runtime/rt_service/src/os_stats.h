// Memory and CPU load of the machine the server runs on, read from
// /proc/meminfo and /proc/stat through the platform seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace rt_service {

// Bytes of memory: total, and in use (total minus what the kernel reports as
// available; MemFree + Buffers + Cached on kernels without MemAvailable).
struct OsMemory {
  uint64_t total = 0;
  uint64_t used = 0;
};

// Cumulative CPU time of all processors in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Parses the text of /proc/meminfo. False when MemTotal is missing or a value
// does not fit in bytes.
bool ParseMemInfo(const std::string& text, OsMemory* out);
// Parses the aggregate "cpu " line of /proc/stat (user nice system idle
// iowait irq softirq steal; guest time is already part of user). False when
// the line is missing or has fewer than four values.
bool ParseCpuTimes(const std::string& text, CpuTimes* out);
// Busy share between two readings, 0..1; 0 when no time passed or the
// counters went backwards.
double CpuLoadBetween(const CpuTimes& before, const CpuTimes& after);

bool ReadOsMemory(OsMemory* out);
bool ReadCpuTimes(CpuTimes* out);

// CPU load over the last window of at least kMinWindow: a reading older than
// that is replaced by a fresh one and the load between them is remembered;
// calls inside the window get the remembered load. The first window starts
// at construction, and the first call measures from there (0 until the
// kernel's counters have moved). Never sleeps.
class CpuLoadMeter {
 public:
  static constexpr std::chrono::milliseconds kMinWindow{500};

  CpuLoadMeter();
  double Load();

 private:
  std::mutex mu_;
  CpuTimes last_times_;
  bool have_times_ = false;
  bool have_load_ = false;
  std::chrono::steady_clock::time_point last_time_;
  double last_load_ = 0.0;
};

}  // namespace rt_service
