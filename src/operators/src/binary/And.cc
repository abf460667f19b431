// And: elementwise logical and of two bool tensors with numpy broadcasting,
// registered under the bare key "And" only. The byte rule is "0 where the
// first byte is 0, else the second byte": for bytes of 0 and 1 it is the
// logical and. Bytes are read as unsigned char, never as bool, so that any
// byte value of a one-byte tensor is a defined input.
#include <cstdint>

#include "cpu_op/BinaryHelper.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {
struct logical_and {
  using in_type = uint8_t;
  using out_type = uint8_t;
  uint8_t operator()(uint8_t a, uint8_t b) const { return a == 0 ? uint8_t{0} : b; }
};

ZN_OP_KEY(AndCreator, "And", BinaryOpPlugin<Eigen::ThreadPoolDevice, logical_and>)
}  // namespace cpu_op
