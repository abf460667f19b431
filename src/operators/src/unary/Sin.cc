// Sin: sine of x in radians, element by element, for float and double
// (bare key: float). The values are those of Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct sin : UnaryTag<T, Eigen::internal::scalar_sin_op<T>> {};
template <typename T>
using SinPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, sin<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Sin, SinPlugin, ZN_TYPES_FLOATING, float)
