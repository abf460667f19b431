// Reading the machine's memory and CPU counters for the OS status call.
#include "os_stats.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "platform/platform.h"

namespace rt_service {

namespace {

// /proc files report their size as 0, so they are read to the end in chunks;
// 1 MiB is far above either file on any machine and bounds a corrupt one.
constexpr size_t kMaxProcFile = 1 << 20;

bool ReadProcFile(const char* path, std::string* text) {
  FILE* f = zn::platform::Fopen(path, "r");
  if (f == nullptr) return false;
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text->append(buf, n);
    if (text->size() > kMaxProcFile) break;
  }
  std::fclose(f);
  return !text->empty();
}

}  // namespace

bool ParseMemInfo(const std::string& text, OsMemory* out) {
  bool have_total = false, have_available = false;
  uint64_t total_kb = 0, available_kb = 0, free_kb = 0, buffers_kb = 0, cached_kb = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    unsigned long long value = 0;
    if (std::sscanf(line.c_str() + colon + 1, " %llu", &value) != 1) continue;
    if (key == "MemTotal") {
      total_kb = value;
      have_total = true;
    } else if (key == "MemAvailable") {
      available_kb = value;
      have_available = true;
    } else if (key == "MemFree") {
      free_kb = value;
    } else if (key == "Buffers") {
      buffers_kb = value;
    } else if (key == "Cached") {
      cached_kb = value;
    }
  }
  if (!have_total) return false;
  constexpr uint64_t kMaxKb = std::numeric_limits<uint64_t>::max() / 1024;
  if (!have_available) {
    // Sum without wrapping; anything above the total counts as all of it.
    available_kb = free_kb;
    for (uint64_t part : {buffers_kb, cached_kb}) {
      available_kb = part > total_kb - std::min(available_kb, total_kb) ? total_kb : available_kb + part;
    }
  }
  if (total_kb > kMaxKb) return false;
  if (available_kb > total_kb) available_kb = total_kb;
  out->total = total_kb * 1024;
  out->used = (total_kb - available_kb) * 1024;
  return true;
}

bool ParseCpuTimes(const std::string& text, CpuTimes* out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "cpu ") != 0) continue;
    std::istringstream fields(line.substr(4));
    uint64_t v[8] = {};
    int count = 0;
    while (count < 8 && (fields >> v[count])) ++count;
    if (count < 4) return false;
    // idle and iowait are the idle time; the rest of the first eight is busy.
    uint64_t total = 0, idle = v[3] + v[4];
    for (int i = 0; i < count; ++i) total += v[i];
    out->total = total;
    out->busy = total - idle;
    return true;
  }
  return false;
}

double CpuLoadBetween(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0.0;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  const double load = busy / total;
  return load > 1.0 ? 1.0 : load;
}

bool ReadOsMemory(OsMemory* out) {
  std::string text;
  return ReadProcFile("/proc/meminfo", &text) && ParseMemInfo(text, out);
}

bool ReadCpuTimes(CpuTimes* out) {
  std::string text;
  return ReadProcFile("/proc/stat", &text) && ParseCpuTimes(text, out);
}

CpuLoadMeter::CpuLoadMeter() : last_time_(std::chrono::steady_clock::now()) {
  have_times_ = ReadCpuTimes(&last_times_);
}

double CpuLoadMeter::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (have_load_ && now - last_time_ < kMinWindow) return last_load_;
  CpuTimes times;
  if (!ReadCpuTimes(&times)) return last_load_;
  if (!have_times_ || times.total < last_times_.total) {
    // First reading, or counters that went backwards: start a new window.
    last_times_ = times;
    last_time_ = now;
    have_times_ = true;
    return last_load_;
  }
  // No clock tick since the last reading: keep the window open.
  if (times.total == last_times_.total) return last_load_;
  last_load_ = CpuLoadBetween(last_times_, times);
  have_load_ = true;
  last_times_ = times;
  last_time_ = now;
  return last_load_;
}

}  // namespace rt_service
