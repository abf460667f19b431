// Colour matrix tables: YUV to RGB codes 0 (BT.601 analog), 1 (full range)
// and 2 (limited range); RGB to YUV code 2 (limited range).
#include "colour_matrix.h"

#include <cmath>
#include <cstdint>

namespace zncv {
namespace {

struct ColourMatrix {
  ColourDirection direction;
  int code;
  double c[12];
};

constexpr ColourMatrix kMatrices[] = {
    {ColourDirection::kYUVToRGB,
     0,
     {1, 0, 1.13983, -145.89824, 1, -0.39465, -0.5806, 124.832, 1, 2.03211, 0, -260.11008}},
    {ColourDirection::kYUVToRGB, 1, {1, 0, 1.402, -179.456, 1, -0.34414, -0.71414, 135.45984, 1, 1.772, 0, -226.816}},
    {ColourDirection::kYUVToRGB,
     2,
     {1.164, 0, 1.596, -222.912, 1.164, -0.391, -0.813, 135.488, 1.164, 2.018, 0, -276.928}},
    {ColourDirection::kRGBToYUV,
     2,
     {0.257, 0.504, 0.098, 16.5, -0.148, -0.291, 0.439, 128.5, 0.439, -0.368, -0.071, 128.5}},
};

// Fixed point with 12 fraction bits in a 24-bit two's complement field.
int EncodeCoefficient(double c) {
  const long fixed = std::lround(c * 4096.0);
  return static_cast<int>(fixed < 0 ? static_cast<uint32_t>(fixed) & 0xFFFFFFu : static_cast<uint32_t>(fixed));
}

}  // namespace

std::vector<int> ColourMatrixWords(ColourDirection direction, int code) {
  for (const ColourMatrix& m : kMatrices) {
    if (m.direction != direction || m.code != code) continue;
    std::vector<int> words;
    for (double c : m.c) words.push_back(EncodeCoefficient(c));
    return words;
  }
  return {};
}

}  // namespace zncv
