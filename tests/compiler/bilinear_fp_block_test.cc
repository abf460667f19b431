// Floating-point bilinear resize tiling: row blocks, the output-row limit of
// an enlarging resize, and each block's one-run transfers and table offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/ve_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::MakeRecordOp;
using compiler_test::RunRejectable;

TEST(BilinearFPBlock, EnlargingBlocksShrinkToTheOutputRowsTheRamHolds) {
  // Input rows of 20 bytes, output rows of 16 bytes, 80 bytes of RAM: 4
  // planned input rows, at most 5 output rows per block.
  auto op = MakeRecordOp<BilinearFPParam>({1, 10, 5, 1}, {1, 20, 4, 1}, 4, 80);
  BilinearFPBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  EXPECT_EQ(block.base_.in_size, 4);
  ASSERT_EQ(block.out_list.size(), 5u);
  EXPECT_EQ(block.out_list[0].in_size, 3);
  EXPECT_EQ(block.out_list[0].out_size, 4);
  ASSERT_EQ(block.block_list.size(), 5u);
  const int32_t starts[] = {0, 4, 8, 12, 16};
  const uint64_t in_offsets[] = {0, 40, 80, 120, 160};
  const uint32_t in_lens[] = {60, 60, 60, 60, 40};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(b.start_row, starts[i]);
    EXPECT_EQ(b.coeff_len, 8 * starts[i]);
    EXPECT_EQ(b.io.input.addr, kInputAddr + in_offsets[i]);
    EXPECT_EQ(b.io.input.ram_offset, in_offsets[i]);
    EXPECT_EQ(b.io.input.len, in_lens[i]);
    EXPECT_EQ(b.io.input.loop, 1u);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + 64 * i);
    EXPECT_EQ(b.io.output.len, 64u);
    EXPECT_LE(b.param->output.shape.height, 5);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(BilinearFPBlock, ShrinkingIgnoresTheRowLimit) {
  // An output row (160 bytes) is larger than the whole RAM, yet a shrinking
  // resize is planned by input rows alone.
  auto op = MakeRecordOp<BilinearFPParam>({1, 20, 5, 1}, {1, 10, 40, 1}, 4, 80);
  BilinearFPBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, op.io, 32); });
  EXPECT_FALSE(r.rejected) << r.text;
  EXPECT_GT(block.block_list.size(), 1u);
  EXPECT_EQ(block.out_list[0].in_size, 4);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(BilinearFPBlock, FittingResizeIsOneCopy) {
  auto op = MakeRecordOp<BilinearFPParam>({1, 10, 5, 1}, {1, 20, 4, 1}, 4, 4096);
  op.param.half_pixel = true;
  BilinearFPBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  ASSERT_EQ(block.block_list.size(), 1u);
  const BlockOp& b = *block.block_list[0];
  EXPECT_EQ(b.start_row, 0);
  EXPECT_EQ(b.coeff_len, 0);
  EXPECT_TRUE(dynamic_cast<const BilinearFPParam&>(*b.param).half_pixel);
  EXPECT_EQ(b.io.input.len, 200u);
  EXPECT_EQ(block.base_.scale_h, 2.0);
}

TEST(BilinearFPBlock, Refusals) {
  const struct {
    const char* what;
    HxShape in;
    HxShape out;
    uint32_t ram;
    std::string report;
  } cases[] = {
      // An output row of 160 bytes does not fit 40 bytes of RAM.
      {"one row still too large", {1, 10, 5, 1}, {1, 20, 40, 1}, 40,
       "bilinear block of one input row makes 1 output rows, ram holds 0."},
      // Shrunk to one row, the block gives that row back to the next one.
      {"one row makes no progress", {1, 10, 5, 1}, {1, 100, 5, 1}, 40,
       "bilinear block makes no progress, in_size:1, back:1, first out row:0."},
      {"single row cut along W", {1, 1, 50, 1}, {1, 2, 50, 1}, 80,
       "bilinear fp only support h direction blocking, now dir:2."},
      {"rows of one, then W", {1, 4, 50, 1}, {1, 8, 50, 1}, 80,
       "bilinear fp not support 2-d blocking, first dir:1, second dir:2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeRecordOp<BilinearFPParam>(c.in, c.out, 4, c.ram);
    BilinearFPBlock block;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, op.io, 32); });
    EXPECT_EQ(r.text, c.report);
  }
}

}  // namespace
