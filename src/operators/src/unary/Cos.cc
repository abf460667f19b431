// Cos: cosine of x in radians, element by element, for float and double
// (bare key: float). The values are those of Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct cos : UnaryTag<T, Eigen::internal::scalar_cos_op<T>> {};
template <typename T>
using CosPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, cos<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Cos, CosPlugin, ZN_TYPES_FLOATING, float)
