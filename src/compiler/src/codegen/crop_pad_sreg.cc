// Crop and pad register images. A crop walks the box left after the crop
// amounts; a pad walks the output and starts the input walk before the
// first element by the pad amounts, so that the engine fills the border.
// Both shorten the walk when whole rows or planes are contiguous.
#include "channel_program.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/move_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;
using namespace chan_prog;

namespace {

// Halves of words that the box walk has already filled. Collapsing a loop changes one half and
// leaves its partner, so these fields are set after SetBoxWalk.
constexpr RegRef kRowsHi{38, 16};
constexpr RegRef kColsLo{40, 0};
constexpr RegRef kPlanesHi{43, 16};
constexpr RegRef kDepthLo{45, 0};
constexpr RegRef kRunHi{47, 16};
constexpr RegRef kRowWrapLo{48, 0};
constexpr RegRef kInChannelsHi{5, 16};

// Directions that carry an amount on either side.
struct Amounts {
  bool d, h, w, c;
  explicit Amounts(const PadShape& s)
      : d(s.d_before != 0 || s.d_after != 0),
        h(s.h_before != 0 || s.h_after != 0),
        w(s.w_before != 0 || s.w_after != 0),
        c(s.c_before != 0 || s.c_after != 0) {}
};

// Words 31 and 33-48 of a walk over the input box that starts `sw`, `sh`,
// `sd` elements in along W, H, D (negative: before the input) and `sc`
// channels in.
void SetBoxWalk(CeCSR& m, const HxShape& in, const HxShape& out, int32_t u, int32_t sw, int32_t sh, int32_t sd,
                int32_t sc) {
  const int32_t D = in.depth, H = in.height, W = in.width, C = in.channel;
  SetPixelLoops(m, out.width);
  // Offsets count steps of u elements. With C = 128 and u = 64, a crop of 3 columns starts at 6,
  // and a pad of 3, passed in as -3, starts at -6. Rows and planes scale the same way by their own
  // sizes.
  SetWords(m, {{39, Halves(0, Div(Mul(C, sw), u))},
               {40, Halves(Div(C, u), out.height)},
               {41, 0},
               {42, Halves(Div(Mul(sh, W, C), u), Div(Mul(W, C), u))},
               {43, Halves(out.depth, 0)},
               {44, Halves(0, Div(Mul(sd, H, W, C), u))},
               {45, Halves(Div(Mul(W, H, C), u), 1)},
               {46, Halves(1, Div(sc, u))},
               {48, Halves(Div(Mul(H - 1, W, C), u), Div(Mul(D - 1, H, W, C), u))}});
}

// Clears the outer loops above the contiguous run: words 41-44 zero and 43
// one plane.
void ClearOuterLoops(CeCSR& m) { SetWords(m, {{41, 0}, {42, 0}, {43, Halves(1, 0)}, {44, 0}}); }

}  // namespace

// Returns an empty memory block when there is no image. The closing fields and the output extent
// are written after the walk, and Release then hands the image to the caller.
HxMemory<unsigned char> CropSregConfig::GetSreg(const CropParam* param, CeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  SetClosingFields(*csr_, io, engine->te_flag);
  SetOutputExtent(*csr_, param->output.shape);
  return csr_->Release();
}

void CropSregConfig::SetPbuf(const CropParam* param, CeVordaParam* engine, const IOData& io) {
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const PadShape& k = param->crop;
  // The parallelism has to suit both the input and the cropped output channels, because a channel
  // crop makes them differ.
  const int32_t m = CalPOfBoth(C, Co, P);
  RequireCalP(m, param->output, C);
  // A step of 0 (C not a multiple of 4) is not refused: its quotients are 0.
  const int32_t u = ChannelStep(P, C, {k.c_before, k.c_after});
  // The crop's output start is counted in channel steps.
  const int32_t G =
      engine->te_flag && !io.output.keep_offset ? 0 : OutputUnits(io.output.ram_offset, u, param->output.dtype);
  const int32_t t = Ceil(Co, m);
  const bool plain = u == P || t == 1;
  CeCSR& r = *csr_;
  SetChannelFormWithRowEnd(r, !plain, t, Div(m, u), in, u);
  SetBoxWalk(r, in, out, u, k.w_before, k.h_before, k.d_before, k.c_before);

  const Amounts cut(k);
  const int32_t cu = Div(C, u), wc = Div(Mul(W, C), u), whc = Div(Mul(W, H, C), u);
  // The tests look for the longest contiguous run. With no cut in depth, height or width, the
  // pixels form one loop: 56 x 56 pixels with C = 128 and u = 64 become 3136 steps of cu = 2. The
  // channel start in word 46 stays, so a channel crop still applies. A run above 0x7FFF leaves the
  // full box walk in place.
  if (!cut.d && !cut.h && !cut.w && cu <= 0x7FFF) {
    r.Set(kRowsHi, 1);
    SetWords(r, {{39, 0}, {40, 1}});
    ClearOuterLoops(r);
    r.SetWord(45, Halves(0, Mul(Wo, Ho, Do)));
    r.Set(kRunHi, cu);
  } else if (!cut.d && !cut.h && cut.w && wc <= 0x7FFF) {
    // Just the width is cut here, so rows follow each other across height and depth and the loop
    // moves by wc, a full input row.
    r.Set(kColsLo, 1);
    ClearOuterLoops(r);
    r.SetWord(45, Halves(0, Mul(Ho, Do)));
    r.Set(kRunHi, wc);
  } else if (!cut.d && cut.h && whc <= 0x7FFF) {
    // Planes are whole in depth but cut in height, so depth alone folds into the outer count, with
    // a full input plane as its step.
    r.Set(kPlanesHi, 1);
    r.SetWord(44, 0);
    r.SetWord(45, Halves(0, Do));
    r.Set(kRunHi, whc);
  }

  SetOutputTransfer(r, CeilCount(int64_t{Ho} * Wo * Do * Co, pf), G);
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  // A single channel group with a step below P lets the output take whole rows at once; otherwise
  // it goes through the channel groups pixel by pixel.
  if (u == P || t != 1) {
    SetOutputWalk(r, t, Div(m, u), Mul(Wo, Ho, Do), Div(Co, u), G);
  } else {
    SetOutputWalk(r, Wo, Div(m, u), Mul(Ho, Do), Div(Mul(Wo, Co), u), G);
  }
  if (u == 4) r.Set(ce_reg::kWalkMode, 34);
  MarkUsed(engine, m);
}

HxMemory<unsigned char> PadSregConfig::GetSreg(const PadParam* param, CeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  CeCSR& r = *csr_;
  SetClosingFields(r, io, engine->te_flag);
  r.Set(ce_reg::kFillMode, 1);
  // The border takes the input's zero point, which is the quantized form of a real 0.
  r.Set(ce_reg::kFillValue, param->input0.zero_point);
  SetOutputExtent(r, param->output.shape);
  return r.Release();
}

namespace {

// The form picks the loop order of the walk and the layout of the output words. The channel-group
// form has its own loops, while the plain and single-group forms share the box walk.
enum class PadForm { kPlain, kSingleGroup, kChannelGroup, kChannelFill };

// Words 56-61: the output transfer, split into n equal parts when it has
// more than 65535 units of pf.
void SetPadOutputTransfer(CeCSR& m, uint32_t total, int32_t g) {
  SetOutputTransfer(m, total, g);
  if (total <= 0xFFFF) return;
  // Finds the smallest split whose parts fit 16 bits, rounding the part size up: 100000 units
  // become 2 parts of 50000. The words from SetOutputTransfer stand when no split is needed.
  for (uint32_t n = 2; n < total; ++n) {
    const uint32_t q = CeilCount(total, n);
    if (q <= 0xFFFF) {
      SetWords(m, {{56, Halves(1, q)}, {59, Halves(n, 0)}, {60, Halves(1, q)}});
      return;
    }
  }
}

}  // namespace

void PadSregConfig::SetPbuf(const PadParam* param, CeVordaParam* engine, const IOData& io) {
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const PadShape& a = param->pad;
  const int32_t G = OutputStart(param, engine, io);
  CeCSR& r = *csr_;

  // Inputs of 1 to 3 channels widened to 4 take a walk of their own and skip the rest of this
  // method.
  if (C >= 1 && C <= 3 && Co == 4) {
    SetPvPadPbuf(param, engine, io);
    // SetPvPadPbuf writes neither the output transfer nor the output start, so both are added
    // here.
    SetPadOutputTransfer(r, CeilCount(int64_t{Ho} * Wo * Do * Co, pf), G);
    r.SetWord(73, Halves(0, G));
    MarkUsed(engine, 4);
    return;
  }

  // No channels find no parallelism either.
  int32_t m = CalP(C, P);
  RequireCalP(m, param->output, C);
  const int32_t u = RequireChannelStep(P, C, {a.c_before, a.c_after});
  const Amounts padded(a);
  PadForm form = PadForm::kPlain;
  int32_t bound = P;
  int32_t t = 0;
  if (padded.c) {
    // Channels added behind the input that fill exactly one output pass need no channel loop: C =
    // 48 with Co = pf = 64 qualifies at P = 64.
    if (a.c_before == 0 && Co == pf && C <= P) {
      form = PadForm::kSingleGroup;
    } else {
      form = PadForm::kChannelGroup;
      // Channels added in front shift the data, so the parallelism is searched with that amount as
      // its bound instead of P.
      if (a.c_before != 0) bound = a.c_before;
    }
  } else {
    t = Ceil(C, m);
    if (u == P || t == 1) {
      form = PadForm::kPlain;
    } else if (Co == pf && C <= P) {
      form = PadForm::kSingleGroup;
    } else {
      form = PadForm::kChannelGroup;
    }
  }
  if (form == PadForm::kChannelGroup) {
    // The first value considered the input channels alone; a channel loop must also fit the
    // output, so m is searched again.
    m = CalPOfBoth(C, Co, bound);
    RequireCalP(m, param->output, C);
  }

  // Words 30-49: the pad amounts enter negated.
  const int32_t cu = Div(C, u), wc = Div(Mul(W, C), u), whc = Div(Mul(W, H, C), u);
  SetChannelForm(r, false, form == PadForm::kPlain ? t : 1, 0);
  // The channel loop goes innermost and the others move out by one level: word 39 starts from the
  // channel pad, word 42 from the left pad and word 44 from the top pad. In the box walk those
  // words belong to width, height and depth.
  if (form == PadForm::kChannelGroup) {
    SetPixelLoops(r, Ceil(Co, m));
    SetWords(r, {{39, Halves(0, Div(-a.c_before, u))},
                 {40, Halves(Div(m, u), Wo)},
                 {41, 0},
                 {42, Halves(Div(Mul(-a.w_before, C), u), cu)},
                 {43, Halves(Ho, 0)},
                 {44, Halves(0, Div(Mul(-a.h_before, W, C), u))},
                 {45, Halves(wc, 1)},
                 {46, Halves(1, 0)},
                 {47, Halves(0, cu - 1)},
                 {48, Halves(Div(Mul(W - 1, C), u), Div(Mul(H - 1, W, C), u))}});
  } else {
    SetBoxWalk(r, in, out, u, -a.w_before, -a.h_before, -a.d_before, 0);
    r.SetWord(47, Halves(0, Div(Mul(W - 1, C), u)));
  }

  // The contiguous-run adjustments by the padded directions.
  const bool group = form == PadForm::kChannelGroup;
  // As in the crop, unpadded directions fold into one run if it fits 15 bits. The channel-group
  // form skips some of the collapses, since its inner loop counts channel groups and not columns.
  if (!padded.d && !padded.h && !padded.w && cu <= 0x7FFF) {
    if (!group) r.Set(kRowsHi, 1);
    r.Set(kColsLo, 1);
    if (form == PadForm::kPlain) {
      r.Set(kPlanesHi, 1);
    } else {
      ClearOuterLoops(r);
    }
    r.SetWord(45, Halves(0, Mul(Wo, Ho, Do)));
    r.Set(kRunHi, cu);
    r.SetWord(48, Halves(1, 1));
  } else if (!padded.d && padded.h && whc <= 0x7FFF) {
    // Height is padded but depth is not, so input planes are stepped over whole by whc, whether or
    // not the width is padded too.
    if (!group) r.Set(kPlanesHi, 1);
    r.Set(kDepthLo, Do);
    r.Set(kRunHi, whc);
  } else if (!padded.d && !padded.h && padded.w && wc <= 0x7FFF) {
    if (!group) r.Set(kColsLo, 1);
    r.Set(kPlanesHi, 1);
    r.SetWord(44, 0);
    r.SetWord(45, Halves(0, Mul(Ho, Do)));
    r.Set(kRunHi, wc);
    r.Set(kRowWrapLo, 1);
  }

  // Words 56-73.
  SetPadOutputTransfer(r, CeilCount(int64_t{Ho} * Wo * Do * Co, pf), G);
  SetInputTransfer(r, CeilCount(int64_t{D} * W * H * C, P));
  int32_t L = 0;
  if (form == PadForm::kSingleGroup) {
    L = Rem(Co, pf) != 0 ? u : pf;
    SetWords(r, {{68, Halves(Ceil(Co, L), Wo)}, {69, 1}, {70, Halves(Div(Co, L), 0)}, {71, Halves(Mul(Ho, Do), 0)},
                 {72, Halves(1, Div(Mul(Wo, Co), L))}, {73, Halves(0, G)}});
  } else {
    L = Rem(m, pf) != 0 ? u : pf;
    const int64_t pixels = int64_t{Ho} * Do * Wo;
    // The pixel count has to fit a 16-bit half. A 300 x 300 output has 90000 pixels, so the width
    // moves into the channel-group count and 300 rows remain as the outer count. That folding is
    // refused when the last channel group is not full.
    if (pixels <= 0xFFFF) {
      SetOutputWalk(r, Ceil(Co, m), Div(m, L), pixels, Div(Co, L), G);
    } else {
      if (Rem(Co, m) != 0) {
        VORDA_FATAL("out_name: %s, current config not support, F:%d, cal_p:%d, OL*OH*OW:%d",
                    param->output.name.c_str(), Co, m, Wrap(pixels));
      }
      SetOutputWalk(r, Mul(Wo, Ceil(Co, m)), Div(m, L), Mul(Ho, Do), Div(Mul(Wo, Co), L), G);
    }
  }
  if (u == 4) {
    if (form == PadForm::kSingleGroup) {
      r.Set(kInChannelsHi, C - 5);
      r.SetWord(68, Halves(1, Wo));
    }
    // The parts add up: 32 for a step of 4, 2 more when the output lane is not a full pf, and 8
    // more for the single-group form.
    r.Set(ce_reg::kWalkMode, 32 + (L != pf ? 2 : 0) + (form == PadForm::kSingleGroup ? 8 : 0));
  }
  MarkUsed(engine, m);
}

// Chooses between two variants: whole lines when there is no left pad and the output width is a
// multiple of lambda, otherwise groups of k columns. Both finish with the same input transfer
// words and the walk mode. The caller adds the output transfer.
void PadSregConfig::SetPvPadPbuf(const PadParam* param, CeVordaParam* engine, const IOData& io) {
  (void)io;
  const auto [D, H, W, C, Do, Ho, Wo, Co] = ExtentsOf(param);
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const int32_t wb = param->pad.w_before, hb = param->pad.h_before, db = param->pad.d_before;
  const uint32_t in_type = param->input0.dtype;
  // Every pixel is walked as 4 channels; a line holds λ of them.
  const int32_t lambda = in_type == VORDA_DTYPE_16 ? 8 : 16;
  CeCSR& r = *csr_;
  // One channel group of single pixels; each variant sets its columns (word 38).
  SetChannelForm(r, false, 1, 0);
  SetPixelLoops(r, 0);
  int32_t walk_mode = 0;
  if (wb == 0 && Rem(Wo, lambda) == 0) {
    const int32_t g = param->fill_gap, b = param->fill_group;
    const int32_t lines = Ceil(W, lambda);
    SetWords(r, {{38, Halves(lines, 0)},
                 {39, 0},
                 {40, Halves(lambda, H)},
                 {41, 0},
                 {42, Halves(0, W)},
                 {43, Halves(D, 0)},
                 {44, 0},
                 {45, Halves(Mul(W, H), 1)},
                 {46, Halves(1, 0)},
                 {47, Halves(0, W - 1)},
                 {48, Halves(Mul(W, H - 1), Mul(W, H, D - 1))},
                 {49, Halves(1, 1)}});
    if (g == 0) {
      SetWords(r, {{68, Halves(Mul(H, D, lines), 1)}, {69, 1}, {70, Halves(1, 0)}, {71, Halves(1, 0)},
                   {72, Halves(1, 0)}});
      r.Set(ce_reg::kOutLaneM1, 15);
      walk_mode = 36;
    } else {
      // Every group of b input columns is followed by g filled columns.
      const int32_t groups = Ceil(W, b);
      // With W = 6, groups of 2 and a gap of 1 there are 3 groups, and the row grows to 6 + 3 * 1
      // = 9 columns. Word 72 rounds that up to a whole line, 16 columns at lambda 16.
      SetWords(r, {{38, Halves(groups, 0)}, {40, Halves(b, H)}});
      const int32_t row = Wrap(int64_t{W} + int64_t{Div(W, b)} * g);
      SetWords(r, {{68, Halves(1, groups)}, {69, 1}, {70, Halves(g + b, 0)}, {71, Halves(Mul(H, D), 0)},
                   {72, Halves(1, Mul(lambda, Ceil(row, lambda)))}});
      r.Set(ce_reg::kOutLaneM1, LaneCountM1(in_type, Mul(4, b)));
      walk_mode = 38;
    }
  } else {
    // Columns walked together: a divisor of both W and the left pad.
    const int32_t quarter = Div(P, 4);
    // The search runs down from the smallest of W, the left pad and P / 4, so the first hit is the
    // largest common divisor in range. At P = 64, W = 224 and a left pad of 32 give k = 16; 1
    // divides both, so the loop ends there at the latest.
    int32_t k = 1;
    if (wb != 0) {
      int32_t top = W < wb ? W : wb;
      if (quarter < top) top = quarter;
      for (int32_t c = top; c >= 1; --c) {
        if (Rem(W, c) == 0 && Rem(wb, c) == 0) {
          k = c;
          break;
        }
      }
    } else {
      // With no left pad a narrow row is taken whole, and a wider one column by column.
      k = W <= quarter ? W : 1;
    }
    const int32_t K = 4 * k;
    int32_t J = 4, rep = k, e = k, I = W, d = Wo, z = 4;
    // When k columns fill a pass, units become whole passes. In the example K = 64, so rep = 1, I
    // = 4 * 224 / 64 = 14 and the left pad becomes a start of -128 / 64 = -2.
    if (Rem(K, P) == 0) {
      J = P;
      rep = Div(K, P);
      I = Div(4 * W, P);
      // The output changes to pass units only if its own row divides evenly: Wo = 256 gives 1024 /
      // 64 = 16 units, while an uneven row stays in pixels.
      if (Rem(4 * Wo, pf) == 0) {
        e = Div(K, P);
        d = Div(4 * Wo, P);
        z = P;
      }
    }
    const int32_t f = Ceil(Wo, k);
    SetWords(r, {{38, Halves(f, 0)},
                 {39, Halves(0, Div(-4 * wb, J))},
                 {40, Halves(rep, Ho)},
                 {41, 0},
                 {42, Halves(Div(Mul(-4 * hb, W), J), I)},
                 {43, Halves(D, 0)},
                 {44, Halves(0, Div(Mul(-4 * db, H, W), J))},
                 {45, Halves(Div(Mul(4 * W, H), J), 1)},
                 {46, Halves(1, 0)},
                 {47, Halves(0, Div(4 * (W - 1), J))},
                 {48, Halves(Div(Mul(4 * W, H - 1), J), Div(Mul(4 * W, H, D - 1), J))},
                 {49, Halves(1, 1)},
                 {68, Halves(1, f)},
                 {69, 1},
                 {70, Halves(e, 0)},
                 {71, Halves(Mul(Ho, Do), 0)},
                 {72, Halves(1, d)}});
    r.Set(ce_reg::kOutLaneM1, LaneCountM1(in_type, K));
    // Adds 2 if the output unit is not a full pf and 32 if the input unit is not a full pass; the
    // example, full on both sides at pf 64, yields 4.
    walk_mode = 4 + (z != pf ? 2 : 0) + (J != P ? 32 : 0);
  }
  // Input pixels are rounded up to blocks of P and count as 4 units per block: 224 x 224 pixels at
  // P = 64 are 784 blocks, or 3136 units.
  SetWords(r, {{62, Halves(1, Mul(4, CeilCount(int64_t{D} * H * W, P)))},
               {63, 1},
               {64, Halves(1, 0)},
               {65, Halves(1, 0)},
               {66, Halves(1, 0)},
               {67, 0}});
  r.Set(ce_reg::kWalkMode, walk_mode);
}

}  // namespace backend
}  // namespace vorda
