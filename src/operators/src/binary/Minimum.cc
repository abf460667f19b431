// Minimum: the smaller of the two inputs' elements, with numpy broadcasting.
// A NaN in either input gives NaN at that position, whatever the position
// (as numpy's minimum); of two equal values (+0 and -0) the first is kept.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

ZN_REGISTER_BINARY_OP(Minimum, minimum)
