// Pooling front and code generation: channels per pass and work mode, then
// one tensor-engine record per block of the pooling tiling.
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/pool_block.h"
#include "tavcompiler/te_sreg.h"
#include "te_arith.h"
#include "te_node.h"

namespace vorda {
namespace backend {

void PoolOp::Prepare(const PoolParam* p, CeVordaParam* engine) {
  const int32_t pf = p->input0.dtype == VORDA_DTYPE_8 ? 64 : 32;
  engine->pf_in = pf;
  engine->pf_out = pf;
  engine->pass_cnt = te_arith::CeilDiv(p->output.shape.channel, pf);
  engine->mode = p->pool_kind == 0 || p->pool_kind == 2 ? 20 : 5;
  if (p->pool_kind == 2 && p->mono_dir != 1) engine->te_flag = true;
}

zndriver::VORDADeviceNode PoolOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) const {
  PoolParam op;
  op.CloneFrom(&param);
  op.layer_value = layer;
  CeVordaParam vorda = engine;
  const IOData op_io = io;
  CmdGenerator gen;
  gen.module_config_ = PoolSregConfig::GetModuleConfig();
  gen.op_mode_ = vorda.mode;
  gen.output_at_last_ = vorda.te_flag;
  PoolBlock tiling;
  tiling.BlockingProcess(&op, &vorda, op_io);
  NodeBuilder node(1, gen);
  for (const auto& block : tiling.block_list) {
    const auto* rec = static_cast<const PoolParam*>(block->param.get());
    PoolSregConfig config(std::make_shared<CeCSR>());
    HxMemory<unsigned char> image = config.GetSreg(rec, &vorda, block->io, 0, nullptr);
    AppendTeBlock(node, *block, image, {{vorda.pf_in, vorda.pf_out, vorda.pass_cnt}});
  }
  return node.Finish();
}

zndriver::VORDADeviceNode PoolOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                          const Layers& outputs) {
  PoolOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  Prepare(&op.param, &op.engine);
  op.DescribeData(inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

}  // namespace backend
}  // namespace vorda
