// Neg: -x for float, double and the signed integers (bare key: float).
// Floats flip the sign (0.0 gives -0.0); integers wrap, so the most negative
// value gives itself.
#include <type_traits>

#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct neg : UnaryTag<T, std::conditional_t<std::is_integral_v<T>, wrapping_neg_op<T>,
                                            Eigen::internal::scalar_opposite_op<T>>> {};
template <typename T>
using NegPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, neg<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Neg, NegPlugin, ZN_TYPES_SIGNED, float)
