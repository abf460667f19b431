// Floor: the largest integral value not above x, element by element, for
// float and double (bare key: float).
#include "cpu_op/UnaryHelper.h"

ZN_REGISTER_FLOATING_UNARY_OP(Floor, floor, cmath_floor_op)
