// Prod over the planned axes: the product; integer products wrap in the element type.
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
using ProdPlugin = ReduceOpPlugin<false, T, ProdReducer<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Prod, ProdPlugin, ZN_TYPES_REDUCE, float)
