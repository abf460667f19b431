// Relu: max(x, 0) for the eight types (bare key: float). Negative elements
// become 0, all others (NaN included) are copied; unsigned inputs pass
// unchanged.
#include "cpu_op/UnaryHelper.h"

namespace cpu_op {
template <typename T>
struct relu : UnaryTag<T, relu_op<T>> {};
}  // namespace cpu_op

ZN_REGISTER_UNARY_OP(Relu, relu, ZN_TYPES_EIGHT, float)
