// Add: elementwise sum with numpy broadcasting; integers wrap.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct add {
  using in_type = T;
  using out_type = T;
  T operator()(T a, T b) const { return WrappingAdd(a, b); }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(Add, add)
