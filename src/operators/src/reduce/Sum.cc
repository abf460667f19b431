// Sum over the planned axes: the sum; integer sums wrap in the element type.
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
using SumPlugin = ReduceOpPlugin<false, T, SumReducer<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Sum, SumPlugin, ZN_TYPES_REDUCE, float)
