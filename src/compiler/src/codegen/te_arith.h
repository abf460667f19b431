// The arithmetic of the tensor-engine register images: 32-bit wrapping
// products, the die's division and remainder (a zero divisor gives 0) and
// the die's float-to-integer conversions of rounded single-precision values.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/die_arith.h"
#include "tavcompiler/tiling_records.h"

namespace vorda {
namespace backend {
namespace te_arith {

// A product or sum taken to 32 bits as the die's registers hold it.
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// A product of 32-bit values wrapped at every step, as the die multiplies.
template <typename... T>
int32_t Mul(T... v) {
  uint32_t p = 1;
  ((p *= static_cast<uint32_t>(v)), ...);
  return static_cast<int32_t>(p);
}
// Signed 32-bit quotient of a 32-bit (wrapped) dividend.
inline int32_t Div(int64_t num, int64_t den) { return zn::DieDiv<int32_t>(Wrap(num), Wrap(den)); }
inline int32_t Rem(int64_t num, int64_t den) { return zn::DieRem<int32_t>(Wrap(num), Wrap(den)); }
// The remainder of the window and coefficient-tail rules: a zero divisor
// leaves the dividend (unlike the die's remainder, which gives 0).
inline int32_t RemainderOrDividend(int32_t a, int32_t b) { return b == 0 ? a : zn::DieRem(a, b); }
// ceil(a / b) in single precision, converted as the die converts.
inline int32_t CeilDiv(int64_t a, int64_t b) {
  return zn::DieCast<int32_t>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}
inline int32_t ToInt(float v) { return zn::DieCast<int32_t>(v); }
// The same conversion to unsigned, kept in 32 bits (a negative value gives 0).
inline uint32_t ToUint(float v) { return zn::DieCast<uint32_t>(v); }
// ceil(v0 * v1 * ... / den) with the product in single precision (each
// factor converted to float), as an unsigned count.
template <typename... T>
uint32_t CeilProd(int64_t den, T... v) {
  float p = 1.0f;
  ((p *= static_cast<float>(v)), ...);
  return ToUint(std::ceil(p / static_cast<float>(den)));
}

// Largest value of the clamp of an input type (0 after the data-type line
// for an unknown type).
int32_t ClampMax(uint32_t dtype);
// Upper clamp of an output: ClampMax of the input type, with ReLU6 (type 2)
// at most the output value of 6 (0 for a zero output scale).
int32_t ActvClampHi(uint32_t in_dtype, int32_t actv_type, const HxInput& out);

// Channel step of the tensor-engine data paths: 4 when 1 < C < P, P when
// C >= P, 0 when C <= 1.
inline int32_t ChannelStep(int32_t c, int32_t p) { return c <= 1 ? 0 : c < p ? 4 : p; }

// RAM offset of an output in units of pf elements: (offset / pf) / element
// size, 0 for an unknown output type (after the data-type line).
int32_t OutputUnits(uint64_t ram_offset, int32_t pf, uint32_t dtype);

}  // namespace te_arith
}  // namespace backend
}  // namespace vorda
