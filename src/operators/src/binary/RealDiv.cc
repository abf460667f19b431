// RealDiv: first input divided by the second with numpy broadcasting. Floats
// divide as IEEE 754; integers divide as integers, truncating toward zero,
// with the die's results for a zero divisor (0) and INT_MIN / -1 (INT_MIN).
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

ZN_REGISTER_BINARY_OP(RealDiv, div)
