// The shape rules of the broadcast families.
#include "cpu_op/ExpandHelper.h"

#include <algorithm>
#include <cstdio>

namespace cpu_op {

bool ExpandShapeRule(const std::vector<long>& target, const std::vector<long>& in_shape, std::vector<long>* out,
                     const std::string& name) {
  std::vector<long> result = target;
  const size_t s = target.size(), r = in_shape.size();
  if (r > s) {  // Run refuses an input of higher rank than its output
    *out = std::move(result);
    return true;
  }
  const size_t k = s - r;
  for (size_t j = 0; j < s; ++j) {
    const long t = target[j];
    // -1 keeps the input's own size; only a matched dimension has one.
    if (t < -1 || (t == -1 && j < k)) {
      std::printf("%s : size %ld at %zu is refused!\n", name.c_str(), t, j);
      return false;
    }
    if (j < k) continue;
    const long d = in_shape[j - k];
    if (d < 0) {
      std::printf("%s : input dimension %ld is refused!\n", name.c_str(), d);
      return false;
    }
    // The larger size wins where the input is not 1; Run refuses a target
    // the input does not broadcast to.
    result[j] = d == 1 ? (t == -1 ? 1 : t) : std::max(d, t);
  }
  *out = std::move(result);
  return true;
}

bool TileShapeHelper(const std::vector<long>& in_shape, const std::vector<long>& repeats, std::vector<long>& out_shape,
                     const std::string& name) {
  const size_t r = in_shape.size(), m = repeats.size();
  const size_t n = r > m ? r : m;
  std::vector<long> out(n);
  for (size_t j = 0; j < n; ++j) {
    const bool has_dim = j + r >= n, has_count = j + m >= n;
    const long d = has_dim ? in_shape[j + r - n] : 1;
    const long c = has_count ? repeats[j + m - n] : 1;
    if (d < 0 || c < 0 || __builtin_mul_overflow(d, c, &out[j])) {
      std::printf("%s : repeats %s against input %s are refused!\n", name.c_str(), ShapeText(repeats).c_str(),
                  ShapeText(in_shape).c_str());
      return false;
    }
  }
  out_shape = std::move(out);
  return true;
}

bool BroadcastsTo(const std::vector<long>& in_shape, const std::vector<long>& target) {
  if (in_shape.size() > target.size()) return false;
  const size_t k = target.size() - in_shape.size();
  for (size_t i = 0; i < in_shape.size(); ++i) {
    if (in_shape[i] != 1 && in_shape[i] != target[i + k]) return false;
  }
  return true;
}

}  // namespace cpu_op
