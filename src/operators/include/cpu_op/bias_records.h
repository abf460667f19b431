// Fields of the engine's bias records, written little-endian byte by byte
// whatever the host's order. Two formats use them: the bias packing of
// GenBiasCPU and the block records of RearrangeCoefBias; they agree on the
// 40-bit low word and on the 16-bit layout's zero-point pair, and differ in
// the high word and in the 8-bit layout's zero point, which each keeps.
#pragma once

#include <cstdint>

namespace cpu_op {

inline void PutLE16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLE64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint64_t kLow40Mask = (uint64_t{1} << 40) - 1;

// Bits 0 to 39 of a bias: the low word of a 16-bit layout bias cell.
inline uint64_t BiasLow40(int64_t v) { return static_cast<uint64_t>(v) & kLow40Mask; }

// The 16-bit layout's zero-point pair: the low 9 bits and bits 9 to 15.
inline void PutZeroPointPair(uint8_t* at, int64_t zp) {
  PutLE16(at, static_cast<uint16_t>(zp & 0x1ff));
  PutLE16(at + 2, static_cast<uint16_t>((zp >> 9) & 0x7f));
}

}  // namespace cpu_op
