// Log: natural logarithm (0 gives -inf, a negative value NaN), element by element, for float and double
// (bare key: float). The values are those of Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct log : UnaryTag<T, Eigen::internal::scalar_log_op<T>> {};
template <typename T>
using LogPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, log<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Log, LogPlugin, ZN_TYPES_FLOATING, float)
