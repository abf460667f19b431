// The four process-wide Eigen compute pools (8 threads each) on which the
// Eigen-based operators evaluate: two for device id 0 and two shared by every
// other device id, handed out alternately; and the one scheduler that shares
// an operator's work out over them (RunSlices).
#pragma once

#include <cstdint>

namespace Eigen {
struct ThreadPoolDevice;
}

Eigen::ThreadPoolDevice* GetEngineCPU(int device_id);

namespace cpu_op {

// Runs body(first, last) over [0, units) cut into contiguous ranges (pieces)
// of (nearly) equal size, on `threads` threads: the calling thread and
// workers of the device's pool (fewer when there are fewer units, or when
// other calls run at the same time: those share the device's threads);
// returns when every piece has run. The pieces form kSlicesPerThread slices
// per thread (at most 64), kPiecesPerSlice pieces each (fewer when there are
// fewer units). A slice has a home: the processor that started it the last
// time a call with as many slices ran on the side. A thread first claims the
// pieces of the slices whose home is the processor it runs on, so that
// back-to-back calls over the same data read each slice on the same core,
// from that core's cache, whichever of the alternating pools runs them; then
// slices nobody started (they move home to it); then the pieces left of
// others' slices, so that the end of a call is shared out piece by piece.
// The calling thread starts on its pieces at once. Workers still awake from
// an earlier call of the same side join first; the caller wakes at most one
// more and each woken worker two more while pieces are left, so the caller
// pays for one wake-up at most and a busy machine ends the call with fewer
// threads; where helpers did not pay (a busy machine), the next calls run
// their pieces on the calling thread alone for a while. One thread (or one
// unit) runs the whole on the calling thread.
constexpr int kSlicesPerThread = 4;
constexpr int kPiecesPerSlice = 4;
// Units beyond this many per thread do not make finer pieces.
constexpr int kPiecesPerThread = kSlicesPerThread * kPiecesPerSlice;
void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads,
               void (*body)(void* context, int64_t first, int64_t last), void* context);

template <typename Body>
void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads, const Body& body) {
  RunSlices(
      device, units, threads,
      [](void* context, int64_t first, int64_t last) { (*static_cast<const Body*>(context))(first, last); },
      const_cast<Body*>(&body));
}

// Work that moves fewer bytes than this runs on the calling thread: on a
// busy machine its helpers cost more than they save (the preprocess sample
// model's two walks of 1.15 MiB: 90 us a run shared out against 83 us on
// the calling thread, machine load 15).
constexpr int64_t kParallelMinBytes = int64_t{4} << 20;
// Larger work takes one thread per this many bytes it moves (cache-resident
// work: a few microseconds each). Whether the helpers pay is then up to
// RunSlices, which falls back to the calling thread alone when they do not.
constexpr int64_t kBytesPerThread = int64_t{512} << 10;

// The threads (the calling one counted) for work that moves bytes: 1 under
// kParallelMinBytes, else one per kBytesPerThread, at least 2, at most
// max_threads.
int ThreadsForBytes(int64_t bytes, int max_threads);

}  // namespace cpu_op
