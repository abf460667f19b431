// Block core: directions and splits from a preset block shape, loading an op
// into the tiling state, scale ratios.
#include <gtest/gtest.h>

#include <vector>

#include "compiler_test/capture.h"
#include "tavcompiler/tiling.h"

namespace {

using namespace vorda::backend;
using compiler_test::RunRejectable;

// A nonzero extent in the preset shape marks a direction, taken in the order D, H, W, C. The size
// itself does not matter: {1, 0, 0, 1} still yields D and C. An all-zero shape leaves both
// directions at none and block_type at 0.
TEST(BlockCore, DirectionsFromAPresetShape) {
  const struct {
    HxShape shape;
    int32_t first;
    int32_t second;
    uint32_t block_type;
  } cases[] = {
      {{0, 8, 0, 0}, kDirH, kDirNone, 1},
      {{2, 8, 0, 0}, kDirD, kDirH, 1},
      {{0, 8, 16, 0}, kDirH, kDirW, 1},
      {{0, 0, 0, 0}, kDirNone, kDirNone, 0},
      {{1, 0, 0, 1}, kDirD, kDirC, 1},  // the default capacity
      {{0, 0, 5, 3}, kDirW, kDirC, 1},
  };
  for (const auto& c : cases) {
    TeBlock block;
    block.CalBlockDir(c.shape);
    EXPECT_EQ(block.base_.first_dir, c.first) << c.shape.depth << c.shape.height << c.shape.width << c.shape.channel;
    EXPECT_EQ(block.base_.second_dir, c.second);
    EXPECT_EQ(block.base_.block_type, c.block_type);
  }
}

// H, W and C are all set here, one more than the two directions the state can hold. The report
// must also be printed, with the source position at the very start of the output.
TEST(BlockCore, AThirdPresetDirectionIsRefused) {
  TeBlock block;
  const auto r = RunRejectable([&] { block.CalBlockDir(HxShape{0, 8, 16, 4}); });
  ASSERT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "current only support 2-d blocking.");
  EXPECT_EQ(r.printed.out.rfind("[block.cc:", 0), 0u) << r.printed.out;
  EXPECT_NE(r.printed.out.find("] [CalBlockDir()] " + compiler_test::ReportTail(r.text)), std::string::npos)
      << r.printed.out;
}

// Blocks take the preset size until the extent runs out, and the last one keeps the rest: 10 by 4
// gives 4, 4, 2. An extent of 0 gives an empty list. Without overlap, input and output sizes are
// equal.
TEST(BlockCore, SplitIntoAPresetSize) {
  const struct {
    int32_t extent;
    int32_t size;
    std::vector<int32_t> sizes;
  } cases[] = {{10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {3, 4, {3}}, {0, 4, {}}};
  for (const auto& c : cases) {
    TeBlock block;
    block.base_.input.shape = {1, 1, c.extent, 1};
    block.SetOutList(HxShape{0, 0, c.size, 0}, kDirW);
    std::vector<int32_t> in, out;
    for (const auto& e : block.out_list) {
      in.push_back(e.in_size);
      out.push_back(e.out_size);
      EXPECT_EQ(e.start, 0);
      EXPECT_EQ(e.overlap, 0);
    }
    EXPECT_EQ(in, c.sizes) << c.extent;
    EXPECT_EQ(out, c.sizes) << c.extent;
  }

  TeBlock block;
  auto r = RunRejectable([&] { block.SetOutList(HxShape{}, 0); });
  EXPECT_EQ(r.text, "not support block direction!!!");
  // This preset holds no H size, so a cut along H would advance by 0 rows each time.
  r = RunRejectable([&] { block.SetOutList(HxShape{1, 0, 0, 1}, kDirH); });
  EXPECT_TRUE(r.rejected) << "a size of 0 must not make an endless list";
}

TEST(BlockCore, IsBlocking) {
  EXPECT_FALSE(BaseBlock::IsBlocking(0));
  EXPECT_FALSE(BaseBlock::IsBlocking(-1));
  for (int32_t dir : {1, 2, 3, 4}) EXPECT_TRUE(BaseBlock::IsBlocking(dir));
}

// The same state is loaded twice, as a second pass over a block does: shape follows the newest
// record down to 16 rows, while full_shape stays at the 100 rows of the first load. input_mode2 is
// set and cleared with each load.
TEST(BlockCore, LoadingKeepsTheFirstRecordsExtents) {
  BaseOpParam op;
  op.input0.shape = {1, 100, 16, 64};
  op.input0.dtype = 2;
  op.input1.data_mode = 2;
  op.output.shape = {1, 100, 16, 32};
  TeBlock block;
  block.SetOpParam(&op);
  EXPECT_EQ(block.base_.input.shape.height, 100);
  EXPECT_EQ(block.base_.input.full_shape.height, 100);
  EXPECT_EQ(block.base_.input.dtype, 2u);
  EXPECT_TRUE(block.base_.input_mode2);

  op.input0.shape.height = 16;
  op.input1.data_mode = 0;
  block.SetOpParam(&op);
  EXPECT_EQ(block.base_.input.shape.height, 16);
  EXPECT_EQ(block.base_.input.full_shape.height, 100);
  EXPECT_FALSE(block.base_.input_mode2);
}

// A tensor with a transfer is not on chip, one without is. The output must fit while it has a RAM
// mode and size; loading mode 0 into the same state has to clear that flag again.
TEST(BlockCore, LoadingTransfers) {
  IOData io;
  io.input.ram_size = 16384;
  io.input.valid = true;
  io.output.ram_mode = 2;
  io.output.ram_size = 524288;
  TeBlock block;
  block.SetIOParam(io);
  EXPECT_EQ(block.base_.input.ram_size, 16384u);
  EXPECT_FALSE(block.base_.input.on_chip);
  EXPECT_TRUE(block.base_.extra_input.on_chip);  // no transfer
  EXPECT_TRUE(block.base_.output_must_fit);
  io.output.ram_mode = 0;
  block.SetIOParam(io);
  EXPECT_FALSE(block.base_.output_must_fit);
}

// The ratio is output over input: 8 / 4 = 2.0 and 5 / 10 = 0.5. With the flag set, 4 rows to 7
// must give 2.0, which is (7 - 1) / (4 - 1), not the plain 1.75.
TEST(BlockCore, ScaleRatios) {
  TeBlock block;
  block.base_.input.shape = {1, 4, 10, 1};
  block.base_.output.shape = {1, 8, 5, 1};
  block.GetBlockScale(false);
  EXPECT_EQ(block.base_.scale_h, 2.0);
  EXPECT_EQ(block.base_.scale_w, 0.5);
  block.base_.output.shape.height = 7;
  block.GetBlockScale(true);
  EXPECT_EQ(block.base_.scale_h, 2.0);
}

}  // namespace
