// Pooling register image: the pooling type of a block (stream, common or
// monotonic), the stream pooling unit's window words and the data-path words
// of each type.
#include <cmath>

#include "tavcompiler/te_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

constexpr RegRef kPoolFunc{1, 4};
constexpr RegRef kPadZp{1, 6};
constexpr RegRef kCeilMode{1, 7};
constexpr RegRef kPoolType{1, 8};
constexpr RegRef kInputFormat{75, 0};
constexpr RegRef kMonotonic{75, 8};
constexpr RegRef kZpPath{75, 12};
constexpr RegRef kMonoDir{75, 16};

// Extra padding that the last window of a ceil-mode output needs.
int32_t CeilExtra(bool ceil_mode, int32_t span, int32_t step) {
  if (!ceil_mode) return 0;
  const int32_t r = RemainderOrDividend(span, step);
  return r != 0 ? step - r : 0;
}

// The extents a pooling block's words read.
struct PoolDims {
  int32_t D, H, W, C, Do, Ho, Wo, Co;
  int32_t P, pf, E;
  explicit PoolDims(const PoolParam* p, const CeVordaParam* engine) {
    const HxShape& i = p->input0.shape;
    const HxShape& o = p->output.shape;
    D = i.depth, H = i.height, W = i.width, C = i.channel;
    Do = o.depth, Ho = o.height, Wo = o.width, Co = o.channel;
    P = engine->pf_in, pf = engine->pf_out;
    E = ChannelStep(C, P);
  }
  // x / E of a wrapped product.
  int32_t PerStep(int64_t x) const { return Div(x, E); }
};

}  // namespace

int PoolSregConfig::GetPoolType(const PoolParam* p) {
  if (p->pool_kind == 2) return 2;
  const HxShape& in = p->input0.shape;
  const HxShape& k = p->kernel;
  const HxShape& s = p->stride;
  const PadShape& pad = p->pad;
  const int32_t ew = CeilExtra(p->ceil_mode, Wrap(int64_t{in.width} + pad.w_before + pad.w_after - k.width), s.width);
  const int32_t eh =
      CeilExtra(p->ceil_mode, Wrap(int64_t{in.height} + pad.h_before + pad.h_after - k.height), s.height);
  const bool wc = pad.w_before > 0 && (pad.w_after != 0 || ew > 0) ? in.width < k.width
                                                                     : in.width + pad.w_before < k.width;
  const bool hc = pad.h_before > 0 && (pad.h_after != 0 || eh > 0) ? in.height < k.height
                                                                      : in.height + pad.h_before < k.height;
  const bool window = k.height <= 7 && k.width <= 7 && s.height <= 7 && s.width <= 7;
  const bool pads = pad.h_before <= 6 && pad.h_after <= 6 && pad.w_before <= 6 && pad.w_after <= 6;
  return window && pads && !wc && !hc && in.depth <= 1 ? 1 : 0;
}

HxMemory<unsigned char> PoolSregConfig::GetSreg(const PoolParam* p, CeVordaParam* engine, const IOData& io,
                                                long concat_offset, const HxInput* concat_target) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(p, io, engine);
  SetSreg(p, engine, io);
  if (concat_target != nullptr) ConcatFuse(p, engine, io, concat_offset, concat_target);
  return csr_->Release();
}

void PoolSregConfig::SetSreg(const PoolParam* p, CeVordaParam* engine, const IOData& io) {
  CeCSR& m = *csr_;
  const int t = GetPoolType(p);
  if (t == 2) {
    SetMonotonicPoolPbuf(p, engine, io);
  } else if (t == 1) {
    SetStreamPoolPbuf(p, engine, io);
    SetPoolModule(p, engine);
  } else {
    SetCommonPoolPbuf(p, engine, io);
  }
  if (t != 1) {
    m.Set(kZpPath, 1);
    m.Set(ce_reg::kInZp, p->input0.zero_point);
  }
  m.Set(kPoolFunc, p->pool_mode & 0xFF);
  m.Set(kPadZp, p->pad_zp ? 1 : 0);
  m.Set(kCeilMode, p->ceil_mode ? 1 : 0);
  m.Set(kPoolType, t);
}

void PoolSregConfig::SetPoolModule(const PoolParam* p, const CeVordaParam*) {
  CeCSR& m = *csr_;
  const HxShape& in = p->input0.shape;
  const HxShape& out = p->output.shape;
  const HxShape& k = p->kernel;
  const HxShape& s = p->stride;
  const PadShape& pad = p->pad;
  m.Set({116, 20}, k.height - 1);
  m.Set({116, 16}, k.width - 1);
  m.Set({116, 12}, s.height - 1);
  m.Set({116, 8}, s.width - 1);
  m.Set({117, 28}, pad.h_before);
  m.Set({117, 25}, pad.h_after);
  m.Set({117, 22}, pad.w_before);
  m.Set({117, 19}, pad.w_after);
  m.Set({117, 16}, CeilExtra(p->ceil_mode, Wrap(int64_t{pad.w_before} + in.width + pad.w_after - k.width), s.width));
  int32_t v = p->pad_zp ? p->input0.zero_point : 0;
  if (p->input0.dtype == VORDA_DTYPE_8) v = Wrap(int64_t{v} | (int64_t{v} << 8));
  m.Set({117, 0}, v);
  m.SetWord(118, Halves(in.width - 1, in.height - 1));
  m.SetWord(119, Halves(out.width - 1, out.height - 1));
  m.Set({120, 0}, Div(int64_t{pad.h_before} + in.height - k.height, s.height) < out.height - 1 ? 1 : 0);
}

void PoolSregConfig::SetPoolPbufShared(const PoolParam* p, CeVordaParam* engine, const IOData& io,
                                       int32_t out_points) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  engine->pf_used[static_cast<uint8_t>(d.E)] = true;
  const int32_t o = engine->te_flag ? 0 : OutputUnits(io.output.ram_offset, d.pf, p->output.dtype);
  const int32_t passes = Div(d.Co, d.pf);
  const int32_t row = d.PerStep(int64_t{d.W} * d.C);
  const int32_t plane = d.PerStep(int64_t{d.W} * d.H * d.C);
  m.SetWord(31, 1);
  m.SetWord(32, Halves(d.PerStep(d.C), d.PerStep(d.C)));
  m.SetWord(34, Halves(1, row));
  m.SetWord(36, 1);
  m.SetWord(37, Halves(plane, plane));
  m.SetWord(41, 0);
  m.SetWord(46, Halves(1, 0));
  m.SetWord(47, Halves(1, d.PerStep(int64_t{d.W} * d.C - d.C)));
  // The output program and its copy at word 68 are the same six words.
  for (int32_t w : {56, 68}) {
    m.SetWord(w, Halves(1, out_points));
    m.SetWord(w + 1, 1);
    m.SetWord(w + 2, Halves(passes, 0));
    m.SetWord(w + 3, Halves(passes, 0));
    m.SetWord(w + 4, Halves(1, 1));
    m.SetWord(w + 5, Halves(0, o));
  }
  m.SetWord(62, Halves(Div(d.C, d.P), d.W));
  m.SetWord(63, 1);
  m.SetWord(64, Halves(Div(d.C, d.P), 0));
  m.SetWord(66, Halves(1, Div(int64_t{d.W} * d.C, d.P)));
  m.SetWord(67, 0);
  if (d.E == 4) m.Set(kInputFormat, 34);
}

void PoolSregConfig::SetStreamPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  SetPoolPbufShared(p, engine, io, Wrap(int64_t{d.Ho} * d.Wo));
  const int32_t row = d.PerStep(int64_t{d.W} * d.C);
  const int32_t plane = d.PerStep(int64_t{d.W} * d.H * d.C);
  // c counts channel steps in single precision: C = 1 over a step of 0 is
  // infinite and saturates; 0 / 0 is undefined and gives 0.
  const uint32_t c = ToUint(std::ceil(static_cast<float>(d.C) / static_cast<float>(d.E)));
  m.SetWord(30, Halves(1, 1));
  m.SetWord(33, Halves(1, 0));
  m.SetWord(35, Halves(row, 1));
  m.SetWord(38, Halves(d.W, 0));
  m.SetWord(39, 0);
  m.SetWord(40, Halves(d.PerStep(d.C), d.H));
  m.SetWord(42, Halves(0, row));
  m.SetWord(43, Halves(1, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(plane, c));
  m.SetWord(48, Halves(d.PerStep(Wrap(int64_t{d.W} * d.H - d.W) * int64_t{d.C}), 0));
  m.SetWord(49, Halves(1, 1));
  m.SetWord(65, Halves(d.H, 0));
}

void PoolSregConfig::SetCommonPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  SetPoolPbufShared(p, engine, io, Wrap(int64_t{d.Do} * d.Ho * d.Wo));
  const HxShape& k = p->kernel;
  const HxShape& s = p->stride;
  const PadShape& pad = p->pad;
  m.SetWord(30, Halves(1, k.width));
  m.SetWord(33, Halves(k.height, 0));
  m.SetWord(35, Halves(d.PerStep(int64_t{d.W} * d.C), k.depth));
  m.SetWord(38, Halves(d.Wo, 0));
  m.SetWord(39, Halves(0, d.PerStep(-int64_t{pad.w_before} * d.C)));
  m.SetWord(40, Halves(d.PerStep(int64_t{d.C} * s.width), d.Ho));
  m.SetWord(42, Halves(d.PerStep(Wrap(-int64_t{pad.h_before} * d.W) * int64_t{d.C}), d.PerStep(int64_t{d.W} * s.height * d.C)));
  m.SetWord(43, Halves(d.Do, 0));
  m.SetWord(44, Halves(0, d.PerStep(Wrap(Wrap(-int64_t{pad.d_before} * d.H) * int64_t{d.W}) * int64_t{d.C})));
  m.SetWord(45, Halves(d.PerStep(Mul(d.H, s.depth, d.W, d.C)), Div(d.Co, d.pf)));
  m.SetWord(48, Halves(d.PerStep(Mul(d.W, d.C, d.H - 1)), d.PerStep(Mul(d.D - 1, d.H, d.W, d.C))));
  m.SetWord(49, Halves(k.width, k.height));
  m.SetWord(65, Halves(int64_t{d.D} * d.H, 0));
}

void PoolSregConfig::SetMonotonicPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io) {
  CeCSR& m = *csr_;
  if (p->mono_dir == 1 || p->mono_dir == 2) {
    SetMonotonicWidth(p, engine, io);
  } else if (p->mono_dir == 3 || p->mono_dir == 4) {
    SetMonotonicHeight(p, engine, io);
  }
  m.Set(kMonotonic, 1);
  m.Set(kMonoDir, p->mono_dir == 1 ? 0 : 2);
}

namespace {

// The words both monotonic directions share.
void MonotonicShared(CeCSR& m, const PoolDims& d, bool flag) {
  const int32_t u = Div(d.Co, d.pf);
  m.SetWord(56, Halves(flag ? u : 1, int64_t{d.Ho} * d.Wo));
  m.SetWord(57, 1);
  m.SetWord(58, Halves(u, 0));
  m.SetWord(59, Halves(flag ? 1 : u, 0));
  m.SetWord(60, Halves(1, 1));
  m.SetWord(61, 0);
  m.SetWord(62, Halves(Div(d.C, d.P), d.W));
  m.SetWord(63, 1);
  m.SetWord(64, Halves(Div(d.C, d.P), 0));
  m.SetWord(65, Halves(d.H, 0));
  m.SetWord(66, Halves(1, Div(int64_t{d.W} * d.C, d.P)));
  m.SetWord(67, 0);
  m.SetWord(31, 1);
  m.SetWord(33, Halves(1, 0));
  m.SetWord(36, 1);
  m.SetWord(37, 0);
  m.SetWord(38, Halves(1, 0));
  m.SetWord(41, 0);
  m.SetWord(43, Halves(1, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, u));
  m.SetWord(46, Halves(1, 0));
  m.SetWord(68, Halves(1, int64_t{d.Ho} * d.Wo));
  m.SetWord(71, Halves(u, 0));
  m.SetWord(72, Halves(1, 1));
  if (d.E == 4) m.Set(kInputFormat, 34);
}

}  // namespace

void PoolSregConfig::SetMonotonicWidth(const PoolParam* p, CeVordaParam* engine, const IOData&) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  engine->pf_used[static_cast<uint8_t>(d.E)] = true;
  MonotonicShared(m, d, engine->te_flag);
  const bool back = p->mono_dir == 2;
  const int32_t u = Div(d.Co, d.pf);
  const int32_t c = d.PerStep(back ? -int64_t{d.C} : d.C);
  const int32_t row = d.PerStep(int64_t{d.W} * d.C);
  const int32_t row_less_one = d.PerStep(int64_t{d.W} * d.C - d.C);
  m.SetWord(30, Halves(1, d.Wo));
  m.SetWord(32, Halves(c, c));
  m.SetWord(34, Halves(1, row));
  m.SetWord(35, Halves(row, 1));
  m.SetWord(39, back ? Halves(0, row_less_one) : 0u);
  m.SetWord(40, Halves(d.PerStep(d.C), d.Ho));
  m.SetWord(42, Halves(0, row));
  m.SetWord(47, Halves(1, row_less_one));
  m.SetWord(48, Halves(d.PerStep(Wrap(int64_t{d.W} * d.C) * int64_t{d.H - 1}), 0xFFFF));
  m.SetWord(49, Halves(d.Wo, 1));
  if (back) {
    m.SetWord(69, Halves(1, d.Wo));
    m.SetWord(70, Halves(-int64_t{u}, Div(int64_t{2} * d.Wo * d.Co, d.pf)));
    m.SetWord(73, Halves(0, Div(int64_t{d.Wo} * d.Co - d.Co, d.pf)));
  } else {
    m.SetWord(69, 1);
    m.SetWord(70, Halves(u, 0));
    m.SetWord(73, 0);
  }
}

void PoolSregConfig::SetMonotonicHeight(const PoolParam* p, CeVordaParam* engine, const IOData&) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  engine->pf_used[static_cast<uint8_t>(d.E)] = true;
  MonotonicShared(m, d, engine->te_flag);
  const bool back = p->mono_dir == 4;
  const int32_t row = d.PerStep(back ? -int64_t{d.W} * d.C : int64_t{d.W} * d.C);
  const int32_t c = d.PerStep(d.C);
  const int32_t plane_less_row = d.PerStep(Wrap(int64_t{d.W} * d.C) * int64_t{d.H - 1});
  m.SetWord(30, Halves(1, d.Ho));
  m.SetWord(32, Halves(row, row));
  m.SetWord(34, Halves(1, c));
  m.SetWord(35, Halves(c, 1));
  m.SetWord(39, back ? Halves(0, plane_less_row) : 0u);
  m.SetWord(40, Halves(d.PerStep(int64_t{d.W} * d.C), d.Wo));
  m.SetWord(42, Halves(0, c));
  m.SetWord(47, Halves(1, plane_less_row));
  m.SetWord(48, Halves(d.PerStep(int64_t{d.W} * d.C - d.C), 0xFFFF));
  m.SetWord(49, Halves(d.Ho, 1));
  m.SetWord(69, Halves(1, d.Ho));
  const int32_t points = Wrap(int64_t{d.Ho} * d.Wo);
  if (back) {
    m.SetWord(70, Halves(Div(-int64_t{d.Wo} * d.Co, d.pf), Div(int64_t{d.Co} * (1 + int64_t{points}), d.pf)));
    m.SetWord(73, Halves(0, Div(int64_t{d.Co} * Wrap(int64_t{points} - d.Wo), d.pf)));
  } else {
    m.SetWord(70, Halves(Div(int64_t{d.Wo} * d.Co, d.pf), Div(int64_t{d.Co} * Wrap(1 - int64_t{points}), d.pf)));
    m.SetWord(73, 0);
  }
}

void PoolSregConfig::ConcatFuse(const PoolParam* p, const CeVordaParam* engine, const IOData& io, long concat_offset,
                                const HxInput* concat_target) {
  CeCSR& m = *csr_;
  const PoolDims d(p, engine);
  const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(concat_offset)) + io.output.ram_offset;
  m.SetWord(73, Halves(0, OutputUnits(at, d.pf, p->output.dtype)));
  const int32_t cc = concat_target->shape.channel;
  const int t = GetPoolType(p);
  const int32_t dir = t == 2 ? p->mono_dir : 1;
  const int32_t points = Wrap(int64_t{d.Ho} * d.Wo);
  switch (dir) {
    case 1: m.SetWord(70, Halves(Div(cc, d.pf), 0)); break;
    case 2: m.SetWord(70, Halves(Div(-int64_t{cc}, d.pf), Div(int64_t{2} * cc * d.Wo, d.pf))); break;
    case 3: m.SetWord(70, Halves(Div(int64_t{cc} * d.Wo, d.pf), Div(int64_t{cc} * Wrap(1 - int64_t{points}), d.pf))); break;
    case 4: m.SetWord(70, Halves(Div(-int64_t{cc} * d.Wo, d.pf), Div(int64_t{cc} * (1 + int64_t{points}), d.pf))); break;
    default: break;
  }
}

}  // namespace backend
}  // namespace vorda
