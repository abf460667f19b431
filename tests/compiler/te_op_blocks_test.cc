// Bilinear resize, global-average-pool and offset-bilinear tilings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/te_op_blocks.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

template <typename P>
using Op = compiler_test::RecordOp<P>;

// The RAM size is in bytes and decides how an op is split; the element types are codes, not sizes.
// Note that the argument order differs from that of MakeRecordOp.
template <typename P>
Op<P> MakeOp(HxShape in, HxShape out, uint32_t ram, uint8_t pf = 64, uint32_t dtype = 1, uint32_t out_dtype = 1) {
  return compiler_test::MakeRecordOp<P>(in, out, dtype, ram, pf, out_dtype);
}

// Plain vectors can be compared and printed by gtest. The order is input rows, output rows, first
// output row, overlap, and the expected lists below depend on it.
std::vector<std::vector<int32_t>> Entries(const std::vector<BlockOut>& list) {
  std::vector<std::vector<int32_t>> v;
  for (const auto& e : list) v.push_back({e.in_size, e.out_size, e.start, e.overlap});
  return v;
}

TEST(BilinearBlock, DoublingTenRowsInBlocksOfFour) {
  // 10 x 8 x 4 bytes to 20 x 16 x 4; 4 input rows fit.
  auto op = MakeOp<BilinearParam>({1, 10, 8, 4}, {1, 20, 16, 4}, 4 * 32);
  // Output row r reads from input row r / 2. Row 5 sits at 2.5 and needs rows 2 and 3, but row 6
  // sits at 3.0 and pairs rows 3 and 4, so the first block of rows 0 to 3 stops after 6 output
  // rows. The last block takes the remaining 8.
  BilinearBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(Entries(block.out_list),
            (std::vector<std::vector<int32_t>>{{4, 6, 0, 1}, {4, 6, 6, 1}, {4, 8, 12, 1}}));
  ASSERT_EQ(block.block_list.size(), 3u);
  const uint64_t in_row = 32;
  // Each start is the previous start plus the block's input rows less the overlap: 0 + 4 - 1 = 3,
  // then 3 + 4 - 1 = 6. Neighbouring blocks share one input row.
  const uint64_t in_at[] = {0, 3, 6};
  const int32_t first_out[] = {0, 6, 12};
  // The table has 4 bytes per output pixel, so a row of 16 pixels takes 64 bytes. The blocks cover
  // 384, 384 and 512 bytes without a gap, which adds up to the whole table of 20 * 64 = 1280.
  const int64_t coeff_at[] = {0, 6 * 16 * 4, 12 * 16 * 4};
  const int32_t coeff_len[] = {6 * 16 * 4, 6 * 16 * 4, 8 * 16 * 4};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    // The block holds its parameters through a base pointer; the cast shows that the copy kept the
    // derived type.
    ASSERT_NE(dynamic_cast<const BilinearParam*>(b.param.get()), nullptr);
    EXPECT_TRUE(b.row_split);
    EXPECT_EQ(b.start_row, first_out[i]);
    EXPECT_EQ(b.coeff_offset, coeff_at[i]);
    EXPECT_EQ(b.coeff_len, coeff_len[i]);
    EXPECT_EQ(b.io.input.addr, kInputAddr + in_at[i] * in_row);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + uint64_t(first_out[i]) * 64);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(BilinearBlock, FlagsMapWithSizesLessOne) {
  const struct {
    const char* what;
    bool align;
    bool half;
    std::vector<std::vector<int32_t>> entries;
  } cases[] = {
      {"aligned corners", true, false, {{4, 7, 0, 1}, {4, 6, 7, 1}, {4, 7, 13, 1}}},
      {"aligned corners and half pixel", true, true, {{4, 7, 0, 1}, {4, 7, 7, 1}, {4, 6, 14, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeOp<BilinearParam>({1, 10, 8, 4}, {1, 20, 16, 4}, 4 * 32);
    // Aligned corners scale by 9 / 19. Output row 6 falls at 2.84 and still fits input rows 0 to
    // 3, while row 7 falls at 3.32 and needs row 4, so the first block has 7 output rows.
    op.param.align_corners = c.align;
    // Half pixel maps row r to (r + 0.5) * 9 / 19 - 0.5. Row 13 falls at 5.89 and row 14 at 6.37,
    // so the second block ends after row 13 and has 7 rows instead of 6.
    op.param.half_pixel = c.half;
    BilinearBlock block;
    block.BlockingProcess(&op.param, &op.engine, op.io);
    EXPECT_EQ(Entries(block.out_list), c.entries);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

TEST(BilinearBlock, AResizeThatFitsIsOneCopyWithoutCoefficientValues) {
  auto op = MakeOp<BilinearParam>({1, 10, 8, 4}, {1, 20, 16, 4}, 4096);
  op.param.align_corners = true;
  BilinearBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const BlockOp& b = *block.block_list[0];
  EXPECT_TRUE(static_cast<const BilinearParam&>(*b.param).align_corners);
  EXPECT_FALSE(b.row_split);
  EXPECT_EQ(b.start_row, 0);
  EXPECT_EQ(b.coeff_offset, 0);
  // An unsplit resize leaves the coefficient range at zero. The offset bilinear tiling differs:
  // its single block carries the length of the whole table.
  EXPECT_EQ(b.coeff_len, 0);
}

TEST(BilinearBlock, Refusals) {
  const struct {
    const char* what;
    HxShape in;
    HxShape out;
    uint32_t ram;
    std::string report;
  } cases[] = {
      // One input row per block gives its row back to the next block.
      {"no progress", {1, 10, 8, 4}, {1, 20, 16, 4}, 32,
       "bilinear block makes no progress, in_size:1, back:1, first out row:0."},
      {"depth", {2, 10, 8, 4}, {2, 20, 16, 4}, 4 * 32, "bilinear only support h direction blocking, now dir:4."},
      {"a row that does not fit", {1, 10, 8, 4}, {1, 20, 16, 4}, 16,
       "bilinear not support 2-d blocking, first dir:1, second dir:2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An input row is 8 * 4 = 32 bytes. With 16 bytes of RAM, cutting rows is not enough and the
    // width would have to be cut too, which gives the third report.
    auto op = MakeOp<BilinearParam>(c.in, c.out, c.ram);
    BilinearBlock block;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    // A refused tiling must leave no blocks behind, so a caller can't pick up a partial list.
    EXPECT_TRUE(block.block_list.empty());
  }
}

TEST(GapBlock, Directions) {
  const struct {
    const char* what;
    HxShape in;
    uint32_t ram;
    bool te_flag;
    std::vector<int32_t> sizes;  // or the report
    std::string report;
  } cases[] = {
      // 6 channels of 16 bytes fit; the engine flag takes them by 4.
      {"engine flag: channels by 4", {1, 4, 4, 10}, 96, true, {4, 4, 2}, ""},
      {"without the flag pf 64 is too many", {1, 4, 4, 10}, 96, false, {}, "con not find valid direction blocking."},
      {"depth 1, 3 channels fit, pf 4", {1, 4, 4, 10}, 48, true, {}, "con not find valid direction blocking."},
      {"depth 8, 2 slices fit", {8, 4, 4, 4}, 128, false, {2, 2, 2, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A channel is 4 * 4 = 16 bytes here, so 96 bytes hold 6 and 48 hold 3, which is below the
    // unit of 4. In the depth case a slice is 64 bytes and 128 bytes hold 2 of them.
    auto op = compiler_test::MakeTensorOp(c.in, 1, c.ram);
    // Pooling over the whole plane leaves one pixel per depth slice and channel. The output length
    // must be recomputed with the shape, because the checker is given both.
    op.param.output.shape = {c.in.depth, 1, 1, c.in.channel};
    op.io.output.len = uint32_t(compiler_test::TensorBytes(op.param.output.shape, 1));
    op.engine.te_flag = c.te_flag;
    GapBlock block;
    const auto r = RunRejectable([&] { block.NormalBlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, c.report);
    // A refused case has no sizes to compare, so only its report counts.
    if (!c.report.empty()) continue;
    std::vector<int32_t> sizes;
    for (const auto& e : block.out_list) sizes.push_back(e.in_size);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

// Offset bilinear: input 0 of 1-byte data, input 1 the offsets, output of
// element type `out_dtype`.
Op<ConvParam> MakeOffsetBilinear(HxShape in, HxShape in1, HxShape out, uint32_t ram, uint32_t out_dtype) {
  auto op = MakeOp<ConvParam>(in, out, ram, 64, 1, out_dtype);
  op.param.input1.name = "offsets";
  op.param.input1.shape = in1;
  // The offsets have their own element code, separate from the 1-byte data of input 0; the address
  // steps checked below use 2 bytes per element.
  op.param.input1.dtype = 2;
  op.io.extra_input = compiler_test::CallerTensor(0x20000000, uint32_t(compiler_test::TensorBytes(in1, 2)), 2, 65536);
  return op;
}

TEST(OffsetBilinearBlock, DepthBlocksCarryTheirTableRange) {
  // Output 6 x 4 x 8 of code 2 (8 table bytes per pixel) in depth blocks of 2.
  auto op = MakeOffsetBilinear({6, 4, 8, 4}, {6, 4, 8, 2}, {6, 4, 8, 4}, 256, 2);
  // An input slice is 4 * 8 * 4 = 128 bytes, so 256 bytes hold 2 of the 6 slices and three blocks
  // result.
  OffsetBilinearBlock block;
  OffsetBilinearVordaParam engine;
  engine.pf_out = 64;
  block.BlockingProcess(&op.param, &engine, op.io);
  ASSERT_EQ(block.block_list.size(), 3u);
  // A block covers 2 * 4 * 8 = 64 output pixels at 8 table bytes each, so the ranges are 512 bytes
  // long and follow one another.
  const int64_t offsets[] = {0, 512, 1024};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(b.coeff_offset, offsets[i]);
    EXPECT_EQ(b.coeff_len, 512);
    EXPECT_EQ(b.param->input1.shape.depth, 2);
    // A slice of the second input has 4 * 8 * 2 = 64 elements of 2 bytes. Two slices per block
    // move the address by 256 bytes.
    EXPECT_EQ(b.io.extra_input.addr, 0x20000000 + i * 2 * 64 * 2);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(OffsetBilinearBlock, ChannelBlocksKeepTheWholeSecondInput) {
  // Depth 1: 64 of 128 channels fit.
  auto op = MakeOffsetBilinear({1, 4, 8, 128}, {1, 4, 8, 128}, {1, 4, 8, 128}, 32 * 64, 1);
  OffsetBilinearBlock block;
  OffsetBilinearVordaParam engine;
  engine.pf_out = 64;
  block.BlockingProcess(&op.param, &engine, op.io);
  ASSERT_EQ(block.block_list.size(), 2u);
  for (const auto& b : block.block_list) {
    EXPECT_EQ(b->param->input0.shape.channel, 64);
    // The offsets belong to pixels and not to data channels, so each channel block needs all of
    // them, with the address and length unchanged.
    EXPECT_EQ(b->param->input1.shape.channel, 128);
    EXPECT_EQ(b->param->input1.name, "offsets");
    EXPECT_EQ(b->io.extra_input.addr, op.io.extra_input.addr);
    EXPECT_EQ(b->io.extra_input.len, op.io.extra_input.len);
    // The table is also per pixel: both blocks use the same 4 * 8 * 4 = 128 bytes from its start.
    EXPECT_EQ(b->coeff_offset, 0);
    EXPECT_EQ(b->coeff_len, 4 * 8 * 4);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

TEST(OffsetBilinearBlock, TooFewChannelsAreRefusedAndAFittingOpIsOneBlock) {
  // A channel takes 32 bytes, so 48 channels fit. That is below pf_out of 64, and with a depth of
  // 1 there are no slices to cut instead.
  auto tight = MakeOffsetBilinear({1, 4, 8, 128}, {1, 4, 8, 2}, {1, 4, 8, 128}, 32 * 48, 1);
  OffsetBilinearBlock refused;
  OffsetBilinearVordaParam engine;
  engine.pf_out = 64;
  const auto r = RunRejectable([&] { refused.BlockingProcess(&tight.param, &engine, tight.io); });
  EXPECT_EQ(r.text, "con not find valid direction blocking.");

  auto fits = MakeOffsetBilinear({2, 4, 8, 4}, {2, 4, 8, 2}, {2, 4, 8, 4}, 4096, 3);
  OffsetBilinearBlock whole;
  whole.BlockingProcess(&fits.param, &engine, fits.io);
  ASSERT_EQ(whole.block_list.size(), 1u);
  EXPECT_EQ(whole.block_list[0]->coeff_offset, 0);
  // Output code 3 takes 16 table bytes per pixel: 64 pixels give 1024 bytes.
  EXPECT_EQ(whole.block_list[0]->coeff_len, 2 * 4 * 8 * 16);
}

}  // namespace
