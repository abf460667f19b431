// Minimum: the smaller of the two inputs' elements, with numpy broadcasting.
// A NaN in either input gives NaN at that position, whatever the position
// (as numpy's minimum); of two equal values (+0 and -0) the first is kept.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct minimum : SameTypeElement<T> {
  T operator()(T a, T b) const { return ((b < a) | IsNaNElement(b)) ? b : a; }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(Minimum, minimum)
