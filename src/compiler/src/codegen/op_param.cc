// CloneFrom of the op parameter records: the common part always, then each
// derived level that the source also has (tested by dynamic type).
#include "tavcompiler/op_param.h"

namespace vorda {
namespace backend {

int BaseOpParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  return 0;
}

void ConvParam::CopyConv(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* conv = dynamic_cast<const ConvParam*>(src);
  if (conv == nullptr) return;
  groups = conv->groups;
  weight_zp = conv->weight_zp;
  weight_scale = conv->weight_scale;
  kernel = conv->kernel;
  stride = conv->stride;
  dilation = conv->dilation;
  // The slopes stay with their record: a clone keeps its own list.
  actv.type = conv->actv.type;
  pad = conv->pad;
  module_flag = conv->module_flag;
}

int ConvParam::CloneFrom(const BaseOpParam* src) {
  CopyConv(src);
  return dynamic_cast<const ConvParam*>(src) ? 0 : 1;
}

int BilinearParam::CloneFrom(const BaseOpParam* src) {
  CopyConv(src);
  const auto* bilinear = dynamic_cast<const BilinearParam*>(src);
  if (bilinear == nullptr) return 1;
  align_corners = bilinear->align_corners;
  half_pixel = bilinear->half_pixel;
  return 0;
}

int ResizeNNParam::CloneFrom(const BaseOpParam* src) {
  BilinearParam::CloneFrom(src);
  const auto* nn = dynamic_cast<const ResizeNNParam*>(src);
  if (nn == nullptr) return 1;
  offset_w = nn->offset_w;
  offset_h = nn->offset_h;
  return 0;
}

int EltwiseParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* e = dynamic_cast<const EltwiseParam*>(src);
  if (e == nullptr) return 1;
  eltw_op = e->eltw_op;
  actv.type = e->actv.type;
  order_flag = e->order_flag;
  const_operand = e->const_operand;
  rescale_in1 = e->rescale_in1;
  return 0;
}

int MSAConvParam::CloneFrom(const BaseOpParam* src) {
  CopyConv(src);
  const auto* msa = dynamic_cast<const MSAConvParam*>(src);
  if (msa == nullptr) return 1;
  msa_kind = msa->msa_kind;
  msa_value = msa->msa_value;
  if (msa != this) msa_shape = msa->msa_shape;
  return 0;
}

int BilinearFPParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* bilinear = dynamic_cast<const BilinearFPParam*>(src);
  if (bilinear == nullptr) return 1;
  align_corners = bilinear->align_corners;
  half_pixel = bilinear->half_pixel;
  return 0;
}

int CropParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* c = dynamic_cast<const CropParam*>(src);
  if (c == nullptr) return 1;
  crop = c->crop;
  return 0;
}

int TransposeParam::CloneFrom(const BaseOpParam* src) {
  CropParam::CloneFrom(src);
  const auto* t = dynamic_cast<const TransposeParam*>(src);
  if (t == nullptr) return 1;
  transpose_type = t->transpose_type;
  v_alt_mode = t->v_alt_mode;
  return 0;
}

int SliceParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* s = dynamic_cast<const SliceParam*>(src);
  if (s == nullptr) return 1;
  begin_d = s->begin_d;
  step_d = s->step_d;
  begin_h = s->begin_h;
  step_h = s->step_h;
  begin_w = s->begin_w;
  step_w = s->step_w;
  begin_c = s->begin_c;
  step_c = s->step_c;
  return 0;
}

int PadParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* p = dynamic_cast<const PadParam*>(src);
  if (p == nullptr) return 1;
  pad = p->pad;
  fill_gap = p->fill_gap;
  fill_group = p->fill_group;
  return 0;
}

void AluParam::CopyAlu(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* alu = dynamic_cast<const AluParam*>(src);
  if (alu == nullptr) return;
  alu_mode = alu->alu_mode;
  fix_add_en = alu->fix_add_en;
  fix_add_data = alu->fix_add_data;
  fix_mul_en = alu->fix_mul_en;
  fix_mul_data = alu->fix_mul_data;
  fix_cmp_en = alu->fix_cmp_en;
  fix_cmp_data = alu->fix_cmp_data;
}

int AluParam::CloneFrom(const BaseOpParam* src) {
  CopyAlu(src);
  return dynamic_cast<const AluParam*>(src) ? 0 : 1;
}

int ReduceFPParam::CloneFrom(const BaseOpParam* src) {
  CopyAlu(src);
  const auto* reduce = dynamic_cast<const ReduceFPParam*>(src);
  if (reduce == nullptr) return 1;
  reduce_dir = reduce->reduce_dir;
  reduce_start = reduce->reduce_start;
  reduce_len = reduce->reduce_len;
  return 0;
}

int CastParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* cast = dynamic_cast<const CastParam*>(src);
  if (cast == nullptr) return 1;
  cast_type = cast->cast_type;
  cast_mode = cast->cast_mode;
  return 0;
}

int RoiBilinearParam::CloneFrom(const BaseOpParam* src) {
  CopyConv(src);
  const auto* roi = dynamic_cast<const RoiBilinearParam*>(src);
  if (roi == nullptr) return 1;
  start_w = roi->start_w;
  start_h = roi->start_h;
  end_w = roi->end_w;
  end_h = roi->end_h;
  out_shape = roi->out_shape;
  align_corners = roi->align_corners;
  half_pixel = roi->half_pixel;
  return 0;
}

int PoolParam::CloneFrom(const BaseOpParam* src) {
  CopyBase(*src);
  const auto* pool = dynamic_cast<const PoolParam*>(src);
  if (pool == nullptr) return 1;
  kernel = pool->kernel;
  stride = pool->stride;
  dilation = pool->dilation;
  pad = pool->pad;
  ceil_mode = pool->ceil_mode;
  pad_zp = pool->pad_zp;
  pool_mode = pool->pool_mode;
  pool_kind = pool->pool_kind;
  mono_dir = pool->mono_dir;
  return 0;
}

int RoiPoolParam::CloneFrom(const BaseOpParam* src) {
  PoolParam::CloneFrom(src);
  const auto* roi = dynamic_cast<const RoiPoolParam*>(src);
  if (roi == nullptr) return 1;
  start_w = roi->start_w;
  start_h = roi->start_h;
  end_w = roi->end_w;
  end_h = roi->end_h;
  is_psroipool = roi->is_psroipool;
  crop_w = roi->crop_w;
  crop_h = roi->crop_h;
  origin_in_shape = roi->origin_in_shape;
  origin_out_shape = roi->origin_out_shape;
  return 0;
}

}  // namespace backend
}  // namespace vorda
