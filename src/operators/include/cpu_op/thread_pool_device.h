// The four process-wide Eigen compute pools (8 threads each) on which the
// Eigen-based operators evaluate: two for device id 0 and two shared by every
// other device id, handed out alternately.
#pragma once

#include <cstdint>

namespace Eigen {
struct ThreadPoolDevice;
}

Eigen::ThreadPoolDevice* GetEngineCPU(int device_id);

namespace cpu_op {

// Runs body(first, last) over [0, units) cut into contiguous ranges of
// (nearly) equal size, on `threads` threads: the calling thread and workers of
// the device's pool (fewer when there are fewer units); returns when every
// range has run. There are a few ranges per thread, each owned by a processor
// number (modulo threads): a thread claims the ranges of the processor it runs
// on first, so that back-to-back calls over the same data read each range on
// the same core, from that core's cache, whichever of the alternating pools
// runs them; a thread done with its own ranges takes any left unclaimed.
// One thread (or one unit) runs the whole on the calling thread.
void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads,
               void (*body)(void* context, int64_t first, int64_t last), void* context);

template <typename Body>
void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads, const Body& body) {
  RunSlices(
      device, units, threads,
      [](void* context, int64_t first, int64_t last) { (*static_cast<const Body*>(context))(first, last); },
      const_cast<Body*>(&body));
}

}  // namespace cpu_op
