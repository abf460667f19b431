// ExpandAs: input 0 broadcast to the shape of input 1.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {
template <typename T>
using ExpandAsOpPlugin = BroadcastOpPlugin<T, BroadcastFamily::kExpandAs>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ExpandAs, ExpandAsOpPlugin, ZN_TYPES_EIGHT, float)
