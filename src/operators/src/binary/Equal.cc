// EQ: elementwise equality with numpy broadcasting, one bool byte (0 or 1)
// per output element. Floats compare as IEEE 754 (NaN equals nothing, +0
// equals -0); integers compare exactly in their own type.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct equal_to : BoolOutElement<T> {
  bool operator()(T a, T b) const { return a == b; }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(EQ, equal_to)
