// The chunked fill: one value written over a span, split over the device's
// task pool like every other element loop (RunChunks' threshold and chunks),
// so padding borders, generators and broadcast fills share one loop.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cpu_op/ThreadPool.h"

namespace cpu_op {

// threshold: the unit count from which the span is split (RunChunks).
template <typename T>
void FillChunked(int device_id, T* data, int64_t count, const T& value, int64_t threshold = kSplitThreshold) {
  RunChunks(
      device_id, count, [data, &value](int64_t begin, int64_t end) { std::fill(data + begin, data + end, value); },
      threshold);
}

}  // namespace cpu_op
