// Sub: first input minus second input with numpy broadcasting; integers wrap.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

ZN_REGISTER_BINARY_OP(Sub, sub)
