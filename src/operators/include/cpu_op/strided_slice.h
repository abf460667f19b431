// Strided slicing shared by the operators that take every stride-th element of
// a range along some axes (StrideSlice, DynStrideSlice, and the cropping,
// flipping and rolling operators): the request check and shape rule that turn
// per-axis (axis, begin, end, stride) lists into a full-rank slice state, and
// the rank-dispatched kernel that copies the selection on the compute pool.
// Elements are moved as bytes (1, 2, 4 or 8 wide), never converted.
#pragma once

#include <string>
#include <vector>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace cpu_op {

constexpr int kMinSliceRank = 1;
constexpr int kMaxSliceRank = 7;

// One entry per input axis: the first index taken, the exclusive end bound
// (below it for a positive stride, above it for a negative one) and the step.
// is_simple_slice: every requested stride is 1, so the selection is the
// contiguous block [begin, end) on each axis.
struct StridedSliceState {
  std::vector<long> begin;
  std::vector<long> end;
  std::vector<long> strides;
  bool is_simple_slice = false;
};

// Checks a request against in_shape and derives the slice state and the
// output shape. axes name the sliced axes (negative counts from the end);
// entry i of begin, end and strides belongs to axes[i], later entries take no
// part except that every stride entry must be 1 for is_simple_slice. Axes not
// named are taken whole.
//
// Per named axis of length n, with stride s:
//  - s > 0: a negative begin or end counts from the end (its remainder modulo
//    n in [0, n)); begin and end are then clamped into [0, n];
//  - s < 0: begin and end are clamped into [-1, n - 1] and never wrapped, so
//    an end of -1 reaches element 0;
//  - the length is ceil(|end - begin| / |s|) when end - begin has the sign of
//    s, else 0 (begin, end and stride are then stored as 0, 0, min(s, 0)).
//
// Refused, with a line naming `name` and false (state and out_shape
// untouched): an axis outside [-r, r), an axis named twice (a and a - r are
// the same axis), begin/end/stride lists shorter than axes, a zero stride
// among the used entries, a negative dimension in in_shape.
bool DeriveStridedSlice(const std::vector<long>& axes, const std::vector<long>& begin, const std::vector<long>& end,
                        const std::vector<long>& strides, const std::vector<long>& in_shape, const std::string& name,
                        StridedSliceState* state, std::vector<long>* out_shape);

// The extents that StridedSliceByRank writes for in_dims and the state:
// unit-stride path end - begin per axis; strided path begin and end clamped
// into [0, d] (s > 0) or [-1, d - 1] (s < 0), then ceil(|interval| / |s|) when
// the interval has the sign of s, else 0. False when the lists are shorter
// than in_dims, a unit-stride block lies outside the input, or a stride is 0
// on an axis whose begin differs from its end.
bool StridedSliceExtents(const std::vector<long>& in_dims, const StridedSliceState& state,
                         std::vector<long>* extents);

// Writes the selection of the input (in_dims, row-major, elements of
// elem_size bytes) in row-major order to the start of out, evaluated on the
// device; returns when every element is written. The output must hold the
// product of StridedSliceExtents elements. False, with nothing written, when
// the rank is outside [1, 7], elem_size is not 1, 2, 4 or 8, or
// StridedSliceExtents refuses the state. A selection without elements writes
// nothing and returns true.
bool StridedSliceByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
                        const std::vector<long>& in_dims, const StridedSliceState& state);

}  // namespace cpu_op
