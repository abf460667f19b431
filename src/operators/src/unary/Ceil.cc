// Ceil: the smallest integral value not below x, element by element, for
// float and double (bare key: float). The C library's ceil: Eigen's packet
// form without SSE4.1 loses the sign of a zero result (-0.5 must give -0.0).
#include <cmath>

#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct ceil_op {
  T operator()(const T& x) const { return std::ceil(x); }
};
template <typename T>
struct ceil : UnaryTag<T, ceil_op<T>> {};
template <typename T>
using CeilPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, ceil<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Ceil, CeilPlugin, ZN_TYPES_FLOATING, float)
