// Tile and nearest-neighbour resize tilings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/te_op_blocks.h"
#include "tavcompiler/tile_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::RunRejectable;

// The order is depth, height, width, channel; the expected lists below rely on it.
std::vector<int32_t> Caps(const HxShape& s) { return {s.depth, s.height, s.width, s.channel}; }

TEST(TileBlock, DirectionTakesAnUnrepeatedAxis) {
  // Input 1 x 4 x 8 x 16 bytes with 1024 bytes of RAM: room for 2 depth
  // slices, 8 rows, 16 columns and 32 channels.
  const struct {
    const char* what;
    HxShape out;
    uint8_t pf;
    int32_t dir;
    std::string report;
  } cases[] = {
      {"H repeated: D", {1, 8, 8, 16}, 64, kDirD, ""},
      {"D repeated: H", {2, 4, 8, 16}, 64, kDirH, ""},
      {"only C unrepeated", {2, 8, 16, 16}, 4, kDirC, ""},
      {"only C unrepeated, below pf", {2, 8, 16, 16}, 64, kDirInvalid,
       "can not c blocking, base_.max_cap.channel:32."},
      {"every axis repeated", {2, 8, 16, 32}, 4, kDirInvalid, "con not find valid direction blocking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each capacity is the RAM divided by one unit of that axis with the others whole: 1024 / 512
    // slices, 1024 / 128 rows, 1024 / 64 columns and 1024 / 32 channels. A capacity may exceed the
    // axis itself, as with 8 rows for an input of 4.
    auto op = compiler_test::MakeRecordOp<BaseOpParam>({1, 4, 8, 16}, c.out, 1, 1024, c.pf);
    TileBlock block;
    block.SetInputParam(&op.param, &op.engine, op.io);
    block.SetBlockMaxCap();
    EXPECT_EQ(Caps(block.base_.max_cap), (std::vector<int32_t>{2, 8, 16, 32}));
    // The 512-byte input would fit its RAM whole, so the block type is set by hand to make
    // SetBlockDir choose an axis. The capacities must be there first, since the channel rule
    // compares 32 with pf.
    block.base_.block_type = 1;
    const auto r = RunRejectable([&] { block.SetBlockDir(); });
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(block.base_.first_dir, c.dir);
  }
}

TEST(TileBlock, OutputThatMustFitLimitsTheCapacities) {
  // The output (H repeated twice) has 512 bytes of RAM: 4 of its 8 rows, 4
  // of its 8 columns and 8 of its channels.
  auto op = compiler_test::MakeRecordOp<BaseOpParam>({1, 4, 8, 16}, {1, 8, 8, 16}, 1, 1024);
  // In this mode the output has to fit its own RAM as well, so each capacity is the lower of the
  // two sides. An output slice is 8 * 8 * 16 = 1024 bytes, more than 512, so the depth capacity
  // drops to 0.
  op.io.output.ram_mode = 1;
  op.io.output.ram_size = 512;
  TileBlock block;
  block.SetInputParam(&op.param, &op.engine, op.io);
  block.SetBlockMaxCap();
  EXPECT_EQ(Caps(block.base_.max_cap), (std::vector<int32_t>{0, 4, 4, 8}));
}

using NNOp = compiler_test::RecordOp<ResizeNNParam>;

NNOp MakeResize(HxShape in, HxShape out, uint32_t ram) {
  auto op = compiler_test::MakeRecordOp<ResizeNNParam>(in, out, 1, ram);
  // The two offsets differ, so a swapped or lost value would show in the checks.
  op.param.offset_w = 3;
  op.param.offset_h = 5;
  return op;
}

TEST(ResizeNNBlock, OpThatFitsIsOneBlockWithItsOffsets) {
  // The input is 4 * 4 * 4 = 64 bytes, exactly the RAM size, so the limit is inclusive.
  auto op = MakeResize({1, 4, 4, 4}, {1, 8, 8, 4}, 64);
  ResizeNNBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const BlockOp& b = *block.block_list[0];
  const auto* rec = dynamic_cast<const ResizeNNParam*>(b.param.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->offset_w, 3);
  EXPECT_EQ(rec->offset_h, 5);
  EXPECT_FALSE(b.row_split);
  EXPECT_EQ(b.io.input.addr, kInputAddr);
}

TEST(ResizeNNBlock, RowBlocksCarryTheirFirstOutputRow) {
  // 10 rows of 32 bytes doubled, 4 rows fit: the bilinear row groups.
  auto op = MakeResize({1, 10, 8, 4}, {1, 20, 16, 4}, 4 * 32);
  ResizeNNBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 3u);
  // Each start is the sum of the output rows before it: 0, 6, then 6 + 6 = 12, and the last 8 rows
  // complete the 20.
  const int32_t first_out[] = {0, 6, 12};
  const int32_t out_rows[] = {6, 6, 8};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    const auto* rec = dynamic_cast<const ResizeNNParam*>(b.param.get());
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(b.row_split);
    EXPECT_EQ(b.start_row, first_out[i]);
    EXPECT_EQ(rec->output.shape.height, out_rows[i]);
    EXPECT_EQ(rec->offset_w, 3);
    EXPECT_EQ(rec->offset_h, 5);
    // Nearest neighbour blends no rows, so even a split block has no coefficient range.
    EXPECT_EQ(b.coeff_len, 0);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(ResizeNNBlock, DirectionOtherThanHIsRefused) {
  // Two depth slices: the generic rule cuts along D.
  auto op = MakeResize({2, 10, 8, 4}, {2, 20, 16, 4}, 4 * 32);
  // One slice is 10 * 8 * 4 = 320 bytes and doesn't fit 128, so a cut is needed; the refusal comes
  // from the chosen direction, reported as 4.
  ResizeNNBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "bilinear only support h direction blocking, now dir:4.");
  EXPECT_TRUE(block.block_list.empty());
}

}  // namespace
