// Row sizes of picture planes, for the stride checks of the conversions.
//
// libyuv walks a plane row by row, `stride` bytes apart, and touches the
// row's bytes only: a stride shorter than the row makes rows overlap and the
// last one end past a buffer of rows x stride bytes, which libyuv does not
// check. Sizes are computed in 64 bits so that no product wraps; strides go
// to libyuv as int, so a larger one is refused too.
#ifndef ZN_IMAGING_PLANE_ROWS_H_
#define ZN_IMAGING_PLANE_ROWS_H_

#include <climits>
#include <cstdint>

namespace zn {
namespace imaging {

// Bytes of a row of `width` pixels of `bytes_per_pixel` bytes each.
inline int64_t RowBytes(int width, int bytes_per_pixel) { return static_cast<int64_t>(width) * bytes_per_pixel; }

// Bytes of a row of a half-width chroma plane (I420's U and V): a byte for
// every two pixels, the last one for an odd pixel too.
inline int64_t HalfRowBytes(int width) { return (static_cast<int64_t>(width) + 1) / 2; }

// Bytes of a row of an interleaved UV plane (NV12, NV21): a U, V pair for
// every two pixels.
inline int64_t UvRowBytes(int width) { return 2 * HalfRowBytes(width); }

// True when a plane whose rows are `stride` bytes apart holds rows of `row`
// bytes (a row of at least one byte) and the stride fits libyuv's int.
inline bool StrideHolds(int64_t stride, int64_t row) { return row > 0 && stride >= row && stride <= INT_MAX; }

}  // namespace imaging
}  // namespace zn

#endif  // ZN_IMAGING_PLANE_ROWS_H_
