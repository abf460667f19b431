// InstanceNorm: normalises every channel of every batch item of a
// channel-last tensor [N, D1, ..., Dk, C] over its M = D1 * ... * Dk middle
// positions: y = (x - mean) / sqrt(variance + eps) * scale[c] + bias[c], with
// the population variance, scale and bias read as float32 in both instances.
// Three passes (sums, squared deviations, normalisation), each over at most
// eight position ranges of the device's pool; every partial sum belongs to
// one range and the merges add them in range order, so the result depends on
// M alone, never on thread timing.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

// Runs body(range index, begin, end) over [0, m) in the chunks of
// SplitIntoChunks, the last on the calling thread; every call splits.
template <typename Body>
void RunRanges(int device_id, int64_t m, Body&& body) {
  const ChunkSplit split = SplitIntoChunks(m);
  RunChunks(
      device_id, m, [&](int64_t begin, int64_t end) { body(begin / split.chunk, begin, end); }, 1);
}

// One pass of per-range partial sums of N * C entries, merged in range
// order into out and divided by M (in T).
template <typename T, typename Add>
void SumPass(int device_id, int64_t n_items, int64_t m, int64_t c, Add add, T* out) {
  const ChunkSplit split = SplitIntoChunks(m);
  std::vector<std::vector<T>> partial(static_cast<size_t>(kMaxChunks));
  RunRanges(device_id, m, [&](int64_t j, int64_t begin, int64_t end) {
    std::vector<T>& acc = partial[static_cast<size_t>(j)];
    acc.assign(static_cast<size_t>(n_items * c), T(0));
    for (int64_t n = 0; n < n_items; ++n) {
      for (int64_t p = begin; p < end; ++p) add(acc.data() + n * c, n, p);
    }
  });
  const T divisor = static_cast<T>(m);
  for (int64_t i = 0; i < n_items * c; ++i) {
    T s = T(0);
    for (int64_t j = 0; j < split.count; ++j) s += partial[static_cast<size_t>(j)][static_cast<size_t>(i)];
    out[i] = s / divisor;
  }
}

// d * d + partial: for float, d and the partial sum widened to double (the
// square is exact there, so plain arithmetic is the fused result) and
// rounded back at every step; for double, one fused multiply-add.
template <typename T>
T AddSquare(T d, T partial) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(static_cast<double>(d) * static_cast<double>(d) + static_cast<double>(partial));
  } else {
    return std::fma(d, d, partial);
  }
}

}  // namespace

template <typename T>
class InstanceNormOpPlugin : public AttributedOpPlugin {
  bool ReadEps(double* eps) const { return ReadAttribute(attrs_, "eps", eps); }

 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty() || in_shapes[0].size() < 2) {
      std::printf("%s : the data needs rank 2 or more ([N, ..., C])!\n", name_.c_str());
      return false;
    }
    out_shapes.assign(1, in_shapes[0]);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 3) return false;
    for (const Tensor& t : inputs) {
      if (t.CheckEmpty()) return false;
    }
    return ShapeDerived({inputs[0].Shape()}, out_shapes);
  }

  void ReadRunAttributes() const override {
    double eps = 0;
    static_cast<void>(ReadEps(&eps));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 3, name_, EXACTLY)) return false;
    double eps = 0;
    if (!ReadEps(&eps)) {
      std::printf("%s : attribute eps (F) is missing or not a floating value!\n", name_.c_str());
      return false;
    }
    const std::vector<long>& shape = inputs[0].Shape();
    if (shape.size() < 2) {
      std::printf("%s : the data needs rank 2 or more ([N, ..., C])!\n", name_.c_str());
      return false;
    }
    const int64_t n_items = shape[0], c = shape.back();
    long m = 0;
    if (!ShapeCount(std::vector<long>(shape.begin() + 1, shape.end() - 1), &m)) return false;
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) {
      return false;
    }
    for (size_t i = 1; i < 3; ++i) {
      const Tensor& t = inputs[i];
      if (t.Size() < c || (c > 0 && (t.VirPtr() == nullptr || t.ElemSize() != 4))) {
        std::printf("%s : input %zu needs %ld float32 values (one per channel)!\n", name_.c_str(), i,
                    static_cast<long>(c));
        return false;
      }
    }
    if (inputs[0].Size() == 0) return true;
    const int device = inputs[0].DeviceId();
    const T* x = static_cast<const T*>(inputs[0].VirPtr());
    const float* scale = static_cast<const float*>(inputs[1].VirPtr());
    const float* bias = static_cast<const float*>(inputs[2].VirPtr());
    T* y = static_cast<T*>(outputs[0].VirPtr());

    std::vector<T> mean(static_cast<size_t>(n_items * c), T(0)), variance(mean.size(), T(0));
    SumPass<T>(
        device, n_items, m, c,
        [&](T* acc, int64_t n, int64_t p) {
          const T* row = x + (n * m + p) * c;
          for (int64_t k = 0; k < c; ++k) acc[k] += row[k];
        },
        mean.data());
    SumPass<T>(
        device, n_items, m, c,
        [&](T* acc, int64_t n, int64_t p) {
          const T* row = x + (n * m + p) * c;
          const T* mu = mean.data() + n * c;
          for (int64_t k = 0; k < c; ++k) acc[k] = AddSquare<T>(T(row[k] - mu[k]), acc[k]);
        },
        variance.data());
    // The float instance narrows eps to single precision.
    const T e = static_cast<T>(eps);
    RunRanges(device, m, [&](int64_t, int64_t begin, int64_t end) {
      for (int64_t n = 0; n < n_items; ++n) {
        const T* mu = mean.data() + n * c;
        const T* var = variance.data() + n * c;
        for (int64_t p = begin; p < end; ++p) {
          const int64_t base = (n * m + p) * c;
          for (int64_t k = 0; k < c; ++k) {
            const T t = (x[base + k] - mu[k]) / std::sqrt(T(var[k] + e));
            y[base + k] = std::fma(t, static_cast<T>(scale[k]), static_cast<T>(bias[k]));
          }
        }
      }
    });
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(InstanceNorm, InstanceNormOpPlugin, ZN_TYPES_FLOATING, float)
