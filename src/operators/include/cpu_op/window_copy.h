// The one strided block copy of the operator library: a window is a box of
// elements with its own strides in a source and in a destination layout, so
// a crop, a flip (negative strides), the pieces of a roll, a concatenation
// and a split are each a list of windows. Elements are moved as bytes of
// their width, never converted; rows that are contiguous on both sides are
// moved with one block copy each.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "cpu_op/ThreadPool.h"

namespace cpu_op {

struct CopyWindow {
  const void* src = nullptr;  // the element at window coordinate 0
  void* dst = nullptr;
  std::vector<int64_t> extents;      // outermost first; empty: one element
  std::vector<int64_t> src_strides;  // in elements, may be negative
  std::vector<int64_t> dst_strides;
};

// Never split over the task pool (the operators that copy on the calling thread).
constexpr int64_t kNeverSplit = std::numeric_limits<int64_t>::max();

// Elements of the window (0 when an extent is 0).
int64_t WindowElements(const CopyWindow& window);

// Copies every window, the windows one after another and each in row-major
// order of its extents. From `threshold` elements in total on, the elements
// are cut into RunChunks' pieces over the task pool of device_id. Windows
// must not write to overlapping places. elem_size is 1, 2, 4 or 8 bytes.
void CopyWindows(int device_id, int64_t elem_size, std::vector<CopyWindow> windows,
                 int64_t threshold = kSplitThreshold);

}  // namespace cpu_op
