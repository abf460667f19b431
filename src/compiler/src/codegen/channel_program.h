// Pieces of the tensor-engine data-path programs that the data-movement ops
// (transpose, tile, slice, cyclic pad, crop, pad) share: the search of the
// computing parallelism, the channel step, the plain and repeat forms of the
// channel walk, the standard input/output transfer words and the closing
// fields. Values follow the die's arithmetic (te_arith.h).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

// Fields of word 75-77 the data-movement programs write.
namespace ce_reg {
constexpr RegRef kWalkMode{75, 0};   // channel-walk mode of the data path (34: steps of 4)
constexpr RegRef kOutDirect{75, 8};  // output leaves by DMA without RAM banks
constexpr RegRef kFillMode{75, 12};
constexpr RegRef kAltOut{75, 16};
constexpr RegRef kLaneSplit{75, 21};
constexpr RegRef kProgEnd{75, 22};
constexpr RegRef kFillValue{76, 16};
constexpr RegRef kWLanesM1{77, 0};
constexpr RegRef kCLanesM1{77, 3};
}  // namespace ce_reg

namespace chan_prog {

// Input and output extents of a block, for structured bindings:
// const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
struct Extents {
  int32_t D, H, W, C, Do, Ho, Wo, Co;
};
inline Extents ExtentsOf(const BaseOpParam* p) {
  const HxShape& i = p->input0.shape;
  const HxShape& o = p->output.shape;
  return {i.depth, i.height, i.width, i.channel, o.depth, o.height, o.width, o.channel};
}

// Largest multiple of `step` that divides `x`, tried downward from `from`
// to `step`; 0 when none does.
int32_t LargestStepDivisor(int32_t x, int32_t from, int32_t step);

// The computing parallelism of `x` channels under the bound `bound`
// ("cal_p"): x when x <= bound, else the largest multiple of 4 dividing x
// from 4*k down, k = bound/4 held in a signed byte (so bounds of 512 and
// more find nothing); 0 when none.
int32_t CalP(int32_t x, int32_t bound);

// The parallelism that serves both the input's and the output's channels:
// the smaller of their two searches.
int32_t CalPOfBoth(int32_t c, int32_t co, int32_t bound);

// Refuses a computing parallelism of 0 with the cal_p report (`channels` is
// the input channel count the report names).
void RequireCalP(int32_t m, const HxInput& output, int32_t channels);

// Channel step of a walk: `bound` when `c` and every value of `aligned` are
// multiples of it, else 4 when c is a multiple of 4, else 0 (every quotient
// by it then gives 0).
int32_t ChannelStep(int32_t bound, int32_t c, std::initializer_list<int32_t> aligned);
// The same where a step of 0 is refused ("value C error, C = 4n").
int32_t RequireChannelStep(int32_t bound, int32_t c, std::initializer_list<int32_t> aligned);

// ceil(count / den) in single precision, converted to unsigned as the die
// converts (the program word keeps its low 16 bits); like every quotient of
// these programs, 0 for a zero divisor.
uint32_t CeilCount(int64_t count, int64_t den);

// The same count as a signed program value.
inline int32_t Ceil(int64_t count, int64_t den) { return static_cast<int32_t>(CeilCount(count, den)); }

inline void MarkUsed(BaseVordaParam* engine, int32_t parallelism) {
  engine->pf_used[static_cast<uint8_t>(parallelism)] = true;
}

// One whole program word.
struct WordValue {
  int32_t word;
  uint32_t value;
};
void SetWords(RegMap& m, std::initializer_list<WordValue> words);

// Words 30, 32 and 49 of a channel walk: the plain form runs `t` channel
// groups as an outer loop ([t, 1], 0, [1, 1]); the repeat form walks `t`
// groups of `groups` steps inside each pixel ([1, t], [groups, 0], [t, 1]).
void SetChannelForm(RegMap& m, bool repeat, int32_t t, int32_t groups);
// SetChannelForm plus the row end of word 47: [0, ((W - 1) * C) / u] in the
// plain form, [0, (W * C) / u] in the repeat form.
void SetChannelFormWithRowEnd(RegMap& m, bool repeat, int32_t t, int32_t groups, const HxShape& in, int32_t u);

// Words 31 and 33-38 of a walk of single pixels: one step per loop below
// the `columns` columns of word 38.
void SetPixelLoops(RegMap& m, int32_t columns);

// Output transfer words 56-61: [1, count], 1, [1, 0], [1, 0], [1, 1], [0, g].
void SetOutputTransfer(RegMap& m, uint32_t count, int32_t g);
// Input transfer words 62-67: [1, count], 1, [1, 0], [1, 0], [1, 1], 0.
void SetInputTransfer(RegMap& m, uint32_t count);
// Output walk words 68-73: [1, steps], 1, [groups, 0], [pixels, 0],
// [1, row], [0, g].
void SetOutputWalk(RegMap& m, int64_t steps, int64_t groups, int64_t pixels, int64_t row, int32_t g);

// Output RAM start in units of pf elements: the output's RAM offset / pf /
// element size (0 for an unknown type, after its data-type line); 0 with
// the engine flag set.
int32_t OutputStart(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io);

// Word 8: the output extents minus 1, [Wo - 1, Ho - 1].
void SetOutputExtent(RegMap& m, const HxShape& out);

// Closing fields of the data-movement images: the end-of-program bit, the
// output-to-memory bit for an output that leaves by DMA without RAM banks,
// and (when `clear_ram_ctrl`) the output RAM control cleared.
void SetClosingFields(RegMap& m, const IOData& io, bool clear_ram_ctrl);

}  // namespace chan_prog
}  // namespace backend
}  // namespace vorda
