// Not: logical not of uint8 bytes into bool bytes (1 where the byte is 0,
// else 0), under "Not_uint8_t" and the bare "Not".
#include "cpu_op/UnaryHelper.h"

namespace cpu_op {
template <typename T>
struct not_ : UnaryTag<T, byte_not_op, bool> {};
}  // namespace cpu_op

#define ZN_TYPES_NOT(X, OP, PLUGIN) X(OP, PLUGIN, uint8_t, unsigned char)
ZN_REGISTER_UNARY_OP(Not, not_, ZN_TYPES_NOT, unsigned char)
