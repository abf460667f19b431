// ROI bilinear front and code generation: channels per pass and coefficient
// reuse, then one tensor-engine record per block of the ROI tiling, each with
// its first output row and its part of the coefficient data.
#include <cmath>

#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/roi_bilinear_block.h"
#include "tavcompiler/te_sreg.h"
#include "te_arith.h"
#include "te_node.h"

namespace vorda {
namespace backend {

// Reads engine.pf_in, which must be set by then. Both type settings of Prepare allow the same
// size: 4608 output points fill 288 lines of 64 coefficients or 576 lines of 32.
bool RoiBilinearOp::GetCoeffReuseFlag(const RoiBilinearParam& p, const RoiBilinearVordaParam& engine) {
  const HxShape& o = p.output.shape;
  // Coefficient-buffer lines of four coefficients per output point.
  const float lines = std::ceil(static_cast<float>(o.width) * static_cast<float>(o.height) * 2.0f * 2.0f /
                                static_cast<float>(engine.pf_in));
  return lines <= (p.input0.dtype == VORDA_DTYPE_8 ? 288.0f : 576.0f);
}

void RoiBilinearOp::Prepare(const RoiBilinearParam* p, RoiBilinearVordaParam* engine) {
  const int32_t pf = p->input0.dtype == VORDA_DTYPE_8 ? 64 : 32;
  engine->mode = 18;
  engine->pf_in = pf;
  engine->pf_out = pf;
  // Rounded up, so 100 channels at 64 per pass take 2 passes.
  engine->pass_cnt = te_arith::CeilDiv(p->output.shape.channel, pf);
  // The flag is raised when either channel count leaves a partial group, and is not cleared
  // otherwise: a value already set by the caller survives.
  if (p->input0.shape.channel % pf != 0 || p->output.shape.channel % pf != 0) engine->te_flag = true;
  engine->coeff_reuse = GetCoeffReuseFlag(*p, *engine);
}

// Works on copies of the parameters, engine settings and data description, because the loop below
// rewrites engine fields for each block while the method is const. The constant data argument is
// ignored, which is why Forward can pass a null pointer.
zndriver::VORDADeviceNode RoiBilinearOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>,
                                                       unsigned int layer) const {
  RoiBilinearParam op;
  op.CloneFrom(&param);
  op.layer_value = layer;
  RoiBilinearVordaParam vorda = engine;
  IOData op_io = io;
  CmdGenerator gen;
  gen.module_config_ = RoiBilinearSregConfig::GetModuleConfig(&op);
  gen.op_mode_ = vorda.mode;
  gen.output_at_last_ = vorda.te_flag;
  // The coefficients are not described here: their slots stay empty.
  HxMemory<unsigned char> no_freg;
  NetParamData<unsigned char> no_coeff;
  NetParamData<unsigned char> no_bias;
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&op, &vorda, op_io);
  NodeBuilder node(1, gen);
  for (const auto& block : tiling.block_list) {
    // These fields describe the current block and must be in place before GetSreg, whose row walk
    // takes its starting fraction from start_row.
    vorda.cropped_input = block->row_split;
    vorda.start_row = block->start_row;
    const auto* rec = static_cast<const RoiBilinearParam*>(block->param.get());
    // Done before the image is built, since both GetSreg and AppendTeBlock receive this block's
    // io.
    GlobalInterface::ConvertDmaByPF(block->io.output, rec->output, vorda.pf_out, vorda.te_flag);
    // A new register object per block keeps words of the previous block out of this image; GetSreg
    // also releases the image it returns.
    RoiBilinearSregConfig config(std::make_shared<CeCSR>());
    HxMemory<unsigned char> image = config.GetSreg(rec, &vorda, block->io);
    AppendTeBlock(node, *block, image,
                  {{vorda.pf_in, vorda.pf_out, vorda.pass_cnt}, &no_freg, &no_coeff, &no_bias, vorda.coeff_reuse,
                   static_cast<unsigned long>(block->coeff_offset), block->coeff_len});
  }
  return node.Finish();
}

// The order matters: parameters are filled and checked first, Prepare derives the engine settings
// from them, and StaticCodegen then copies both along with the described data.
zndriver::VORDADeviceNode RoiBilinearOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                                 const Layers& outputs) {
  RoiBilinearOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  Prepare(&op.param, &op.engine);
  op.DescribeData(inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

}  // namespace backend
}  // namespace vorda
