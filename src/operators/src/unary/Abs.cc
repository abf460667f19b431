// Abs: absolute value for float, double and the signed integers (bare key:
// float). Floats clear the sign (-0.0 gives +0.0, NaN stays NaN); integers
// wrap, so the most negative value gives itself.
#include "cpu_op/UnaryHelper.h"

namespace cpu_op {
template <typename T>
struct abs : SignedUnaryTag<T, wrapping_abs_op, Eigen::internal::scalar_abs_op> {};
}  // namespace cpu_op

ZN_REGISTER_UNARY_OP(Abs, abs, ZN_TYPES_SIGNED, float)
