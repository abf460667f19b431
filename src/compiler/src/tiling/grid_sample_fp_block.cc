// Floating-point grid-sample tiling on the vector engine.
#include <algorithm>

#include "tavcompiler/ve_block.h"

namespace vorda {
namespace backend {

namespace {

constexpr int64_t kGridValuesPerBlock = 32767;  // grid values one block may hold
constexpr uint32_t kOnChipData = 3;              // data kind: read from on-chip RAM

int64_t Bytes(const HxInput& t) {
  const HxShape& s = t.shape;
  return int64_t{s.depth} * s.height * s.width * s.channel * SizeofDType(t.dtype);
}

}  // namespace

int64_t GridSampleFPBlock::GridBytes() const {
  const HxShape& g = base_.extra_input.shape;
  return int64_t{g.depth} * g.height * g.width * g.channel * SizeofDType(base_.extra_input.dtype);
}

void GridSampleFPBlock::SetBlockDir() {
  BlockBase& b = base_;
  const bool grid_too_large = GridBytes() > int64_t{b.extra_input.ram_size};
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
  } else if (b.second_dir == kDirH) {
    b.first_dir = kDirH;
    b.second_dir = kDirNone;
  } else if (b.second_dir == kDirC) {
    b.first_dir = kDirC;
    b.second_dir = grid_too_large ? kDirH : kDirNone;
  } else if (b.input.shape.depth >= 2) {
    b.first_dir = kDirD;
    if (b.max_cap.depth == 0 && b.block_type == 1) {
      b.max_cap.depth = 1;
      b.second_dir = kDirC;
    } else if (grid_too_large) {
      b.max_cap.depth = 1;
      b.second_dir = kDirH;
    }
  } else if (b.max_cap.channel == 0) {
    b.first_dir = kDirInvalid;
    VORDA_FATAL("can not find valid blocking direction.");
  } else {
    b.first_dir = kDirC;
    if (grid_too_large) b.second_dir = kDirH;
  }
}

void GridSampleFPBlock::AdjBlockSize() {
  BlockBase& b = base_;
  if (b.first_dir == kDirH) {
    const int64_t row = int64_t{b.extra_input.shape.width} * b.extra_input.shape.channel;
    const int64_t limit = row == 0 ? 0 : kGridValuesPerBlock / row;
    b.in_size = static_cast<int32_t>(std::min<int64_t>(b.in_size, limit));
    if (b.in_size == 0) VORDA_FATAL("adjust block in_size has problem, now in_size = 0.");
  } else if (b.first_dir == kDirC) {
    b.in_size = b.in_size >= 32 ? 32 : b.in_size >= 4 ? 4 : 1;
  }
}

void GridSampleFPBlock::BlockingProcess(const BaseOpParam* param, const IOData& io, uint8_t pf) {
  GuardBlocking([&] {
    BlockList list;
    InputAdapter(param, io, pf);
    if (IsBlocking(base_.first_dir)) {
      BlockAlgorithm();
      OutputAdapter(param, io, list);
    }
    // Up to two refinement passes over the blocks; a block that needs no
    // further cut is carried over as it is (its output must still be made).
    for (int pass = 0; pass < 2 && base_.first_dir != kDirNone && !list.empty(); ++pass) {
      const int32_t saved_second = base_.second_dir;
      bool split = false;
      BlockList refined = RecutBlocks(list, [&](const BlockOp& block, BlockList& parts) {
        base_.second_dir = saved_second;
        InputAdapter(block.param.get(), block.io, pf);
        if (IsBlocking(base_.first_dir)) {
          BlockAlgorithm();
          OutputAdapter(block.param.get(), block.io, parts);
        }
        split = split || !parts.empty();
      });
      if (!split) break;
      list = std::move(refined);
    }
    if (!list.empty()) {
      block_list = std::move(list);
    } else {
      auto block = std::make_shared<BlockOp>();
      block->CloneParam(param, io);
      block_list.push_back(std::move(block));
    }
    PrtBlockList(block_list);
  });
}

void GridSampleFPBlock::OutputAdapter(const BaseOpParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirD: list = VeBlock::OutAdapterD(param, io); break;
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirC: list = OutAdapterC(param, io); break;
    default: break;
  }
}

BlockList GridSampleFPBlock::OutAdapterH(const BaseOpParam* param, const IOData& io) {
  BlockList result;
  int64_t row_start = 0;
  const int32_t whole_c = base_.output.full_shape.channel;
  for (size_t i = 0; i < out_list.size(); ++i) {
    const BlockOut& e = out_list[i];
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    BaseOpParam& rec = *block->param;
    rec.input1.shape.height = e.in_size;
    rec.output.shape.height = e.in_size;
    if (i > 0) {
      // The first block left the whole image in on-chip RAM.
      block->io.input.data_kind = kOnChipData;
      block->io.input.valid = false;
    }
    const int64_t grid = Bytes(rec.input1);
    DataInfo& g = block->io.extra_input;
    g.addr += static_cast<uint64_t>(row_start * (rec.input1.shape.height == 0 ? 0 : grid / rec.input1.shape.height));
    g.len = static_cast<uint32_t>(grid);
    const HxShape& o = rec.output.shape;
    const int64_t es = SizeofDType(rec.output.dtype);
    DataInfo& out = block->io.output;
    if (o.channel < whole_c) {
      // A channel block: one strided run per pixel, as the channel cut set it.
      out.addr += static_cast<uint64_t>(int64_t{o.width} * whole_c * row_start * es);
      out.loop = static_cast<uint32_t>(int64_t{o.height} * o.width);
    } else {
      out.addr += static_cast<uint64_t>(int64_t{o.width} * o.channel * row_start * es);
      out.len = static_cast<uint32_t>(Bytes(rec.output));
      out.loop = 1;
    }
    row_start += o.height;
    result.push_back(std::move(block));
  }
  return result;
}

BlockList GridSampleFPBlock::OutAdapterC(const BaseOpParam* param, const IOData& io) {
  BlockList result = VeBlock::OutAdapterC(param, io);
  // Every channel block samples at every grid position.
  for (const auto& block : result) {
    block->param->input1 = param->input1;
    block->io.extra_input = io.extra_input;
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
