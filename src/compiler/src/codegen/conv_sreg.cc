// Convolution register image: kernel and stride, coefficient-buffer sizes,
// zero points and clamp, the data-buffer program of each work mode and the
// coefficient-buffer program; the QKV and MSA rewrites, the low-power walk
// and the concatenation rewrite of the exported builders.
#include <algorithm>
#include <cmath>
#include <functional>

#include "tavcompiler/fatal.h"
#include "tavcompiler/te_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

// Largest clamp value for the element size, one below the signed maximum for 4 bytes. An unknown
// size gives 0, which ActvClampHi then takes as its upper bound.
int32_t te_arith::ClampMax(uint32_t dtype) {
  switch (SizeofDType(dtype)) {
    case 1: return 255;
    case 2: return 65535;
    case 4: return 0x7FFFFFFE;
    default: return 0;
  }
}

// For activation type 2 the bound is the real value 6 in the output's quantization. With 8-bit
// input, scale 0.125 and zero point 10 it is 10 + 48 = 58, below the type's 255. The type's own
// maximum still caps the result, and a scale of 0 gives 0 instead of a division by zero.
int32_t te_arith::ActvClampHi(uint32_t in_dtype, int32_t actv_type, const HxInput& out) {
  int32_t hi = ClampMax(in_dtype);
  if (actv_type == 2) {
    const float scale = out.scale;
    const int32_t t = scale == 0.0f ? 0 : ToInt(static_cast<float>(out.zero_point) + 6.0f / scale);
    hi = std::min(hi, t);
  }
  return hi;
}

// Turns a byte offset into units of pf elements: 4096 bytes at pf 32 and 2 bytes per element are
// 4096 / 32 / 2 = 64. An element size of 0 gives offset 0.
int32_t te_arith::OutputUnits(uint64_t ram_offset, int32_t pf, uint32_t dtype) {
  const int64_t per_pf = zn::DieDiv<int64_t>(static_cast<int64_t>(ram_offset), pf);
  const int es = SizeofDType(dtype);
  return es == 0 ? 0 : Wrap(per_pf / es);
}

namespace {

// The extents and settings every program of one block reads.
struct ConvDims {
  int32_t inD, inH, inW, inC, outD, outH, outW, outC;
  int32_t kd, kh, kw, sd, sh, sw, dd, dh, dw;
  int32_t pad_top, pad_left, pad_front;
  int32_t P, Q;
  int32_t lim, kvol;
  int32_t cinp;  // input channels padded to whole passes
  int32_t e;     // passes of the input channels
  int32_t n;     // output passes of the tail
  int32_t icg, ocg, gpp, G;

  // The methods below each build their own ConvDims, so the values follow whatever the block and
  // the engine settings hold at that moment. The group fields come straight from v and must have
  // been prepared before.
  ConvDims(const ConvParam* p, const ConvVordaParam* v) {
    const HxShape& i = p->input0.shape;
    const HxShape& o = p->output.shape;
    inD = i.depth, inH = i.height, inW = i.width, inC = i.channel;
    outD = o.depth, outH = o.height, outW = o.width, outC = o.channel;
    kd = p->kernel.depth, kh = p->kernel.height, kw = p->kernel.width;
    sd = p->stride.depth, sh = p->stride.height, sw = p->stride.width;
    dd = p->dilation.depth, dh = p->dilation.height, dw = p->dilation.width;
    pad_top = p->pad.h_before, pad_left = p->pad.w_before, pad_front = p->pad.d_before;
    P = v->pf_in, Q = v->pf_out;
    // Must agree with the limit in GetCoeffReuseFlag: that test decides whether the kernel fits,
    // and SetConvCbuf wraps its steps by this value when it does not.
    lim = p->input0.dtype == VORDA_DTYPE_8 ? 288 : 576;
    kvol = Mul(kd, kh, kw);
    // Rounds up to whole passes: 70 channels at P 64 become 128, which makes e = 2. As cinp is a
    // multiple of P, PerPass(x) amounts to x * e.
    cinp = ToInt(static_cast<float>(P) * std::ceil(static_cast<float>(inC) / static_cast<float>(P)));
    e = Div(cinp, P);
    n = Div(outC, Q);
    icg = v->in_ch_per_group, ocg = v->out_ch_per_group, gpp = v->groups_per_pass, G = p->groups;
  }
  // x * cinp / P of a 32-bit product.
  int32_t PerPass(int64_t x) const { return Div(Wrap(x) * int64_t{cinp}, P); }
};

// A pair holds the word and the bit where the field begins. Bit 16 is the upper half of a word,
// the first value given to Halves, and bit 0 the lower half, the second value; fields at other
// bits share a half with their neighbours.
constexpr RegRef kSmallIn{0, 0};
constexpr RegRef kPrelu0{2, 8};
constexpr RegRef kPrelu1{2, 7};
constexpr RegRef kLowPower{2, 6};
constexpr RegRef kDepthwise{2, 5};
constexpr RegRef kKh{7, 24};
constexpr RegRef kKw{7, 16};
constexpr RegRef kSh{7, 6};
constexpr RegRef kSw{7, 0};
constexpr RegRef kCoeffA{10, 16};
constexpr RegRef kCoeffB{10, 0};
constexpr RegRef kCoeffC{80, 16};
constexpr RegRef kConvKind{75, 12};
constexpr RegRef kInputFormat{75, 0};
constexpr RegRef kInZp76{76, 16};
constexpr RegRef kCbufLo{78, 16};
constexpr RegRef kCbufHi{78, 0};
constexpr RegRef kOutZpLo{104, 0};
constexpr RegRef kClampLo{105, 0};
constexpr RegRef kOutZpHi{106, 0};
constexpr RegRef kClampHi{107, 0};

// Words 30 to 49 of the transposed walk (op kind 2), shared by mode 2 and the
// group transposed rewrite.
void TransposedProgram(CeCSR& m, const ConvDims& d) {
  // The pads enter negated, and integer division would round them toward zero. Rounding down keeps
  // the remainders below from 0 to stride - 1: a left pad of 1 at stride 2 gives qW = -1 and rW =
  // 1, where truncation would give 0 and -1.
  const auto floor_div = [](int32_t a, int32_t b) {
    return ToInt(std::floor(static_cast<float>(a) / static_cast<float>(b)));
  };
  const int32_t qW = floor_div(-d.pad_left, d.sw), qH = floor_div(-d.pad_top, d.sh), qD = floor_div(-d.pad_front, d.sd);
  const int32_t rW = Wrap(-int64_t{d.pad_left} - int64_t{qW} * d.sw);
  const int32_t rH = Wrap(-int64_t{d.pad_top} - int64_t{qH} * d.sh);
  const int32_t rD = Wrap(-int64_t{d.pad_front} - int64_t{qD} * d.sd);
  // Size of one input plane in pass units, the step from one depth slice to the next.
  const int32_t b = d.PerPass(int64_t{d.inW} * d.inH);
  m.SetWord(30, Halves(d.e, d.kw));
  m.SetWord(31, Halves(1, d.sw));
  m.SetWord(32, Halves(0, d.e));
  m.SetWord(33, Halves(d.kh, 1));
  m.SetWord(34, Halves(d.sh, 0));
  m.SetWord(35, Halves(d.PerPass(d.inW), d.kd));
  m.SetWord(36, Halves(1, d.sd));
  m.SetWord(37, Halves(0, b));
  m.SetWord(38, Halves(d.outW, rW));
  m.SetWord(39, Halves(1, d.PerPass(qW)));
  m.SetWord(40, Halves(0, d.outH));
  m.SetWord(41, Halves(rH, 1));
  m.SetWord(42, Halves(d.PerPass(int64_t{d.inW} * qH), 0));
  m.SetWord(43, Halves(d.outD, rD));
  m.SetWord(44, Halves(1, d.PerPass(Mul(d.inH, qD, d.inW))));
  m.SetWord(45, Halves(0, d.n));
  m.SetWord(46, 0);
  m.SetWord(47, Halves(0, Div(int64_t{d.inW} * d.cinp - d.cinp, d.P)));
  m.SetWord(48, Halves(d.PerPass(int64_t{d.inW} * d.inH - d.inW), d.PerPass(Mul(d.inD - 1, d.inH, d.inW))));
  // Words 47 and 48 hold the distance from the first to the last column, row and plane. A 56 x 56
  // input of one pass and one plane gives 55, 55 * 56 = 3080 and 0.
  m.SetWord(49, Halves(d.kw, d.kh));
}

// Words 30 to 49, 62 and 64 to 66 of the plain walk (mode 0); the dilated and
// depthwise modes rewrite some of them.
void PlainProgram(CeCSR& m, const ConvDims& d) {
  // Steps are counted in passes, not pixels: a row of 56 pixels with e = 2 is 112 units long.
  const int32_t row = d.PerPass(d.inW);
  const int32_t b = d.PerPass(int64_t{d.inW} * d.inH);
  m.SetWord(30, Halves(d.e, d.kw));
  m.SetWord(31, 1);
  m.SetWord(32, Halves(d.e, d.e));
  m.SetWord(33, Halves(d.kh, 0));
  m.SetWord(34, Halves(1, row));
  m.SetWord(35, Halves(row, d.kd));
  m.SetWord(36, 1);
  m.SetWord(37, Halves(b, b));
  m.SetWord(38, Halves(d.outW, 0));
  // Words 39, 42 and 44 start the walk before the input by the pad, and words 40, 42 and 45
  // advance it by the stride. With e = 2, a left pad of 1 starts at -2 and a stride of 2 moves 4
  // units per output column.
  m.SetWord(39, Halves(0, Div(-int64_t{d.pad_left} * d.cinp, d.P)));
  m.SetWord(40, Halves(Div(int64_t{d.cinp} * d.sw, d.P), d.outH));
  m.SetWord(41, 0);
  m.SetWord(42, Halves(Div(Wrap(-int64_t{d.pad_top} * d.inW) * int64_t{d.cinp}, d.P), d.PerPass(int64_t{d.inW} * d.sh)));
  m.SetWord(43, Halves(d.outD, 0));
  m.SetWord(44, Halves(0, Div(Wrap(Wrap(-int64_t{d.pad_front} * d.inH) * int64_t{d.inW}) * int64_t{d.cinp}, d.P)));
  m.SetWord(45, Halves(d.PerPass(Mul(d.inH, d.sd, d.inW)), d.n));
  m.SetWord(46, 0x10000);
  m.SetWord(47, Halves(0, Div(int64_t{d.inW} * d.cinp - d.cinp, d.P)));
  m.SetWord(48, Halves(d.PerPass(int64_t{d.inW} * d.inH - d.inW), d.PerPass(Mul(d.inD - 1, d.inH, d.inW))));
  m.SetWord(49, Halves(d.kw, d.kh));
  m.SetWord(62, Halves(d.e, d.inW));
  m.SetWord(64, Halves(d.e, 0));
  m.SetWord(65, Halves(int64_t{d.inD} * d.inH, 0));
  m.SetWord(66, Halves(1, row));
}

// Words 32 and 37 of the dilated and depthwise walks.
void DilatedSteps(CeCSR& m, const ConvDims& d) {
  // The upper halves are the kernel's column and plane steps, stretched by the dilation. At
  // dilation 1 they equal what PlainProgram wrote, so an undilated depthwise walk is unchanged by
  // them. The row step in word 34 is left to the caller, because mode 1 may take it from the
  // block.
  m.SetWord(32, Halves(d.PerPass(d.dw), d.e));
  m.SetWord(37, Halves(d.PerPass(Mul(d.inH, d.dd, d.inW)), d.PerPass(int64_t{d.inW} * d.inH)));
}

// Walk for mode 6, one group of at most 4 input channels. Steps count pixels instead of passes, so
// e does not appear. Intermediate products are unsigned and cut to 16 bits, so that a large plane
// cannot spill into the neighbouring half of a word.
void FewChannelProgram(CeCSR& m, const ConvDims& d) {
  const uint32_t u = static_cast<uint32_t>(d.inW) & 0xFFFFu;
  const uint32_t uu = u * (static_cast<uint32_t>(d.inH) & 0xFFFFu);
  // A transfer unit of P channels holds P / 4 pixels of 4 channels: at P 64 a row of 224 pixels
  // takes 14 units.
  const int32_t q = Div(d.inW, Div(d.P, 4));
  m.SetWord(30, Halves(1, d.kw));
  m.SetWord(31, 1);
  m.SetWord(32, 0x10001);
  m.SetWord(33, Halves(d.kh, 0));
  m.SetWord(34, Halves(1, u));
  m.SetWord(35, Halves(d.inW, d.kd));
  m.SetWord(36, 1);
  m.SetWord(37, (uu << 16) + (uu & 0xFFFFu));
  // Output columns are taken 8 at a time, so 30 columns need 4 steps. SetConvCbuf counts the same
  // way in word 90, and the two must stay in step.
  m.SetWord(38, Halves(CeilDiv(d.outW, 8), 0));
  m.SetWord(39, 0);
  // A shift by 19 puts the stride times 8 into the upper half, matching the 8 columns of one step:
  // stride 2 advances 16 pixels.
  m.SetWord(40, (static_cast<uint32_t>(d.outH) & 0xFFFFu) | (static_cast<uint32_t>(d.sw) << 19));
  m.SetWord(41, 0);
  m.SetWord(42, (u * static_cast<uint32_t>(d.sh)) & 0xFFFFu);
  m.SetWord(43, Halves(d.outD, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves((uu & 0xFFFFu) * static_cast<uint32_t>(d.sd), d.n));
  m.SetWord(46, 0x10000);
  m.SetWord(47, (u - 1u) & 0xFFFFu);
  m.SetWord(48, Halves(u * static_cast<uint32_t>(d.inH - 1), (uu & 0xFFFFu) * static_cast<uint32_t>(d.inD - 1)));
  m.SetWord(49, Halves(d.kw, d.kh));
  m.SetWord(62, Halves(1, q));
  m.SetWord(64, 0x10000);
  m.SetWord(65, Halves((static_cast<uint32_t>(d.inH) & 0xFFFFu) * static_cast<uint32_t>(d.inD), 0));
  m.SetWord(66, Halves(1, q));
  m.Set(kInputFormat, d.inC < 4 ? 0x24 : 0x20);
}

// When a group is narrower than a pass on either side, one side is walked in lanes of 4: the
// output if it has fewer channels per group, otherwise the input. With P = Q = 64, 8 groups of 16
// inputs and 8 outputs and gpp 4, this gives qe = 4, x = 2 and ng = 8 / 4 = 2.
void GroupedProgram(CeCSR& m, const ConvDims& d, bool te_flag) {
  int32_t x = 0, qe = d.Q, pe = d.P, ng = d.n;
  if (d.icg < d.P || d.ocg < d.Q) {
    if (d.ocg < d.icg) {
      x = (d.Q != 4) << 1;
      qe = 4;
    } else {
      x = (d.P != 4) << 5;
      pe = 4;
    }
    ng = d.ocg < d.Q && d.gpp != 0 ? Div(d.G, d.gpp) : d.n;
  }
  // Lanes of 4 in the output of one pass, rounded up: 4 groups of 8 channels make 32 channels, so
  // r = 8. When the output side is not split, a single lane is enough.
  const int32_t r = qe == 4 ? ToInt(std::ceil(static_cast<float>(d.gpp * d.ocg) * 0.25f)) : 1;
  const bool partial = int64_t{d.ocg} * d.gpp < d.Q;
  // The plain walk with the groups' own channel, row and pass steps.
  PlainProgram(m, d);
  // A kernel covers the passes of its own group, not those of the whole input as in the plain
  // walk.
  m.SetWord(30, Halves(CeilDiv(d.icg, d.P), d.kw));
  m.SetWord(32, Halves(d.PerPass(d.dw), d.e));
  m.SetWord(34, Halves(1, d.PerPass(int64_t{d.inW} * d.dh)));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, ng));
  m.SetWord(46, Halves(CeilDiv(d.ocg, d.Q), 0));
  m.SetWord(47, Halves(CeilDiv(int64_t{d.icg} * d.gpp, pe), Div(int64_t{d.inW} * d.cinp - d.cinp, d.P)));
  m.SetWord(48, Halves(d.PerPass(int64_t{d.inW} * d.inH - d.inW), 0));
  m.SetWord(65, Halves(d.inH, 0));
  m.SetWord(70, Halves(Div(d.outC, qe), 0));
  m.SetWord(71, Halves(partial ? ng : CeilDiv(d.outC, d.Q), 0));
  m.SetWord(72, partial ? Halves(1, r) : 0x10001u);
  // Replaces the output transfer that SetConvPbuf wrote before calling here, so the call must stay
  // after those writes. Passes now form the upper count and pixels the lower one, and the start is
  // 0.
  if (te_flag) {
    m.SetWord(56, Halves(d.n, int64_t{d.outW} * d.outH * d.outD));
    m.SetWord(57, 1);
    m.SetWord(58, Halves(d.n, 0));
    m.SetWord(59, 0x10000);
    m.SetWord(60, 0x10001);
    m.SetWord(61, 0);
  }
  m.Set(kInputFormat, x);
}

}  // namespace

// More than one group or activation type 4 gives the same word as a set module_flag. For 16-bit
// input that is bit 14; for other types it is bits 14 and 15.
uint32_t ConvSregConfig::GetModuleConfig(const ConvParam* p) {
  const uint32_t b = p->module_flag ? 1u : 0u;
  const bool grouped_or_prelu = p->groups > 1 || p->actv.type == 4;
  if (p->input0.dtype == VORDA_DTYPE_16) return grouped_or_prelu ? 0x40404001u : (0x40400001u | (b << 14));
  return grouped_or_prelu ? 0x4040C081u : (0x40400081u | (b << 14) | (b << 15));
}

// Builds the image in layers: common words, convolution words, then the concatenation rewrite,
// which must come last because it overwrites words 70 and 73. Without an image the result is an
// empty memory block.
HxMemory<unsigned char> ConvSregConfig::GetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io,
                                                const CbufParam* cbuf, int weight_zp, bool cbuf_shared,
                                                long concat_offset, HxInput* concat_out) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(p, io, v);
  SetSreg(p, v, io, cbuf, weight_zp, cbuf_shared);
  if (concat_out != nullptr) ConcatFuse(p, v, io, concat_offset, concat_out);
  return csr_->Release();
}

void ConvSregConfig::SetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io, const CbufParam* cbuf,
                             int weight_zp, bool cbuf_shared) {
  if (!csr_ || !csr_->HasImage()) return;
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const int32_t mode = v->mode;
  // Counts are stored less one. With 64 output channels and 4 groups of 8 per pass, a pass yields
  // 32 channels, so 2 passes are stored as 1. Kernel, stride and output extents below are stored
  // the same way.
  m.Set(ce_reg::kOutPassM1, CeilDiv(d.outC, std::min(Wrap(int64_t{d.ocg} * d.gpp), d.Q)) - 1);
  if (v->small_in_ch) m.Set(kSmallIn, 1);
  m.Set(ce_reg::kCoeffReuse, v->coeff_reuse ? 1 : 0);
  if (p->actv.type == 4) {
    m.Set(kPrelu0, 1);
    m.Set(kPrelu1, 1);
  }
  if (mode == 7) {
    m.Set(kDepthwise, 1);
    m.Set(ce_reg::kOpMode, 4);
  }
  m.Set(kKh, d.kh - 1);
  m.Set(kKw, d.kw - 1);
  m.Set(kSh, d.sh - 1);
  m.Set(kSw, d.sw - 1);
  m.SetWord(ce_reg::kProcSizeWord, Halves(d.outW - 1, d.outH - 1));

  const float in_passes = std::ceil(static_cast<float>(d.inC) / static_cast<float>(d.P));
  int32_t a = 0, c = 0;
  if (v->coeff_reuse) {
    if (mode == 4) {
      int32_t ef = d.icg;
      // Narrow groups share a pass, so the channel count is widened by the number of groups of the
      // wider side that fill it. For 16 inputs and 8 outputs at 64, ef = 16 * 4 = 64; a 3 x 3
      // kernel then has q = 9, a = 576 and c = 8.
      if (d.icg <= Div(d.P, 2) || d.ocg <= Div(d.Q, 2)) {
        ef = Wrap(int64_t{ef} * (d.icg > d.ocg ? CeilDiv(d.P, d.icg) : CeilDiv(d.Q, d.ocg)));
      }
      if (ef < d.P) {
        a = Wrap(int64_t{d.kvol} * d.Q);
        c = d.kvol - 1;
      } else {
        const int32_t q = Div(int64_t{d.kvol} * ef, d.P);
        a = Wrap(int64_t{d.Q} * q);
        c = q - 1;
      }
    } else if (mode == 7) {
      // A depthwise kernel is not multiplied by the output channels of a pass.
      a = d.kvol;
      c = d.kvol - 1;
    } else {
      // Kernel taps times input passes: a 3 x 3 kernel on 128 channels at P 64 gives s = 18, so a
      // = 64 * 18 = 1152 and c = 17.
      const float s = static_cast<float>(d.kvol) * in_passes;
      a = ToInt(static_cast<float>(d.Q) * s);
      c = ToInt(s - 1.0f);
    }
  } else {
    // Without reuse the size covers a single line per output channel of the pass, whatever the
    // kernel.
    a = v->depthwise ? 1 : d.Q;
    c = 0;
  }
  int32_t b = v->depthwise ? d.lim : Wrap(int64_t{d.Q} * d.lim);
  // A shared buffer leaves room only beside this kernel. In the 8-bit example above, 64 * 288 =
  // 18432 less 1152 leaves 17280.
  if (cbuf_shared) {
    if (mode == 4) {
      const int32_t widest = std::max(Wrap(int64_t{d.icg} * d.gpp), d.P);
      b = Wrap(int64_t{d.Q} * d.lim - int64_t{d.Q} * Div(int64_t{widest} * d.kvol, d.P));
    } else if (mode == 7) {
      b = d.lim - d.kvol;
    } else {
      b = ToInt(static_cast<float>(d.Q * d.lim) - static_cast<float>(d.kvol) * in_passes * static_cast<float>(d.Q));
    }
  }
  m.Set(kCoeffA, a);
  m.Set(kCoeffB, b);
  m.Set(kCoeffC, c);
  m.Set(ce_reg::kWtZp, weight_zp);
  if (d.G > 1) m.SetWord(13, Halves(d.icg, d.ocg));
  SetConvPbuf(p, v, io);
  SetConvCbuf(p, v, io, cbuf);
  // Comes after SetConvPbuf, whose words 30 to 49 it replaces in mode 7.
  if (p->kind == OP_KIND_CONV_UP5) SetGDeConvPbuf(p, v, io);
  m.Set(kConvKind, p->kind == OP_KIND_CONV_UP5 || mode == 2 ? 2 : mode == 6 ? 6 : 1);
  m.Set(kInZp76, p->input0.zero_point);
  // A pass that the groups do not fill writes fewer lanes, so the lane count is taken from the
  // channels present and not from Q.
  if (d.G > 1 && int64_t{d.gpp} * d.ocg < d.Q) {
    m.Set(ce_reg::kOutLaneM1, LaneCountM1(p->input0.dtype, Wrap(int64_t{d.gpp} * d.ocg)));
  }
  const int32_t hi = ActvClampHi(p->input0.dtype, p->actv.type, p->output);
  m.Set(kOutZpLo, p->output.zero_point);
  m.Set(kClampLo, hi);
  m.Set(kOutZpHi, p->output.zero_point);
  m.Set(kClampHi, hi);
}

void ConvSregConfig::SetConvPbuf(const ConvParam* p, ConvVordaParam* v, const IOData& io) {
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const int32_t ofs = v->te_flag ? 0 : OutputUnits(io.output.ram_offset, d.Q, p->output.dtype);
  const int32_t mode = v->mode;
  // Records the parallelism in use; mode 4 records groups per pass instead of channels. Any other
  // mode leaves before a word is written, so its walk stays as the image had it.
  switch (mode) {
    case 0: case 1: case 2: case 7: v->pf_used[static_cast<uint8_t>(d.P)] = true; break;
    case 6: v->pf_used[32] = true; break;
    case 4: v->pf_used[static_cast<uint8_t>(d.gpp)] = true; break;
    default: return;
  }
  const uint32_t k = (static_cast<uint32_t>(Wrap(int64_t{d.outW} * d.outH * d.outD)) & 0xFFFFu) | 0x10000u;
  // Output defaults shared by the modes: words 56 to 61 and 68 to 73 are written first because
  // GroupedProgram replaces part of them.
  m.SetWord(56, k);
  m.SetWord(57, 1);
  m.SetWord(58, Halves(d.n, 0));
  m.SetWord(59, Halves(d.n, 0));
  m.SetWord(60, 0x10001);
  m.SetWord(61, Halves(0, ofs));
  m.SetWord(63, 1);
  m.SetWord(67, 0);
  m.SetWord(68, k);
  m.SetWord(69, 1);
  m.SetWord(70, Halves(d.n, 0));
  m.SetWord(71, Halves(d.n, 0));
  m.SetWord(72, 0x10001);
  m.SetWord(73, Halves(0, ofs));
  switch (mode) {
    case 0:
      PlainProgram(m, d);
      break;
    case 1: {
      PlainProgram(m, d);
      DilatedSteps(m, d);
      // A block may carry its own row dilation; 0 means that it has none and the op's value holds.
      const int32_t dh = v->block_dilation_h != 0 ? v->block_dilation_h : d.dh;
      m.SetWord(34, Halves(1, d.PerPass(int64_t{dh} * d.inW)));
      break;
    }
    case 7:
      PlainProgram(m, d);
      DilatedSteps(m, d);
      // Each output channel sees one input channel, so the kernel loop makes one channel step
      // instead of e.
      m.SetWord(30, Halves(1, d.kw));
      m.SetWord(34, Halves(1, d.PerPass(int64_t{d.inW} * d.dh)));
      m.SetWord(47, Halves(1, Div(int64_t{d.inW} * d.cinp - d.cinp, d.P)));
      break;
    case 6:
      FewChannelProgram(m, d);
      break;
    case 4:
      GroupedProgram(m, d, v->te_flag);
      break;
    case 2:
      PlainProgram(m, d);  // words 62 and 64 to 66
      // Must follow the plain program: it replaces words 30 to 49 and relies on the input transfer
      // words left from there.
      TransposedProgram(m, d);
      break;
    default:
      break;
  }
}

void ConvSregConfig::SetConvCbuf(const ConvParam* p, const ConvVordaParam* v, const IOData&, const CbufParam* cbuf) {
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const int32_t a = cbuf != nullptr ? cbuf->cbuf_lo : 0;
  const int32_t c = cbuf != nullptr ? cbuf->cbuf_hi : 0;
  const int32_t ow8 = d.inC < 5 ? ToInt(std::ceil(static_cast<float>(d.outW) * 0.125f)) : d.outW;
  // Coefficient lines of `taps` kernel taps: per pass for one group, or by
  // the float factor of the grouped walk.
  int32_t f = 0, g = 0, x = 0;
  std::function<int32_t(int64_t)> lines;
  int32_t w99 = 0;
  if (d.G <= 1) {
    lines = [&d](int64_t taps) { return d.PerPass(taps); };
    f = Div(d.cinp, d.P);
    w99 = Div(d.outC, d.Q);
  } else {
    // Passes taken by one group's inputs, at least 1 for a group with channels: 16 inputs at P 64
    // still occupy a whole pass.
    const float t = std::ceil(static_cast<float>(d.icg) / static_cast<float>(d.P));
    lines = [t](int64_t taps) { return ToInt(static_cast<float>(Wrap(taps)) * t); };
    f = ToInt(t);
    const float per_group = std::ceil(static_cast<float>(Wrap(int64_t{d.ocg} * d.gpp)) / static_cast<float>(d.Q));
    w99 = ToInt(static_cast<float>(d.G) * per_group / static_cast<float>(d.gpp));
  }
  g = lines(d.kw);
  x = lines(Mul(d.kw, d.kh));
  int32_t m92 = 0, m95 = 0, m98 = 0, m100 = 0;
  // A kernel that is reused stays in place, and the wrap steps remain 0 except for its full length
  // in m100. Otherwise coefficients stream through a buffer of lim lines and positions are taken
  // modulo lim: a 7 x 7 kernel over 8 passes has 392 lines, and 392 mod 288 leaves m92 = 104. The
  // steps cover one kernel plane, an output row, an output plane and the whole output.
  if (v->coeff_reuse) {
    m100 = lines(Mul(d.kh, d.kd, d.kw));
  } else {
    m92 = Rem(x, d.lim);
    m95 = Rem(lines(Mul(d.outW, d.kh, d.kw)), d.lim);
    m98 = Rem(lines(Mul(d.outW, d.outH, d.kd, d.kh, d.kw)), d.lim);
    m100 = Rem(lines(Mul(d.outH, d.outD, d.outW, d.kd, d.kh, d.kw)), d.lim);
  }
  m.SetWord(81, Halves(f, d.kw));
  m.SetWord(82, 1);
  m.SetWord(83, Halves(f, 0));
  m.SetWord(84, Halves(0, d.kh));
  m.SetWord(85, 1);
  m.SetWord(86, Halves(g, 0));
  m.SetWord(87, Halves(0, d.kd));
  m.SetWord(88, 1);
  m.SetWord(89, Halves(x, 0));
  m.SetWord(90, Halves(0, ow8));
  m.SetWord(91, 0);
  m.SetWord(92, Halves(m92, 0));
  m.SetWord(93, Halves(0, d.outH));
  m.SetWord(94, 0);
  m.SetWord(95, Halves(m95, 0));
  m.SetWord(96, Halves(0, d.outD));
  m.SetWord(97, 0);
  m.SetWord(98, Halves(m98, 0));
  m.SetWord(99, Halves(w99, 1));
  m.SetWord(100, Halves(a, m100));
  m.SetWord(101, 0xFFFFFFFFu);
  m.SetWord(102, 0xFFFF);
  m.SetWord(103, Halves(d.kw, d.kh));
  m.Set(kCbufLo, a);
  m.Set(kCbufHi, c);
}

void ConvSregConfig::SetGDeConvPbuf(const ConvParam* p, const ConvVordaParam* v, const IOData&) {
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  // The engine has no three-dimensional walk for it: an image built anyway
  // would compute something else.
  if (d.kd != 1 || d.outD != 1 || d.inD != 1) VORDA_FATAL("Not support group-deconv3D yet");
  SizeofDType(p->output.dtype);  // the data-type line for an unknown output type
  // Other modes keep the walk that SetConvPbuf has already written; the extent check above applies
  // to them as well.
  if (v->mode != 7) return;
  TransposedProgram(m, d);
  // The transposed program assumes full passes, so the single-channel settings of the depthwise
  // walk are put back after it.
  m.SetWord(30, Halves(1, d.kw));
  m.SetWord(46, 0x10000);
  m.SetWord(47, Halves(1, Div(int64_t{d.inW} * d.cinp - d.cinp, d.P)));
}

// Rewrites a finished mode 0 image to handle output columns in pairs: channel count and column
// step double, and 7 columns become 4 steps. It changes single halves of words, so SetConvPbuf and
// SetConvCbuf must have run before it.
void ConvSregConfig::SetLowPower(const ConvParam* p, const ConvVordaParam* v, const IOData&) {
  if (v->mode != 0) return;
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const int32_t h2 = CeilDiv(d.outW, 2);
  m.SetWord(30, Halves(Div(int64_t{d.cinp} * 2, d.P), d.kw));
  m.SetWord(38, Halves(h2, 0));
  m.SetWord(40, Halves(Div(int64_t{Mul(d.cinp, d.sw, 2)}, d.P), d.outH));
  m.Set({90, 0}, h2);
  // The wrap steps depend on the column count and are recomputed with h2. With reuse they do not
  // contain it and can stay.
  if (!v->coeff_reuse) {
    m.Set({95, 16}, Rem(d.PerPass(Mul(d.kh, h2, d.kw)), d.lim));
    m.Set({98, 16}, Rem(d.PerPass(Mul(d.outH, h2, d.kd, d.kh, d.kw)), d.lim));
    m.Set({100, 0}, Rem(d.PerPass(Mul(d.outD, d.outH, h2, d.kd, d.kh, d.kw)), d.lim));
  }
  m.Set(kLowPower, 1);
}

// Points the output into the joined tensor: the start moves by concat_offset bytes, and the
// channel extent in word 70 becomes that of the joined tensor if it is wider than this block's.
void ConvSregConfig::ConcatFuse(const ConvParam* p, const ConvVordaParam* v, const IOData& io, long concat_offset,
                                const HxInput* concat_out) {
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const uint64_t at = io.output.ram_offset + static_cast<uint64_t>(static_cast<int64_t>(concat_offset));
  m.SetWord(73, Halves(0, OutputUnits(at, d.Q, p->output.dtype)));
  const int32_t mode = v->mode;
  const bool walks = mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 6 || mode == 7;
  if (concat_out->shape.channel > d.outC && walks) {
    // The divisor has to match the lane width of the grouped walk, 4 or Q: 192 joined channels
    // give 48 or 3.
    const bool four = mode == 4 && d.P <= d.icg && d.ocg < d.Q && d.ocg < d.icg;
    m.SetWord(70, Halves(Div(concat_out->shape.channel, four ? 4 : d.Q), 0));
  }
}

// Rewrites the plain walk so that the inner loop moves hb / P units, a line of inH pixels, and the
// outer loop moves single pixels. The height pad and stride therefore go to words 39 and 40, and
// those of the width to word 42. Channels are divided by P without rounding up.
HxMemory<unsigned char> QKVConvSregCfg::GetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io,
                                                const CbufParam* cbuf, int weight_zp, bool cbuf_shared) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(p, io, v);
  SetSreg(p, v, io, cbuf, weight_zp, cbuf_shared);
  CeCSR& m = *csr_;
  const ConvDims d(p, v);
  const int32_t t = Div(d.inC, d.P);
  const int32_t hb = Wrap(int64_t{d.inH} * d.inC);
  const uint32_t rows = static_cast<uint32_t>(Div(hb, d.P)) & 0xFFFFu;
  m.SetWord(30, Halves(t, d.kw));
  // Multiplying by 0x10001 copies the masked 16-bit value into both halves: 16 rows give 16 in
  // each.
  m.SetWord(32, rows * 0x10001u);
  m.SetWord(33, Halves(d.kh, 0));
  m.SetWord(34, (static_cast<uint32_t>(t) & 0xFFFFu) + 0x10000u);
  // Words 35, 47 and 48 keep one half from SetSreg, which is read back here, so SetSreg has to run
  // first.
  m.SetWord(35, Halves(t, m.Word(35)));
  m.SetWord(38, Halves(d.outW, 0));
  m.SetWord(39, Halves(0, Div(Wrap(-int64_t{hb} * d.pad_top), d.P)));
  m.SetWord(40, Halves(Div(int64_t{hb} * d.sh, d.P), d.outH));
  m.SetWord(42, Halves(Div(-int64_t{d.inC} * d.pad_left, d.P), Div(int64_t{d.inC} * d.sw, d.P)));
  m.SetWord(47, Halves(m.Word(47) >> 16, Div(int64_t{d.inW - 1} * hb, d.P)));
  m.SetWord(48, Halves(Div(int64_t{hb} - d.inC, d.P), m.Word(48)));
  return csr_->Release();
}

// Builds an ordinary convolution image; for msa_kind 2 it then reshapes the output transfer to the
// four extents in msa_shape.
HxMemory<unsigned char> MSAConvSregCfg::GetSreg(const MSAConvParam* p, ConvVordaParam* v, const IOData& io,
                                                const CbufParam* cbuf, int weight_zp, bool cbuf_shared) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(p, io, v);
  SetSreg(p, v, io, cbuf, weight_zp, cbuf_shared);
  if (p->msa_kind == 2) {
    if (p->msa_shape.size() < 4) VORDA_FATAL("the attention output needs 4 shape values, got %zu", p->msa_shape.size());
    CeCSR& m = *csr_;
    const ConvDims d(p, v);
    const int64_t s0 = p->msa_shape[0], s1 = p->msa_shape[1], s2 = p->msa_shape[2], s3 = p->msa_shape[3];
    // The last extent spans several passes and is written piece by piece. For 256 output channels,
    // s3 = 128 and Q = 64 there are mm = 2 pieces of vv = 2 passes, so word 58 holds 4 and word 60
    // holds 0x10002.
    if (d.Q < s3) {
      const int32_t mm = Div(d.outC, s3);
      const int32_t vv = Div(s3, d.Q);
      m.SetWord(56, Halves(vv, d.outW));
      m.SetWord(58, Halves(Div(s3 * mm, d.Q), 0));
      m.SetWord(59, Halves(mm, 0));
      m.SetWord(60, static_cast<uint32_t>(vv + 0x10000));
    } else {
      // Otherwise the output is one run of Q-channel units, rounded up: 14 x 14 pixels of 64
      // channels make 196 units, with a count of 1 in the upper half.
      const uint32_t w56 =
          (static_cast<uint32_t>(CeilDiv(int64_t{d.outH} * d.outW * d.outC, d.Q)) & 0xFFFFu) + 0x10000u;
      m.SetWord(56, w56);
      m.SetWord(58, 0x10000);
      m.SetWord(59, 0x10000);
      m.SetWord(60, 0x10000);
      // Passes that the groups do not fill are counted per pass of groups, with the lane of 4 when
      // the output side is the narrower one.
      if (int64_t{d.ocg} * d.gpp < d.Q) {
        const int32_t blocks = d.ocg < d.Q ? Div(d.G, d.gpp) : Div(d.outC, d.Q);
        m.SetWord(68, static_cast<uint32_t>(Wrap(int64_t{d.outW} * d.outH * blocks)) + 0x10000u);
        const int32_t lane = d.ocg < d.icg ? 4 : d.Q;
        m.SetWord(70, Halves(Div(d.ocg, lane), 0));
      } else {
        m.SetWord(68, w56);
        m.SetWord(70, 0x10000);
      }
      m.SetWord(69, 1);
      m.SetWord(71, 0x10000);
      m.SetWord(72, 0x10000);
    }
    m.SetWord(57, 1);
    m.Set({75, 9}, 0);
    const int64_t es = SizeofDType(p->output.dtype);
    // When the output memory is smaller than the full four-extent result, the start offsets are
    // dropped and writing begins at 0.
    if (static_cast<int64_t>(io.output.ram_size) < s0 * s1 * s2 * s3 * es) {
      m.SetWord(61, 0);
      m.SetWord(73, 0);
    }
  }
  return csr_->Release();
}

}  // namespace backend
}  // namespace vorda
