// Min over the planned axes: the smallest element; a NaN anywhere gives NaN (numpy's min).
// Over an empty axis the output holds the identity (+inf, or the type's maximum).
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
using MinPlugin = ReduceOpPlugin<true, T, MinReducer<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Min, MinPlugin, ZN_TYPES_REDUCE, float)
