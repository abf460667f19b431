// Neg: -x for float, double and the signed integers (bare key: float).
// Floats flip the sign (0.0 gives -0.0); integers wrap, so the most negative
// value gives itself.
#include "cpu_op/UnaryHelper.h"

namespace cpu_op {
template <typename T>
struct neg : SignedUnaryTag<T, wrapping_neg_op, Eigen::internal::scalar_opposite_op> {};
}  // namespace cpu_op

ZN_REGISTER_UNARY_OP(Neg, neg, ZN_TYPES_SIGNED, float)
