// What the operator tests expect of the scheduler's partner threads on the
// machine they run on, and a call of slow pieces that shows which partners
// ran them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_op/thread_pool_device.h"

namespace partner_probe {

// ZN_COMPUTE_THREADS when it is a count from 1 to 8, else 8.
inline int ComputeThreads() {
  const char* v = std::getenv("ZN_COMPUTE_THREADS");
  if (v == nullptr || *v == '\0') return 8;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n >= 1 && n <= 8 ? static_cast<int>(n) : 8;
}

// The threads a lone stream's call may run on: no more than the processors
// this process may run on (taskset, a container's share), nor than
// ZN_COMPUTE_THREADS allows.
inline int UsableThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  return cpus > 0 ? std::min(cpus, ComputeThreads()) : ComputeThreads();
}

// The partner threads a stream leases: three, fewer where ZN_COMPUTE_THREADS
// leaves fewer threads besides the caller.
inline int PartnersLeased() { return std::min(3, ComputeThreads() - 1); }

// The partners that run pieces of a lone stream's call for `wanted`
// threads (the caller is one of them).
inline int PartnersSharing(int wanted) { return std::min({wanted, UsableThreads(), PartnersLeased() + 1}) - 1; }

// Runs a call of `units` slow pieces (a quarter millisecond each) on the
// calling thread: true when every unit ran once. The partner threads that
// ran pieces are added to *partners.
inline bool SlowCallCoversUnits(int64_t units, int wanted, std::set<std::thread::id>* partners) {
  std::mutex m;
  std::vector<std::atomic<int>> hits(static_cast<size_t>(units));
  cpu_op::RunSlices(*GetEngineCPU(0), units, wanted, [&](int64_t first, int64_t last) {
    std::this_thread::sleep_for(std::chrono::microseconds(250));
    for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(m);
    if (std::string(name) == cpu_op::kPartnerThreadName) partners->insert(std::this_thread::get_id());
  });
  return std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; });
}

}  // namespace partner_probe
