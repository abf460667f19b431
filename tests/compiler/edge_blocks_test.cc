// Crop and pad tilings: block sizes, the float granule rule, and blocks that
// keep only the amounts at their own edges (dropping removed ones).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/edge_blocks.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::MakeRecordOp;
using compiler_test::RunRejectable;

TEST(CropBlock, FloatBlocksOnTheRamGranule) {
  const struct {
    const char* what;
    int32_t dir;
    bool out_on_chip;
    HxShape out;  // 4-byte float output
    int32_t planned;
    int32_t adjusted;  // 0: the size report
  } cases[] = {
      {"rows of 12 bytes", kDirH, true, {1, 40, 3, 1}, 20, 0},
      {"rows of 64 bytes", kDirH, true, {1, 40, 16, 1}, 5, 4},
      {"channels of 4 bytes, pf 16", kDirC, true, {1, 1, 1, 100}, 70, 64},
      {"output moved out", kDirH, false, {1, 40, 3, 1}, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CropBlock block;
    BlockBase& b = block.base_;
    b.first_dir = c.dir;
    b.input.dtype = vorda::VORDA_DTYPE_FP32;
    b.output.dtype = vorda::VORDA_DTYPE_FP32;
    b.output.on_chip = c.out_on_chip;
    b.output.shape = c.out;
    b.pf = 16;
    b.in_size = c.planned;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    if (c.adjusted == 0) {
      EXPECT_EQ(r.text, "adj block in_size has problem, now in_size = 0.");
    } else {
      EXPECT_FALSE(r.rejected) << r.text;
      EXPECT_EQ(b.in_size, c.adjusted);
    }
  }
}

// Rows of 32 bytes, 128 bytes of RAM: H entries 4, 4, 4.
constexpr HxShape kRows{1, 12, 4, 8};

TEST(CropBlock, BlocksInsideTheCutsAreDropped) {
  const struct {
    const char* what;
    int32_t before;
    int32_t after;
    std::vector<int32_t> out_rows;
    std::vector<int32_t> block_before;
    std::vector<int32_t> block_after;
    std::vector<uint64_t> in_offsets;
  } cases[] = {
      {"leading block dropped", 5, 0, {3, 4}, {1, 0}, {0, 0}, {128, 256}},
      {"trailing block removed", 0, 6, {4, 2}, {0, 0}, {0, 2}, {0, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HxShape out{1, 12 - c.before - c.after, 4, 8};
    auto op = MakeRecordOp<CropParam>(kRows, out, 1, 128);
    op.param.crop.h_before = c.before;
    op.param.crop.h_after = c.after;
    CropBlock block;
    block.BlockingProcess(&op.param, &op.engine, op.io, 0);
    ASSERT_EQ(block.block_list.size(), c.out_rows.size());
    uint64_t out_offset = 0;
    for (size_t i = 0; i < c.out_rows.size(); ++i) {
      SCOPED_TRACE(i);
      const BlockOp& b = *block.block_list[i];
      const auto& rec = dynamic_cast<const CropParam&>(*b.param);
      EXPECT_EQ(rec.output.shape.height, c.out_rows[i]);
      EXPECT_EQ(rec.crop.h_before, c.block_before[i]);
      EXPECT_EQ(rec.crop.h_after, c.block_after[i]);
      EXPECT_EQ(b.io.input.addr, kInputAddr + c.in_offsets[i]);
      EXPECT_EQ(b.io.output.addr, kOutputAddr + out_offset);
      out_offset += 32 * uint64_t(c.out_rows[i]);
    }
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

TEST(CropBlock, WholeOpAndTheChannelGranularityArgument) {
  {
    auto op = MakeRecordOp<CropParam>({1, 4, 4, 8}, {1, 2, 4, 8}, 1, 4096);
    op.param.crop.h_before = 2;
    CropBlock block;
    block.BlockingProcess(&op.param, &op.engine, op.io, 0);
    ASSERT_EQ(block.block_list.size(), 1u);
    EXPECT_EQ(dynamic_cast<const CropParam&>(*block.block_list[0]->param).crop.h_before, 2);
  }
  // 40 channels fit: without engine parameters the argument's 16 rounds them
  // to 32; an engine pf of 64 is more than fits.
  auto op = MakeRecordOp<CropParam>({1, 1, 1, 100}, {1, 1, 1, 100}, 1, 40);
  CropBlock by_argument;
  by_argument.BlockingProcess(&op.param, nullptr, op.io, 16);
  EXPECT_EQ(by_argument.base_.in_size, 32);
  EXPECT_EQ(CheckBlocks(op.param, op.io, by_argument.block_list), "");
  CropBlock by_engine;
  const auto r = RunRejectable([&] { by_engine.BlockingProcess(&op.param, &op.engine, op.io, 16); });
  EXPECT_EQ(r.text, "ram is can store channel(40) less pf(64), not support blocking.");
}

TEST(PadBlock, CapacitiesOfInputAndSplitOutput) {
  auto op = MakeRecordOp<PadParam>({1, 10, 16, 64}, {1, 12, 18, 64}, 1, 4096);
  const struct {
    const char* what;
    uint8_t out_ram_mode;
    HxShape cap;
  } cases[] = {
      {"input only", 0, {0, 4, 6, 25}},
      {"output split", 1, {0, 3, 5, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    op.io.output.ram_mode = c.out_ram_mode;
    op.io.output.ram_size = 4096;
    PadBlock block;
    block.InputAdapter(&op.param, &op.engine, op.io);
    EXPECT_EQ(block.base_.max_cap.depth, c.cap.depth);
    EXPECT_EQ(block.base_.max_cap.height, c.cap.height);
    EXPECT_EQ(block.base_.max_cap.width, c.cap.width);
    EXPECT_EQ(block.base_.max_cap.channel, c.cap.channel);
  }
}

TEST(PadBlock, NegativeAmountsDropBlocks) {
  {
    // Slices of 32 bytes, 128 bytes of RAM: D entries 4, 4, 4; 5 slices removed before.
    auto op = MakeRecordOp<PadParam>({12, 1, 4, 8}, {7, 1, 4, 8}, 1, 128);
    op.param.pad.d_before = -5;
    PadBlock block;
    block.BlockingProcess(&op.param, nullptr, op.io, 64);
    ASSERT_EQ(block.block_list.size(), 2u);
    const BlockOp& first = *block.block_list[0];
    const auto& rec = dynamic_cast<const PadParam&>(*first.param);
    EXPECT_EQ(rec.pad.d_before, -1);
    EXPECT_EQ(rec.output.shape.depth, 3);
    EXPECT_EQ(first.io.input.addr, kInputAddr + 128);
    EXPECT_EQ(first.io.output.addr, kOutputAddr);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
  {
    // H entries 4, 4, 4 with 6 rows removed after: the last entry goes, the
    // second keeps -2.
    auto op = MakeRecordOp<PadParam>(kRows, {1, 6, 4, 8}, 1, 128);
    op.param.pad.h_after = -6;
    PadBlock block;
    block.BlockingProcess(&op.param, nullptr, op.io, 64);
    ASSERT_EQ(block.block_list.size(), 2u);
    const auto& rec = dynamic_cast<const PadParam&>(*block.block_list[1]->param);
    EXPECT_EQ(rec.pad.h_after, -2);
    EXPECT_EQ(rec.output.shape.height, 2);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

TEST(PadBlock, AddedRowsGoToTheEdgeBlocks) {
  auto op = MakeRecordOp<PadParam>(kRows, {1, 15, 4, 8}, 1, 128);
  op.param.pad.h_before = 1;
  op.param.pad.h_after = 2;
  PadBlock block;
  block.BlockingProcess(&op.param, nullptr, op.io, 64);
  ASSERT_EQ(block.block_list.size(), 3u);
  const int32_t rows[] = {5, 4, 6};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(block.block_list[i]->param->output.shape.height, rows[i]);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(PadBlock, PresetShapeCutsAlongBothPresetDirections) {
  // Preset blocks of 6 rows, then 2 columns: the second pass follows W.
  auto op = MakeRecordOp<PadParam>(kRows, kRows, 1, 4096);
  PadBlock block;
  block.base_.preset_shape = 1;
  block.base_.max_cap = HxShape{0, 6, 2, 0};
  block.BlockingProcess(&op.param, nullptr, op.io, 64);
  ASSERT_EQ(block.block_list.size(), 4u);
  for (const auto& b : block.block_list) {
    EXPECT_EQ(b->param->input0.shape.height, 6);
    EXPECT_EQ(b->param->input0.shape.width, 2);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

}  // namespace
