// ROI pooling register image: the region walked bin by bin (bins of
// roi / output extent input pixels, the remainder spread by the engine), the
// position-sensitive wrap steps that move to the next cell's channel group,
// and the output lanes of the last channel group.
#include <cmath>

#include "sampling_regs.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/resample_sreg.h"
#include "te_arith.h"

namespace vorda {
namespace backend {

using namespace te_arith;

namespace {

constexpr RegRef kPoolFunc{1, 4};
constexpr RegRef kInputFormat{75, 0};
constexpr RegRef kZpPath{75, 12};
constexpr RegRef kRoiEn{75, 18};
constexpr RegRef kInZp76{76, 16};

// Position-sensitive pooling in the pooling-function field.
constexpr int32_t kPsPoolFunc = 2;

// A region corner rounded half away from zero.
float Corner(float v) { return std::round(v); }

}  // namespace

HxMemory<unsigned char> RoiPoolSregConfig::GetSreg(const RoiPoolParam* param, RoiPoolVordaParam* engine,
                                                   const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  CeCSR& m = *csr_;
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  m.Set(kPoolFunc, param->is_psroipool ? kPsPoolFunc : static_cast<uint8_t>(param->pool_mode));
  m.Set(kRoiEn, 1);
  m.Set(kZpPath, 1);
  m.Set(kInZp76, 0);
  // Lanes of the last channel group minus 1: four one-byte or two wider
  // channels per lane; an output below one lane has no lane count.
  const int32_t Co = param->output.shape.channel;
  int32_t lanes_m1 = 15;
  if (Co < engine->pf_out) {
    const int32_t per_lane = param->output.dtype == VORDA_DTYPE_8 ? 4 : 2;
    lanes_m1 = Div(Co, per_lane) - 1;
    if (lanes_m1 < 0) {
      VORDA_FATAL("roipool: %d output channels fill no lane of %d channels (output type %u)", Co, per_lane,
                  param->output.dtype);
    }
  }
  m.Set(ce_reg::kOutLaneM1, lanes_m1);
  return csr_->Release();
}

void RoiPoolSregConfig::SetPbuf(const RoiPoolParam* param, RoiPoolVordaParam* engine, const IOData&) {
  CeCSR& m = *csr_;
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const int32_t H = in.height, W = in.width, C = in.channel;
  const int32_t Do = out.depth, Ho = out.height, Wo = out.width, Co = out.channel;
  const int32_t Hoo = param->origin_out_shape.height;
  const int32_t Hi = param->origin_in_shape.height, Wi = param->origin_in_shape.width;
  const int32_t P = engine->pf_in, pf = engine->pf_out;
  const bool ps = param->is_psroipool;
  const int32_t E = Co >= pf ? pf : 4;
  engine->pf_used[static_cast<uint8_t>(E)] = true;

  const int32_t roi_h = ToInt(Corner(param->end_h) - Corner(param->start_h) + 1.0f);
  const int32_t roi_w = ToInt(Corner(param->end_w) - Corner(param->start_w) + 1.0f);
  const int32_t bh = Div(roi_h, Hoo), bw = Div(roi_w, Wo);
  const int32_t I = Wrap(int64_t{Div(Mul(C, bw), E)} + (ps ? Div(Co, E) : 0));
  const int32_t J = Wrap(int64_t{Div(Mul(W, bh, C), E)} + (ps ? Div(Mul(Wo, Co), E) : 0));
  // Start of the region in the input (0 when the input begins at the crop
  // origin) and its last column and row in the whole input.
  int32_t K = 0, L = 0, M = 0, N = 0;
  if (engine->cropped_input) {
    M = ToInt(static_cast<float>(param->crop_w) + Corner(param->end_w));
    N = ToInt(static_cast<float>(param->crop_h) + Corner(param->end_h));
  } else {
    K = Div(Mul(ToInt(Corner(param->start_w)), C), E);
    L = Div(Mul(ToInt(Corner(param->start_h)), W, C), E);
    M = ToInt(Corner(param->end_w));
    N = ToInt(Corner(param->end_h));
  }
  // Wrap steps back from the end of a bin row and column; a
  // position-sensitive region that reaches the last input row or column
  // wraps over one row or column less.
  int32_t Q = 0, Pw = 0;
  if (!ps) {
    Q = Div(Mul(H - 1, W, C), E);
    Pw = Div(Mul(W - 1, C), E);
  } else {
    const int32_t r = int64_t{N} + 1 >= Hi ? 1 : 0;
    const int32_t c = int64_t{M} + 1 >= Wi ? 1 : 0;
    Q = Wrap(int64_t{Div(Mul(H - 1 - r, W, C), E)} + Div(Mul(Ho - 1, Wo, Co), E));
    Pw = Wrap(int64_t{Div(Mul(W - 1 - c, C), E)} + Div(Mul(Wo - 1, Co), E));
  }
  const int32_t V = engine->start_row;
  const int32_t row = Div(Mul(W, C), E);
  const uint32_t co_groups = CeilProd(pf, Co);
  const int32_t points = Mul(Do, Ho, Wo);

  m.SetWord(30, Halves(1, bw));
  m.SetWord(31, Halves(0, Wo));
  m.SetWord(32, Halves(Div(C, E), Div(C, E)));
  m.SetWord(33, Halves(bh, 0));
  m.SetWord(34, Halves(Hoo, row));
  m.SetWord(35, Halves(row, 1));
  m.SetWord(36, 1);
  m.SetWord(37, 0);
  m.SetWord(38, Halves(Wo, 0));
  m.SetWord(39, Halves(Wrap(int64_t{roi_w} - int64_t{bw} * Wo), K));
  m.SetWord(40, Halves(I, Ho));
  m.SetWord(41, Halves(RemainderOrDividend(Mul(roi_h, V), Hoo), Wrap(int64_t{roi_h} - int64_t{bh} * Hoo)));
  m.SetWord(42, Halves(L, J));
  m.SetWord(43, Halves(1, 0));
  m.SetWord(44, 0);
  m.SetWord(45, Halves(0, co_groups));
  m.SetWord(46, Halves(1, 0));
  m.SetWord(47, Halves(1, Pw));
  m.SetWord(48, Halves(Q, 0xFFFF));
  m.SetWord(49, Halves(bw, bh));
  if (E == pf) {
    m.SetWord(56, Halves(1, points));
    m.SetWord(58, Halves(Div(Co, E), 0));
    m.SetWord(59, Halves(co_groups, 0));
  } else {
    // Channel groups of 4 below pf: the output leaves as one flat run.
    m.SetWord(56, Halves(1, CeilProd(pf, Ho, Wo, Do, Co)));
    m.SetWord(58, Halves(1, 0));
    m.SetWord(59, Halves(1, 0));
  }
  SetRegionWalkTail(m, CeilProd(P, W, H, C), points, Div(Co, E), co_groups);
  if (Co < pf) m.Set(kInputFormat, 34);
}

}  // namespace backend
}  // namespace vorda
