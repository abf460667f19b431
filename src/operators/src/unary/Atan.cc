// Atan: arc tangent in radians, element by element, for float and double
// (bare key: float), with Eigen's vectorised functor.
#include "cpu_op/UnaryHelper.h"

ZN_REGISTER_FLOATING_UNARY_OP(Atan, atan, Eigen::internal::scalar_atan_op)
