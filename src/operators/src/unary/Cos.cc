// Cos: cosine of x in radians, element by element, for float and double
// (bare key: float), with Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"

ZN_REGISTER_FLOATING_UNARY_OP(Cos, cos, Eigen::internal::scalar_cos_op)
