// Abs: absolute value for float, double and the signed integers (bare key:
// float). Floats clear the sign (-0.0 gives +0.0, NaN stays NaN); integers
// wrap, so the most negative value gives itself.
#include <type_traits>

#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct abs : UnaryTag<T, std::conditional_t<std::is_integral_v<T>, wrapping_abs_op<T>,
                                            Eigen::internal::scalar_abs_op<T>>> {};
template <typename T>
using AbsPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, abs<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Abs, AbsPlugin, ZN_TYPES_SIGNED, float)
