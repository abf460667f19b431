// Sub: first input minus second input with numpy broadcasting; integers wrap.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct sub {
  using in_type = T;
  using out_type = T;
  T operator()(T a, T b) const { return WrappingSub(a, b); }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(Sub, sub)
