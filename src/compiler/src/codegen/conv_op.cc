// Convolution front and code generation: channels per pass, groups per pass
// and work mode of the op, then one tensor-engine record per block of the
// convolution tiling.
#include <algorithm>
#include <cmath>

#include "tavcompiler/conv_block.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/te_sreg.h"
#include "te_arith.h"
#include "te_node.h"

namespace vorda {
namespace backend {

using namespace te_arith;

// Tells whether the kernel's coefficient lines stay within the limit and can be used again. Modes
// above 2 other than 6 come out true with no size test. Reads v.mode and v.pf_in, so both must be
// set first. With 8-bit input and 512 channels at 64 per pass, a 7 x 7 kernel needs 49 * 512 / 64
// = 392 lines, over 288, and gives false.
bool ConvOp::GetCoeffReuseFlag(const ConvParam& p, const ConvVordaParam& v) {
  const int32_t lim = p.input0.dtype == VORDA_DTYPE_8 ? 288 : 576;
  const int32_t kvol = Mul(p.kernel.depth, p.kernel.height, p.kernel.width);
  if (v.mode > 2 && v.mode != 6) return true;
  if (v.mode == 6) return kvol <= lim;
  return Div(int64_t{kvol} * p.input0.shape.channel, v.pf_in) <= lim;
}

void ConvOp::Prepare(const ConvParam* p, ConvVordaParam* v) {
  const int32_t cin = p->input0.shape.channel;
  const int32_t cout = p->output.shape.channel;
  const int32_t g = p->groups;
  // Channels per group come from these divisions: a group count of 0 or one
  // that leaves channels over has no grouping the engine can walk.
  if (g < 1 || cin % g != 0 || cout % g != 0) {
    VORDA_FATAL("group(%d) must be at least 1 and divide the input channels(%d) and the output channels(%d).", g, cin,
                cout);
  }
  // The clamp fields hold 16 bits: a 4-byte convolution has no clamp to give.
  if (p->input0.dtype == VORDA_DTYPE_FP32 || p->input0.dtype == VORDA_DTYPE_32) {
    VORDA_FATAL("convolution of 4-byte input data (dtype %u) is not supported.", p->input0.dtype);
  }
  v->small_in_ch = cin <= 4;
  // The output count does not enter: 32 groups on 32 inputs and 64 outputs still count as
  // depthwise, with two outputs per group.
  v->depthwise = g > 1 && g == cin;
  const int32_t pf = p->input0.dtype != VORDA_DTYPE_8 ? 32 : 64;
  v->pf_in = pf;
  v->pf_out = pf;
  v->out_ch_per_group = cout / g;
  v->in_ch_per_group = cin / g;
  const int32_t icg = v->in_ch_per_group, ocg = v->out_ch_per_group;
  // The wider side of a group sets the limit: at pf 64, groups of 16 inputs and 8 outputs give
  // min(4, 8) = 4 per pass.
  v->groups_per_pass = std::max(1, std::min(CeilDiv(pf, icg), CeilDiv(pf, ocg)));
  const int32_t gpp = v->groups_per_pass;
  if (v->depthwise) {
    v->in_ch_eff = icg;
    v->out_ch_eff = cout;
  } else {
    // Those 4 groups yield 32 output channels, less than a pass of 64, so the flag is raised;
    // nothing here lowers it again.
    if (g > 1 && int64_t{ocg} * gpp < pf) v->te_flag = true;
    v->in_ch_eff = std::max(icg, pf);
    // A group is padded to its share of the pass, here 64 / 4 = 16 channels instead of 8, so 8
    // such groups count as 128 channels and take 2 passes.
    v->out_ch_eff = Wrap(int64_t{std::max(pf / gpp, ocg)} * g);
  }
  v->pass_cnt = CeilDiv(v->out_ch_eff, pf);
  const bool dilated = p->dilation.depth > 1 || p->dilation.height > 1 || p->dilation.width > 1;
  // The first match wins: the up2 kind comes before dilation and dilation before grouping, so a
  // dilated grouped convolution gets mode 1.
  if (p->kind == OP_KIND_CONV_UP2) {
    v->mode = 2;
  } else if (dilated) {
    v->mode = 1;
  } else if (g <= 1) {
    v->mode = cin <= 4 ? 6 : 0;
  } else {
    v->mode = v->depthwise ? 7 : 4;
  }
  // Stays last, since the test reads the mode and pf_in set above.
  v->coeff_reuse = GetCoeffReuseFlag(*p, *v);
}

// Tiling and register code work on copies of the settings, but weights, biases and activation
// registers are moved out of the op, so a second call cannot count on them.
zndriver::VORDADeviceNode ConvOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) {
  ConvParam op;
  op.CloneFrom(&param);
  ConvVordaParam vorda = engine;
  IOData op_io = io;
  NetParamData<unsigned char> weights = std::move(coeff);
  NetParamData<unsigned char> biases = std::move(bias);
  HxMemory<unsigned char> actv_regs = std::move(freg);
  op.layer_value = layer;
  if (op_io.output.valid && op_io.output.ram_mode != 0) vorda.out_resident = 1;
  CmdGenerator gen;
  gen.module_config_ = ConvSregConfig::GetModuleConfig(&op);
  gen.op_mode_ = vorda.mode;
  gen.output_at_last_ = vorda.te_flag;
  ConvBlock tiling;
  tiling.BlockingProcess(&op, &vorda, op_io);
  NodeBuilder node(1, gen);
  for (const auto& block : tiling.block_list) {
    // Must be set before GetSreg: in mode 1 SetConvPbuf takes it in place of the op's own dilation
    // height unless it is 0.
    vorda.block_dilation_h = block->dilation_h;
    const auto* rec = static_cast<const ConvParam*>(block->param.get());
    if (!vorda.te_flag && rec->output.shape.channel > vorda.pf_out) {
      GlobalInterface::ConvertDmaByPF(block->io.output, rec->output, vorda.pf_out, false);
    }
    // GetSreg ends by releasing the image, so a block needs a register object of its own.
    ConvSregConfig config(std::make_shared<CeCSR>());
    const CbufParam cbuf;
    HxMemory<unsigned char> image = config.GetSreg(rec, &vorda, block->io, &cbuf, op.weight_zp, false, 0, nullptr);
    AppendTeBlock(node, *block, image,
                  {{vorda.pf_in, vorda.pf_out, vorda.pass_cnt}, &actv_regs, &weights, &biases, vorda.coeff_reuse, 0, 0});
  }
  return node.Finish();
}

zndriver::VORDADeviceNode ConvOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                          const Layers& outputs) {
  // The steps run on a local op in a fixed order: Prepare divides the channel counts that DynInit
  // fills in, and StaticCodegen copies the engine settings that Prepare leaves.
  ConvOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  Prepare(&op.param, &op.engine);
  op.DescribeData(p, inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

}  // namespace backend
}  // namespace vorda
