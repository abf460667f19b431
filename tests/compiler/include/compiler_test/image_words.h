// Reading a register image the way the engine does: 32-bit little-endian
// words, and the bits of one field.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling_records.h"

namespace compiler_test {

// Word `w` of an image handed over by a register-image builder (0 past its end).
inline uint32_t ImageWord(const vorda::backend::HxMemory<unsigned char>& image, int w) {
  if (!image.data || w < 0 || (w + 1) * 4 > image.len) return 0;
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = (v << 8) | image.data[static_cast<size_t>(w) * 4 + b];
  return v;
}

// Bits hi..lo of word `w`.
inline uint32_t ImageBits(const vorda::backend::HxMemory<unsigned char>& image, int w, int hi, int lo) {
  const uint32_t word = ImageWord(image, w);
  const int width = hi - lo + 1;
  return width >= 32 ? word : (word >> lo) & ((1u << width) - 1u);
}

// A whole word of two 16-bit halves, as written in the tables: [hi, lo].
constexpr uint32_t HiLo(uint32_t hi, uint32_t lo) { return (hi << 16) | (lo & 0xFFFFu); }

}  // namespace compiler_test
