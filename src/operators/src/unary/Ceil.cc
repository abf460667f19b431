// Ceil: the smallest integral value not below x (-0.5 gives -0.0), element
// by element, for float and double (bare key: float).
#include "cpu_op/UnaryHelper.h"

ZN_REGISTER_FLOATING_UNARY_OP(Ceil, ceil, cmath_ceil_op)
