// Pooling tiling: monotonic and global direction rules, output extents, the
// output adapter's front-pad join, dropped blocks and early end, and the
// fused process's pads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/pool_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

using PoolOp = compiler_test::RecordOp<PoolParam>;

PoolOp MakePool(HxShape in, HxShape out, uint32_t dtype, uint32_t ram, HxShape kernel, HxShape stride,
                PadShape pad = {}) {
  auto op = compiler_test::MakeRecordOp<PoolParam>(in, out, dtype, ram);
  op.param.kind = OP_KIND_POOL;
  op.param.kernel = kernel;
  op.param.stride = stride;
  op.param.pad = pad;
  return op;
}

const PoolParam& Rec(const BlockOp& b) { return static_cast<const PoolParam&>(*b.param); }

TEST(PoolBlock, AnOpThatFitsIsOneCopy) {
  auto op = MakePool({1, 8, 8, 16}, {1, 4, 4, 16}, 1, 4096, {1, 2, 2, 1}, {1, 2, 2, 1});
  op.param.ceil_mode = true;
  PoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const auto* rec = dynamic_cast<const PoolParam*>(block.block_list[0]->param.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->ceil_mode);
  EXPECT_EQ(block.block_list[0]->io.input.addr, kInputAddr);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(PoolBlock, Directions) {
  const struct {
    const char* what;
    int32_t mode;
    HxShape out;
    int32_t dir;
    int32_t cap;  // max_cap along dir
  } cases[] = {
      {"monotonic along W: rows", 1, {1, 4, 8, 32}, kDirH, 4},
      {"monotonic along H: columns though rows fit", 3, {1, 4, 8, 32}, kDirW, 8},
      {"global output: channels", 0, {1, 1, 1, 32}, kDirC, 2048 / 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakePool({1, 8, 16, 32}, c.out, 1, 2048, {1, 2, 2, 1}, {1, 2, 2, 1});
    op.param.mono_dir = c.mode;
    PoolBlock block;
    block.InputAdapter(&op.param, &op.engine, op.io);
    EXPECT_EQ(block.base_.first_dir, c.dir);
    EXPECT_EQ(ExtentAlong(block.base_.max_cap, c.dir), c.cap);
    EXPECT_EQ(block.base_.second_dir, kDirNone);
  }
}

TEST(PoolBlock, MonotonicRowsOfAnUnsupportedTypeEndInTheZeroSizeReport) {
  auto op = MakePool({1, 8, 16, 32}, {1, 4, 8, 32}, 1, 2048, {1, 2, 2, 1}, {1, 2, 2, 1});
  op.param.mono_dir = 1;
  PoolBlock block;
  block.InputAdapter(&op.param, &op.engine, op.io);
  block.base_.input.dtype = 5;
  const auto r = RunRejectable([&] {
    block.SetBlockDir();
    EXPECT_EQ(block.base_.max_cap.height, 0);
    block.SetBlockParam();
    block.BlockAlgorithm();
  });
  EXPECT_EQ(r.printed.err, "dtype: 5 is not supported!\n");
  EXPECT_EQ(r.text, "adj block in_size has problem, now in_size = 0.");
}

TEST(PoolBlock, GetOutShape) {
  const struct {
    int32_t dir;
    int32_t in;
    int32_t k;
    int32_t s;
    int32_t pad;  // before and after
    int32_t floor_out;
    int32_t ceil_out;
  } cases[] = {
      {kDirH, 5, 2, 2, 0, 2, 3},
      {kDirW, 5, 3, 2, 1, 3, 3},
      {kDirD, 5, 2, 2, 0, 2, 3},
      {kDirC, 5, 2, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    PoolBlock block;
    block.base_.first_dir = c.dir;
    HxShape in{c.in, c.in, c.in, c.in};
    KrnlParam krnl{{c.k, c.k, c.k, c.k}, {c.s, c.s, c.s, c.s}};
    PadShape pad{c.pad, c.pad, c.pad, c.pad, c.pad, c.pad, c.pad, c.pad};
    EXPECT_EQ(block.GetOutShape(in, krnl, pad, false), c.floor_out);
    EXPECT_EQ(block.GetOutShape(in, krnl, pad, true), c.ceil_out);
  }
}

// The input stage of `op` along rows, then the H adapter over `sizes`.
BlockList AdaptRows(PoolBlock& block, const PoolOp& op, const std::vector<int32_t>& sizes, int32_t overlap) {
  block.InputAdapter(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.first_dir, kDirH);
  block.out_list.clear();
  for (int32_t s : sizes) block.out_list.push_back(BlockOut{s, s, 0, overlap});
  return block.OutAdapterH(&op.param, op.io);
}

TEST(PoolBlockAdapter, FrontPadJoin) {
  // Front pad 2, records 2, 4, 4 with overlap 1: record 0 lies in the pad
  // (2 <= 2) and is joined: a first block of 5 holding 3 rows of data.
  auto op = MakePool({1, 6, 4, 4}, {1, 7, 3, 4}, 1, 64, {1, 2, 2, 1}, {1, 1, 1, 1}, PadShape{2, 0, 0, 0, 0, 0, 0, 0});
  PoolBlock block;
  const BlockList blocks = AdaptRows(block, op, {2, 4, 4}, 1);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Rec(*blocks[0]).input0.shape.height, 3);
  EXPECT_EQ(Rec(*blocks[0]).pad.h_before, 2);
  EXPECT_EQ(Rec(*blocks[0]).output.shape.height, 4);
  EXPECT_EQ(Rec(*blocks[1]).input0.shape.height, 4);
  EXPECT_EQ(blocks[1]->io.input.addr, kInputAddr + 2 * 16);
  EXPECT_EQ(CheckBlocks(op.param, op.io, blocks), "");
}

TEST(PoolBlockAdapter, BlocksWithoutOutputAreDropped) {
  // Kernel 3: the last record of 2 rows makes no output row.
  auto op = MakePool({1, 5, 4, 4}, {1, 3, 2, 4}, 1, 64, {1, 3, 3, 1}, {1, 1, 1, 1});
  PoolBlock block;
  const BlockList blocks = AdaptRows(block, op, {4, 2}, 2);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Rec(*blocks[0]).input0.shape.height, 4);
  EXPECT_EQ(Rec(*blocks[0]).output.shape.height, 2);
}

TEST(PoolBlockAdapter, WalkEndsAtTheRemainingInput) {
  // After a block of 4 rows, 6 remain for a record of 8: that block takes
  // the 6 and the walk ends before the third record.
  auto op = MakePool({1, 10, 4, 4}, {1, 5, 2, 4}, 1, 128, {1, 2, 2, 1}, {1, 2, 2, 1});
  PoolBlock block;
  const BlockList blocks = AdaptRows(block, op, {4, 8, 8}, 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Rec(*blocks[1]).input0.shape.height, 6);
  EXPECT_EQ(Rec(*blocks[1]).output.shape.height, 3);
  EXPECT_EQ(blocks[1]->io.input.addr, kInputAddr + 4 * 16);
  EXPECT_EQ(blocks[1]->io.output.addr, kOutputAddr + 2 * 8);
}

// Loses the extent after the direction is chosen: the first pass makes no block.
class NoRowsPoolBlock : public PoolBlock {
 public:
  void SetBlockParam() override {
    PoolBlock::SetBlockParam();
    base_.extent = 0;
  }
};

TEST(PoolBlock, AnEmptyFirstListIsRefused) {
  auto op = MakePool({1, 5, 200, 64}, {1, 4, 199, 64}, 1, 6400, {1, 2, 2, 1}, {1, 1, 1, 1});
  NoRowsPoolBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "blocking direction 1 made no block.");
  EXPECT_TRUE(block.block_list.empty());
}

TEST(PoolBlock, RowsThenColumns) {
  // Two rows of 2 x 2 windows fit only as a column split.
  auto op = MakePool({1, 6, 200, 64}, {1, 3, 100, 64}, 1, 6400, {1, 2, 2, 1}, {1, 2, 2, 1});
  PoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.second_dir, kDirW);
  EXPECT_GT(block.block_list.size(), 3u);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(PoolBlockFuse, PadTable) {
  const PadShape all{1, 1, 1, 1, 1, 1, 1, 1};
  const struct {
    const char* what;
    int32_t dir;
    size_t blocks;
    // pads of the first and the last block
    PadShape first;
    PadShape last;
  } cases[] = {
      {"depth", kDirD, 3, {0, 0, 1, 1, 1, 1, 1, 0}, {0, 0, 1, 1, 1, 1, 0, 1}},
      {"depth, one block", kDirD, 1, {0, 0, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}},
      {"rows", kDirH, 3, {1, 0, 1, 1, 1, 1, 0, 0}, {0, 1, 1, 1, 1, 1, 0, 0}},
      {"none", kDirNone, 2, all, all},
      {"columns", kDirW, 2, {0, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 1, 0, 0}},
  };
  auto same = [](const PadShape& a, const PadShape& b) {
    return a.h_before == b.h_before && a.h_after == b.h_after && a.w_before == b.w_before &&
           a.w_after == b.w_after && a.c_before == b.c_before && a.c_after == b.c_after &&
           a.d_before == b.d_before && a.d_after == b.d_after;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakePool({6, 6, 6, 4}, {4, 4, 4, 4}, 1, 4096, {3, 3, 3, 1}, {1, 1, 1, 1}, all);
    PoolBlock block;
    for (size_t i = 0; i < c.blocks; ++i) {
      auto b = std::make_shared<BlockOp>();
      b->CloneParam(&op.param, op.io);
      auto& rec = static_cast<PoolParam&>(*b->param);
      if (c.dir == kDirD || c.dir == kDirH) *MutableExtent(rec.input0.shape, c.dir) = 2;
      block.block_list.push_back(b);
    }
    block.base_.first_dir = c.dir;
    block.BlockingProcess(&op.param, &op.engine, op.io);
    ASSERT_EQ(block.block_list.size(), c.blocks);
    EXPECT_TRUE(same(Rec(*block.block_list.front()).pad, c.first));
    EXPECT_TRUE(same(Rec(*block.block_list.back()).pad, c.last));
  }
}

TEST(PoolBlockFuse, OutputExtentsAndTransfersFollowTheBlocks) {
  // Depth blocks of 2, 2 and 2 slices of a 3-window pooling with pads 1 and 1.
  const PadShape pads{0, 0, 0, 0, 0, 0, 1, 1};
  auto op = MakePool({6, 2, 2, 4}, {6, 2, 2, 4}, 1, 4096, {3, 1, 1, 1}, {1, 1, 1, 1}, pads);
  PoolBlock block;
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_shared<BlockOp>();
    b->CloneParam(&op.param, op.io);
    static_cast<PoolParam&>(*b->param).input0.shape.depth = 2;
    block.block_list.push_back(b);
  }
  block.base_.first_dir = kDirD;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  const int32_t out_depth[] = {1, 0, 1};
  const uint64_t slice = 2 * 2 * 4;
  const uint64_t out_at[] = {0, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(Rec(b).output.shape.depth, out_depth[i]);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + out_at[i] * slice);
    EXPECT_EQ(b.io.input.addr, kInputAddr);
  }
}

TEST(PoolBlockFuse, BlocksMustHoldPoolRecords) {
  auto op = MakePool({6, 2, 2, 4}, {6, 2, 2, 4}, 1, 4096, {3, 1, 1, 1}, {1, 1, 1, 1});
  PoolBlock block;
  auto b = std::make_shared<BlockOp>();
  b->CloneParam(static_cast<const BaseOpParam*>(&op.param), op.io);
  block.block_list.push_back(b);
  block.base_.first_dir = kDirD;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "pool fuse process: block record is not a pool param.");
}

}  // namespace
