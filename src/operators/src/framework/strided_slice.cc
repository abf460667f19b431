// The strided-slice request check, shape rule and extents, and the kernel's
// dispatch by element size.
#include "cpu_op/strided_slice.h"

#include <algorithm>
#include <cstdio>

#include "strided_slice_impl.h"

namespace cpu_op {

namespace {

// Non-negative remainder of v modulo n (n > 0).
long WrapFromEnd(long v, long n) {
  // The C++ remainder takes the sign of v, so a negative one is shifted up by n. With n = 5, -1
  // gives 4, and -7 gives -2 and then 3.
  const long m = v % n;
  return m < 0 ? m + n : m;
}

long Clamp(long v, long lo, long hi) { return std::max(lo, std::min(hi, v)); }

// ceil(|span| / |s|) when span and s have the same sign, else 0.
long CountSteps(long span, long s) {
  // Opposite signs mean the stride leads away from the end, so nothing is taken. Span 5 with
  // stride 2 gives 2 + 1 = 3, and span -4 with stride -3 gives 1 + 1 = 2.
  if (span == 0 || (span < 0) != (s < 0)) return 0;
  return span / s + (span % s != 0 ? 1 : 0);
}

}  // namespace

// Both outputs are assigned only after every check has passed, so a failed call leaves them
// unchanged. Axes that are not named keep their full range.
bool DeriveStridedSlice(const std::vector<long>& axes, const std::vector<long>& begin, const std::vector<long>& end,
                        const std::vector<long>& strides, const std::vector<long>& in_shape, const std::string& name,
                        StridedSliceState* state, std::vector<long>* out_shape) {
  const long r = static_cast<long>(in_shape.size());
  for (long d : in_shape) {
    if (d < 0) {
      std::printf("%s : input dimension %ld is negative!\n", name.c_str(), d);
      return false;
    }
  }
  const size_t k = axes.size();
  if (begin.size() < k || end.size() < k || strides.size() < k) {
    std::printf("%s : %zu axes need as many begin, end and stride entries, got %zu, %zu and %zu!\n", name.c_str(), k,
                begin.size(), end.size(), strides.size());
    return false;
  }
  std::vector<long> normalized(k);
  std::vector<bool> named(static_cast<size_t>(r), false);
  for (size_t i = 0; i < k; ++i) {
    const long a = axes[i] < 0 ? axes[i] + r : axes[i];
    if (a < 0 || a >= r) {
      std::printf("%s : axis %ld is out of range for rank %ld!\n", name.c_str(), axes[i], r);
      return false;
    }
    // Tested on the normalized axis, so 1 and -1 count as the same axis at rank 2.
    if (named[static_cast<size_t>(a)]) {
      std::printf("%s : axis %ld is named twice!\n", name.c_str(), axes[i]);
      return false;
    }
    // Refused here because CountSteps divides by the stride.
    if (strides[i] == 0) {
      std::printf("%s : the stride of axis %ld is 0!\n", name.c_str(), axes[i]);
      return false;
    }
    named[static_cast<size_t>(a)] = true;
    normalized[i] = a;
  }

  StridedSliceState next;
  // True for an empty list too: with no axes named, the whole input is one unit-stride block.
  next.is_simple_slice = std::all_of(strides.begin(), strides.end(), [](long s) { return s == 1; });
  next.begin.assign(static_cast<size_t>(r), 0);
  next.end = in_shape;
  next.strides.assign(static_cast<size_t>(r), 1);
  std::vector<long> out = in_shape;
  for (size_t i = 0; i < k; ++i) {
    const size_t a = static_cast<size_t>(normalized[i]);
    const long n = in_shape[a];
    const long s = strides[i];
    long b = begin[i];
    long e = end[i];
    if (s > 0) {
      // The wrap needs a nonzero length to divide by. On length 5, begin -3 and end -1 become 2
      // and 4, which takes two elements.
      if (n > 0) {
        if (b < 0) b = WrapFromEnd(b, n);
        if (e < 0) e = WrapFromEnd(e, n);
      }
      // A begin at or past the end takes nothing either way; clamping it
      // (and an end below 0, which only an axis of length 0 leaves) keeps
      // end - begin from overflowing.
      b = Clamp(b, 0, n);
      e = Clamp(e, 0, n);
    } else {
      // Clamped as the kernel clamps, so that the derived length is the
      // number of elements written.
      b = Clamp(b, -1, n - 1);
      // Negative values are not wrapped for a negative stride: -1 is the place before element 0.
      // On length 5, begin 4, end -1 and stride -2 take elements 4, 2 and 0, as CountSteps(-5, -2)
      // is 3.
      e = Clamp(e, -1, n - 1);
    }
    const long length = CountSteps(e - b, s);
    out[a] = length;
    // An empty axis is stored as begin 0 and end 0, which StridedSliceExtents reads as length 0. A
    // positive stride becomes 0 here, which is accepted because equal bounds are tested before the
    // stride.
    if (length == 0) {
      next.begin[a] = 0;
      next.end[a] = 0;
      next.strides[a] = std::min(s, 0L);
    } else {
      // A positive stride that takes something has e > b >= 0, so the capped stride stays at least
      // 1. Begin 1, end 4 and stride 10 store stride 4, still one element.
      next.begin[a] = b;
      next.end[a] = e;
      // A positive stride beyond the end takes one element either way.
      next.strides[a] = std::min(s, e);
    }
  }
  *state = std::move(next);
  *out_shape = std::move(out);
  return true;
}

// Checks the state against the actual dimensions and leaves extents unchanged on failure. The
// state may have more entries than there are dimensions; the surplus is ignored.
bool StridedSliceExtents(const std::vector<long>& in_dims, const StridedSliceState& state,
                         std::vector<long>* extents) {
  const size_t r = in_dims.size();
  if (state.begin.size() < r || state.end.size() < r || state.strides.size() < r) return false;
  std::vector<long> ext(r);
  for (size_t i = 0; i < r; ++i) {
    const long d = in_dims[i];
    const long b = state.begin[i];
    const long e = state.end[i];
    const long s = state.strides[i];
    if (state.is_simple_slice) {
      // The simple path passes begin and extent straight to a block slice, so bounds outside the
      // axis are refused, not clamped.
      if (b < 0 || b > e || e > d) return false;
      ext[i] = e - b;
      continue;
    }
    if (b == e) {
      ext[i] = 0;
      continue;
    }
    if (s == 0) return false;
    // A negative stride may stop at -1, one before the first element; a positive one may stop at
    // d, one past the last.
    const long start = s > 0 ? Clamp(b, 0, d) : Clamp(b, -1, d - 1);
    const long stop = s > 0 ? Clamp(e, 0, d) : Clamp(e, -1, d - 1);
    ext[i] = CountSteps(stop - start, s);
  }
  *extents = std::move(ext);
  return true;
}

bool StridedSliceByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
                        const std::vector<long>& in_dims, const StridedSliceState& state) {
  const long rank = static_cast<long>(in_dims.size());
  if (rank < kMinSliceRank || rank > kMaxSliceRank) return false;
  std::vector<long> extents;
  if (!StridedSliceExtents(in_dims, state, &extents)) return false;
  // Tested before the empty case, so an unsupported element size fails even when there is nothing
  // to copy.
  if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8) return false;
  for (long x : extents) {
    // An empty result is a success with no write, and it keeps zero extents away from the kernels.
    if (x == 0) return true;
  }
  switch (elem_size) {
    case 1: StridedSlice1(device, in, out, in_dims, extents, state); break;
    case 2: StridedSlice2(device, in, out, in_dims, extents, state); break;
    case 4: StridedSlice4(device, in, out, in_dims, extents, state); break;
    default: StridedSlice8(device, in, out, in_dims, extents, state); break;
  }
  return true;
}

}  // namespace cpu_op
