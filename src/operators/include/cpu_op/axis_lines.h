// The line geometry of the operators that work along one axis (arg-max,
// running sums, top-k): a row-major tensor seen as [outer, length, inner],
// whose line (o, i) is the length elements at (o * length + j) * inner + i.
// Lines are independent, so the work split only decides which thread runs
// which lines; every line stays whole on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "opregister/value.h"

namespace cpu_op {

struct AxisLines {
  long axis = 0;  // normalised, in [0, rank)
  int64_t outer = 1;
  int64_t length = 0;
  int64_t inner = 1;
};

// The geometry of shape around axis, which lies in [0, rank).
inline AxisLines AxisLinesOf(const std::vector<long>& shape, long axis) {
  AxisLines lines;
  long outer = 0;
  long inner = 0;
  SplitShapeWithAxis(shape, axis, outer, inner);
  lines.axis = axis;
  lines.outer = outer;
  lines.inner = inner;
  lines.length = shape[static_cast<size_t>(axis)];
  return lines;
}

// The "axis" that ReadAxisLines reads, as written (false silently when it is
// missing or mistyped).
inline bool ReadLinesAxis(const std::unordered_map<std::string, Value>& attrs, long* axis) {
  return ReadAttribute(attrs, "axis", axis);
}

// "axis" from attrs (ReadLinesAxis), normalised against shape (NormalizeAxis: the rank added once, then range
// checked, so rank-0 shapes are refused with its line), and the line
// geometry of shape around it.
inline bool ReadAxisLines(const std::unordered_map<std::string, Value>& attrs, const std::vector<long>& shape,
                          const std::string& name, AxisLines* lines) {
  long axis = 0;
  long normalized = 0;
  if (!ReadLinesAxis(attrs, &axis)) return false;
  if (!NormalizeAxis(axis, static_cast<long>(shape.size()), name, &normalized)) return false;
  *lines = AxisLinesOf(shape, normalized);
  return true;
}

// Runs body(o_begin, o_end, i_begin, i_end) so that every line (o, i) is
// visited once. Under kSplitThreshold elements, or for a single line, it runs
// inline; otherwise the outer slices are split over the device's task pool,
// or the inner positions when there is only one outer slice, so that a single
// block is still shared among the threads.
template <typename Body>
void RunAxisLines(int device_id, const AxisLines& lines, Body&& body) {
  if (lines.outer == 0 || lines.inner == 0) return;
  const int64_t total = lines.outer * lines.length * lines.inner;
  if (total < kSplitThreshold || (lines.outer == 1 && lines.inner == 1)) {
    body(int64_t{0}, lines.outer, int64_t{0}, lines.inner);
  } else if (lines.outer == 1) {
    RunChunks(
        device_id, lines.inner, [&body](int64_t b, int64_t e) { body(int64_t{0}, int64_t{1}, b, e); }, 1);
  } else {
    RunChunks(
        device_id, lines.outer, [&body, &lines](int64_t b, int64_t e) { body(b, e, int64_t{0}, lines.inner); }, 1);
  }
}

}  // namespace cpu_op
