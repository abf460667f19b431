// The frame of every one-input elementwise operator (Abs, Neg, Atan, Ceil,
// Cos, Floor, Log, Log2, Sin, Not, Relu). An operator is only its tag: the
// element functor and the input and output element types. The element loop
// is one Eigen coefficient-wise expression evaluated on the compute pool of
// the input's device; Eigen's cost model splits it over the pool's threads.
#pragma once

#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

#include "cpu_op/elements_in_place.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

// A tag: out_type F()(in_type) applied to every element.
template <typename In, typename F, typename Out = In>
struct UnaryTag {
  using in_type = In;
  using out_type = Out;
  using functor = F;
};

// A tag whose functor is IntOp<T> for the integer types, FloatOp<T> else.
template <typename T, template <typename> class IntOp, template <typename> class FloatOp>
using SignedUnaryTag = UnaryTag<T, std::conditional_t<std::is_integral_v<T>, IntOp<T>, FloatOp<T>>>;

// Element functors of this library for Eigen expressions (scalar form only).
template <typename T>
struct wrapping_abs_op {
  T operator()(const T& x) const { return WrappingAbs(x); }
};

template <typename T>
struct wrapping_neg_op {
  T operator()(const T& x) const { return WrappingNeg(x); }
};

// max(x, 0): a NaN is not below 0 and stays NaN.
template <typename T>
struct relu_op {
  T operator()(const T& x) const { return x < T(0) ? T(0) : x; }
};

// The C library's rounding: Eigen's packet ceil/floor without SSE4.1 lose the
// sign of a zero result (ceil(-0.5) must be -0.0).
template <typename T>
struct cmath_ceil_op {
  T operator()(const T& x) const { return std::ceil(x); }
};
template <typename T>
struct cmath_floor_op {
  T operator()(const T& x) const { return std::floor(x); }
};

// 1 where the byte is 0, else 0; the byte is never read as bool.
struct byte_not_op {
  bool operator()(const unsigned char& x) const { return x == 0; }
};

template <typename Device, typename Tag>
class UnaryOpPlugin : public SameShapeOpPlugin, public ElementsInPlace {
 public:
  using In = typename Tag::in_type;
  using Out = typename Tag::out_type;

  // The first output must hold at least as many elements as the input; the
  // ones after the input's count are left as they were.
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckSingleInputRun(inputs, outputs, name_, sizeof(In), sizeof(Out), false, -1);
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const long n = inputs[0].Size();
    Eigen::TensorMap<const Eigen::Tensor<In, 1, Eigen::RowMajor, long>, Eigen::Unaligned> in(
        static_cast<const In*>(inputs[0].VirPtr()), n);
    Eigen::TensorMap<Eigen::Tensor<Out, 1, Eigen::RowMajor, long>, Eigen::Unaligned> out(
        static_cast<Out*>(outputs[0].VirPtr()), n);
    Device* device = GetEngineCPU(inputs[0].DeviceId());
    out.device(*device) = in.unaryExpr(typename Tag::functor());
    return true;
  }
};

}  // namespace cpu_op

// A one-input family whose tag is TAG<T>, over TYPE_LIST, bare key BARE_TYPE.
#define ZN_REGISTER_UNARY_OP(OP, TAG, TYPE_LIST, BARE_TYPE)                           \
  namespace cpu_op {                                                                \
  template <typename T>                                                             \
  using OP##UnaryPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, TAG<T>>;            \
  }                                                                                 \
  ZN_REGISTER_OP_FAMILY(OP, OP##UnaryPlugin, TYPE_LIST, BARE_TYPE)

// A float/double family over the element function FUNCTOR<T> (tag TAG<T>).
#define ZN_REGISTER_FLOATING_UNARY_OP(OP, TAG, FUNCTOR)         \
  namespace cpu_op {                                          \
  template <typename T>                                       \
  struct TAG : UnaryTag<T, FUNCTOR<T>> {};                    \
  }                                                           \
  ZN_REGISTER_UNARY_OP(OP, TAG, ZN_TYPES_FLOATING, float)
