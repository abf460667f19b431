// Max-pool windows over channel-last [N, H, W, C] planes: the geometry
// ("kernel_size" [kh, kw], "pad_size" [top, bottom, left, right], "stride"
// [sh, sw]), the pooled extents, and the selection of each window's maximum:
// strictly greater wins, so the first maximum in scan order (smallest row,
// then smallest column) is kept, and for floats a NaN never wins but stays
// when it starts the window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "opregister/value.h"

namespace cpu_op {

struct PoolGeometry {
  int64_t kernel[2];   // height, width; at least 1
  int64_t stride[2];   // height, width; at least 1
  int64_t pad[4];      // top, bottom, left, right
};

// Reads the three lists under the given names. False (with a line naming
// the operator) for a missing or mistyped list, a kernel or stride list of
// other than two entries, a pad list of other than four, a kernel or stride
// entry below 1 and a negative padding.
bool ReadPoolGeometry(const std::unordered_map<std::string, Value>& attrs, const char* kernel_name,
                      const char* pad_name, const char* stride_name, const std::string& name, PoolGeometry* geometry);

// Pooled height and width of an H x W plane, rounded down (ceil_mode false)
// or up; truncating division in 64 bits. False (with a line) for an extent
// below 1.
bool PooledExtents(const PoolGeometry& g, int64_t h, int64_t w, bool ceil_mode, const std::string& name,
                   int64_t* ph, int64_t* pw);

// The window of pooled position (ph, pw) clipped to the H x W plane: rows
// [r0, r1), columns [c0, c1). Padded positions are never candidates.
struct PoolWindow {
  int64_t r0, r1, c0, c1;
  bool Empty() const { return r0 >= r1 || c0 >= c1; }
  bool StartsInside(int64_t h, int64_t w) const { return r0 < h && c0 < w; }
};

inline PoolWindow ClipWindow(const PoolGeometry& g, int64_t ph, int64_t pw, int64_t h, int64_t w) {
  const int64_t rs = ph * g.stride[0] - g.pad[0];
  const int64_t cs = pw * g.stride[1] - g.pad[2];
  return {std::max<int64_t>(rs, 0), std::min(rs + g.kernel[0], h), std::max<int64_t>(cs, 0),
          std::min(cs + g.kernel[1], w)};
}

// For each of count channels starting at image[0] (element (r, c, k) at
// image[(r * w + c) * channels + k]), the in-plane position r * w + c of the
// window's maximum. The window must not be empty; best is scratch of count
// elements.
template <typename T>
void SelectWindowMaxima(const T* image, int64_t w, int64_t channels, int64_t count, const PoolWindow& win, T* best,
                        int64_t* position) {
  const T* start = image + (win.r0 * w + win.c0) * channels;
  for (int64_t k = 0; k < count; ++k) {
    best[k] = start[k];
    position[k] = win.r0 * w + win.c0;
  }
  for (int64_t r = win.r0; r < win.r1; ++r) {
    for (int64_t c = win.c0; c < win.c1; ++c) {
      const T* cell = image + (r * w + c) * channels;
      const int64_t here = r * w + c;
      for (int64_t k = 0; k < count; ++k) {
        if (cell[k] > best[k]) {
          best[k] = cell[k];
          position[k] = here;
        }
      }
    }
  }
}

}  // namespace cpu_op
