// Floor: the largest integral value not above x, element by element, for
// float and double (bare key: float). The C library's floor, as Ceil uses
// the C library's ceil (Eigen's packet form may lose the sign of a zero).
#include <cmath>

#include "cpu_op/UnaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
template <typename T>
struct floor_op {
  T operator()(const T& x) const { return std::floor(x); }
};
template <typename T>
struct floor : UnaryTag<T, floor_op<T>> {};
template <typename T>
using FloorPlugin = UnaryOpPlugin<Eigen::ThreadPoolDevice, floor<T>>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Floor, FloorPlugin, ZN_TYPES_FLOATING, float)
