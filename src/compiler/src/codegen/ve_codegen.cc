// Code generation of the vector-engine ops: ALU, floating-point reduction,
// softmax (a reduction step and an ALU step per block), cast and
// floating-point bilinear resize. Each tiles its op, builds one register
// image per block and turns the block into a command record.
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/die_arith.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/fatal.h"
#include "tavcompiler/node_builder.h"
#include "tavcompiler/ve_block.h"
#include "tavcompiler/ve_sreg.h"

namespace vorda {
namespace backend {

namespace {

// The vector engine moves whole 128-byte RAM granules.
void AlignToGranule(DataInfo& info, const HxInput& tensor) { GlobalInterface::AlignDmaLen(info, tensor, 1024, false); }

CmdGenerator VeGenerator(uint32_t module_config) {
  CmdGenerator gen;
  gen.module_config_ = module_config;
  gen.op_mode_ = 255;
  gen.output_at_last_ = false;
  return gen;
}

// One record per block: `image_of(block, record)` sets the block's engine
// values and returns its register image, which is handed over; the transfers
// are padded to whole RAM granules (the input only when `align_input`) and
// the record is added; `finish(record, block)` completes it.
template <typename Rec, typename ImageOf, typename Finish>
void AddVeBlocks(NodeBuilder& node, const BlockList& blocks, bool align_input, NetParamData<unsigned char>* coeff,
                 ImageOf image_of, Finish finish) {
  for (const auto& block : blocks) {
    const auto* rec = static_cast<const Rec*>(block->param.get());
    // Built before the padding below, so the register values come from the block's own transfer
    // descriptors and not from the padded ones.
    HxMemory<unsigned char> image = image_of(*block, rec);
    node.HandOver(image);
    if (align_input) AlignToGranule(block->io.input, rec->input0);
    AlignToGranule(block->io.extra_input, rec->input1);
    AlignToGranule(block->io.output, rec->output);
    zndriver::VORDAVectorEngineParam& record =
        node.AddVe(rec, block->io, &image, coeff, static_cast<unsigned long>(block->coeff_offset),
                   static_cast<unsigned long>(block->coeff_len));
    finish(record, *block);
  }
}

void NothingMore(zndriver::VORDAVectorEngineParam&, const BlockOp&) {}

// (1, D x H, W, C): the engine walks one depth slice.
void FoldDepthIntoRows(HxShape& s) { s = {1, static_cast<int32_t>(int64_t{s.depth} * s.height), s.width, s.channel}; }

// Rows of 32 channels holding the output's elements (the last row padded).
HxShape RowsOf32(const HxShape& out) {
  // Example: an output of 1x10x10x3 has 300 elements; 300 / 32 = 9.375 rounds up to 10 rows,
  // giving {1, 1, 10, 32} with room for 320.
  const uint32_t elements = static_cast<uint32_t>(out.depth) * static_cast<uint32_t>(out.height) *
                            static_cast<uint32_t>(out.width) * static_cast<uint32_t>(out.channel);
  const float rows = std::ceil(static_cast<float>(static_cast<int32_t>(elements)) / 32.0f);
  return {1, 1, zn::DieCast<int32_t>(rows), 32};
}

}  // namespace

// ---- ALU ----

zndriver::VORDADeviceNode AluOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                         const Layers& outputs) {
  AluOp op;
  op.Describe(p, inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

zndriver::VORDADeviceNode AluOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) {
  AluParam op = param;
  op.layer_value = layer;
  PpeVordaParam vparam = engine;
  const IOData op_io = io;
  AluBlock tiling;
  tiling.BlockingProcess(&op, op_io, vparam.pf);
  NodeBuilder node(2, VeGenerator(AluSregConfig::GetModuleConfig()));
  AddVeBlocks<AluParam>(
      node, tiling.block_list, true, nullptr,
      [&](const BlockOp& block, const AluParam* rec) {
        // A block's extents can differ from the op's, so its parallelism is worked out from its
        // own record. `GetSreg` divides by this value, so it has to be set first.
        vparam.pf = VeParallelFactor(rec->input0.shape, rec->output.shape);
        // One `PpeCSR` per block, because `GetSreg` ends by releasing the image, and no setting of
        // one block, such as a broadcast step, may remain in the next.
        AluSregConfig config(std::make_shared<PpeCSR>());
        return config.GetSreg(rec, &vparam, block.io);
      },
      NothingMore);
  return node.Finish();
}

// Reshapes the tensors so that the channels fill the engine's lanes. Operands of equal shape are
// flattened, since an element-wise result does not depend on position; broadcast operands are not,
// as flattening would pair the wrong elements. Example: two 1x8x8x3 inputs with an output of the
// same shape hold 192 elements and become {1, 1, 6, 32}.
void AluOp::ParallOptimise() {
  HxShape& s0 = param.input0.shape;
  HxShape& s1 = param.input1.shape;
  HxShape& s2 = param.output.shape;
  const bool two_inputs = !param.input1.name.empty();
  // Taken now because `s0`, `s1` and `s2` are references, and the output shape it is counted from
  // may be overwritten below.
  const HxShape rows = RowsOf32(s2);
  if (two_inputs && s0.channel == s1.channel) {
    if (s0.height == s1.height && s0.width == s1.width && s2.channel % 32 != 0) {
      s0 = s1 = s2 = rows;
    } else if (s0.channel == 1) {
      // One-channel tensors: W becomes the channels when either W fills lanes of 4.
      auto odd = [](int32_t w) { return w == 0 || w % 4 != 0; };
      if (!(odd(s0.width) && odd(s1.width))) {
        // Extents move one place: D to H, H to W, W to C, and the old channel extent is dropped. A
        // 1x6x8x1 tensor becomes {1, 1, 6, 8}.
        for (HxShape* s : {&s0, &s1, &s2}) *s = {1, s->depth, s->height, s->width};
      }
    }
  } else if (!two_inputs && s2.channel % 32 != 0) {
    s0 = s2 = rows;
  }
  FoldDepthIntoRows(s0);
  FoldDepthIntoRows(s2);
  if (two_inputs) FoldDepthIntoRows(s1);
}

// ---- floating-point reduction ----

zndriver::VORDADeviceNode ReduceFPOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                              const Layers& outputs) {
  ReduceFPOp op;
  op.Describe(p, inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

zndriver::VORDADeviceNode ReduceFPOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) {
  ReduceFPParam op = param;
  op.layer_value = layer;
  PpeVordaParam vparam = engine;
  const IOData op_io = io;
  ReduceFPBlock tiling;
  tiling.BlockingProcess(&op, op_io, vparam.pf);
  // A channel split reads strided runs that cannot be padded; the engine
  // gets a padding slot instead.
  const bool channel_split = tiling.base_.first_dir == kDirC;
  NodeBuilder node(2, VeGenerator(AluSregConfig::GetModuleConfig()));
  auto image_of = [&](const BlockOp& block, const ReduceFPParam* rec) {
    vparam.pf = VeParallelFactor(rec->input0.shape, rec->output.shape);
    ReduceFPSregConfig config(std::make_shared<PpeCSR>());
    return config.GetSreg(rec, &vparam, block.io);
  };
  auto padding_slot = [&](zndriver::VORDAVectorEngineParam& record, const BlockOp& block) {
    if (!channel_split) return;
    const DataInfo& in = block.io.input;
    // Whole input of the block, `len` bytes per run times `loop` runs, rounded up to 64 bytes.
    // `len` is unpadded here, because a channel split passes `align_input` as false.
    const uint64_t total =
        zn::DieCast<uint64_t>(std::ceil(static_cast<float>(in.len) * static_cast<float>(in.loop) / 64.0f) * 64.0f);
    // `total` is a multiple of 64, so the gap to the next 128-byte granule is either 0 or 64
    // bytes. Example: 2 runs of 96 bytes give 192, padded to 256, and the slot gets 64; 256 bytes
    // need no slot.
    const uint64_t padded = (total + 127) / 128 * 128;
    if (padded > total) {
      // The second-input slot is borrowed for the gap. It points at the input's own address,
      // channel and tensor name, so no further tensor is involved; only the length differs.
      zndriver::VORDADmaDesc& pad = record.extra_input_info_;
      pad.valid_ = record.input_info_.valid_;
      pad.data_flag = record.input_info_.data_flag;
      pad.addr_ = record.input_info_.addr_;
      pad.sif_ch_ = record.input_info_.sif_ch_;
      pad.len_ = static_cast<uint32_t>(padded - total);
      record.elmw_tensor_name_ = record.input_tensor_name_;
    }
  };
  AddVeBlocks<ReduceFPParam>(node, tiling.block_list, !channel_split, nullptr, image_of, padding_slot);
  return node.Finish();
}

// ---- softmax ----

namespace {
constexpr int32_t kSoftMaxReduceKind = 15;
constexpr int32_t kSoftMaxReduceMode = 0xE001;
constexpr int32_t kSoftMaxAluKind = 25;
constexpr int32_t kSoftMaxAluMode = 0x2100;
}  // namespace

zndriver::VORDADeviceNode SoftMaxOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                             const Layers& outputs) {
  SoftMaxOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  // `Prepare` derives the `reduce` and `alu` steps from `param`, and `StaticCodegen` works on
  // those two, so it has to run first.
  op.Prepare();
  op.DescribeData(inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

// Splits the op into a reduction along the axis and an element-wise step that combines the input
// with the reduced values. Both start as clones of `param`; kind, mode, names and shapes are then
// overwritten.
int SoftMaxOp::Prepare() {
  reduce = ReduceFPParam();
  reduce.CloneFrom(&param);
  reduce.kind = kSoftMaxReduceKind;
  reduce.alu_mode = kSoftMaxReduceMode;
  alu = AluParam();
  alu.CloneFrom(&param);
  alu.kind = kSoftMaxAluKind;
  alu.alu_mode = kSoftMaxAluMode;
  const HxShape s = param.input0.shape;
  // The reduced extent always lands in W of the reduction step.
  switch (param.reduce_dir) {
    case 1:
      // H and W are merged into rows and C takes the place of W: {1, 4, 5, 10} is reduced as {1,
      // 20, 10, 1} to {1, 20, 1, 1}, one value per pixel.
      reduce.input0.shape = {s.depth, s.height * s.width, s.channel, 1};
      reduce.output.shape = {s.depth, s.height * s.width, 1, 1};
      // A length of 0 stands for the whole axis; a non-zero length is kept.
      if (param.reduce_len == 0) param.reduce_len = s.channel;
      break;
    case 2:
      reduce.input0.shape = s;
      reduce.output.shape = {s.depth, s.height, 1, s.channel};
      if (param.reduce_len == 0) param.reduce_len = s.width;
      break;
    case 3:
      // H moves to W, and W and C merge into the channels: {1, 4, 5, 10} is reduced as {1, 1, 4,
      // 50} to {1, 1, 1, 50}.
      reduce.input0.shape = {s.depth, 1, s.height, s.width * s.channel};
      reduce.output.shape = {s.depth, 1, 1, s.width * s.channel};
      if (param.reduce_len == 0) param.reduce_len = s.height;
      break;
    default:
      std::printf("please check parameters, axis:%d\n", param.reduce_dir);
      std::fflush(stdout);
      VORDA_FATAL("out_name: %s, softmax can only reduce over C, W or H (axis 1, 2, 3), not axis %d",
                  param.output.name.c_str(), param.reduce_dir);
  }
  // The intermediate tensor gets a name of its own, which also becomes the name of `alu.input1`; a
  // non-empty name there is what makes the register writer treat the step as two-input.
  reduce.output.name = param.output.name + "_step_1";
  alu.input0.name = reduce.input0.name;
  alu.input0.shape = reduce.input0.shape;
  alu.input1.name = reduce.output.name;
  alu.input1.shape = reduce.output.shape;
  alu.output.name = param.output.name;
  alu.output.shape = reduce.input0.shape;
  return 0;
}

// Gives the element-wise step the shapes of the current block. For axis 1, a block of {1, 20, 10,
// 1} with reduced values of {1, 20, 1, 1} becomes {1, 1, 20, 10} and {1, 1, 20, 1}, so the second
// input differs only in C and is broadcast there.
void SoftMaxOp::GetAluShape(const BaseOpParam* block) {
  alu.input0.shape = block->input0.shape;
  alu.input1.shape = block->output.shape;
  alu.output.shape = block->input0.shape;
  if (param.reduce_dir == 1) {
    // The reduced channels go back to C (the sums broadcast over them).
    for (HxShape* s : {&alu.input0.shape, &alu.input1.shape, &alu.output.shape}) {
      *s = {s->depth, 1, s->height, s->width};
    }
  }
}

// Both inputs are marked not valid, meaning they are read from RAM without a transfer. Only the
// output is moved, with the lengths, loops and strides of the block's input, since softmax keeps
// the shape.
void SoftMaxOp::GetAluIOData(const DataInfo& block_input, long& out_addr, IOData& step) {
  step = IOData();
  step.output.in_ram = 1;
  step.input.data_kind = 3;
  step.input.valid = false;
  step.input.ram_mode = io.input.ram_mode;
  step.extra_input.data_kind = 3;
  step.extra_input.valid = false;
  step.extra_input.ram_mode = io.extra_input.ram_mode;
  DataInfo& out = step.output;
  out.data_kind = io.output.data_kind;
  out.valid = io.output.valid;
  out.addr = static_cast<uint64_t>(out_addr);
  out.len = block_input.len;
  out.loop = block_input.loop;
  out.stride = block_input.stride;
  out.loop3d = block_input.loop3d;
  out.stride3d = block_input.stride3d;
  out.ram_mode = io.output.ram_mode;
  // Advances the caller's running address past this block, so blocks have to be visited in list
  // order.
  out_addr += static_cast<long>(block_input.len);
}

zndriver::VORDADeviceNode SoftMaxOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int) {
  // The reduction writes its result into the second input's RAM bank, where
  // the element-wise step reads it next to the input still held in bank 0.
  IOData reduce_io;
  reduce_io.input = io.input;
  reduce_io.output = io.extra_input;
  reduce_io.output.data_kind = 3;
  reduce_io.output.valid = false;
  ReduceFPBlock tiling;
  tiling.BlockingProcess(&reduce, reduce_io, engine.pf);
  long out_addr = static_cast<long>(io.output.addr);
  NodeBuilder node(2, VeGenerator(AluSregConfig::GetModuleConfig()));
  for (const auto& block : tiling.block_list) {
    const auto* rec = static_cast<const ReduceFPParam*>(block->param.get());
    engine.pf = VeParallelFactor(rec->input0.shape, rec->output.shape);
    block->io.output.ram_offset = 0;
    ReduceFPSregConfig reduce_config(std::make_shared<PpeCSR>());
    HxMemory<unsigned char> reduce_image = reduce_config.GetSreg(rec, &engine, block->io);
    node.HandOver(reduce_image);
    // Copied before the padding: the output transfer of the element-wise step takes these lengths,
    // and padded ones would also shift the output addresses of the following blocks.
    const DataInfo block_input = block->io.input;
    AlignToGranule(block->io.input, rec->input0);
    AlignToGranule(block->io.output, rec->output);
    // The reduction record goes in before the element-wise record that reads its result.
    node.AddVe(rec, block->io, &reduce_image);

    GetAluShape(rec);
    IOData alu_io;
    GetAluIOData(block_input, out_addr, alu_io);
    engine.pf = VeParallelFactor(alu.input0.shape, alu.output.shape);
    AluSregConfig alu_config(std::make_shared<PpeCSR>());
    HxMemory<unsigned char> alu_image = alu_config.GetSreg(&alu, &engine, alu_io);
    node.HandOver(alu_image);
    node.AddVe(&alu, alu_io, &alu_image);
  }
  return node.Finish();
}

// ---- cast ----

zndriver::VORDADeviceNode CastOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                          const Layers& outputs) {
  CastOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  op.ParallOptimise();
  op.DescribeData(inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

// A cast treats each element alone, so both tensors can be flattened to the same shape. Example:
// 1x3x5x7 has 105 elements and becomes {1, 1, 4, 32}, the last 23 places being padding.
void CastOp::ParallOptimise() {
  HxShape& in = param.input0.shape;
  HxShape& out = param.output.shape;
  if (out.channel % 32 != 0) in = out = RowsOf32(out);
  FoldDepthIntoRows(in);
  FoldDepthIntoRows(out);
}

zndriver::VORDADeviceNode CastOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) {
  CastParam op = param;
  op.layer_value = layer;
  CastVordaParam vparam = engine;
  const IOData op_io = io;
  VeBlock tiling;
  tiling.BlockingProcess(&op, op_io, vparam.pf);
  // Unlike the fixed mask of the other ops, this one depends on the cast type and flags.
  NodeBuilder node(2, VeGenerator(CastSregConfig::GetModuleConfig(&op, &vparam)));
  // Every block keeps the op's parallelism.
  AddVeBlocks<CastParam>(
      node, tiling.block_list, true, nullptr,
      [&](const BlockOp& block, const CastParam* rec) {
        CastSregConfig config(std::make_shared<PpeCSR>());
        return config.GetSreg(rec, &vparam, block.io);
      },
      NothingMore);
  return node.Finish();
}

// ---- floating-point bilinear ----

zndriver::VORDADeviceNode BilinearFpOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                                const Layers& outputs) {
  BilinearFpOp op;
  op.Describe(p, inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

zndriver::VORDADeviceNode BilinearFpOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int) {
  // The records take the layer number of the op's record.
  const BilinearFPParam op = param;
  BilinearFPVordaParam vparam = engine;
  const IOData op_io = io;
  NetParamData<unsigned char> no_coeff;
  BilinearFPBlock tiling;
  tiling.BlockingProcess(&op, op_io, vparam.pf);
  NodeBuilder node(2, VeGenerator(BilinearFPSregConfig::GetModuleConfig()));
  AddVeBlocks<BilinearFPParam>(
      node, tiling.block_list, true, &no_coeff,
      [&](const BlockOp& block, const BilinearFPParam* rec) {
        // First output row of the block within the whole op, from which the register writer works
        // out the source fraction the block starts at. The op itself is passed along because its
        // full extents set the scale.
        vparam.block_start = block.start_row;
        BilinearFPSregConfig config(std::make_shared<PpeCSR>());
        return config.GetSreg(&op, rec, &vparam, block.io);
      },
      NothingMore);
  return node.Finish();
}

}  // namespace backend
}  // namespace vorda
