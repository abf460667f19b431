/*
 * Reads a two-dimensional pooling window from operator attributes and works out the size of the
 * pooled plane. ReadPoolGeometry refuses kernels and strides below 1 and negative paddings, and
 * PooledExtents relies on that when it divides by the stride. Each refusal prints a line with the
 * operator's name and returns false.
 */
#include "cpu_op/pool_window.h"

#include <cstdio>

#include "cpu_op/run_helper.h"

namespace cpu_op {

namespace {

// out may already hold the list when its length is refused, so callers use it only after true.
bool ReadList(const std::unordered_map<std::string, Value>& attrs, const char* list, size_t entries,
              const std::string& name, std::vector<long>* out) {
  if (!ReadAttribute(attrs, list, out)) {
    std::printf("%s : attribute %s is missing or not a list of integers!\n", name.c_str(), list);
    return false;
  }
  if (out->size() != entries) {
    std::printf("%s : %s holds %zu entries, %zu are needed!\n", name.c_str(), list, out->size(), entries);
    return false;
  }
  return true;
}

}  // namespace

// geometry is filled as the entries are checked, so a refused call can leave it partly written.
bool ReadPoolGeometry(const std::unordered_map<std::string, Value>& attrs, const char* kernel_name,
                      const char* pad_name, const char* stride_name, const std::string& name, PoolGeometry* geometry) {
  std::vector<long> kernel, pad, stride;
  if (!ReadList(attrs, kernel_name, 2, name, &kernel) || !ReadList(attrs, pad_name, 4, name, &pad) ||
      !ReadList(attrs, stride_name, 2, name, &stride)) {
    return false;
  }
  for (int d = 0; d < 2; ++d) {
    if (kernel[d] < 1 || stride[d] < 1) {
      std::printf("%s : kernel %ld x %ld with stride %ld x %ld is refused!\n", name.c_str(), kernel[0], kernel[1],
                  stride[0], stride[1]);
      return false;
    }
    geometry->kernel[d] = kernel[d];
    geometry->stride[d] = stride[d];
  }
  for (int d = 0; d < 4; ++d) {
    if (pad[d] < 0) {
      std::printf("%s : padding %ld is refused!\n", name.c_str(), pad[d]);
      return false;
    }
    geometry->pad[d] = pad[d];
  }
  return true;
}

// With h = 8, kernel 3, stride 2 and paddings 1 and 1, the span is 8 + 1 + 1 - 3 = 7, which gives
// 7 / 2 + 1 = 4 rows. ceil_mode adds stride - 1 first, so 8 / 2 + 1 = 5. pad[0] and pad[1] belong
// to the rows, pad[2] and pad[3] to the columns.
bool PooledExtents(const PoolGeometry& g, int64_t h, int64_t w, bool ceil_mode, const std::string& name,
                   int64_t* ph, int64_t* pw) {
  const int64_t size[2] = {h, w};
  int64_t extent[2];
  for (int d = 0; d < 2; ++d) {
    const int64_t k = g.kernel[d], s = g.stride[d];
    int64_t span = 0;
    if (__builtin_add_overflow(size[d], g.pad[2 * d], &span) || __builtin_add_overflow(span, g.pad[2 * d + 1], &span) ||
        __builtin_sub_overflow(span, k, &span) || (ceil_mode && __builtin_add_overflow(span, s - 1, &span))) {
      // An overflowing sum is turned into an extent of 0, so the test below refuses it. ph and pw
      // are written only when both extents pass.
      extent[d] = 0;
    } else {
      extent[d] = span / s + 1;
    }
    if (extent[d] < 1) {
      std::printf("%s : a %ld x %ld plane gives no pooled %s!\n", name.c_str(), static_cast<long>(h),
                  static_cast<long>(w), d == 0 ? "row" : "column");
      return false;
    }
  }
  *ph = extent[0];
  *pw = extent[1];
  return true;
}

}  // namespace cpu_op
