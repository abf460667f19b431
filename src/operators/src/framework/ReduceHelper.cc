// The reduction plan: axis checks, the output shape and the collapse of the
// input shape into alternating kept and reduced runs.
#include "cpu_op/ReduceHelper.h"

namespace cpu_op {

long ShapeElements(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

bool SimplifyHelper(const std::vector<long>& input_shape, const std::vector<long>& axes,
                    std::bitset<kMaxReduceRank>& reduced) {
  const unsigned long rank = input_shape.size();
  if (rank > kMaxReduceRank) {
    std::printf("Invalid reduction input with %lu dimension(s), at most %zu are supported\n", rank, kMaxReduceRank);
    return false;
  }
  for (long d : input_shape) {
    // Sizes feed the kernel's element counts: a negative one never plans.
    if (d < 0) {
      std::printf("Invalid reduction input dimension size (%ld)\n", d);
      return false;
    }
  }
  const long r = static_cast<long>(rank);
  for (long a : axes) {
    // Judged before any narrowing, and counted from the end only once.
    if (a < -r || a >= r) {
      std::printf("Invalid reduction dimension (%ld) for input with %lu dimension(s)\n", a, rank);
      return false;
    }
    reduced.set(static_cast<size_t>(a < 0 ? a + r : a));
  }
  return true;
}

void ReductionHelper::Reset() {
  reduce_first_axis = false;
  collapsed_shape.clear();
  input_shape.clear();
  out_shape.clear();
  kept_shape.clear();
}

bool ReductionHelper::Simplify(const std::vector<long>& shape, const std::vector<long>& axes, bool keep_dims) {
  input_shape = shape;
  std::bitset<kMaxReduceRank> reduced;
  if (!SimplifyHelper(shape, axes, reduced)) return false;
  const size_t rank = shape.size();
  out_shape.clear();
  for (size_t i = 0; i < rank; ++i) {
    if (!reduced[i]) out_shape.push_back(shape[i]);
    else if (keep_dims) out_shape.push_back(1);
  }
  size_t s = 0;
  while (s < rank && shape[s] == 1) ++s;
  if (s == rank) {
    reduce_first_axis = true;
    return true;
  }
  reduce_first_axis = reduced[s];
  collapsed_shape.push_back(shape[s]);
  for (size_t j = s + 1; j < rank; ++j) {
    // A dimension of size 1 joins the run before it, whatever its own flag.
    if (shape[j] == 1) reduced[j] = reduced[j - 1];
    if (reduced[j] == reduced[j - 1]) collapsed_shape.back() *= shape[j];
    else collapsed_shape.push_back(shape[j]);
  }
  for (size_t k = reduce_first_axis ? 1 : 0; k < collapsed_shape.size(); k += 2) kept_shape.push_back(collapsed_shape[k]);
  return true;
}

std::vector<long> ReductionHelper::permutation() const {
  const long n = static_cast<long>(collapsed_shape.size());
  const long first_kept = reduce_first_axis ? 1 : 0;
  std::vector<long> perm;
  for (long k = first_kept; k < n; k += 2) perm.push_back(k);
  for (long k = 1 - first_kept; k < n; k += 2) perm.push_back(k);
  return perm;
}

std::vector<long> ReductionHelper::shuffled_shape() const {
  std::vector<long> shape;
  for (long k : permutation()) shape.push_back(collapsed_shape[static_cast<size_t>(k)]);
  return shape;
}

}  // namespace cpu_op
