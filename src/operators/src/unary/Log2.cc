// Log2: base-2 logarithm (0 gives -inf, a negative value NaN), element by
// element, for float and double (bare key: float), with Eigen's functor.
#include "cpu_op/UnaryHelper.h"

ZN_REGISTER_FLOATING_UNARY_OP(Log2, log2, Eigen::internal::scalar_log2_op)
