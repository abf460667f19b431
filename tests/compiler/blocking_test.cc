// The generic two-pass blocking of tensor-engine ops (the lookup-table op's
// tiling), checked block by block and on random shapes, types and RAM sizes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/tiling.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::MakeTensorOp;

// The tensor is 4 * 4 * 8 = 128 bytes against 1024 of RAM, so nothing is cut. The single block
// must still own a separate record, since a block's extents may be changed without touching the
// op.
TEST(NormalBlocking, AnOpThatFitsIsOneCopy) {
  auto op = MakeTensorOp({1, 4, 4, 8}, 1, 1024);
  TeBlock block;
  block.NormalBlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const BlockOp& b = *block.block_list[0];
  EXPECT_NE(b.param.get(), &op.param);
  EXPECT_EQ(b.param->input0.shape.height, 4);
  EXPECT_EQ(b.param->output.name, "out");
  EXPECT_EQ(b.io.input.addr, kInputAddr);
  EXPECT_EQ(b.io.input.len, 128u);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// A row is 16 * 64 = 1024 bytes, so 16384 bytes of RAM hold 16 rows, and 100 rows make six blocks
// of 16 and one of 4. Full rows lie next to each other in memory, hence one run per block.
TEST(NormalBlocking, LookupTableRowsOf16) {
  auto op = MakeTensorOp({1, 100, 16, 64}, 1, 16384);
  TeBlock block;
  block.NormalBlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    const uint32_t rows = i < 6 ? 16 : 4;
    EXPECT_EQ(b.param->input0.shape.height, int32_t(rows));
    EXPECT_EQ(b.param->output.shape.height, int32_t(rows));
    EXPECT_EQ(b.io.input.addr, kInputAddr + 16 * i * 1024);
    EXPECT_EQ(b.io.input.len, rows * 1024);
    EXPECT_EQ(b.io.input.loop, 1u);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + 16 * i * 1024);
    EXPECT_EQ(b.io.output.len, rows * 1024);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// One row takes 200 * 64 = 12800 bytes, twice the RAM, so the first pass cuts down to single rows
// and the second halves each along W. Blocks come row by row: i / 2 is the row and i % 2 the half,
// 6400 bytes further on.
TEST(NormalBlocking, RowsThenColumns) {
  auto op = MakeTensorOp({1, 5, 200, 64}, 1, 6400);
  TeBlock block;
  block.NormalBlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const size_t r = i / 2, k = i % 2;
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(b.param->input0.shape.height, 1);
    EXPECT_EQ(b.param->input0.shape.width, 100);
    EXPECT_EQ(b.io.input.addr, kInputAddr + r * 12800 + k * 6400);
    EXPECT_EQ(b.io.input.len, 6400u);
    EXPECT_EQ(b.io.input.loop, 1u);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// Depth windows of 2 (no overlap): the op is split into depth pairs, each
// pair again by rows.
class DepthPairBlock : public TeBlock {
 public:
  DepthPairBlock() { kernel.depth = 2; }
};

// A depth slice is 4 * 4 * 8 = 128 bytes, exactly the RAM. In a pair of slices one row costs 64
// bytes, so two rows fit and the pair becomes two blocks; the single third slice fits whole.
TEST(NormalBlocking, AFittingLastBlockDoesNotCollapseTheOp) {
  // Depth 3 in pairs gives blocks of depth 2 and 1. The second pass splits
  // the first by rows; the last fits on its own and is the pass's last
  // input stage, which leaves no direction in the state.
  auto op = MakeTensorOp({3, 4, 4, 8}, 1, 128);
  DepthPairBlock block;
  block.NormalBlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 3u);
  const int32_t depth[] = {2, 2, 1};
  const int32_t rows[] = {2, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(block.block_list[i]->param->input0.shape.depth, depth[i]) << i;
    EXPECT_EQ(block.block_list[i]->param->input0.shape.height, rows[i]) << i;
  }
  // The last block starts behind two whole slices, which shows that it kept its place in the op
  // after the second pass.
  EXPECT_EQ(block.block_list[2]->io.input.addr, kInputAddr + 2 * 128);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// Loses the extent after the direction is chosen, so the split makes no block.
class NoExtentBlock : public TeBlock {
 public:
  void SetBlockParam() override {
    TeBlock::SetBlockParam();
    // The base class has to run first, as it fills in the extent that is cleared here.
    base_.extent = 0;
  }
};

// A direction was chosen but the split came out empty. This must end in a report, because an empty
// list would otherwise look like a finished tiling.
TEST(NormalBlocking, BlockingWithoutBlocksIsRefused) {
  auto op = MakeTensorOp({1, 100, 16, 64}, 1, 16384);
  NoExtentBlock block;
  const auto r = compiler_test::RunRejectable([&] { block.NormalBlockingProcess(&op.param, &op.engine, op.io); });
  EXPECT_EQ(r.text, "blocking direction 1 made no block.");
  EXPECT_TRUE(block.block_list.empty());
}

// Tests the checker itself: a valid list is broken in four ways, and each must bring up its own
// message, so that an empty answer elsewhere means something.
TEST(NormalBlocking, CheckerFindsBrokenLists) {
  auto op = MakeTensorOp({1, 100, 16, 64}, 1, 16384);
  TeBlock block;
  block.NormalBlockingProcess(&op.param, &op.engine, op.io);
  BlockList list = block.block_list;

  BlockList missing(list.begin(), list.end() - 1);
  EXPECT_NE(CheckBlocks(op.param, op.io, missing).find("written 0 times"), std::string::npos);
  BlockList twice = list;
  twice.push_back(list.back());
  EXPECT_NE(CheckBlocks(op.param, op.io, twice).find("written 2 times"), std::string::npos);

  // The block is copied before its address is changed, since the lists share their blocks by
  // pointer. It starts at row 96, and 4096 bytes more puts its 4 rows just past the tensor's end.
  auto outside = std::make_shared<BlockOp>(*list.back());
  outside->io.input.addr += 4096;
  BlockList moved = list;
  moved.back() = outside;
  EXPECT_NE(CheckBlocks(op.param, op.io, moved).find("leaves the tensor"), std::string::npos);

  // One block with the whole op's extents moves 102400 bytes, consistent with its shape and inside
  // the tensor, but far beyond the 16384 bytes of RAM.
  BlockList whole = {std::make_shared<BlockOp>()};
  whole[0]->CloneParam(&op.param, op.io);
  EXPECT_NE(CheckBlocks(op.param, op.io, whole).find("exceed RAM"), std::string::npos);
}

// The reports the generic tensor-engine tiling may end with.
bool IsTilingReport(const std::string& text) {
  // Reports are compared word for word, so a changed text must be changed here too. The last is
  // matched by its beginning only, as it goes on with numbers.
  return text == "can not find valid blocking direction, reason mabye: the size of kernel is more than input." ||
         text == "adj block in_size has problem, now in_size = 0." ||
         text == "please check input ram alloc status." ||
         text.rfind("ram is can store channel(", 0) == 0;
}

// The fixed seed repeats the same cases from run to run, though another standard library may map
// the generator's numbers to other picks. Each op must either tile into a list the checker accepts
// or stop with one of the known reports.
TEST(NormalBlocking, RandomOpsTileIntoCheckedListsOrAReport) {
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const uint8_t pfs[] = {16, 32, 64};
  int split_twice = 0;
  const auto printed = compiler_test::CapturePrinted([&] {
    for (int n = 0; n < 600; ++n) {
      const HxShape shape{pick(1, 3), pick(1, 40), pick(1, 40), pick(1, 130)};
      const uint32_t dtype = pick(1, 4);
      const uint32_t out_dtype = pick(1, 4);
      const auto in_bytes = uint32_t(compiler_test::TensorBytes(shape, dtype));
      // From far too small to more than enough, sometimes none.
      const uint32_t ram = pick(0, 9) == 0 ? 0 : pick(1, int(in_bytes) * 5 / 4);
      // An output with banks gets room for what an input-sized block makes of
      // it; the lookup table's 16-bit form has banks without a size.
      const int out_kind = pick(0, 2);
      const uint8_t out_mode = out_kind == 0 ? 0 : out_kind == 1 ? 2 : 8;
      const uint32_t in_size = SizeofDType(dtype);
      const uint32_t out_size = SizeofDType(out_dtype);
      // Sized in elements: 100 bytes of input RAM with 4-byte input and 2-byte output give (25 +
      // 1) * 2 = 52 bytes, or twice that. The added element keeps the size above 0 when the input
      // RAM is 0.
      const uint32_t out_ram = out_kind == 1 ? (ram / in_size + 1) * out_size * pick(1, 2) : 0;
      auto op = MakeTensorOp(shape, dtype, ram, pfs[pick(0, 2)], out_dtype, out_mode, out_ram);
      op.engine.te_flag = pick(0, 1) == 1;
      SCOPED_TRACE(testing::Message() << "case " << n << ": D" << shape.depth << " H" << shape.height << " W"
                                      << shape.width << " C" << shape.channel << " dtype " << dtype << "/"
                                      << out_dtype << " ram " << ram << " out ram " << out_ram << " pf "
                                      << op.engine.pf_out);
      TeBlock block;
      try {
        block.NormalBlockingProcess(&op.param, &op.engine, op.io);
      } catch (const vorda::CompileError& e) {
        // A refusal is a valid outcome only with a known text. Exceptions of other types are not
        // caught here and fail the test.
        EXPECT_TRUE(IsTilingReport(e.what())) << e.what();
        continue;
      }
      EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
      if (BaseBlock::IsBlocking(block.base_.second_dir) && block.block_list.size() > 2) ++split_twice;
    }
  });
  // Guards against a change of shapes or RAM sizes that would leave the second pass untried while
  // the test still passes.
  EXPECT_GT(split_twice, 0) << "the shapes never needed two directions";
  (void)printed;
}

}  // namespace
