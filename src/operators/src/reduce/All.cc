// All over the planned axes of a bool tensor: 1 when every element is
// non-zero, else 0. "All_uint8_t" and "All" create the same class.
#include "cpu_op/ReduceHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
ZN_OP_KEY(All_uint8_tCreator, "All_uint8_t", ReduceOpPlugin<false, bool, AndReducer>)
ZN_OP_KEY(AllCreator, "All", ReduceOpPlugin<false, bool, AndReducer>)
}  // namespace cpu_op
