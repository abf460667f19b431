// Slice and cyclic-pad tilings: direction rules, the H blocks that keep the
// step pattern, and the wrap-around blocks of the cyclic pad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/slice_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

using SliceOp = compiler_test::RecordOp<SliceParam>;

// Steps come in the order D, H, W, C, and the begins stay as MakeRecordOp leaves them. The default
// pf of 64 is above the channel room of the small RAM sizes used below, which keeps C blocking out
// unless a case passes a smaller pf.
SliceOp MakeSlice(HxShape in, HxShape out, uint32_t ram, std::vector<int32_t> steps, uint8_t pf = 64) {
  auto op = compiler_test::MakeRecordOp<SliceParam>(in, out, 1, ram, pf);
  op.param.step_d = steps[0];
  op.param.step_h = steps[1];
  op.param.step_w = steps[2];
  op.param.step_c = steps[3];
  return op;
}

// The input takes 4 x 4 x 4 = 64 bytes and the RAM holds 64, so an exact fit must count as
// fitting.
TEST(SliceBlock, OpThatFitsIsOneBlock) {
  auto op = MakeSlice({1, 4, 4, 4}, {1, 2, 2, 4}, 64, {1, 2, 2, 1});
  op.param.begin_h = 1;
  SliceBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  // The block's record must still be a SliceParam behind its base pointer, since a copy cut down
  // to the base type would lose the begins and steps.
  const auto* rec = dynamic_cast<const SliceParam*>(block.block_list[0]->param.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->begin_h, 1);
  EXPECT_EQ(rec->step_w, 2);
  EXPECT_EQ(block.block_list[0]->io.input.addr, kInputAddr);
  EXPECT_EQ(block.block_list[0]->io.input.len, 64u);
}

TEST(SliceBlock, DirectionRule) {
  // Input 1 x 20 x 4 x 4 bytes (320); one H row is 16 bytes, one W column
  // 80, one channel plane 80, so 144 bytes hold 0 slices of D, 9 rows, 1
  // column and 1 channel.
  const struct {
    const char* what;
    std::vector<int32_t> steps;
    int32_t dir;
    // Expected h_step_split, true where H is cut although its step is 2 and false where the cut
    // runs along a direction of step 1.
    bool h_split;
    std::string report;
  } cases[] = {
      {"all steps 1: D has no room, H is taken", {1, 1, 1, 1}, kDirH, false, ""},
      {"H step 3 is skipped, W is taken", {1, 3, 1, 1}, kDirW, false, ""},
      {"C below pf: H is cut across its step", {2, 2, 2, 1}, kDirH, true, ""},
      {"every step 2 or more", {2, 2, 2, 2}, kDirNone, false, "con not find valid direction blocking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeSlice({1, 20, 4, 4}, {1, 10, 2, 2}, 144, c.steps);
    SliceBlock block;
    // InputAdapter alone settles the capacities and the direction, so the rule is tested without
    // cutting any block.
    const auto r = RunRejectable([&] { block.InputAdapter(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    // A refused row is judged by its report alone; its dir value is not compared.
    if (!c.report.empty()) continue;
    EXPECT_EQ(block.base_.max_cap.depth, 0);
    EXPECT_EQ(block.base_.max_cap.height, 9);
    EXPECT_EQ(block.base_.max_cap.width, 1);
    EXPECT_EQ(block.base_.first_dir, c.dir);
    EXPECT_EQ(block.h_step_split, c.h_split);
  }
}

// The taken rows are 2, 5, 8, 11, 14 and 17, and the blocks together must produce exactly these
// six, in order.
TEST(SliceBlock, RowBlocksKeepTheStepPattern) {
  // Begin 2, step 3 over 20 rows of 16 bytes, 9 rows per block: rows 2-8,
  // 9-17 and 18-19 with begins 0, 2, 2 and 3, 3, 0 output rows.
  auto op = MakeSlice({1, 20, 4, 4}, {1, 6, 2, 2}, 144, {1, 3, 2, 2});
  op.param.begin_h = 2;
  SliceBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 3u);
  const int32_t rows[] = {7, 9, 2};
  const uint64_t first_row[] = {2, 9, 18};
  // A begin is the distance from the block's first row to the next taken row: 11 - 9 = 2 for the
  // second block and 20 - 18 = 2 for the third. The first block starts on taken row 2 itself,
  // hence begin 0 and 7 rows instead of 9.
  const int32_t begins[] = {0, 2, 2};
  // Rows 18 and 19 lie between taken row 17 and the next step at 20, so the last block is listed
  // with an empty output.
  const int32_t out_rows[] = {3, 3, 0};
  const uint64_t first_out[] = {0, 3, 6};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    const auto& rec = static_cast<const SliceParam&>(*b.param);
    EXPECT_EQ(rec.input0.shape.height, rows[i]);
    EXPECT_EQ(rec.begin_h, begins[i]);
    EXPECT_EQ(rec.step_h, 3);
    EXPECT_EQ(rec.output.shape.height, out_rows[i]);
    EXPECT_EQ(b.io.input.addr, kInputAddr + first_row[i] * 16);
    EXPECT_EQ(b.io.input.len, uint32_t(rows[i]) * 16);
    // An output row is 2 x 2 = 4 bytes, and the offset counts the output rows of the earlier
    // blocks, not their input rows.
    EXPECT_EQ(b.io.output.addr, kOutputAddr + first_out[i] * 4);
  }
}

TEST(SliceBlock, BeginBeyondTheFirstBlockSkipsIt) {
  // Begin 10 with blocks of 6 rows: the first block holds no taken row, the
  // second starts at its row 4 and is the first block made.
  auto op = MakeSlice({1, 20, 4, 4}, {1, 4, 2, 2}, 96, {1, 3, 2, 2});
  op.param.begin_h = 10;
  SliceBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_FALSE(block.block_list.empty());
  const BlockOp& b = *block.block_list[0];
  const auto& rec = static_cast<const SliceParam&>(*b.param);
  EXPECT_EQ(rec.input0.shape.height, 2);
  EXPECT_EQ(rec.begin_h, 0);
  EXPECT_EQ(b.io.input.addr, kInputAddr + 10 * 16);
  // Trimming the first block does not shift the grid: the next one starts at the 6-row boundary
  // 12, not at 10 + 6 = 16.
  EXPECT_EQ(block.block_list[1]->io.input.addr, kInputAddr + 12 * 16);
}

TEST(SliceBlock, StepOneSplitsMatchTheCheckedLayout) {
  // Steps of 1 along every direction: plain blocks along the chosen one.
  const struct {
    const char* what;
    HxShape in;
    uint32_t ram;
    uint8_t pf;
  } cases[] = {
      {"H", {1, 20, 4, 4}, 144, 64},
      {"D", {4, 5, 4, 4}, 200, 64},
      {"C", {1, 1, 4, 64}, 64, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Input and output shapes are equal, as steps of 1 take every element. In the D case a slice
    // is 5 x 4 x 4 = 80 bytes, so 200 bytes hold 2 of the 4 slices; in the C case 64 / 4 = 16
    // channels reach the pf of 4.
    auto op = MakeSlice(c.in, c.in, c.ram, {1, 1, 1, 1}, c.pf);
    SliceBlock block;
    block.BlockingProcess(&op.param, &op.engine, op.io);
    // Guards the layout check below against passing on an op that was never split.
    EXPECT_GT(block.block_list.size(), 1u);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

using CycleOp = SliceOp;

// Cyclic offsets are the record's begins.
CycleOp MakeCyclePad(HxShape in, uint32_t ram, std::vector<int32_t> offsets) {
  // The pad rotates the data without changing its size, so one shape serves as input and output
  // and all steps are 1.
  auto op = MakeSlice(in, in, ram, {1, 1, 1, 1});
  op.param.begin_d = offsets[0];
  op.param.begin_h = offsets[1];
  op.param.begin_w = offsets[2];
  op.param.begin_c = offsets[3];
  return op;
}

TEST(CyclePadBlock, HCutThroughItsOffsetWrapsAround) {
  // 10 rows of 16 bytes, H offset 3, 4 rows fit and 3 channels (below pf):
  // rows 3-6 and 7-9, then rows 0-2, written one after the other.
  auto op = MakeCyclePad({1, 10, 2, 8}, 64, {0, 3, 1, 0});
  CyclePadBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_TRUE(block.h_step_split);
  ASSERT_EQ(block.block_list.size(), 3u);
  const int32_t rows[] = {4, 3, 3};
  const uint64_t first_row[] = {3, 7, 0};
  const uint64_t first_out[] = {0, 4, 7};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    const auto& rec = static_cast<const SliceParam&>(*b.param);
    EXPECT_EQ(rec.input0.shape.height, rows[i]);
    EXPECT_EQ(rec.output.shape.height, rows[i]);
    // The order of the blocks already carries out the wrap along H, so a begin left in a block
    // would rotate its rows a second time. Each block still spans the full width, so the W offset
    // of 1 stays in its record.
    EXPECT_EQ(rec.begin_h, 0);
    EXPECT_EQ(rec.begin_w, 1);
    EXPECT_EQ(b.io.input.addr, kInputAddr + first_row[i] * 16);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + first_out[i] * 16);
  }
}

TEST(CyclePadBlock, DirectionRule) {
  // 64 bytes of RAM and pf 64: no channel block fits.
  const struct {
    const char* what;
    HxShape in;
    std::vector<int32_t> offsets;
    int32_t dir;
    std::string report;
  } cases[] = {
      {"no offsets: H after D", {2, 10, 2, 8}, {0, 0, 0, 0}, kDirH, ""},
      {"offset along H: W", {1, 10, 8, 2}, {0, 2, 0, 0}, kDirW, ""},
      {"D of 1 falls back to H", {1, 10, 2, 8}, {1, 3, 1, 0}, kDirH, ""},
      {"H of 1 falls back to W", {2, 1, 10, 8}, {1, 1, 1, 0}, kDirW, ""},
      {"no fallback", {2, 2, 10, 8}, {1, 1, 1, 0}, kDirNone, "con not find valid direction blocking."},
      {"offsets everywhere", {1, 10, 2, 8}, {1, 1, 1, 1}, kDirInvalid, "con not find valid direction blocking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeCyclePad(c.in, 64, c.offsets);
    CyclePadBlock block;
    // The whole process runs here, so a refusal must also stop the cutting and leave the list
    // empty.
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    // The direction is compared for accepted rows only. In the two fallback rows the direction
    // taken has an offset of its own, 3 along H and 1 along W.
    if (c.report.empty()) {
      EXPECT_EQ(block.base_.first_dir, c.dir);
    } else {
      EXPECT_TRUE(block.block_list.empty());
    }
  }
}

}  // namespace
