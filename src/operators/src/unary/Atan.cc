// Atan: arc tangent, in radians, element by element, for float and double
// (bare key: float). The values are those of Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct atan : UnaryTag<T, Eigen::internal::scalar_atan_op<T>> {};
template <typename T>
using AtanPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, atan<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Atan, AtanPlugin, ZN_TYPES_FLOATING, float)
