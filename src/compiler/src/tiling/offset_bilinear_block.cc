// Offset-bilinear tiling: blocks along D or C from the generic adapters, each
// with the byte range of its part of the per-output-pixel table.
#include "tavcompiler/te_op_blocks.h"

namespace vorda {
namespace backend {

namespace {

// Table bytes per output pixel: four values of the output element size.
int64_t TableBytesPerPixel(const HxInput& output) { return 4 * int64_t{SizeofDType(output.dtype)}; }

int32_t TableBytes(const HxInput& output) {
  const HxShape& s = output.shape;
  return static_cast<int32_t>(int64_t{s.depth} * s.height * s.width * TableBytesPerPixel(output));
}

}  // namespace

void OffsetBilinearBlock::BlockingProcess(const ConvParam* param, const OffsetBilinearVordaParam* engine,
                                          const IOData& io) {
  GuardBlocking([&] {
    OnePassBlocking(*this, param, engine, io, [&](BlockOp& block) { block.coeff_len = TableBytes(param->output); });
    PrtBlockList(block_list);
  });
}

void OffsetBilinearBlock::SetBlockDir() { SetDepthOrChannelDir(base_); }

void OffsetBilinearBlock::OutputAdapter(const ConvParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirD: list = OutAdapterD(param, io); break;
    case kDirC: list = OutAdapterC(param, io); break;
    default: break;
  }
}

BlockList OffsetBilinearBlock::OutAdapterD(const ConvParam* param, const IOData& io) {
  BlockList list = TeBlock::OutAdapterD(param, io);
  int32_t run = 0;  // output slices before the block
  for (const auto& block : list) {
    const HxInput& out = block->param->output;
    const HxShape& s = out.shape;
    // A 32-bit product, as the table offsets are counted on the die.
    block->coeff_offset = static_cast<int32_t>(static_cast<uint32_t>(s.height) * static_cast<uint32_t>(run) *
                                               static_cast<uint32_t>(s.width) *
                                               static_cast<uint32_t>(TableBytesPerPixel(out)));
    block->coeff_len = TableBytes(out);
    run += s.depth;
  }
  return list;
}

BlockList OffsetBilinearBlock::OutAdapterC(const ConvParam* param, const IOData& io) {
  BlockList list = TeBlock::OutAdapterC(param, io);
  for (const auto& block : list) {
    // Every channel block reads the whole second input.
    block->param->input1 = param->input1;
    block->io.extra_input = io.extra_input;
    block->coeff_len = TableBytes(block->param->output);
  }
  return list;
}

}  // namespace backend
}  // namespace vorda
