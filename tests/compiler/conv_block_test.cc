// Convolution tiling: channel rounding, direction choice of dilated
// convolutions, valid-line blocks, up kinds, the output adapter's joins and
// cuts, the fused pooling split and the second pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/conv_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

using ConvOp = compiler_test::RecordOp<ConvParam>;

// A 1-byte convolution of `in` to `out` with the input RAM given; kernel,
// stride and dilation are (D, H, W, C) like the records.
ConvOp MakeConv(HxShape in, HxShape out, uint32_t ram, HxShape kernel, HxShape stride, HxShape dilation = {1, 1, 1, 1},
                PadShape pad = {}) {
  auto op = compiler_test::MakeRecordOp<ConvParam>(in, out, 1, ram);
  op.param.kind = OP_KIND_CONV;
  op.param.kernel = kernel;
  op.param.stride = stride;
  op.param.dilation = dilation;
  op.param.pad = pad;
  return op;
}

std::vector<int32_t> Sizes(const std::vector<BlockOut>& list) {
  std::vector<int32_t> sizes;
  for (const auto& e : list) sizes.push_back(e.in_size);
  return sizes;
}

const ConvParam& Rec(const BlockOp& b) { return static_cast<const ConvParam&>(*b.param); }

TEST(ConvBlock, ThreeChannelsAreTiledAsFour) {
  // 8 x 8 x 3 bytes (192) would fit 200 bytes; as 4 channels (256) it does not.
  auto op = MakeConv({1, 8, 8, 3}, {1, 8, 8, 16}, 200, {1, 1, 1, 1}, {1, 1, 1, 1});
  ConvBlock block;
  block.InputAdapter(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.input.shape.channel, 4);
  EXPECT_EQ(block.base_.block_type, 1u);
  EXPECT_EQ(block.base_.max_cap.height, 6);
}

TEST(ConvBlock, AnOpThatFitsIsOneCopy) {
  auto op = MakeConv({1, 8, 8, 4}, {1, 6, 6, 8}, 4096, {1, 3, 3, 1}, {1, 1, 1, 1});
  op.param.actv.slopes = {0.5f};
  ConvBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const BlockOp& b = *block.block_list[0];
  ASSERT_NE(dynamic_cast<const ConvParam*>(b.param.get()), nullptr);
  EXPECT_EQ(Rec(b).kernel.height, 3);
  EXPECT_EQ(Rec(b).output.shape.height, 6);
  EXPECT_EQ(b.io.input.addr, kInputAddr);
  EXPECT_EQ(b.dilation_h, 0);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(ConvBlock, DilatedDirections) {
  // Kernel 3 with dilation 2 along H spans 5 rows; rows of 4 x 4 bytes.
  const struct {
    const char* what;
    int32_t width;
    uint32_t rows;  // rows the RAM holds
    int32_t dir;
    std::string report;
  } cases[] = {
      {"room for the dilated kernel: rows", 4, 5, kDirH, ""},
      {"room for the plain kernel: valid lines", 4, 3, kDirHValid, ""},
      {"less, narrow: no direction", 4, 2, kDirInvalid, "dltconv can not find valid blocking direction."},
      {"less, wide: valid lines with columns", 8, 2, kDirHValidW, "dltconv not support h_valid_w blocking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t row = uint32_t(c.width) * 4;
    auto op = MakeConv({1, 20, c.width, 4}, {1, 16, c.width - 2, 4}, c.rows * row, {1, 3, 3, 1}, {1, 1, 1, 1},
                       {1, 2, 1, 1});
    ConvBlock block;
    const auto r = RunRejectable([&] { block.InputAdapter(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(block.base_.first_dir, c.dir);
    if (c.report.empty()) {
      ConvBlock whole;
      whole.BlockingProcess(&op.param, &op.engine, op.io);
      EXPECT_EQ(CheckBlocks(op.param, op.io, whole.block_list), "");
    } else {
      EXPECT_NE(r.printed.out.find(compiler_test::ReportTail(c.report)), std::string::npos);
    }
  }
}

TEST(ConvBlock, DilatedRefusals) {
  const struct {
    const char* what;
    HxShape in;
    HxShape stride;
    uint32_t ram;
    std::string report;
  } cases[] = {
      // Valid lines make one output row per input row of a tap run.
      {"valid lines need stride 1", {1, 20, 4, 4}, {1, 2, 1, 1}, 48,
       "dltconv h_valid blocking only support stride h 1, now stride h = 2."},
      // Row capacities count rows of one depth slice.
      {"depth above 1", {2, 20, 4, 4}, {1, 1, 1, 1}, 160, "dltconv depth(2) more than 1 not support blocking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeConv(c.in, {c.in.depth, 16, 2, 4}, c.ram, {1, 3, 3, 1}, c.stride, {1, 2, 1, 1});
    ConvBlock block;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    EXPECT_TRUE(block.block_list.empty());
  }
}

TEST(ConvBlock, ValidLinesReadTapRunsWithPaddingAtTheEdges) {
  // Kernel 4 with dilation 4 spans 13 rows; 12 rows fit, so each block has
  // 3 output rows and reads 4 runs of 3 rows, 1 row apart. Pads 2 and 2:
  // 12 output rows in 4 blocks.
  auto op = MakeConv({1, 20, 4, 4}, {1, 12, 4, 4}, 12 * 16, {1, 4, 1, 1}, {1, 1, 1, 1}, {1, 4, 1, 1},
                     PadShape{2, 2, 0, 0, 0, 0, 0, 0});
  ConvBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 4u);
  const uint64_t row = 16;
  const struct {
    int32_t input_rows;
    int32_t up_pad;
    int32_t lw_pad;
    // (first row, rows, runs) of the transfers 0, 1, 2 (runs 0: not used)
    int32_t runs[3][3];
  } want[] = {
      {10, 2, 0, {{0, 1, 1}, {2, 3, 3}, {0, 0, 0}}},
      {12, 0, 0, {{1, 3, 4}, {0, 0, 0}, {0, 0, 0}}},
      {12, 0, 0, {{4, 3, 4}, {0, 0, 0}, {0, 0, 0}}},
      {10, 0, 2, {{7, 3, 3}, {19, 1, 1}, {0, 0, 0}}},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(b.dilation_h, 3);
    EXPECT_EQ(Rec(b).input0.shape.height, want[i].input_rows);
    EXPECT_EQ(Rec(b).pad.h_before, want[i].up_pad);
    EXPECT_EQ(Rec(b).pad.h_after, want[i].lw_pad);
    EXPECT_EQ(Rec(b).output.shape.height, 3);
    const DataInfo* slots[] = {&b.io.input, &b.io.extra_input, &b.io.third_input};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const auto& w = want[i].runs[k];
      if (w[2] == 0) {
        EXPECT_FALSE(slots[k]->valid);
        continue;
      }
      EXPECT_TRUE(slots[k]->valid);
      EXPECT_EQ(slots[k]->addr, kInputAddr + w[0] * row);
      EXPECT_EQ(slots[k]->len, w[1] * row);
      EXPECT_EQ(slots[k]->loop, uint32_t(w[2]));
      // Tap runs skip the one row between them.
      EXPECT_EQ(slots[k]->stride, w[2] > 1 ? row : 0u);
    }
    EXPECT_EQ(b.io.output.addr, kOutputAddr + i * 3 * row);
    EXPECT_EQ(b.io.output.len, 3 * row);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(ConvBlock, UpKindsShareLinesByStride) {
  auto op = MakeConv({1, 5, 5, 4}, {1, 8, 8, 4}, 4096, {1, 3, 3, 1}, {1, 2, 2, 1});
  op.param.kind = OP_KIND_CONV_UP2;
  ConvBlock block;
  block.InputAdapter(&op.param, &op.engine, op.io);
  EXPECT_TRUE(block.up_kind);
  EXPECT_EQ(block.overlap.height, 1);
  EXPECT_EQ(block.overlap.width, 1);
  EXPECT_EQ(block.up_rem.h_before, 0);
  EXPECT_EQ(block.up_rem.w_before, 0);
  block.base_.first_dir = kDirH;
  EXPECT_EQ(block.GetOutShape(op.param.input0.shape, op.param.pad), 8);
}

// Runs the input stage of `op` (rows), then the H adapter over `sizes`.
BlockList AdaptRows(ConvBlock& block, const ConvOp& op, const std::vector<int32_t>& sizes, int32_t overlap) {
  block.InputAdapter(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.first_dir, kDirH);
  block.out_list.clear();
  for (int32_t s : sizes) block.out_list.push_back(BlockOut{s, s, 0, overlap});
  return block.OutAdapterH(&op.param, op.io);
}

TEST(ConvBlockAdapter, LeadingBlockInsideThePaddingIsJoined) {
  // Pad H before 2, sizes 2, 5, 5 (kernel 3, overlap 2) over 6 rows.
  auto op = MakeConv({1, 6, 4, 4}, {1, 6, 2, 4}, 80, {1, 3, 3, 1}, {1, 1, 1, 1}, {1, 1, 1, 1},
                     PadShape{2, 0, 0, 0, 0, 0, 0, 0});
  ConvBlock block;
  const BlockList blocks = AdaptRows(block, op, {2, 5, 5}, 2);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Rec(*blocks[0]).pad.h_before, 2);
  EXPECT_EQ(Rec(*blocks[0]).input0.shape.height, 3);
  EXPECT_EQ(Rec(*blocks[0]).output.shape.height, 3);
  EXPECT_EQ(Rec(*blocks[1]).pad.h_before, 0);
  EXPECT_EQ(Rec(*blocks[1]).input0.shape.height, 5);
  EXPECT_EQ(blocks[1]->io.input.addr, kInputAddr + 16);
  EXPECT_EQ(CheckBlocks(op.param, op.io, blocks), "");
}

TEST(ConvBlockAdapter, MiddleBlockCutAtTheRemainingRowsEndsTheList) {
  // 8 rows, pads 1 and 1, kernel 3: after the first block 5 rows remain,
  // fewer than the planned 6.
  auto op = MakeConv({1, 8, 4, 4}, {1, 8, 2, 4}, 80, {1, 3, 3, 1}, {1, 1, 1, 1}, {1, 1, 1, 1},
                     PadShape{1, 1, 0, 0, 0, 0, 0, 0});
  ConvBlock block;
  const BlockList blocks = AdaptRows(block, op, {6, 6, 6}, 2);
  ASSERT_EQ(blocks.size(), 2u);
  const ConvParam& cut = Rec(*blocks[1]);
  EXPECT_EQ(cut.input0.shape.height, 5);
  EXPECT_EQ(cut.pad.h_before, 0);
  EXPECT_EQ(cut.pad.h_after, 1);
  EXPECT_EQ(cut.output.shape.height, 4);
  EXPECT_EQ(blocks[1]->io.input.addr, kInputAddr + 3 * 16);
  EXPECT_EQ(CheckBlocks(op.param, op.io, blocks), "");
}

TEST(ConvBlockAdapter, ChannelBlockingIsRefusedAndNoDirectionLeavesTheList) {
  // Not even one column of 3 x 3 windows fits: the core picks channels.
  auto op = MakeConv({1, 4, 4, 256}, {1, 2, 2, 8}, 128, {1, 3, 3, 1}, {1, 1, 1, 1});
  ConvBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "conv not support c direction blocking.");
  EXPECT_TRUE(block.block_list.empty());

  ConvBlock none;
  BlockList list(1);
  none.OutputAdapter(&op.param, op.io, list);
  EXPECT_EQ(list.size(), 1u);
}

TEST(ConvBlockFuse, BlocksHoldWholePoolingWindows) {
  // Conv kernel 3 over 20 rows, pool 2/2: 9 rows fit, but 9 rows give 7
  // conv rows; 8 rows give 6, three whole windows.
  auto op = MakeConv({1, 20, 4, 4}, {1, 18, 2, 4}, 9 * 16, {1, 3, 3, 1}, {1, 1, 1, 1});
  PoolParam pool;
  pool.kernel = {1, 2, 2, 1};
  pool.stride = {1, 2, 2, 1};
  ConvBlock block;
  block.fuse_pool = &pool;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.overlap.height, 2);
  EXPECT_EQ(Sizes(block.out_list), (std::vector<int32_t>{8, 8, 8}));
  ASSERT_EQ(block.block_list.size(), 3u);
  for (const auto& b : block.block_list) EXPECT_EQ(Rec(*b).output.shape.height, 6);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(ConvBlockFuse, Refusals) {
  const struct {
    const char* what;
    HxShape pool_kernel;
    HxShape pool_stride;
    int32_t conv_stride_w;
    uint32_t rows;
    std::string report;
  } cases[] = {
      {"pool window above the input", {1, 30, 1, 1}, {1, 1, 1, 1}, 1, 9,
       "fuse process:conv out_h:20 less than pool kh:30 or overlap_h:31, not support blocking."},
      // A pool step of 0 makes no whole window: no step between blocks.
      {"pool step 0", {1, 2, 2, 1}, {1, 0, 2, 1}, 1, 9, "block step is not positive: in_size(0), overlap(4), step_cut(0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeConv({1, 20, 4, 4}, {1, 18, 2, 4}, c.rows * 16, {1, 3, 3, 1}, {1, 1, c.conv_stride_w, 1});
    PoolParam pool;
    pool.kernel = c.pool_kernel;
    pool.stride = c.pool_stride;
    ConvBlock block;
    block.fuse_pool = &pool;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
  }
}

TEST(ConvBlockFuse, OnlyDepthOrRowsAreFused) {
  // One row does not fit: the core goes by columns.
  auto op = MakeConv({1, 1, 64, 8}, {1, 1, 62, 8}, 256, {1, 1, 3, 1}, {1, 1, 1, 1});
  PoolParam pool;
  pool.kernel = {1, 1, 2, 1};
  pool.stride = {1, 1, 2, 1};
  ConvBlock block;
  block.fuse_pool = &pool;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "conv+pool fuse only support d or h direction blocking now.");
}

TEST(ConvBlockFuse, FollowOnOpBoundsTheRows) {
  // 100 rows fit, but the follow-on op takes 65535 / 1000 = 65 of its rows
  // per block: 3 + 1 * 64 input rows.
  auto op = MakeConv({1, 200, 4, 4}, {1, 198, 2, 4}, 100 * 16, {1, 3, 3, 1}, {1, 1, 1, 1});
  BaseOpParam follow_on;
  follow_on.input1.shape = {1, 198, 1000, 1};
  ConvBlock block;
  block.fuse_op = &follow_on;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(Sizes(block.out_list), (std::vector<int32_t>{67, 67, 67, 5}));
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(ConvBlock, SecondPassKeepsBlocksThatNeedNoCut) {
  // Depth windows of 2 (stride 2, pad after 1) over 3 slices of 128 bytes,
  // RAM 128: D blocks of 2 and 1 slices; the first is cut again by rows,
  // the last fits as it is.
  auto op = MakeConv({3, 4, 4, 8}, {2, 4, 4, 8}, 128, {2, 1, 1, 1}, {2, 1, 1, 1}, {1, 1, 1, 1},
                     PadShape{0, 0, 0, 0, 0, 0, 0, 1});
  ConvBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 3u);
  const int32_t depth[] = {2, 2, 1};
  const int32_t rows[] = {2, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Rec(*block.block_list[i]).input0.shape.depth, depth[i]) << i;
    EXPECT_EQ(Rec(*block.block_list[i]).input0.shape.height, rows[i]) << i;
  }
  EXPECT_EQ(Rec(*block.block_list[2]).pad.d_after, 1);
  EXPECT_EQ(block.block_list[2]->io.input.addr, kInputAddr + 2 * 128);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

}  // namespace
