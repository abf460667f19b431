// Log2: base-2 logarithm (0 gives -inf, a negative value NaN), element by element, for float and double
// (bare key: float). The values are those of Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct log2 : UnaryTag<T, Eigen::internal::scalar_log2_op<T>> {};
template <typename T>
using Log2Plugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, log2<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Log2, Log2Plugin, ZN_TYPES_FLOATING, float)
