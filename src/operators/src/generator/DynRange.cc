// DynRange: start, start + delta, ... before limit, from three scalar
// inputs read as T. The count follows numpy's arange: ceil((limit - start) /
// delta), 0 when limit lies on the wrong side of start.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/die_arith.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
class DynRangeOpPlugin : public DataShapeOpPlugin {
  // Output elements per block of the generation rule: 32 bytes.
  static constexpr long kBlock = 32 / static_cast<long>(sizeof(T));

 public:
  DynRangeOpPlugin() : DataShapeOpPlugin(3, {0, 1, 2}, "DynRangeOpPlugin not support ShapeDerived!") {}

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    if (!DeriveForRun(inputs, &shape) || !CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) return false;
    const long n = shape[0];
    const double s = static_cast<double>(Read(inputs[0]));
    const double d = static_cast<double>(Read(inputs[1]));
    T* out = static_cast<T*>(outputs[0].VirPtr());
    const long blocks_end = n / kBlock * kBlock;
    for (long b = 0; b < blocks_end; b += kBlock) {
      const double base = static_cast<double>(Convert(std::fma(d, static_cast<double>(b), s)));
      for (long k = 0; k < kBlock; ++k) out[b + k] = Convert(base + d * static_cast<double>(k));
    }
    for (long i = blocks_end; i < n; ++i) out[i] = Convert(std::fma(d, static_cast<double>(i), s));
    return true;
  }

 protected:
  static T Read(const Tensor& t) {
    T v;
    std::memcpy(&v, t.VirPtr(), sizeof(T));
    return v;
  }
  static T Convert(double x) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(x);
    } else {
      return zn::SaturatingCast<T>(x);
    }
  }

  // [count]; false (with a line) for inputs of fewer bytes than a T, a
  // float delta of 0, a non-finite count and a difference or count that
  // leaves its type.
  bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) override {
    for (size_t i = 0; i < 3; ++i) {
      if (inputs[i].Bytes() < static_cast<long>(sizeof(T))) {
        std::printf("%s : input %zu holds no %zu-byte value!\n", name_.c_str(), i, sizeof(T));
        return false;
      }
    }
    const T s = Read(inputs[0]), d = Read(inputs[1]), l = Read(inputs[2]);
    long n = 0;
    if constexpr (std::is_floating_point_v<T>) {
      if (d == T(0)) {
        std::printf("%s : delta 0 is refused!\n", name_.c_str());
        return false;
      }
      const T q = (l - s) / d;
      // Truncation must stay inside 64 bits: |q| < 2^63.
      if (!std::isfinite(q) || std::fabs(static_cast<double>(q)) >= 9223372036854775808.0) {
        std::printf("%s : the count of start %g, delta %g, limit %g is refused!\n", name_.c_str(),
                    static_cast<double>(s), static_cast<double>(d), static_cast<double>(l));
        return false;
      }
      n = static_cast<long>(q);
      const T c = std::fma(static_cast<T>(n), d, s);
      if (!(c == l)) ++n;
    } else {
      // Integers of 32 bits and less compute in int32, int64 in int64.
      using W = std::conditional_t<(sizeof(T) <= 4), int32_t, int64_t>;
      const W ws = static_cast<W>(s), wd = static_cast<W>(d), wl = static_cast<W>(l);
      W diff = 0;
      if (__builtin_sub_overflow(wl, ws, &diff) || (wd == W(-1) && diff == std::numeric_limits<W>::min())) {
        std::printf("%s : limit - start or the count overflows!\n", name_.c_str());
        return false;
      }
      const W q = zn::DieDiv(diff, wd);
      n = static_cast<long>(q);
      // s + n·d lies between start and limit, so it fits in 64 bits.
      if (static_cast<int64_t>(ws) + static_cast<int64_t>(n) * static_cast<int64_t>(wd) != static_cast<int64_t>(wl)) {
        ++n;
      }
    }
    shape->assign(1, n < 0 ? 0 : n);
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynRange, DynRangeOpPlugin, ZN_TYPES_EIGHT, float)
