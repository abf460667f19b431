// Register-image writers of the vector-engine ops (ALU, reduction, XRelu,
// cast, floating-point bilinear) on top of the common registers.
#include "tavcompiler/ve_sreg.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/die_arith.h"
#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

using namespace ppe_reg;

namespace {

// ceil(x / y) in single precision as an unsigned count: negative quotients
// and NaN give 0, quotients beyond 32 bits saturate.
uint32_t CeilF(float x, float y) { return zn::DieCast<uint32_t>(std::ceil(x / y)); }

// A single-precision value truncated to an unsigned count (negative and NaN give 0).
uint32_t UTrunc(float x) { return zn::DieCast<uint32_t>(x); }

// Integer quotient truncating toward zero; 0 for a zero divisor.
int64_t Div(int64_t a, int64_t b) { return zn::DieDiv(a, b); }

// A word of two 16-bit halves.
uint32_t Pair(uint64_t hi, uint64_t lo) {
  return (static_cast<uint32_t>(hi & 0xFFFFu) << 16) | static_cast<uint32_t>(lo & 0xFFFFu);
}

uint32_t Low16(int64_t v) { return static_cast<uint32_t>(v) & 0xFFFFu; }

// A count written to a field: beyond the signed range it is out of every
// field's range, so the packer refuses it.
void SetCount(RegMap& m, RegRef ref, uint64_t v) { m.Set(ref, v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v)); }

int32_t FloatBits(float f) {
  int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// Format code of a RAM bank (and of the float-to-integer output): 0 one
// byte, 1 two bytes, 2 four bytes.
int32_t FormatCode(uint32_t dtype) { return dtype == VORDA_DTYPE_8 ? 0 : dtype == VORDA_DTYPE_16 ? 1 : 2; }

// x - n * floor(x / n) in single precision, truncated to a signed value (NaN gives 0).
int32_t FloorMod(float x, float n) { return zn::DieCast<int32_t>(x - n * std::floor(x / n)); }

}  // namespace

// Turns the output's byte offset in RAM into a line of `lanes` elements; an output with a valid
// transfer gives 0. Example: offset 256 with 32 lanes of 4-byte elements gives 256 / 32 / 4 = 2.
// The offset has to fall on a line boundary, here a multiple of 128.
uint32_t OutputRamLine(const HxInput& output, const DataInfo& info, int32_t lanes) {
  if (info.valid) return 0;
  const int64_t es = SizeofDType(output.dtype);
  if (es == 0) {
    VORDA_FATAL("out_name: %s, output store in ram, element type %u has no size", output.name.c_str(), output.dtype);
  }
  const int64_t offset = static_cast<int64_t>(info.ram_offset);
  if (zn::DieRem<int64_t>(offset, lanes * es) != 0) {
    VORDA_FATAL("out_name: %s, output store in ram, out_ram_offset must be an integer!!!", output.name.c_str());
  }
  return static_cast<uint32_t>(Div(Div(offset, lanes), es));
}

// Writes the walk for ops with a single operand, used by XRelu and both cast directions. Most
// words are constants; the counts go in words 9, 49 and 55 and the output's start line in word 60.
// Words 29 to 48 are not written. Example: 20 groups make word 9 0x140001.
void SetOneStreamDbuf(PpeCSR& m, uint32_t groups, uint32_t in_lines, uint32_t out_lines, uint32_t out_line) {
  for (int32_t w : {10, 14, 15, 19, 24, 52, 58}) m.SetWord(w, 1);
  for (int32_t w : {11, 16, 18, 20, 21, 23, 53, 54, 59}) m.SetWord(w, 0);
  for (int32_t w : {12, 13, 17, 22, 25, 50, 51, 56, 57}) m.SetWord(w, 0x10000);
  m.SetWord(9, (groups << 16) | 1u);
  m.SetWord(26, 0xFFFF);
  m.SetWord(27, 0xFFFFFFFFu);
  m.SetWord(28, 0x10001);
  m.SetWord(49, (in_lines << 16) | 1u);
  m.SetWord(55, (out_lines << 16) | 1u);
  m.SetWord(60, out_line & 0xFFFFu);
}

// ---- ALU ----

HxMemory<unsigned char> AluSregConfig::GetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io) {
  // The order holds for the other `GetSreg` methods too: stop with an empty image when there is
  // nothing to write into, fill the common registers, then the op's own, and release last, once
  // the words are in place.
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetSreg(op, engine, io, false);
  return csr_->Release();
}

void AluSregConfig::SetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io, bool skip_buffers) {
  if (!skip_buffers) SetEltwDbuf(op, engine, io);
  engine->pf_used[engine->pf] = true;
  SetAluDataPath(op);
}

// Writes the general two-operand walk first and then corrects it: one-operand ops replace the
// words of stream 1 and return, while broadcasts patch the address steps of the smaller operand.
// The corrections have to come last, as they overwrite words set before.
void AluSregConfig::SetEltwDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io) {
  PpeCSR& m = *csr_;
  const HxShape& s0 = op->input0.shape;
  const HxShape& s1 = op->input1.shape;
  const HxShape& s2 = op->output.shape;
  const int64_t H0 = s0.height, W0 = s0.width, C0 = s0.channel;
  const int64_t H1 = s1.height, W1 = s1.width, C1 = s1.channel;
  const int64_t H2 = s2.height, W2 = s2.width, C2 = s2.channel;
  const int64_t p = engine->pf;
  const float pf = static_cast<float>(p);
  const float lanes = static_cast<float>(engine->lanes);
  const bool two_inputs = !op->input1.name.empty();

  const uint32_t t = OutputRamLine(op->output, io.output, engine->lanes);
  // Input offsets in engine groups (a one-channel input is addressed by element below).
  int64_t r0 = 0;
  // Offset in groups of `pf` elements: byte 512 with `pf` 32 and 4-byte elements is group 4. It
  // stays 0 when the input is transferred in rather than already in RAM.
  if (C0 > 1 && !io.input.valid) {
    r0 = Div(Div(static_cast<int64_t>(io.input.ram_offset), p), SizeofDType(op->input0.dtype));
  }
  int64_t r1 = 0;
  if (two_inputs && C1 > 1 && !io.extra_input.valid) {
    r1 = Div(Div(static_cast<int64_t>(io.extra_input.ram_offset), p), SizeofDType(op->input1.dtype));
  }
  const float c0 = static_cast<float>(C0), c1 = static_cast<float>(C1);

  // Stream 0 (input) and the output walk.
  m.SetWord(9, Low16(W2) | (CeilF(static_cast<float>(C2), pf) << 16));
  m.SetWord(10, 1);
  m.SetWord(11, static_cast<uint32_t>(Div(C0, p)) << 16);
  m.SetWord(12, static_cast<uint32_t>(H2) << 16);
  m.SetWord(13, Low16(Div(W0 * C0, p)) | 0x10000u);
  for (int32_t w : {14, 15, 19, 24}) m.SetWord(w, 1);
  for (int32_t w : {16, 18, 20, 21, 23}) m.SetWord(w, 0);
  for (int32_t w : {17, 22}) m.SetWord(w, 0x10000);
  m.SetWord(25, Low16(r0) | 0x10000u);
  m.SetWord(26, UTrunc(static_cast<float>(r0) + std::ceil(c0 / pf) - 1.0f) & 0xFFFFu);
  // Distances in groups from the first row to the last and from the first pixel of a row to the
  // last. Example: 4x10x64 with `pf` 32 gives 3 * 640 / 32 = 60 and 576 / 32 = 18, so the word is
  // 0x12003C.
  m.SetWord(27, Low16(Div((H0 - 1) * W0 * C0, p)) | (static_cast<uint32_t>(Div(W0 * C0 - C0, p)) << 16));
  m.SetWord(28, Low16(H2) | (static_cast<uint32_t>(W2) << 16));
  // Stream 1 (second input).
  m.SetWord(29, Low16(W2) | (static_cast<uint32_t>(Div(C2, p)) << 16));
  for (int32_t w : {30, 34, 35, 39, 44}) m.SetWord(w, 1);
  m.SetWord(31, CeilF(c1, pf) << 16);
  // The row and pixel counts of stream 1 come from the output (`H2`, `W2`), so a broadcast operand
  // is read as often as the output needs; the steps come from its own shape.
  m.SetWord(32, static_cast<uint32_t>(H2) << 16);
  m.SetWord(33, Low16(Div(W1 * C1, p)) | 0x10000u);
  for (int32_t w : {36, 38, 40, 41, 43}) m.SetWord(w, 0);
  for (int32_t w : {37, 42}) m.SetWord(w, 0x10000);
  m.SetWord(45, Low16(r1) | 0x10000u);
  m.SetWord(46, UTrunc(static_cast<float>(Div(C1, p)) + static_cast<float>(r1) - 1.0f) & 0xFFFFu);
  const float h1 = static_cast<float>(H1), w1 = static_cast<float>(W1);
  m.SetWord(47, (CeilF((h1 - 1.0f) * w1 * c1, pf) & 0xFFFFu) | (CeilF(w1 * c1 - c1, pf) << 16));
  m.SetWord(48, Low16(H2) | (static_cast<uint32_t>(W2) << 16));
  // RAM blocks.
  const float in_elems = static_cast<float>(H0) * static_cast<float>(W0) * c0;
  const float out_elems = static_cast<float>(H2) * static_cast<float>(W2) * static_cast<float>(C2);
  m.SetWord(49, (CeilF(in_elems, lanes) << 16) | 1u);
  for (int32_t w : {50, 51, 56, 57}) m.SetWord(w, 0x10000);
  m.SetWord(52, 1);
  m.SetWord(53, 0);
  m.SetWord(54, 0);
  m.SetWord(55, (CeilF(h1 * w1 * c1, lanes) << 16) | 1u);
  m.SetWord(58, 1);
  m.SetWord(59, 0);
  m.SetWord(60, 0);

  // Without a second operand, stream 1 loses its row and pixel extents and keeps one flat count of
  // output groups: 2x5x64 with `pf` 32 gives 640 / 32 = 20, so word 29 is 0x140001. Returning here
  // also keeps the absent operand's extents out of the broadcast tests.
  if (!two_inputs) {
    m.SetWord(29, (CeilF(out_elems, pf) << 16) | 1u);
    m.SetWord(30, 1);
    m.SetWord(31, 0);
    m.SetWord(32, 0x10000);
    m.SetWord(33, 0x10000);
    m.SetWord(46, 0xFFFF);
    m.SetWord(47, 0xFFFFFFFFu);
    m.SetWord(48, 0x10001);
    m.SetWord(55, (CeilF(out_elems, lanes) << 16) | 1u);
    m.SetWord(60, t & 0xFFFFu);
    return;
  }

  // Broadcasting of an extent of 1 along H, W or C.
  if (H0 != H1) {
    // Row step 0 reads the operand's single row again for each output row. The pixel step is kept
    // unless the width is 1 as well, in which case it is 0 too.
    if (H0 == 1) {
      SetCount(m, Agen0Hi(2), W0 != 1 ? CeilF(c0, pf) : 0);
      m.Set(Agen0Lo(4), 0);
    } else if (H1 == 1) {
      SetCount(m, Agen1Hi(2), W1 != 1 ? CeilF(c1, pf) : 0);
      m.Set(Agen1Lo(4), 0);
    }
  }
  // Here the pixel step is 0, so one pixel serves the whole row. A row of width 1 is just one
  // pixel, so the row step is that pixel's groups: C0 = 64 with `pf` 32 steps by 2. An operand
  // that also has one row gets 0 again, which agrees with the H case above.
  if (W0 != W1) {
    if (W0 == 1) {
      m.Set(Agen0Hi(2), 0);
      SetCount(m, Agen0Lo(4), H0 != 1 ? CeilF(c0, pf) : 0);
    } else if (W1 == 1) {
      m.Set(Agen1Hi(2), 0);
      SetCount(m, Agen1Lo(4), H1 != 1 ? CeilF(c1, pf) : 0);
    }
  }
  // A one-channel operand is read element by element, repeated over the channels.
  auto broadcast_channels = [&](const DataInfo& d, const HxInput& t_in, bool second) {
    const int64_t r = d.valid ? 0 : Div(static_cast<int64_t>(d.ram_offset), SizeofDType(t_in.dtype));
    if (d.ram_mode & 1) {
      m.Set(kBank0Lane, 2);
    } else if (d.ram_mode & 2) {
      m.Set(kBank1Lane, 2);
    }
    const int64_t h = t_in.shape.height, w = t_in.shape.width;
    m.Set(second ? Agen1Hi(2) : Agen0Hi(2), 1);
    // A negative value is passed as 0x80000000, which `SetCount` turns into 0x7FFFFFFF, so the
    // packer refuses it instead of storing wrapped bits.
    SetCount(m, second ? Agen1Lo(4) : Agen0Lo(4), static_cast<uint64_t>(w < 0 ? 0x80000000LL : w));
    SetCount(m, second ? Agen1Lo(17) : Agen0Lo(17), static_cast<uint64_t>(r < 0 ? 0x80000000LL : r));
    SetCount(m, second ? Agen1Lo(16) : Agen0Lo(16), static_cast<uint64_t>(r < 0 ? 0x80000000LL : r));
    // Last row and last pixel, counted in elements: a 4x10 operand gives 30 and 9, so the word is
    // 0x9001E.
    m.SetWord(second ? 47 : 27, Low16((h - 1) * w) | (static_cast<uint32_t>(w - 1) << 16));
  };
  if (C0 != C1) {
    if (C0 == 1) {
      broadcast_channels(io.input, op->input0, false);
    } else if (C1 == 1) {
      broadcast_channels(io.extra_input, op->input1, true);
    }
  }
  // With the second operand already in RAM nothing has to be loaded for it, and words 55 and 60
  // describe the output instead.
  if (!io.extra_input.valid) {
    m.SetWord(55, (CeilF(out_elems, lanes) << 16) | 1u);
    m.SetWord(60, t & 0xFFFFu);
  }
}

void AluSregConfig::SetAluDataPath(const AluParam* op) {
  PpeCSR& m = *csr_;
  // The mode is split into two byte fields: 0xE001 puts 0x01 in the low one and 0xE0 in the high
  // one.
  m.Set(kAluModeLo, op->alu_mode & 0xFF);
  m.Set(kAluModeHi, (op->alu_mode >> 8) & 0xFF);
  m.Set(kCmpConstEn, op->fix_cmp_en ? 1 : 0);
  m.Set(kMulConstEn, op->fix_mul_en ? 1 : 0);
  m.Set(kAddConstEn, op->fix_add_en ? 1 : 0);
  m.Set(kVreg3B28, 0);
  m.Set(kAluSel0, 4);
  m.Set(kAluSel1, 4);
  m.Set(kAluSel2, 4);
  m.Set(kCmpConst, FloatBits(op->fix_cmp_data));
  m.Set(kMulConst, FloatBits(op->fix_mul_data));
  m.Set(kAddConst, FloatBits(op->fix_add_data));
  if (!op->input1.name.empty()) m.Set(kSecondSrcEn, 1);
}

// ---- floating-point reduction ----

HxMemory<unsigned char> ReduceFPSregConfig::GetSreg(const ReduceFPParam* param, PpeVordaParam* engine,
                                                    const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, engine, io);
  SetSreg(param, engine, io);
  return csr_->Release();
}

void ReduceFPSregConfig::SetSreg(const ReduceFPParam* param, PpeVordaParam* engine, const IOData& io) {
  PpeCSR& m = *csr_;
  SetReduceDbuf(param, engine, io);
  SetAluDataPath(param);
  // The two branches mirror each other. When bit 0 of the input's `ram_mode` is set, the lane mode
  // goes to `kBank1Lane`, otherwise to `kBank0Lane`, the reverse of the pairing used for broadcast
  // operands.
  if (io.input.ram_mode & 1) {
    m.Set(kVreg61B4, 1);
    m.Set(kVreg62B2, 2);
    m.Set(kBank1Lane, 4);
  } else {
    m.Set(kVreg61B5, 1);
    m.Set(kVreg62B5, 2);
    m.Set(kBank0Lane, 4);
  }
  // Signed like the reduction length it comes from: the packer decides.
  const int64_t lane_div = Div(int64_t{param->reduce_len} * 32, engine->pf);
  // The 64-bit product cannot overflow before the division, and the result is clamped to the
  // 32-bit range. Example: a length of 10 gives 10 with `pf` 32 and 20 with `pf` 16.
  m.Set(kLaneDiv, lane_div > INT32_MAX ? INT32_MAX : lane_div < INT32_MIN ? INT32_MIN : static_cast<int32_t>(lane_div));
  m.Set(kLaneOne, 1);
}

// Expects shapes whose reduced axis lies in W. `s` and `e` act as the start and the exclusive end
// of the run: `e - s` positions are read, and both are scaled by the groups per pixel to give
// addresses.
void ReduceFPSregConfig::SetReduceDbuf(const ReduceFPParam* param, PpeVordaParam* engine, const IOData& io) {
  PpeCSR& m = *csr_;
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const int64_t s = param->reduce_start, e = param->reduce_len;
  const float lanes = static_cast<float>(engine->lanes);
  const float groups = static_cast<float>(Div(in.channel, engine->pf));  // I: engine groups per pixel
  const uint32_t o = OutputRamLine(param->output, io.output, engine->lanes) & 0xFFFFu;

  for (int32_t w : {10, 11, 15, 16, 18, 20, 23, 31, 36, 38, 40, 41, 43, 53, 54, 59}) m.SetWord(w, 0);
  for (int32_t w : {14, 21, 30, 34, 35, 39, 44, 52, 58}) m.SetWord(w, 1);
  for (int32_t w : {17, 32, 33, 37, 42, 45, 50, 51, 56, 57}) m.SetWord(w, 0x10000);
  m.SetWord(9, 0x10001);
  // Example for the words below: 4 rows, 10 wide, 2 groups per pixel, `s` = 0 and `e` = 10 give 10
  // positions here, 20 groups per row in word 24 and an end of 20 groups in word 27.
  m.SetWord(12, static_cast<uint32_t>(e - s) << 16);
  m.SetWord(13, UTrunc(groups) & 0xFFFFu);
  m.SetWord(19, UTrunc(groups) & 0xFFFFu);
  m.SetWord(22, static_cast<uint32_t>(in.height) << 16);
  m.SetWord(24, (UTrunc(groups * static_cast<float>(in.width)) << 16) | 1u);
  m.SetWord(25, 0x10000u | (UTrunc(static_cast<float>(s) * groups) & 0xFFFFu));
  m.SetWord(26, 0x1FFFF);
  m.SetWord(27, 0xFFFF0000u | (UTrunc(static_cast<float>(e) * groups) & 0xFFFFu));
  m.SetWord(28, 0x10000u | Low16(e - s));
  const float out_elems =
      static_cast<float>(out.height) * static_cast<float>(out.width) * static_cast<float>(out.channel);
  const uint32_t out_word = (CeilF(out_elems, lanes) << 16) | 1u;
  m.SetWord(29, out_word);
  m.SetWord(46, 0xFFFF);
  m.SetWord(47, 0xFFFFFFFFu);
  m.SetWord(48, 0x10001);
  const float in_elems = static_cast<float>(in.height) * static_cast<float>(in.width) * static_cast<float>(in.channel);
  m.SetWord(49, (CeilF(in_elems, lanes) << 16) | 1u);
  m.SetWord(55, out_word);
  m.SetWord(60, o);
  // An input already in RAM, in the output's bank: read it as the output is laid out.
  if (!io.input.valid && io.input.ram_mode == io.output.ram_mode) {
    // These replace the input's own size and the start line of 0 written above, so they have to
    // come after.
    m.SetWord(49, out_word);
    m.SetWord(54, o);
  }
  engine->pf_used[engine->pf] = true;
}

// ---- XRelu ----

HxMemory<unsigned char> XReluSregConfig::GetSreg(const AluParam* op, PpeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetXReluDbuf(op, engine, io);
  SetXReluDataPath();
  engine->pf_used[engine->pf] = true;
  return csr_->Release();
}

namespace {
// Depth is left out, so it has to be folded into the height beforehand, as
// `CastOp::ParallOptimise` does.
float Elements3(const HxShape& s) {
  return static_cast<float>(s.height) * static_cast<float>(s.width) * static_cast<float>(s.channel);
}
}  // namespace

void XReluSregConfig::SetXReluDbuf(const AluParam* op, const PpeVordaParam* engine, const IOData& io) {
  const float in_elems = Elements3(op->input0.shape);
  const float lanes = static_cast<float>(engine->lanes);
  SetOneStreamDbuf(*csr_, CeilF(in_elems, static_cast<float>(engine->pf)), CeilF(in_elems, lanes),
                   CeilF(Elements3(op->output.shape), lanes), OutputRamLine(op->output, io.output, engine->lanes));
}

void XReluSregConfig::SetXReluDataPath() {
  PpeCSR& m = *csr_;
  m.Set(kVreg107B2, 1);
  m.Set(kVreg107B1, 1);
  m.Set(kVreg107B0, 0);
  m.Set(kSecondSrcEn, 0);
  m.Set(kVreg108B0, 1);
  m.Set(kVreg74B0, 4);
  m.Set(kVreg75, 0);
}

// ---- cast ----

uint32_t CastSregConfig::GetModuleConfig(const CastParam* op, const CastVordaParam* engine) {
  // Each bit is added at most once, so adding works like OR. Examples: cast type 2 with a negative
  // flag gives 130; cast type 1 with `cast_flag` 3 gives 128 + 8 + 16 = 152. The sign test matters
  // because the bits of -1 would read as both flags.
  uint32_t mask = 128;
  if (op->cast_type == 2) mask += 2;
  if (engine->cast_flag >= 0) {
    if (engine->cast_flag & 2) mask += 8;
    if (engine->cast_flag & 1) mask += 16;
  }
  return mask;
}

HxMemory<unsigned char> CastSregConfig::GetSreg(const CastParam* op, CastVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(op, engine, io);
  SetSreg(op, engine, io, false);
  return csr_->Release();
}

void CastSregConfig::SetSreg(const CastParam* op, CastVordaParam* engine, const IOData& io, bool skip_buffers) {
  if (op->cast_type == 2) {
    if (!skip_buffers) SetF2IDbuf(op, engine, io);
    SetF2IDataPath(op, io);
  } else if (op->cast_type == 1) {
    SetI2FDbuf(op, engine, io);
    SetI2FDataPath(op, engine);
  }
  engine->pf_used[engine->pf] = true;
}

void CastSregConfig::SetI2FDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io) {
  const float in_elems = Elements3(op->input0.shape);
  const float lanes = static_cast<float>(engine->lanes);
  SetOneStreamDbuf(*csr_, CeilF(in_elems, static_cast<float>(engine->pf)), CeilF(in_elems, lanes),
                   CeilF(Elements3(op->output.shape), lanes), OutputRamLine(op->output, io.output, engine->lanes));
  csr_->Set(io.input.ram_mode & 1 ? kBank0Fmt : kBank1Fmt, FormatCode(op->input0.dtype));
}

void CastSregConfig::SetF2IDbuf(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io) {
  const float out_elems = Elements3(op->output.shape);
  const float lanes = static_cast<float>(engine->lanes);
  // The output's RAM lines hold 4, 2 or 1 of its elements per float lane.
  const uint32_t t = op->output.dtype;
  const float packing = t == VORDA_DTYPE_8 ? 0.25f : t == VORDA_DTYPE_16 ? 0.5f : 1.0f;
  // Example: 256 one-byte outputs in 32 lanes take 256 / 32 * 0.25 = 2 lines, where 4-byte outputs
  // take 8. Packing is applied before rounding up, so a partly filled line counts as a whole one.
  SetOneStreamDbuf(*csr_, CeilF(out_elems, static_cast<float>(engine->pf)), CeilF(Elements3(op->input0.shape), lanes),
                   zn::DieCast<uint32_t>(std::ceil(out_elems / lanes * packing)),
                   OutputRamLine(op->output, io.output, engine->lanes));
}

void CastSregConfig::SetI2FDataPath(const CastParam* op, const CastVordaParam* engine) {
  PpeCSR& m = *csr_;
  const int32_t wide = op->input0.dtype != VORDA_DTYPE_8 && op->input0.dtype != VORDA_DTYPE_16 ? 1 : 0;
  // The bits pick the integer-to-float units and can both be set. `GetModuleConfig` maps the same
  // two bits to 16 and 8, so mask and image must come from one `cast_flag`.
  const int32_t flags = engine->cast_flag;
  if (flags & 1) {
    m.Set(kI2f0En, 1);
    m.Set(kI2f0Mode, op->cast_mode);
    m.Set(kI2f0Wide, wide);
  }
  if (flags & 2) {
    m.Set(kI2f1En, 1);
    m.Set(kI2f1Mode, op->cast_mode);
    m.Set(kI2f1Wide, wide);
  }
}

void CastSregConfig::SetF2IDataPath(const CastParam* op, const IOData& /*io*/) {
  PpeCSR& m = *csr_;
  m.Set(kF2iEn, op->cast_type == 2 ? 1 : 0);
  const int32_t fmt = FormatCode(op->output.dtype);
  m.Set(kF2iOutFmt, fmt);
  m.Set(kF2iMode, op->cast_mode & 0xFF);
  m.Set(kLaneMode, fmt + 2);
  // Output elements per float lane, the inverse of `packing` in `SetF2IDbuf`: 4 for one byte, 2
  // for two, 1 for four.
  m.Set(kLaneDiv, fmt == 0 ? 4 : fmt == 1 ? 2 : 1);
}

// ---- floating-point bilinear ----

HxMemory<unsigned char> BilinearFPSregConfig::GetSreg(const BilinearFPParam* op, const BilinearFPParam* block,
                                                      BilinearFPVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(block, engine, io);
  SetSreg(op, block, engine, io);
  return csr_->Release();
}

void BilinearFPSregConfig::SetSreg(const BilinearFPParam* op, const BilinearFPParam* block,
                                   BilinearFPVordaParam* engine, const IOData& io) {
  PpeCSR& m = *csr_;
  SetBilinearDbuf(op, block, engine, io);
  SetBilinearDataPath();
  const uint8_t mode = io.extra_input.valid ? io.extra_input.ram_mode : io.input.ram_mode;
  m.Set(kInBank1Only, mode & 2 ? 0 : 3);
  // The two bits are tested apart, unlike in the reduction, so a mode with both bits set gets both
  // settings.
  if (mode & 1) {
    m.Set(kBank1Lane, 4);
    m.Set(kVreg62B2, 2);
  }
  if (mode & 2) {
    m.Set(kBank0Lane, 4);
    m.Set(kVreg62B5, 2);
  }
  if (io.output.ram_mode & 1) {
    m.SetWord(kVreg64Word, 0x0000FFFFu);
  } else if (io.output.ram_mode & 2) {
    m.SetWord(kVreg64Word, 0xFFFF0000u);
  }
  m.Set(kVreg61B2, 2);
  m.Set(kLaneMode, 4);
  m.Set(kLaneDiv, 4);
}

// Two sets of extents are used: those of the op fix the scale between source and output, those of
// the block fix how much is walked. Taking the scale from the block would make it change at block
// borders.
void BilinearFPSregConfig::SetBilinearDbuf(const BilinearFPParam* op, const BilinearFPParam* block,
                                           BilinearFPVordaParam* engine, const IOData& io) {
  PpeCSR& m = *csr_;
  // Whole-op extents drive the walk of the source position.
  int32_t Hi = op->input0.shape.height, Wi = op->input0.shape.width;
  int32_t Ho = op->output.shape.height, Wo = op->output.shape.width;
  const int32_t hi = block->input0.shape.height, wi = block->input0.shape.width, C = block->input0.shape.channel;
  const int32_t ho = block->output.shape.height, wo = block->output.shape.width, Co = block->output.shape.channel;
  const bool ac = block->align_corners, hp = block->half_pixel;
  const int32_t pf = engine->pf;
  const int32_t v = engine->block_start;
  const float fpf = static_cast<float>(pf);
  const float lanes = static_cast<float>(engine->lanes);

  int32_t off_h = 0, off_w = 0;
  // With both flags set the extents, and so the denominators, are 0. The quotients become NaN,
  // which `FloorMod` and `UTrunc` turn into 0.
  if (ac && hp) {
    Hi = Wi = Ho = Wo = 0;
  } else if (ac) {
    // Aligned corners put the last output on the last source position, so the scale is (Hi - 1) /
    // (Ho - 1): going from 5 to 9 rows gives 4 / 8. The guard keeps an output of one row from
    // giving a zero denominator.
    if (ho != 1) {
      Ho -= 1;
      Hi -= 1;
    }
    if (wo != 1) {
      Wo -= 1;
      Wi -= 1;
    }
  } else if (hp) {
    // The half-pixel source of row y is (2 * Hi * y + Hi - Ho) / (2 * Ho), so the start is minus
    // this offset over `nh`. Example: Hi = 4 and Ho = 8 start at -4 / 16 = -0.25.
    off_h = Ho - Hi;
    off_w = Wo - Wi;
  }
  // Source positions as integer part and fraction of denominator 2 x output extent.
  const int32_t nh = static_cast<int32_t>(2u * static_cast<uint32_t>(Ho));
  const int32_t nw = static_cast<int32_t>(2u * static_cast<uint32_t>(Wo));
  // The step per output row is `qh` whole rows plus `sh` / `nh`. Example: Hi = 10 and Ho = 4 give
  // `nh` = 8, `sh` = 20 % 8 = 4 and `qh` = 2, a step of 2.5.
  const int32_t sh = zn::DieRem(static_cast<int32_t>(2u * static_cast<uint32_t>(Hi)), nh);
  const int32_t sw = zn::DieRem(static_cast<int32_t>(2u * static_cast<uint32_t>(Wi)), nw);
  const float qh = std::floor(static_cast<float>(Hi) / static_cast<float>(Ho));
  const float qw = std::floor(static_cast<float>(Wi) / static_cast<float>(Wo));
  // A later block starts `v` output rows in, so its fraction has to continue where the rows before
  // it end. Only the remainder is kept, negated because `ph` is taken from `-off_h`. Example: Hi =
  // 4, Ho = 8, no flags and `v` = 3 make `sh` 8 and `walked` 24, and 24 mod 16 leaves `ph` = 8.
  if (v != 0) {
    const int32_t walked =
        static_cast<int32_t>(static_cast<uint32_t>(sh) * static_cast<uint32_t>(v) - static_cast<uint32_t>(off_h));
    off_h = -FloorMod(static_cast<float>(walked), static_cast<float>(nh));
  }
  // The start position is split into a fraction here and a whole part below, floored so that the
  // fraction is not negative: -4 over 16 gives `ph` = 12 and `ih` = -1. Negating in 64 bits cannot
  // overflow.
  const int32_t ph = FloorMod(static_cast<float>(-int64_t{off_h}), static_cast<float>(nh));
  const int32_t pw = FloorMod(static_cast<float>(-int64_t{off_w}), static_cast<float>(nw));
  const float ih = std::floor(static_cast<float>(-int64_t{off_h}) / static_cast<float>(nh));
  const float iw = std::floor(static_cast<float>(-int64_t{off_w}) / static_cast<float>(nw));

  const float c = static_cast<float>(C), fwi = static_cast<float>(wi), fhi = static_cast<float>(hi);
  const float fwo = static_cast<float>(wo), fho = static_cast<float>(ho), co = static_cast<float>(Co);
  const uint32_t ram_line = OutputRamLine(block->output, io.output, engine->lanes);

  struct Halves {
    int32_t word;
    uint64_t lo, hi;
  };
  // Entries are word, low half, high half. Counts come from the block, steps and starts from the
  // scale above, turned into groups: wi = 10, C = 64, `pf` 32 and `qh` = 2 give a whole-row step
  // of 40 groups in word 41. `UTrunc` writes a negative `ih` or `iw` as 0. Words 30 and 33 are set
  // after the loop.
  const Halves words[] = {
      {9, 1, CeilF(fho * fwo * co, lanes)},
      {10, 1, 0},
      {11, 0, 0},
      {12, 0, 1},
      {13, 0, 1},
      {14, 1, 0},
      {15, 1, 0},
      {16, 0, 0},
      {17, 0, 1},
      {18, 0, 0},
      {19, 1, 0},
      {20, 0, 0},
      {21, 0, 0},
      {22, 0, 1},
      {23, 0, 0},
      {24, 1, 0},
      {25, 0, 1},
      {26, 0xFFFF, 0},
      {27, 0xFFFF, 0xFFFF},
      {28, 1, 1},
      {29, 2, 1},
      {31, CeilF(c, fpf), CeilF(c, fpf)},
      {32, 0, 2},
      {34, 1, CeilF(c * fwi, fpf)},
      {35, 0, 0},
      {36, 0, 0},
      {37, static_cast<uint32_t>(pw), static_cast<uint32_t>(wo)},
      {38, UTrunc(c * iw / fpf), static_cast<uint32_t>(sw)},
      {39, static_cast<uint32_t>(ho), UTrunc(c * qw / fpf)},
      {40, static_cast<uint32_t>(sh), static_cast<uint32_t>(ph)},
      {41, UTrunc(fwi * qh * c / fpf), UTrunc(fwi * ih * c / fpf)},
      {42, 0, 1},
      {43, 0, 0},
      {44, static_cast<uint32_t>(zn::DieDiv(Co, pf)), 0},
      {45, 0, 1},
      {46, static_cast<uint32_t>(zn::DieDiv(C, pf) - 1), 1},
      {47, CeilF((fhi - 1.0f) * fwi * c, fpf), CeilF((fwi - 1.0f) * c, fpf)},
      {48, 2, 2},
      {49, CeilF(co, fpf), static_cast<uint32_t>(wo)},
      {50, 0, static_cast<uint32_t>(ho)},
      {51, CeilF(fwo * co, fpf), 1},
      {52, CeilF(co, fpf), 0},
      {53, 0, 1},
      {54, ram_line, 0},
      {55, 1, CeilF(fhi * fwi * c, lanes)},
      {56, 0, 1},
      {57, 0, 1},
      {58, 1, 0},
      {59, 0, 0},
      {60, 0, 0},
      {63, static_cast<uint64_t>(2 * int64_t{wo} - 1), static_cast<uint64_t>(2 * int64_t{ho} - 1 + 0x4000)},
      {68, UTrunc(std::ceil(2.0f * fwo * 0.0625f) - 1.0f), UTrunc(std::ceil(2.0f * fho * 0.0625f) + 1023.0f)},
  };
  for (const Halves& h : words) m.SetWord(h.word, Pair(h.hi, h.lo));
  // The fraction denominators: the low half of word 30 and the high half of
  // word 33 are twice the output extents, kept to their bits.
  m.SetWord(30, (static_cast<uint32_t>(Wo) & 0x7FFFu) << 1);
  // The shift by 17 doubles `Ho` and moves it to the high half in one go: Ho = 8 gives 16 there,
  // the same value as `nh`. The low half is the width of a source row in groups.
  m.SetWord(33, (CeilF(c * fwi, fpf) & 0xFFFFu) | (static_cast<uint32_t>(Ho) << 17));
  engine->pf_used[engine->pf] = true;
}

void BilinearFPSregConfig::SetBilinearDataPath() {
  PpeCSR& m = *csr_;
  m.Set(kVreg74B4, 0);
  m.Set(kVreg74B0, 2);
  m.Set(kVreg107B2, 1);
}

}  // namespace backend
}  // namespace vorda
