// GT: first input > second input, elementwise with numpy broadcasting, one
// bool byte per output element; false wherever a NaN takes part.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct greater : BoolOutElement<T> {
  bool operator()(T a, T b) const { return a > b; }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(GT, greater)
