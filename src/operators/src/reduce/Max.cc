// Max over the planned axes: the largest element; a NaN anywhere gives NaN (numpy's max).
// Over an empty axis the output holds the identity (-inf, or the type's minimum).
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
using MaxPlugin = ReduceOpPlugin<true, T, MaxReducer<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Max, MaxPlugin, ZN_TYPES_REDUCE, float)
