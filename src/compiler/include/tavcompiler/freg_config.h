// Activation-register image of the tensor engine: per output channel a
// positive-side and a negative-side fixed-point multiplier and a shift, in
// 576-byte groups, one per output-channel pass.
//
// Group layout (little-endian), 32 positions p, two slots each:
//   0..127 slot 0 positive int32, 128..255 slot 0 negative int32,
//   256..383 slot 1 positive, 384..511 slot 1 negative,
//   512..543 slot 0 shifts (uint8), 544..575 slot 1 shifts.
// With 1-byte data position p carries channels 2p and 2p + 1; with wider
// data both slots of p carry channel p.
#pragma once

#include <cstdint>

#include "tavcompiler/op_param.h"

namespace vorda {
namespace backend {

enum class ActvReg : int32_t { kSlot0 = 0, kSlot1 = 1 };

constexpr int32_t kActvGroupBytes = 576;

// Stateless: every operation depends on its arguments only.
class FregConfig {
 public:
  // 1.0, or 0.0 for a type above 4 (both sides off).
  static float GetReluxpFactor(const ActvParam& a);
  // Negative-side slope of channel i; a slopes list too short for the read
  // is refused.
  static float GetReluxnFactor(const ActvParam& a, int i);
  // The largest shift k (63, or 56 for the elementwise flavour, down to 1)
  // with m * x * 2^k below 2^24 - 1 (2^23 - 1 with PReLU); -1 when none.
  static signed char GetF2IFactor(signed char m, float x, bool prelu, bool eltwise);
  static void SetActvRegValue(unsigned char* group, int p, ActvReg r, const ActvParam& a, float x, bool prelu,
                              int base, bool eltwise);
  // One group of a convolution from the factors values[start..start+count).
  static void SetKrnlActvReg(unsigned char* group, const ConvParam* conv, const float* values, int start,
                             int count);
  static void SetEltWiseActvReg(unsigned char* group, const EltwiseParam* elt, int start);

  // pass_cnt groups of n channels (n 0: pf_out); `values` holds pass_cnt x n factors.
  static HxMemory<unsigned char> GetActvRegister(const ConvParam* conv, const CeVordaParam* hw, const float* values,
                                                 int n);
  static HxMemory<unsigned char> GetActvRegister(const ConvParam* conv, const ConvVordaParam* hw,
                                                 const float* values);
  // Fills pass_cnt groups of `buf`.
  static void GetActvRegister(unsigned char* buf, const EltwiseParam* elt, const CeVordaParam* hw);
  static HxMemory<unsigned char> GetActvRegister(const EltwiseParam* elt, const CeVordaParam* hw);
};

}  // namespace backend
}  // namespace vorda
