// Tensor-engine tiling core: fit test, capacities, direction choice, block
// sizes, per-block transfer steps and before/after amounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/tiling.h"

namespace {

using namespace vorda::backend;
using compiler_test::MakeTensorOp;
using compiler_test::RunRejectable;

// Reduces a block list to its input sizes; output sizes, starts and overlaps are not compared
// through it.
std::vector<int32_t> Sizes(const std::vector<BlockOut>& list) {
  std::vector<int32_t> sizes;
  for (const auto& e : list) sizes.push_back(e.in_size);
  return sizes;
}

// The tests compare this text with the whole report, so it has to match letter for letter,
// spelling included.
const char kNoDirection[] =
    "can not find valid blocking direction, reason mabye: the size of kernel is more than input.";

TEST(TeBlockInputStage, WorkedValues) {
  const struct {
    const char* what;
    HxShape shape;
    uint32_t ram;
    uint8_t pf;
    // Decides what happens when only the output is too large. With 1024 output bytes against 512
    // of RAM, mode 0 leaves the op without a direction, while mode 2 selects H even though the
    // input fits and all 8 rows form one block.
    uint8_t out_ram_mode;
    uint32_t out_ram;
    int32_t first;
    int32_t second;
    std::vector<int32_t> sizes;  // out_list after BlockAlgorithm
    std::string report;          // or the rejection
  } cases[] = {
      {"fits", {1, 4, 4, 8}, 1024, 64, 0, 0, kDirNone, kDirNone, {}, ""},
      {"rows of 16", {1, 100, 16, 64}, 16384, 64, 0, 0, kDirH, kDirNone, {16, 16, 16, 16, 16, 16, 4}, ""},
      {"one row: columns", {1, 1, 200, 64}, 6400, 64, 0, 0, kDirW, kDirNone, {100, 100}, ""},
      {"rows of the kernel, then columns", {1, 5, 200, 64}, 6400, 64, 0, 0, kDirH, kDirW, {1, 1, 1, 1, 1}, ""},
      {"channels 40 -> 32", {1, 1, 1, 100}, 40, 16, 0, 0, kDirC, kDirNone, {32, 32, 32, 4}, ""},
      {"channels 40 below pf 64", {1, 1, 1, 100}, 40, 64, 0, 0, kDirC, kDirNone, {},
       "ram is can store channel(40) less pf(64), not support blocking."},
      {"no direction", {1, 10, 10, 100}, 50, 64, 0, 0, kDirInvalid, kDirNone, {}, kNoDirection},
      {"depth slices", {4, 8, 8, 16}, 2048, 64, 0, 0, kDirD, kDirNone, {2, 2}, ""},
      {"output too large, no banks", {1, 8, 8, 16}, 4096, 64, 0, 512, kDirNone, kDirNone, {}, ""},
      {"output too large, banks", {1, 8, 8, 16}, 4096, 64, 2, 512, kDirH, kDirNone, {8}, ""},
      {"no input RAM", {1, 8, 8, 16}, 0, 64, 0, 0, kDirNone, kDirNone, {}, "please check input ram alloc status."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Elements are one byte here. For 1 x 100 x 16 x 64 a row takes 16 x 64 = 1024 bytes, so 16384
    // bytes hold 16 rows and 100 rows become six blocks of 16 and one of 4. Channel blocks are
    // also rounded down to a multiple of pf: room for 40 with pf 16 gives 32.
    auto op = MakeTensorOp(c.shape, 1, c.ram, c.pf, 0, c.out_ram_mode, c.out_ram);
    TeBlock block;
    // The order matters: BlockAlgorithm cuts by the direction and size that InputAdapter leaves in
    // base_. Both run under the same capture, so a refusal by either one ends up in the report.
    const auto r = RunRejectable([&] {
      block.InputAdapter(&op.param, &op.engine, op.io);
      block.BlockAlgorithm();
    });
    // Compared for accepted rows too, where the empty text shows that nothing was refused.
    EXPECT_EQ(r.text, c.report);
    if (!c.report.empty()) {
      EXPECT_NE(r.printed.out.find(compiler_test::ReportTail(c.report)), std::string::npos) << r.printed.out;
      continue;
    }
    EXPECT_EQ(block.base_.first_dir, c.first);
    EXPECT_EQ(block.base_.second_dir, c.second);
    // The type depends on the first direction only, so it is 1 with or without a second one.
    EXPECT_EQ(block.base_.block_type, c.first == kDirNone ? 0u : 1u);
    EXPECT_EQ(Sizes(block.out_list), c.sizes);
  }
}

// Checks the values handed from the input stage to the cutting stage. The plain TeBlock has a
// kernel of 1, so the block size equals the capacity of 16 rows.
TEST(TeBlockInputStage, RowsOf16HaveTheirParameters) {
  auto op = MakeTensorOp({1, 100, 16, 64}, 1, 16384);
  TeBlock block;
  block.InputAdapter(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.max_cap.height, 16);
  EXPECT_EQ(block.base_.in_size, 16);
  EXPECT_EQ(block.base_.extent, 100);
  EXPECT_EQ(block.base_.dir_kernel, 1);
  EXPECT_EQ(block.base_.pf, 64);
}

// A sliding window along H and W with the given kernel; overlap = kernel - stride.
class WindowBlock : public TeBlock {
 public:
  WindowBlock(int32_t kh, int32_t kw) {
    kernel = {1, kh, kw, 1};
    // No stride is set here, so the overlap of kernel - 1 fits a stride of 1 only. Both shapes are
    // in the order D, H, W, C.
    overlap = {0, kh - 1, kw - 1, 0};
  }
};

TEST(TeBlockInputStage, WindowRowsOverlap) {
  // Kernel 3, stride 1, E 10, n 6: two blocks of 6 rows at rows 0 and 4.
  auto op = MakeTensorOp({1, 10, 4, 4}, 1, 96);
  WindowBlock block(3, 1);
  block.InputAdapter(&op.param, &op.engine, op.io);
  // The next block starts in_size - overlap = 6 - 2 = 4 rows further on, and rows 4 to 9 then end
  // exactly at the op's last row.
  block.BlockAlgorithm();
  ASSERT_EQ(Sizes(block.out_list), (std::vector<int32_t>{6, 6}));
  // Rows 4 and 5 are read by both blocks; without them the windows starting at those rows of the
  // first block would be incomplete.
  EXPECT_EQ(block.out_list[0].overlap, 2);
  const BlockList blocks = block.OutAdapterH(&op.param, op.io);
  ASSERT_EQ(blocks.size(), 2u);
  const uint64_t row = 4 * 4;
  EXPECT_EQ(blocks[0]->io.input.addr, compiler_test::kInputAddr);
  EXPECT_EQ(blocks[1]->io.input.addr, compiler_test::kInputAddr + 4 * row);
  EXPECT_EQ(blocks[1]->io.input.len, 6 * row);
}

TEST(TeBlockInputStage, WindowThatDoesNotFitIsRefused) {
  // Two rows fit the RAM but the kernel needs three: with W 2 not even one
  // window fits (9 > 2 * 2), with W 10 the op goes by rows of 3, then columns.
  auto narrow = MakeTensorOp({1, 10, 2, 8}, 1, 32);
  WindowBlock a(3, 3);
  const auto r = RunRejectable([&] { a.InputAdapter(&narrow.param, &narrow.engine, narrow.io); });
  EXPECT_EQ(r.text, kNoDirection);

  auto wide = MakeTensorOp({1, 10, 10, 8}, 1, 160);
  WindowBlock b(3, 3);
  b.InputAdapter(&wide.param, &wide.engine, wide.io);
  EXPECT_EQ(b.base_.first_dir, kDirH);
  EXPECT_EQ(b.base_.second_dir, kDirW);
  // The block keeps the 3 rows a window needs although only 160 / 80 = 2 full rows fit. The second
  // cut along W makes up for it: a column of 3 rows takes 3 x 8 = 24 bytes, so 6 columns fit.
  EXPECT_EQ(b.base_.in_size, 3);
}

TEST(TeBlockAlgorithm, RefusesStepsThatDoNotAdvanceAndBlocksBelowTheKernel) {
  const struct {
    int32_t in_size, kernel, stride, overlap, step_cut;
    std::string report;
  } cases[] = {
      {4, 1, 1, 4, 0, "block step is not positive: in_size(4), overlap(4), step_cut(0)."},
      {6, 3, 1, 2, 4, "block step is not positive: in_size(6), overlap(2), step_cut(4)."},
      {2, 3, 1, 0, 0, "block in_size(2) is less than kernel(3)."},
  };
  for (const auto& c : cases) {
    // The parameters are written straight into base_, without InputAdapter, to reach combinations
    // that test the guards directly. The step is in_size - overlap - step_cut, giving 4 - 4 - 0 =
    // 0 and 6 - 2 - 4 = 0 in the first two rows; with such a step the next block would start where
    // the last one did. The third row advances by 2 but cannot hold a kernel of 3.
    TeBlock block;
    block.base_.first_dir = kDirH;
    block.base_.in_size = c.in_size;
    block.base_.dir_kernel = c.kernel;
    block.base_.dir_stride = c.stride;
    block.base_.dir_overlap = c.overlap;
    block.base_.step_cut = c.step_cut;
    block.base_.extent = 20;
    const auto r = RunRejectable([&] { block.BlockAlgCommon(); });
    EXPECT_EQ(r.text, c.report);
  }
}

TEST(TeBlockAlgorithm, InSizeZeroIsRefused) {
  TeBlock block;
  block.base_.first_dir = kDirW;
  // A block of no columns could never cover the extent, so the size adjustment refuses it before
  // any cutting.
  block.base_.in_size = 0;
  const auto r = RunRejectable([&] { block.AdjBlockSize(); });
  EXPECT_EQ(r.text, "adj block in_size has problem, now in_size = 0.");
}

TEST(TeBlockTransfers, RowStepsSkipTheOtherBlocksRowsPerDepthSlice) {
  for (int32_t depth : {1, 3}) {
    SCOPED_TRACE(depth);
    auto op = MakeTensorOp({depth, 8, 4, 2}, 1, 1 << 20);
    TeBlock block;
    // With out_list filled by hand, SetOpParam takes the place of InputAdapter and gives the block
    // the op's shapes.
    block.SetOpParam(&op.param);
    block.out_list = {{4, 4, 0, 0}, {4, 4, 0, 0}};
    const BlockList blocks = block.OutAdapterH(&op.param, op.io);
    ASSERT_EQ(blocks.size(), 2u);
    const DataInfo& in = blocks[1]->io.input;
    EXPECT_EQ(in.addr, compiler_test::kInputAddr + 4 * 8);
    EXPECT_EQ(in.len, 32u);
    EXPECT_EQ(in.loop, uint32_t(depth));
    // A row is 4 x 2 = 8 bytes, so the gap is the other block's 4 rows, 32 bytes, once per depth
    // slice. With a single slice there is nothing to skip and the stride is 0.
    EXPECT_EQ(in.stride, depth == 1 ? 0u : 32u);
    EXPECT_EQ(blocks[1]->io.output.addr, compiler_test::kOutputAddr + 4 * 8);
  }
}

TEST(TeBlockTransfers, RamOffsetsOfTensorsKeptInRam) {
  // Op (2, 4, 8, 4) of bytes, the output kept in RAM, split in two halves.
  // D and H replace the offset, W and C add to what the block had.
  const struct {
    int32_t dir;
    uint64_t offset_before;
    uint64_t second_offset;
  } cases[] = {
      {kDirD, 5, 1 * 4 * 8 * 4},      // start 1 x (H W C)
      {kDirH, 5, 2 * 2 * 8 * 4},      // start 2 x D x (W C)
      {kDirW, 5, 5 + 4 * 4 * 4},      // + start 4 x H x C
      {kDirC, 5, 5 + 2 * 2 * 4 * 8},  // + start 2 x D H W
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto op = MakeTensorOp({2, 4, 8, 4}, 1, 1 << 20);
    // Only the output is kept in RAM, so its offset alone may move between blocks.
    op.io.output.in_ram = 1;
    op.io.output.ram_offset = c.offset_before;
    TeBlock block;
    block.SetOpParam(&op.param);
    // Gives 1 for D, 2 for H, 4 for W and 2 for C, which is also the start of the second block.
    const int32_t half = ExtentAlong(op.param.input0.shape, c.dir) / 2;
    block.out_list = {{half, half, 0, 0}, {half, half, 0, 0}};
    block.base_.first_dir = c.dir;
    BlockList blocks;
    block.OutputAdapter(&op.param, op.io, blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]->io.output.ram_offset, c.second_offset);
    EXPECT_EQ(blocks[1]->io.input.ram_offset, 0u);  // moved by DMA: not kept in RAM

    block.base_.preset_shape = 1;  // preset shapes leave the offsets alone
    // Runs on the list of the first call, which must be replaced and not extended: with appended
    // blocks, entry 1 would still carry the moved offset.
    block.OutputAdapter(&op.param, op.io, blocks);
    EXPECT_EQ(blocks[1]->io.output.ram_offset, c.offset_before);
  }
}

TEST(TeBlockOutAdapter, ChannelsSplitKeepABroadcastSecondInput) {
  for (int32_t extra_c : {1, 10}) {
    SCOPED_TRACE(extra_c);
    auto op = MakeTensorOp({1, 2, 2, 10}, 2, 1 << 20);
    op.param.input1.shape = {1, 2, 2, extra_c};
    op.param.input1.dtype = 2;
    // The second input has 2 x 2 positions of extra_c two-byte elements, which makes 8 * extra_c
    // bytes.
    op.io.extra_input = compiler_test::CallerTensor(0x80000000, 8 * extra_c, 2, 1 << 20);
    TeBlock block;
    block.SetOpParam(&op.param);
    block.out_list = {{4, 4, 0, 0}, {4, 4, 0, 0}, {2, 2, 0, 0}};
    const BlockList blocks = block.OutAdapterC(&op.param, op.io);
    ASSERT_EQ(blocks.size(), 3u);
    const int32_t sizes[] = {4, 4, 2};
    const uint64_t first_channel[] = {0, 4, 8};
    for (size_t i = 0; i < 3; ++i) {
      const BaseOpParam& p = *blocks[i]->param;
      EXPECT_EQ(p.input0.shape.channel, sizes[i]);
      EXPECT_EQ(p.output.shape.channel, sizes[i]);
      // A channel extent of 1 is broadcast, so each block needs the whole second input: its size
      // stays 1 and its address does not move. With 10 channels it is cut like the first input.
      EXPECT_EQ(p.input1.shape.channel, extra_c == 1 ? 1 : sizes[i]);
      EXPECT_EQ(blocks[i]->io.input.addr, compiler_test::kInputAddr + first_channel[i] * 2);
      EXPECT_EQ(blocks[i]->io.input.len, uint32_t(sizes[i] * 2));
      EXPECT_EQ(blocks[i]->io.input.loop, 4u);
      // The transfer copies a run of channels at each of the 4 positions and skips the rest, for
      // example (10 - 4) * 2 = 12 bytes after a run of 8.
      EXPECT_EQ(blocks[i]->io.input.stride, uint64_t(10 - sizes[i]) * 2);
      EXPECT_EQ(blocks[i]->io.extra_input.addr, 0x80000000 + (extra_c == 1 ? 0 : first_channel[i] * 2));
    }
  }
}

TEST(TeBlockOutAdapter, NoDirectionLeavesTheListAlone) {
  auto op = MakeTensorOp({1, 4, 4, 4}, 1, 1024);
  for (int32_t dir : {kDirNone, kDirInvalid}) {
    TeBlock block;
    block.base_.first_dir = dir;
    // A filled out_list makes sure that the direction, not a lack of sizes, is what keeps the list
    // untouched.
    block.out_list = {{2, 2, 0, 0}};
    BlockList list(1, std::make_shared<BlockOp>());
    const BlockOp* before = list[0].get();
    block.OutputAdapter(&op.param, op.io, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].get(), before);
  }
  // A fresh block has an empty out_list, so the adapter returns no blocks.
  TeBlock block;
  EXPECT_TRUE(block.OutAdapterW(&op.param, op.io).empty());
}

TEST(TeBlockAmounts, PopBackKeepsTheFirstEntry) {
  const struct {
    std::vector<int32_t> sizes;
    int after;
    std::vector<int32_t> left;
    int after_left;
  } cases[] = {
      {{4, 4, 4, 2}, 3, {4, 4, 4}, 1},
      {{4, 4, 4, 2}, 7, {4, 4}, 1},
      {{4, 4, 4, 2}, 1, {4, 4, 4, 2}, 1},
      {{4}, 9, {4}, 9},
  };
  for (const auto& c : cases) {
    TeBlock block;
    for (int32_t s : c.sizes) block.out_list.push_back({s, s, 0, 0});
    int after = c.after;
    // Drops entries from the end while the amount covers them and writes back the rest. From {4,
    // 4, 4, 2} an amount of 7 removes 2 and then 4, leaving 1; an amount of 1 cannot cover the 2
    // and removes nothing. A single entry stays, and its amount of 9 is left whole.
    block.BlockOutPopBack(after);
    EXPECT_EQ(Sizes(block.out_list), c.left) << c.after;
    EXPECT_EQ(after, c.after_left) << c.after;
  }
}

TEST(TeBlockAmounts, PopFrontAndPadParam) {
  TeBlock block;
  block.out_list = {{4, 4, 0, 0}, {4, 4, 0, 0}, {3, 3, 0, 0}};
  int before = 5;
  bool taken = false;
  // The first block of 4 is covered by the 5, so it is taken and 1 remains for the next block.
  // That 1 does not cover the second block, which therefore has to be made.
  EXPECT_TRUE(block.BlockOutPopFront(0, before, taken));
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(block.BlockOutPopFront(1, before, taken));
  EXPECT_EQ(before, 1);

  BlockPadParam bp;
  // Index 1 counts as first because the block before it was taken. The after amount of 2 is
  // withheld since another block follows.
  block.SetPadParam(1, before, 2, taken, bp);  // first block made, after the taken one
  EXPECT_TRUE(bp.is_first);
  EXPECT_FALSE(bp.is_last);
  EXPECT_EQ(bp.before, 1);
  EXPECT_EQ(bp.after, 0);
  EXPECT_EQ(bp.size, 4);
  // With nothing taken, index 2 is only the last block, so the before amount passed in is dropped
  // and the after amount kept.
  block.SetPadParam(2, 1, 2, false, bp);
  EXPECT_FALSE(bp.is_first);
  EXPECT_TRUE(bp.is_last);
  EXPECT_EQ(bp.before, 0);
  EXPECT_EQ(bp.after, 2);

  // A lone block is first and last at once and carries both amounts.
  TeBlock single;
  single.out_list = {{7, 7, 0, 0}};
  single.SetPadParam(0, 1, 2, false, bp);
  EXPECT_TRUE(bp.is_first && bp.is_last);
  EXPECT_EQ(bp.before, 1);
  EXPECT_EQ(bp.after, 2);
}

TEST(TeBlockAmounts, PaddingOfOneBlock) {
  const struct {
    const char* what;
    BlockPadParam bp;
    int32_t before, after;  // the op's amounts before the call
    int32_t new_before, new_after;
    int result;
  } cases[] = {
      {"first", {true, false, false, 1, 0, 8}, 1, 2, 1, 0, 7},
      {"last", {false, true, false, 0, 2, 8}, 1, 2, 0, 2, 6},
      {"middle", {false, false, false, 0, 0, 8}, 1, 2, 0, 0, 8},
      {"first, size kept", {true, false, true, 1, 0, 8}, 1, 2, 1, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeBlock block;
    PadShape pad;
    pad.w_before = c.before;
    pad.w_after = c.after;
    // The call clears the amount on a side that the block does not touch and returns the block's
    // size less the amounts it keeps: 8 - 1 = 7 for the first, 8 - 2 = 6 for the last. The third
    // flag returns the size of 8 unreduced, while the amounts are still set.
    EXPECT_EQ(block.SetPaddingW(pad, c.bp), c.result);
    EXPECT_EQ(pad.w_before, c.new_before);
    EXPECT_EQ(pad.w_after, c.new_after);
    EXPECT_EQ(pad.h_before, 0);
  }
}

}  // namespace
