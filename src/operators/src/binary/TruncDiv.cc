// TruncDiv: quotient of the first input by the second, truncated toward zero,
// with numpy broadcasting. Integers: the die's division (x / 0 gives 0,
// INT_MIN / -1 gives INT_MIN). Floats: the quotient in the element's own
// precision, then through a saturating 64-bit integer and back, so that the
// result is clamped to +-2^63, NaN gives +0 and a zero is always +0.
#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct trunc_div : SameTypeElement<T> {
  T operator()(T a, T b) const { return TruncThroughInt64(DieQuotient(a, b)); }
};
}  // namespace cpu_op

ZN_REGISTER_BINARY_OP(TruncDiv, trunc_div)
