// Mul: elementwise product with numpy broadcasting; integers wrap.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct mul : SameTypeElement<T> {
  T operator()(T a, T b) const { return WrappingMul(a, b); }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(Mul, mul)
