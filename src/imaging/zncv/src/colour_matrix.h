// The colour matrices of the engine's conversions and their register words.
#pragma once

#include <vector>

namespace zncv {

enum class ColourDirection { kYUVToRGB, kRGBToYUV };

// The twelve coefficients c0..c11 of matrix `code` (out_k = c[4k]·in0 +
// c[4k+1]·in1 + c[4k+2]·in2 + c[4k+3]) as the engine stores them: each is
// round(c × 4096), half away from zero, a negative value kept as its low 24
// bits. Empty for a code the direction does not define.
std::vector<int> ColourMatrixWords(ColourDirection direction, int code);

}  // namespace zncv
