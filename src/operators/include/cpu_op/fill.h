// The chunked fill and copy: one value written over a span, or one span
// copied to another, split over the device's task pool like every other
// element loop (RunChunks' threshold and chunks), so padding borders,
// generators, broadcast fills and copy-then-update operators share one loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu_op/ThreadPool.h"

namespace cpu_op {

// threshold: the unit count from which the span is split (RunChunks).
template <typename T>
void FillChunked(int device_id, T* data, int64_t count, const T& value, int64_t threshold = kSplitThreshold) {
  RunChunks(
      device_id, count, [data, &value](int64_t begin, int64_t end) { std::fill(data + begin, data + end, value); },
      threshold);
}

// count elements of elem_size bytes from src to dst (spans that do not
// overlap), chunked by element.
inline void CopyChunked(int device_id, void* dst, const void* src, int64_t count, int64_t elem_size,
                        int64_t threshold = kSplitThreshold) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  RunChunks(
      device_id, count,
      [d, s, elem_size](int64_t begin, int64_t end) {
        std::memcpy(d + begin * elem_size, s + begin * elem_size, static_cast<size_t>((end - begin) * elem_size));
      },
      threshold);
}

}  // namespace cpu_op
