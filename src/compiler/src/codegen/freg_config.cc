// Activation-register image: multipliers in fixed point with the largest
// shift that keeps them below the engine's 24-bit (23-bit for PReLU) limit.
#include "tavcompiler/freg_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/die_arith.h"
#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

namespace {

// Writes the lowest byte first by shifting, so the layout does not depend on the byte order of the
// host.
void PutInt32(unsigned char* at, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(u >> (8 * i));
}

// A negative pass count yields an empty block. The trailing parentheses zero the bytes, which
// matters because SetEltWiseActvReg can leave the slot 0 entries unwritten.
HxMemory<unsigned char> ZeroedGroups(int32_t passes) {
  HxMemory<unsigned char> mem;
  const int64_t len = int64_t{std::max(passes, 0)} * kActvGroupBytes;
  mem.data.reset(new unsigned char[len]());
  mem.len = static_cast<int32_t>(len);
  return mem;
}

}  // namespace

// The unsigned cast sends negative types to 0 along with those above 4; types 0 to 4 give 1.
float FregConfig::GetReluxpFactor(const ActvParam& a) { return static_cast<uint32_t>(a.type) > 4 ? 0.0f : 1.0f; }

// Factor for the negative side. Type 3 shares slope 0 among the channels, type 4 reads one slope
// per channel, and type 0 passes negatives through with 1. A slope index outside the list, or a
// negative channel, ends in the fatal report.
float FregConfig::GetReluxnFactor(const ActvParam& a, int i) {
  const size_t index = a.type == 3 ? 0 : static_cast<size_t>(i);
  if (a.type == 3 || a.type == 4) {
    if (i < 0 || index >= a.slopes.size()) {
      VORDA_FATAL("activation type %d reads slope %d of %zu.", a.type, static_cast<int>(index), a.slopes.size());
    }
    return a.slopes[index];
  }
  return a.type == 0 ? 1.0f : 0.0f;
}

// Finds the largest shift k that keeps m * x * 2^k under the limit by counting down. For m = 1 and
// x = 0.5 the result is 24, or 23 with PReLU. The elementwise search starts at 56 because 7 is
// added later, which keeps the stored shift at 63 or below. A zero product takes the starting
// value, and -1 means that not even a shift of 1 fits.
signed char FregConfig::GetF2IFactor(signed char m, float x, bool prelu, bool eltwise) {
  const double limit = std::ldexp(1.0, 24 - (prelu ? 1 : 0)) - 1.0;
  const double v = static_cast<double>(static_cast<float>(m) * x);
  for (int k = eltwise ? 56 : 63; k >= 1; --k) {
    if (std::ldexp(v, k) < limit) return static_cast<signed char>(k);
  }
  return -1;
}

// Fills entry p of one slot. Each slot has 32 four-byte positive multipliers, 32 negative ones and
// 32 shift bytes: slot 0 at offsets 0, 128 and 512, slot 1 at 256, 384 and 544. So p must stay
// below 32, and a group needs at least 576 bytes.
void FregConfig::SetActvRegValue(unsigned char* group, int p, ActvReg r, const ActvParam& a, float x, bool prelu,
                                 int base, bool eltwise) {
  const bool slot1 = r == ActvReg::kSlot1;
  unsigned char* positive = group + (slot1 ? 256 : 0);
  unsigned char* negative = group + (slot1 ? 384 : 128);
  unsigned char* shifts = group + (slot1 ? 544 : 512);
  // Channels interleave across the slots: with base 64, p = 3 is channel 70 in slot 0 and 71 in
  // slot 1.
  const int channel = 2 * p + (slot1 ? 1 : 0) + base;
  const float b = GetReluxpFactor(a);
  const float c = GetReluxnFactor(a, channel);
  // Both sides share one shift byte, so the shift is chosen from the larger of the two magnitudes.
  const auto m = static_cast<signed char>(zn::DieCast<int32_t>(std::max(std::fabs(b), std::fabs(c))));
  const signed char d = GetF2IFactor(m, x, prelu, eltwise);
  PutInt32(positive + 4 * p, zn::DieCast<int32_t>(std::ldexp(static_cast<double>(x * b), d)));
  PutInt32(negative + 4 * p, zn::DieCast<int32_t>(std::ldexp(static_cast<double>(c * x), d)));
  // The multipliers above use the plain d; just the stored byte is raised, for example from 24 to
  // 31.
  shifts[p] = static_cast<unsigned char>(eltwise ? d + 7 : d);
}

// With 8-bit input an entry covers two channels, the even one in slot 0 and the odd one in slot 1;
// otherwise both slots repeat one value. Entries past count get multiplier 0 but still look up
// their slope, so with type 4 the slopes must reach channel start + 63.
void FregConfig::SetKrnlActvReg(unsigned char* group, const ConvParam* conv, const float* values, int start,
                                int count) {
  const bool prelu = conv->actv.type == 4;
  const float ratio_in = conv->input0.scale;
  const float ratio_out = conv->output.scale;
  for (int p = 0; p < 32; ++p) {
    if (conv->input0.dtype == VORDA_DTYPE_8) {
      const bool both = 2 * p + 1 < count;
      const float x0 = both ? values[start + 2 * p] * ratio_in / ratio_out : 0.0f;
      const float x1 = both ? values[start + 2 * p + 1] * ratio_in / ratio_out : 0.0f;
      SetActvRegValue(group, p, ActvReg::kSlot0, conv->actv, x0, prelu, start, false);
      SetActvRegValue(group, p, ActvReg::kSlot1, conv->actv, x1, prelu, start, false);
    } else {
      const float x = p < count ? values[start + p] * ratio_in / ratio_out : 0.0f;
      SetActvRegValue(group, p, ActvReg::kSlot0, conv->actv, x, prelu, start, false);
      SetActvRegValue(group, p, ActvReg::kSlot1, conv->actv, x, prelu, start, false);
    }
  }
}

void FregConfig::SetEltWiseActvReg(unsigned char* group, const EltwiseParam* elt, int start) {
  const bool prelu = elt->actv.type == 4;
  const float out = elt->output.scale;
  bool eltwise = true;
  float x = 0.0f;
  if (elt->eltw_op == 2) {
    // A product carries both input scales, so they are multiplied, and the 7-bit raise of the
    // shift is switched off.
    x = elt->input0.scale * elt->input1.scale / out;
    eltwise = false;
  } else {
    // Uses the scale of the input that is not rescaled, since SetSreg has already brought the
    // other one onto it.
    x = (elt->rescale_in1 ? elt->input0.scale : elt->input1.scale) / out;
  }
  for (int p = 0; p < 32; ++p) {
    if (prelu && elt->input0.dtype == VORDA_DTYPE_8) {
      SetActvRegValue(group, p, ActvReg::kSlot0, elt->actv, x, prelu, start, eltwise);
    }
    // Slot 0 is written just for PReLU on 8-bit data. In other cases it keeps what the buffer
    // held, which is zero when the buffer comes from ZeroedGroups.
    SetActvRegValue(group, p, ActvReg::kSlot1, elt->actv, x, prelu, start, eltwise);
  }
}

// Pass g starts at values[g * n], so values must cover pass_cnt * n entries. An n of 0 stands for
// a full pass of pf_out channels.
HxMemory<unsigned char> FregConfig::GetActvRegister(const ConvParam* conv, const CeVordaParam* hw,
                                                    const float* values, int n) {
  if (n == 0) n = hw->pf_out;
  HxMemory<unsigned char> mem = ZeroedGroups(hw->pass_cnt);
  for (int32_t g = 0; g < hw->pass_cnt; ++g) {
    SetKrnlActvReg(mem.data.get() + int64_t{g} * kActvGroupBytes, conv, values, g * n, n);
  }
  return mem;
}

HxMemory<unsigned char> FregConfig::GetActvRegister(const ConvParam* conv, const ConvVordaParam* hw,
                                                    const float* values) {
  // When a group has fewer channels than a pass, a pass packs several groups: 1 channel with 16
  // groups per pass gives n = 16. Otherwise the 0 selects pf_out in the overload called next.
  const int n = hw->out_ch_per_group < hw->pf_out ? hw->out_ch_per_group * hw->groups_per_pass : 0;
  return GetActvRegister(conv, static_cast<const CeVordaParam*>(hw), values, n);
}

// Writes into memory of the caller, which must hold pass_cnt groups of kActvGroupBytes.
void FregConfig::GetActvRegister(unsigned char* buf, const EltwiseParam* elt, const CeVordaParam* hw) {
  for (int32_t g = 0; g < hw->pass_cnt; ++g) {
    SetEltWiseActvReg(buf + int64_t{g} * kActvGroupBytes, elt, g * hw->pf_out);
  }
}

HxMemory<unsigned char> FregConfig::GetActvRegister(const EltwiseParam* elt, const CeVordaParam* hw) {
  HxMemory<unsigned char> mem = ZeroedGroups(hw->pass_cnt);
  GetActvRegister(mem.data.get(), elt, hw);
  return mem;
}

}  // namespace backend
}  // namespace vorda
