// Coefficient-buffer, kernel and clamp words of the bilinear-sampling ops.
#include "sampling_regs.h"

#include <cmath>

#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

// Coefficient-buffer lines of four coefficients per output point, `p` per
// line, in single precision (less `less` before the conversion).
int32_t CoeffLines(int32_t points, int32_t p, float less) {
  // Converting before multiplying keeps the product clear of 32-bit overflow. With 100 points and
  // p = 64 there are 400 coefficients, so 7 lines, or 6 when `less` is 1.
  const float coeffs = static_cast<float>(points) * 2.0f * 2.0f;
  return ToInt(std::ceil(coeffs / static_cast<float>(p)) - less);
}

// Lines of the coefficient buffer: 288 for one-byte inputs, else 576.
int32_t CoeffBufferLines(const BaseOpParam* p) { return p->input0.dtype == VORDA_DTYPE_8 ? 288 : 576; }

}  // namespace

// Programs a nest of loops over channels, kernel, columns, rows and depth. Each loop has its count
// and the position in the coefficient buffer that it leaves behind, in lines of P.
void SetSamplingCbuf(CeCSR& m, const ConvParam* p, int32_t P, int32_t Q, bool coeff_reuse) {
  const HxShape& out = p->output.shape;
  const int32_t C = p->input0.shape.channel;
  const int32_t Do = out.depth, Ho = out.height, Wo = out.width, Co = out.channel;
  const int32_t kd = p->kernel.depth, kh = p->kernel.height, kw = p->kernel.width;
  // Few channels pack eight output columns per coefficient line.
  const int32_t t = C > 4 ? Wo : ToInt(std::ceil(static_cast<float>(Wo) * 0.125f));
  // Lines taken by one kernel plane: a 2 x 2 kernel with C = P = 64 takes 4.
  const int32_t u = Div(Mul(kw, kh, C), P);
  const int32_t taps = Mul(kd, kh, kw);
  int32_t v = 0, A = 0, B = 0, X = 0;
  // With reuse the whole coefficient set stays in the buffer, so the wrap offsets A, X and B
  // remain 0 and v covers a single kernel.
  if (coeff_reuse) {
    v = Div(Mul(kh, kd, kw, C), P);
  } else {
    const int32_t F = CoeffBufferLines(p);
    // Without reuse the data streams through a ring of F lines, so each offset is reduced modulo
    // F: 100 points with 4 taps and C = P = 64 take 400 lines, which leaves 112 for F = 288. B
    // omits the depth that v includes.
    v = Rem(Div(Mul(Do, Ho, Wo, taps, C), P), F);
    B = Rem(Div(Mul(Wo, Ho, taps, C), P), F);
    A = Rem(u, F);
    X = Rem(Div(Mul(Wo, kh, kw, C), P), F);
  }
  m.SetWord(81, Halves(Div(C, P), kw));
  m.SetWord(82, 1);
  m.SetWord(83, Halves(Div(C, P), 0));
  m.SetWord(84, Halves(0, kh));
  m.SetWord(85, 1);
  m.SetWord(86, Halves(Div(int64_t{C} * kw, P), 0));
  m.SetWord(87, Halves(0, kd));
  m.SetWord(88, 1);
  m.SetWord(89, Halves(u, 0));
  m.SetWord(90, Halves(0, t));
  m.SetWord(91, 0);
  m.SetWord(92, Halves(A, 0));
  m.SetWord(93, Halves(0, Ho));
  m.SetWord(94, 0);
  m.SetWord(95, Halves(X, 0));
  m.SetWord(96, Halves(0, Do));
  m.SetWord(97, 0);
  m.SetWord(98, Halves(B, 0));
  m.SetWord(99, Halves(Div(Co, Q), 1));
  m.SetWord(100, Halves(0, v));
  m.SetWord(101, 0xFFFFFFFFu);
  m.SetWord(102, 0xFFFF);
  m.SetWord(103, Halves(kw, kh));
  const int32_t points = Wrap(int64_t{Ho} * Wo);
  // Index of the last line, not the number of lines: 100 points with P = 64 fill 7 lines and give
  // n = 6.
  const int32_t n = CoeffLines(points, P, 1.0f);
  m.Set({79, 0}, n);
  m.Set({80, 16}, coeff_reuse ? n : 0);
  // Points held by a partly filled last line: 400 coefficients leave 16 over 64, hence 4 points.
  // An exact fit gives 0.
  m.Set({80, 0}, Div(RemainderOrDividend(Wrap(int64_t{points} * 4), P), 4));
}

// Kernel, stride and output extents are stored minus one, so a 2 x 2 kernel with stride 1 writes
// 1, 1, 0 and 0.
void SetSamplingKernel(CeCSR& m, const ConvParam* p, int32_t P, bool coeff_reuse) {
  const HxShape& o = p->output.shape;
  m.Set({7, 24}, p->kernel.height - 1);
  m.Set({7, 16}, p->kernel.width - 1);
  m.Set({7, 6}, p->stride.height - 1);
  m.Set({7, 0}, p->stride.width - 1);
  m.SetWord(ce_reg::kProcSizeWord, Halves(o.width - 1, o.height - 1));
  // A true count this time, so the 100-point example writes 7 where SetSamplingCbuf writes 6.
  // Without reuse the field is fixed at 1.
  m.Set({10, 16}, coeff_reuse ? CoeffLines(Wrap(int64_t{o.width} * o.height), P, 0.0f) : 1);
  m.Set({10, 0}, CoeffBufferLines(p));
  m.Set(ce_reg::kCoeffReuse, coeff_reuse ? 1 : 0);
}

// The lower limit follows the output's zero point while the upper one follows the input type; the
// pair is written twice.
void SetSamplingClamp(CeCSR& m, const BaseOpParam* p) {
  m.Set({104, 0}, p->output.zero_point);
  m.Set({105, 0}, ClampMax(p->input0.dtype));
  m.Set({106, 0}, p->output.zero_point);
  m.Set({107, 0}, ClampMax(p->input0.dtype));
}

// Words 56, 58 and 59 are left to the caller, because they depend on whether its output is written
// as a flat run or by channel groups.
void SetRegionWalkTail(CeCSR& m, uint32_t in_lines, int32_t points, int32_t out_steps, uint32_t out_groups) {
  m.SetWord(57, 1);
  m.SetWord(60, Halves(1, 1));
  m.SetWord(61, 0);
  m.SetWord(62, Halves(1, in_lines));
  m.SetWord(63, 1);
  m.SetWord(64, Halves(1, 0));
  m.SetWord(65, Halves(1, 0));
  m.SetWord(66, Halves(1, 1));
  m.SetWord(67, 0);
  m.SetWord(68, Halves(1, points));
  m.SetWord(69, 1);
  m.SetWord(70, Halves(out_steps, 0));
  m.SetWord(71, Halves(out_groups, 0));
  m.SetWord(72, Halves(1, 1));
  m.SetWord(73, 0);
}

}  // namespace backend
}  // namespace vorda
