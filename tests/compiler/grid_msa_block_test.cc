// Grid-sample tiling (image read once, grid per row block, whole grid per
// channel block) and the MSA convolution's width limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/msa_conv_block.h"
#include "tavcompiler/ve_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::MakeRecordOp;
using compiler_test::RunRejectable;

TEST(GridSampleFPBlock, BlockSizes) {
  const struct {
    const char* what;
    int32_t dir;
    int32_t grid_w;
    int32_t planned;
    int32_t adjusted;  // 0: the size report
  } cases[] = {
      {"255 grid rows of 128 values", kDirH, 64, 1000, 255},
      {"one grid row too many values", kDirH, 20000, 1000, 0},
      {"channels 100", kDirC, 64, 100, 32},
      {"channels 20", kDirC, 64, 20, 4},
      {"channels 3", kDirC, 64, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GridSampleFPBlock block;
    block.base_.first_dir = c.dir;
    block.base_.extra_input.shape = HxShape{1, 10, c.grid_w, 2};
    block.base_.in_size = c.planned;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    if (c.adjusted == 0) {
      EXPECT_EQ(r.text, "adjust block in_size has problem, now in_size = 0.");
    } else {
      EXPECT_EQ(block.base_.in_size, c.adjusted);
    }
  }
}

// Image of 8 x 8 x 64 floats (16384 bytes) in 8192 bytes of RAM; a grid of
// `grid_h` rows of 64 positions in 8192 bytes.
compiler_test::RecordOp<BaseOpParam> GridOp(int32_t grid_h) {
  auto op = MakeRecordOp<BaseOpParam>({1, 8, 8, 64}, {1, grid_h, 64, 64}, vorda::VORDA_DTYPE_FP32, 8192);
  op.param.input1.dtype = vorda::VORDA_DTYPE_FP32;
  op.param.input1.shape = HxShape{1, grid_h, 64, 2};
  op.io.extra_input = compiler_test::CallerTensor(0x20000000, uint32_t(grid_h) * 512, 1, 8192);
  return op;
}

TEST(GridSampleFPBlock, ChannelBlocksReadTheWholeGrid) {
  auto op = GridOp(10);
  GridSampleFPBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  ASSERT_EQ(block.block_list.size(), 2u);
  for (const auto& b : block.block_list) {
    EXPECT_EQ(b->param->input0.shape.channel, 32);
    EXPECT_EQ(b->param->input1.shape.height, 10);
    EXPECT_EQ(std::memcmp(&b->io.extra_input, &op.io.extra_input, sizeof(DataInfo)), 0);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(GridSampleFPBlock, RowBlocksReadTheImageOnce) {
  // The grid (51200 bytes) does not fit either: each channel block is cut
  // into rows of 16 grid rows.
  auto op = GridOp(100);
  GridSampleFPBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  ASSERT_EQ(block.block_list.size(), 14u);
  for (size_t i = 0; i < block.block_list.size(); ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    const bool first_row_block = i % 7 == 0;
    EXPECT_EQ(b.io.input.valid, first_row_block);
    EXPECT_EQ(b.io.input.data_kind, first_row_block ? 4u : 3u);
    EXPECT_EQ(b.param->input1.shape.height, i % 7 == 6 ? 4 : 16);
    EXPECT_EQ(b.io.extra_input.addr, 0x20000000u + 16 * 512 * (i % 7));
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(GridSampleFPBlock, NoChannelRoomIsRefused) {
  auto op = GridOp(10);
  op.io.input.ram_size = 100;
  GridSampleFPBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, op.io, 32); });
  EXPECT_EQ(r.text, "can not find valid blocking direction.");
}

TEST(MSAConvBlock, WidthLimitOfNarrowTensors) {
  const struct {
    int32_t in_c;
    int32_t width_limit;
  } cases[] = {{3, 96}, {64, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_c);
    MSAConvBlock block;
    BlockBase& b = block.base_;
    b.block_type = 1;
    b.pf = 16;
    b.max_cap = HxShape{1, 5, 100, 1};
    b.input.shape = HxShape{1, 10, 200, c.in_c};
    b.output.shape = HxShape{1, 10, 200, 64};
    block.SetBlockDir();
    EXPECT_EQ(b.first_dir, kDirW);
    EXPECT_EQ(b.max_cap.width, c.width_limit);
  }
}

TEST(MSAConvBlock, ColumnBlocksThenRows) {
  const struct {
    const char* what;
    uint32_t ram;
    int32_t second;
  } cases[] = {
      {"columns", 3000, kDirNone},
      {"one column does not fit: columns of the kernel width, then rows", 20, kDirH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeRecordOp<MSAConvParam>({1, 10, 200, 8}, {1, 10, 200, 8}, 1, c.ram, 16);
    op.param.kernel = op.param.stride = op.param.dilation = HxShape{1, 1, 1, 1};
    MSAConvBlock block;
    block.BlockingProcess(&op.param, &op.engine, op.io);
    EXPECT_EQ(block.base_.second_dir, c.second);
    EXPECT_GT(block.block_list.size(), 1u);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

}  // namespace
