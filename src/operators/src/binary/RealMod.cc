// RealMod: remainder of the first input divided by the second, the quotient
// truncated toward zero (C fmod), with numpy broadcasting. Integers keep the
// remainder exact in their own type (64-bit values included, never through
// double); a zero divisor gives 0 for integers and NaN for floats.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct fmod : SameTypeElement<T> {
  T operator()(T a, T b) const { return DieRemainder(a, b); }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(RealMod, fmod)
