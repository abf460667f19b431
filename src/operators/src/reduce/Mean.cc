// Mean over the planned axes. Typed keys: the sum in the element type, then
// floats multiply by M/K and integers divide the wrapped sum by the count
// toward zero. The bare "Mean" is a class of its own over float that divides
// the sum by the count.
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
using MeanPlugin = ReduceOpPlugin<false, T, MeanReducer<T>>;
ZN_TYPES_REDUCE(ZN_OP_TYPED_KEY, Mean, MeanPlugin)
ZN_OP_KEY(MeanCreator, "Mean", ReduceOpPlugin<false, float, CountMeanReducer>)
}  // namespace cpu_op
