// Shared pieces of the data-movement programs (transpose, tile, slice,
// cyclic pad, crop, pad).
#include "channel_program.h"

#include <cmath>

#include "tavcompiler/fatal.h"
#include "te_arith.h"

namespace vorda {
namespace backend {
namespace chan_prog {

using namespace te_arith;

// Walking down from the top makes the first hit the largest: x = 24, from = 16, step = 4 rejects
// 16 (remainder 8) and returns 12. `from` has to be a multiple of `step` itself, since the
// candidates are `from` minus whole steps. The early return matters because a step of 0 would
// never move d.
int32_t LargestStepDivisor(int32_t x, int32_t from, int32_t step) {
  if (step <= 0) return 0;
  for (int32_t d = from; d >= step; d -= step) {
    if (Rem(x, d) == 0) return d;
  }
  return 0;
}

int32_t CalP(int32_t x, int32_t bound) {
  // Returned unchecked, so the result here need not be a multiple of 4: x = 6 under a bound of 16
  // gives 6.
  if (x <= bound) return x;
  // The narrowing decides the result for large bounds: 508 gives k = 127, while 512 gives 128,
  // which becomes -128 and is refused below. With bound 16 and x = 40, k is 4 and the search tries
  // 16, 12, then 8, which divides.
  const int8_t k = static_cast<int8_t>(Div(bound, 4));
  if (k <= 0) return 0;
  return LargestStepDivisor(x, 4 * k, 4);
}

int32_t CalPOfBoth(int32_t c, int32_t co, int32_t bound) {
  // A failed search on either side gives 0, which is also the smaller value, so RequireCalP can
  // test this one result.
  const int32_t mc = CalP(c, bound), mo = CalP(co, bound);
  return mc < mo ? mc : mo;
}

void RequireCalP(int32_t m, const HxInput& output, int32_t channels) {
  if (m == 0) VORDA_FATAL("out_name: %s, get cal_p=0, cause channel = %d", output.name.c_str(), channels);
}

int32_t ChannelStep(int32_t bound, int32_t c, std::initializer_list<int32_t> aligned) {
  bool all = Rem(c, bound) == 0;
  // Only c is tried against 4 in the fallback. Bound 16 with c = 32 and aligned {48} gives 16;
  // with aligned {40} it gives 4.
  for (int32_t a : aligned) all = all && Rem(a, bound) == 0;
  if (all) return bound;
  return Rem(c, 4) == 0 ? 4 : 0;
}

int32_t RequireChannelStep(int32_t bound, int32_t c, std::initializer_list<int32_t> aligned) {
  const int32_t u = ChannelStep(bound, c, aligned);
  if (u == 0) VORDA_FATAL("value C error, C = 4n");
  return u;
}

uint32_t CeilCount(int64_t count, int64_t den) {
  if (den == 0) return 0;
  // Floats above 2^24 cannot hold each integer, so an integer round-up could give a different
  // count for large inputs.
  return ToUint(std::ceil(static_cast<float>(count) / static_cast<float>(den)));
}

void SetWords(RegMap& m, std::initializer_list<WordValue> words) {
  for (const WordValue& w : words) m.SetWord(w.word, w.value);
}

void SetChannelForm(RegMap& m, bool repeat, int32_t t, int32_t groups) {
  if (repeat) {
    SetWords(m, {{30, Halves(1, t)}, {32, Halves(groups, 0)}, {49, Halves(t, 1)}});
  } else {
    // The plain form ignores `groups`, but still writes word 32.
    SetWords(m, {{30, Halves(t, 1)}, {32, 0}, {49, Halves(1, 1)}});
  }
}

void SetChannelFormWithRowEnd(RegMap& m, bool repeat, int32_t t, int32_t groups, const HxShape& in, int32_t u) {
  SetChannelForm(m, repeat, t, groups);
  // W = 10, C = 32 and u = 16 end the row at 9 * 32 / 16 = 18 in the plain form and at 20 in the
  // repeat form.
  const int32_t row = repeat ? Mul(in.width, in.channel) : Mul(in.width - 1, in.channel);
  m.SetWord(47, Halves(0, Div(row, u)));
}

void SetPixelLoops(RegMap& m, int32_t columns) {
  SetWords(m, {{31, 1}, {33, Halves(1, 0)}, {34, Halves(1, 0)}, {35, 1}, {36, 1}, {37, 0}, {38, Halves(columns, 0)}});
}

void SetOutputTransfer(RegMap& m, uint32_t count, int32_t g) {
  SetWords(m, {{56, Halves(1, count)}, {57, 1}, {58, Halves(1, 0)}, {59, Halves(1, 0)}, {60, Halves(1, 1)},
               {61, Halves(0, g)}});
}

void SetInputTransfer(RegMap& m, uint32_t count) {
  SetWords(m, {{62, Halves(1, count)}, {63, 1}, {64, Halves(1, 0)}, {65, Halves(1, 0)}, {66, Halves(1, 1)}, {67, 0}});
}

void SetOutputWalk(RegMap& m, int64_t steps, int64_t groups, int64_t pixels, int64_t row, int32_t g) {
  SetWords(m, {{68, Halves(1, steps)}, {69, 1}, {70, Halves(groups, 0)}, {71, Halves(pixels, 0)}, {72, Halves(1, row)},
               {73, Halves(0, g)}});
}

int32_t OutputStart(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io) {
  return engine->te_flag ? 0 : OutputUnits(io.output.ram_offset, engine->pf_out, param->output.dtype);
}

void SetOutputExtent(RegMap& m, const HxShape& out) { m.SetWord(ce_reg::kProcSizeWord, Halves(out.width - 1, out.height - 1)); }

void SetClosingFields(RegMap& m, const IOData& io, bool clear_ram_ctrl) {
  m.Set(ce_reg::kProgEnd, 1);
  // This bit is set but not cleared here, so an image that already carries it keeps it.
  if (io.output.valid && io.output.ram_mode == 0) m.Set(ce_reg::kOutDirect, 1);
  if (clear_ram_ctrl) m.Set(ce_reg::kOutRamCtrl, 0);
}

}  // namespace chan_prog
}  // namespace backend
}  // namespace vorda
