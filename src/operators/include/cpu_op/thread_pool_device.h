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
// of (nearly) equal size, on `threads` threads at most; returns when every
// piece has run. The pieces form kSlicesPerThread slices per thread (at most
// 64), kPiecesPerSlice pieces each (fewer when there are fewer units). One
// thread (or one unit) runs the whole on the calling thread.
//
// A calling thread (a stream) leases up to three partner threads of its own
// for its lifetime and shares a call with as many of them as its part of the
// machine allows: the device's threads (fewer where the process may run on
// fewer processors) divided among the streams that ran a call within the
// last millisecond. Each partner runs the same share of the
// pieces call after call (the same data, from its own core's cache), then
// what is left of the others'; a partner done with a call waits awake for
// the next for a while, then sleeps. Streams thus never wait for each
// other's helpers. Calls for more threads than a stream has partners
// (large work while few streams run), and threads that find no partner left
// (more streams than the lease table holds), go to the device's pool
// workers, shared by every call of the side: there a slice has a home (the processor that
// started it the last time a call with as many slices ran on the side) and
// a thread first claims the pieces of its home slices, then slices nobody
// started, then pieces left of others'; workers still awake from an earlier
// call join first, the caller wakes at most one more and each woken worker
// two more while pieces are left; where helpers did not pay (a busy
// machine), the next calls run their pieces on the calling thread alone for
// a while.
constexpr int kSlicesPerThread = 4;
// The name of a partner thread.
constexpr const char* kPartnerThreadName = "zn_partner";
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

// Work that moves fewer bytes than this runs on the calling thread: below it
// a partner's hand-off costs about what it saves. The preprocess sample's
// fused pass (1.15 MiB) runs on two threads: 17.5 us a run against 24 to 28
// on the calling thread alone, and 4 streams still run 3.8 times the runs of
// one (with three threads a run takes 14 us, but 4 streams only 2.8 times).
constexpr int64_t kParallelMinBytes = int64_t{1} << 20;
// Larger work takes one thread per this many bytes it moves (cache-resident
// work: a few microseconds each). A partner that comes late costs little:
// the calling thread runs the pieces nobody claimed.
constexpr int64_t kBytesPerThread = int64_t{512} << 10;

// The threads (the calling one counted) for work that moves bytes: 1 under
// kParallelMinBytes, else one per kBytesPerThread, at least 2, at most
// max_threads.
int ThreadsForBytes(int64_t bytes, int max_threads);

}  // namespace cpu_op
