// Vector-engine tiling: fit test, capacities, directions, the equal split with
// the RAM granule along C, the output adapters and two-pass blocking, and the
// ALU and reduction variants.
#include <gtest/gtest.h>

#include <cstring>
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
using compiler_test::RunRejectable;

// Base address of the second input, so that its block addresses can be checked as this value plus
// an offset.
constexpr uint64_t kExtraAddr = 0x20000000;

// Reduces a split to its in_size values, so a whole plan can be compared with one literal list.
std::vector<int32_t> Sizes(const std::vector<BlockOut>& list) {
  std::vector<int32_t> sizes;
  for (const auto& e : list) sizes.push_back(e.in_size);
  return sizes;
}

// An element-wise op of record class P: input, output of the same extents
// (and a second input when given), each a whole-tensor caller transfer.
template <typename P>
compiler_test::RecordOp<P> MakeVeOp(HxShape shape, uint32_t dtype, uint32_t ram, HxShape extra = {1, 0, 0, 1},
                                    uint32_t extra_ram = 0) {
  // The default second shape has no height and no width, so it counts 0 bytes and extra_input
  // keeps what MakeRecordOp gave it. The shape is still written to the record, because the tiling
  // reads it from there.
  auto op = compiler_test::MakeRecordOp<P>(shape, shape, dtype, ram);
  op.param.input1.dtype = dtype;
  op.param.input1.shape = extra;
  const auto extra_bytes = uint32_t(compiler_test::TensorBytes(extra, dtype));
  if (extra_bytes != 0) op.io.extra_input = compiler_test::CallerTensor(kExtraAddr, extra_bytes, 1, extra_ram);
  return op;
}

// Each capacity tells how many units of one axis fit the RAM when the axes inside it are taken
// whole. For 1 x 10 x 1000 four-byte elements and 4000 bytes, a column takes 4000 bytes, so width
// is 1; a row takes 40000, so height is 0; one channel over 10 columns takes 40, so channel is
// 100. With 39 bytes not even that channel fits. In the first case width is 128 / 8 = 16, which is
// more than the tensor has.
TEST(VeBlockInputStage, WorkedValues) {
  const struct {
    const char* what;
    HxShape shape;
    uint32_t dtype;
    uint32_t ram;
    HxShape cap;  // checked when no report
    int32_t first;
    int32_t second;
    std::string report;
  } cases[] = {
      {"fits", {1, 4, 4, 8}, 1, 128, {1, 4, 16, 8}, kDirNone, kDirNone, ""},
      {"one row of 1000 channels", {1, 1, 10, 1000}, 4, 4000, {0, 0, 1, 100}, kDirW, kDirNone, ""},
      {"nothing fits", {1, 1, 10, 1000}, 4, 39, {0, 0, 0, 0}, kDirInvalid, kDirNone,
       "can not find valid blocking direction."},
      {"rows of one, then columns", {1, 5, 10, 4}, 1, 16, {0, 1, 4, 0}, kDirH, kDirW, ""},
      {"no input RAM", {1, 4, 4, 8}, 1, 0, {}, kDirNone, kDirNone, "please check input ram alloc status."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeVeOp<CastParam>(c.shape, c.dtype, c.ram);
    VeBlock block;
    const auto r = RunRejectable([&] { block.InputAdapter(&op.param, op.io, 32); });
    EXPECT_EQ(r.text, c.report);
    // A refused op is also reported on standard output, so both places are checked. Its capacities
    // are not compared, hence the continue.
    if (!c.report.empty()) {
      EXPECT_NE(r.printed.out.find(compiler_test::ReportTail(c.report)), std::string::npos) << r.printed.out;
      if (c.first == kDirInvalid) {
        EXPECT_EQ(block.base_.first_dir, kDirInvalid);
      }
      continue;
    }
    const HxShape& cap = block.base_.max_cap;
    EXPECT_EQ(cap.depth, c.cap.depth);
    EXPECT_EQ(cap.height, c.cap.height);
    EXPECT_EQ(cap.width, c.cap.width);
    EXPECT_EQ(cap.channel, c.cap.channel);
    EXPECT_EQ(block.base_.first_dir, c.first);
    EXPECT_EQ(block.base_.second_dir, c.second);
  }
}

// The input of 4 x 8 x 16 = 512 bytes fits its 4096 bytes in each case, so only the 256-byte
// output RAM can force a split. That size counts only with a bank mode set. A second input of 8 x
// 8 x 16 = 1024 bytes, larger than the first, turns type 1 into type 2.
TEST(VeBlockInputStage, OutputTooLargeBlocksOnlyWhenItMustFit) {
  const struct {
    const char* what;
    uint8_t out_ram_mode;
    HxShape extra;
    uint32_t type;
  } cases[] = {
      {"no banks", 0, {1, 0, 0, 1}, 0},
      {"banks", 2, {1, 0, 0, 1}, 1},
      {"banks, larger second input", 2, {1, 8, 8, 16}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeVeOp<AluParam>({1, 4, 8, 16}, 1, 4096, c.extra, 4096);
    op.io.output.ram_mode = c.out_ram_mode;
    op.io.output.ram_size = 256;
    AluBlock block;
    block.InputAdapter(&op.param, op.io, 32);
    EXPECT_EQ(block.base_.block_type, c.type);
  }
}

// base_ is filled by hand so that the adjustment runs alone. Along C a planned size goes down to a
// multiple of 32 if it holds one (37 to 32), 7 goes down to 4, and 3 stays. A size of 0 must raise
// the report, because a split into empty blocks could never cover the extent.
TEST(VeBlockSplit, ChannelSizeAdjustment) {
  const struct {
    int32_t planned;
    int32_t adjusted;  // 0: the size report
  } cases[] = {{37, 32}, {7, 4}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planned);
    VeBlock block;
    block.base_.first_dir = kDirC;
    block.base_.in_size = c.planned;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    if (c.adjusted == 0) {
      EXPECT_EQ(r.text, "adjust block in_size has problem, now in_size = 0.");
    } else {
      EXPECT_FALSE(r.rejected) << r.text;
      EXPECT_EQ(block.base_.in_size, c.adjusted);
    }
  }
}

// Covers three things: a plain remainder along H, a last channel block that may stay whole, and
// one that may have to be broken up. In each plan the sizes must add up to the extent.
TEST(VeBlockSplit, EqualBlocksAndTheLastChannelBlockOnTheGranule) {
  {
    VeBlock block;
    block.base_.first_dir = kDirH;
    block.base_.in_size = 32;
    block.base_.extent = 100;
    block.BlockAlgCommon();
    EXPECT_EQ(Sizes(block.out_list), (std::vector<int32_t>{32, 32, 32, 4}));
  }
  {
    // 64 bytes per channel: the last 4 channels are 256 bytes and stay whole.
    auto op = MakeVeOp<CastParam>({1, 4, 4, 100}, 4, 4096);
    VeBlock block;
    // The split along C needs the bytes per channel, so the tensors' shapes and types have to be
    // set first; the H split above runs without them.
    block.SetBaseParam(&op.param, op.io, 32);
    block.base_.first_dir = kDirC;
    block.base_.in_size = 32;
    block.base_.extent = 100;
    block.BlockAlgCommon();
    EXPECT_EQ(Sizes(block.out_list), (std::vector<int32_t>{32, 32, 32, 4}));
  }
  for (const bool out_on_chip : {false, true}) {
    SCOPED_TRACE(out_on_chip);
    auto op = MakeVeOp<CastParam>({1, 1, 1, 1000}, 4, 1000);
    // An output without a transfer of its own stays on the chip, and this alone decides how the
    // tail below is cut.
    op.io.output.valid = !out_on_chip;
    VeBlock block;
    block.InputAdapter(&op.param, op.io, 32);
    block.BlockAlgorithm();
    // 1000 bytes hold 250 four-byte channels, which round down to 7 x 32 = 224. Four such blocks
    // leave 104 channels: 96 go as one block, and the last 8, only 32 bytes, stay together for an
    // on-chip output but become eight blocks of one when the output is moved out.
    EXPECT_EQ(block.base_.max_cap.channel, 250);
    EXPECT_EQ(block.base_.in_size, 224);
    const std::vector<int32_t> want =
        out_on_chip ? std::vector<int32_t>{224, 224, 224, 224, 96, 8}
                    : std::vector<int32_t>{224, 224, 224, 224, 96, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Sizes(block.out_list), want);
  }
}

// An op that fits still yields a list of one entry, so a caller can walk block_list in either
// case. The cast checks that the copy keeps its full AluParam class, with alu_mode, and is not cut
// down to the base record.
TEST(VeBlockingProcess, FittingOpIsOneCopy) {
  auto op = MakeVeOp<AluParam>({1, 4, 4, 8}, 1, 1024);
  op.param.alu_mode = 3;
  AluBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  ASSERT_EQ(block.block_list.size(), 1u);
  const auto* rec = dynamic_cast<const AluParam*>(block.block_list[0]->param.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->alu_mode, 3);
  EXPECT_EQ(rec->input0.shape.height, 4);
  EXPECT_EQ(block.block_list[0]->io.input.addr, kInputAddr);
  EXPECT_EQ(block.block_list[0]->io.input.len, 128u);
}

// The offsets follow from the rows already handed out: 4 rows x 128 bytes = 512, then 1024. Input,
// output and a second input of equal height advance together.
TEST(VeBlockingProcess, RowBlocksAndABroadcastSecondInput) {
  for (const int32_t extra_h : {10, 1}) {
    SCOPED_TRACE(extra_h);
    // Rows of 128 bytes, 512 bytes of RAM: rows 4, 4, 2.
    auto op = MakeVeOp<AluParam>({1, 10, 4, 8}, 4, 512, {1, extra_h, 4, 8}, 8192);
    op.io.output.ram_size = 512;
    AluBlock block;
    block.BlockingProcess(&op.param, op.io, 32);
    ASSERT_EQ(block.block_list.size(), 3u);
    const int32_t heights[] = {4, 4, 2};
    const uint32_t lens[] = {512, 512, 256};
    const uint64_t offsets[] = {0, 512, 1024};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const BlockOp& b = *block.block_list[i];
      EXPECT_EQ(b.param->input0.shape.height, heights[i]);
      EXPECT_EQ(b.param->output.shape.height, heights[i]);
      EXPECT_EQ(b.io.input.len, lens[i]);
      EXPECT_EQ(b.io.input.addr, kInputAddr + offsets[i]);
      EXPECT_EQ(b.io.input.ram_offset, offsets[i]);
      EXPECT_EQ(b.io.output.len, lens[i]);
      EXPECT_EQ(b.io.output.addr, kOutputAddr + offsets[i]);
      EXPECT_EQ(b.io.output.ram_offset, offsets[i]);
      if (extra_h == 1) {
        EXPECT_EQ(b.param->input1.shape.height, 1);
        // A second input of height 1 serves every row block, so it must not be cut or moved. The
        // whole record is compared bytewise, so a change to any field would show.
        EXPECT_EQ(std::memcmp(&b.io.extra_input, &op.io.extra_input, sizeof(DataInfo)), 0);
      } else {
        EXPECT_EQ(b.param->input1.shape.height, heights[i]);
        EXPECT_EQ(b.io.extra_input.addr, kExtraAddr + offsets[i]);
        EXPECT_EQ(b.io.extra_input.len, lens[i]);
      }
    }
    EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
  }
}

// Cutting along C leaves each block scattered: one short run for each of the 2 x 3 = 6 positions.
// A position has 40 x 2 = 80 bytes, so a run of 64 skips 16 and a run of 16 skips 64; stride is
// the gap between runs, not the distance between their starts. The second block starts 32 x 2 = 64
// bytes in.
TEST(VeBlockingProcess, ChannelBlocksAreStridedRuns) {
  auto op = MakeVeOp<CastParam>({1, 2, 3, 40}, 2, 480);
  VeBlock block;
  block.SetBaseParam(&op.param, op.io, 32);
  block.base_.first_dir = kDirC;
  // The plan is set by hand, so OutputAdapter is tested without the split that normally fills
  // out_list.
  block.out_list = {{32, 32, 0, 0}, {8, 8, 0, 0}};
  block.OutputAdapter(&op.param, op.io, block.block_list);
  ASSERT_EQ(block.block_list.size(), 2u);
  const uint32_t lens[] = {64, 16};
  const uint64_t strides[] = {16, 64};
  const uint64_t offsets[] = {0, 64};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    for (const DataInfo* d : {&b.io.input, &b.io.output}) {
      EXPECT_EQ(d->len, lens[i]);
      EXPECT_EQ(d->loop, 6u);
      EXPECT_EQ(d->stride, strides[i]);
    }
    EXPECT_EQ(b.io.input.addr, kInputAddr + offsets[i]);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + offsets[i]);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// The second pass cuts each block of the first, so the list runs through all columns of row 0
// before row 1. Column blocks of 4 start 4 x 4 = 16 bytes apart, and the second row starts at 40,
// giving 40, 56 and 72.
TEST(VeBlockingProcess, SecondPassCutsEveryRowAlongW) {
  // A row of 40 bytes does not fit 16 bytes: rows of one, each in columns 4, 4, 2.
  auto op = MakeVeOp<CastParam>({1, 2, 10, 4}, 1, 16);
  VeBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  ASSERT_EQ(block.block_list.size(), 6u);
  const int32_t widths[] = {4, 4, 2, 4, 4, 2};
  const uint64_t offsets[] = {0, 16, 32, 40, 56, 72};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_EQ(b.param->input0.shape.height, 1);
    EXPECT_EQ(b.param->input0.shape.width, widths[i]);
    EXPECT_EQ(b.io.input.addr, kInputAddr + offsets[i]);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + offsets[i]);
  }
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// With height 1 the split goes along C: a channel of 100 four-byte values takes 400 bytes, so 2000
// bytes hold 5, adjusted to 4. With one channel it goes along H, where 1200 bytes hold 3 rows and
// no such rounding applies. At 399 bytes neither unit fits and the op is refused.
TEST(ReduceFPBlock, Directions) {
  const struct {
    const char* what;
    HxShape shape;
    uint32_t ram;
    int32_t first;
    std::vector<int32_t> sizes;
    std::string report;
  } cases[] = {
      {"fits", {1, 2, 10, 10}, 1000, kDirNone, {}, ""},
      {"height 1, no channel fits", {1, 1, 100, 10}, 399, kDirInvalid, {},
       "reduce in w can't support channel blocking."},
      {"height 1, 5 channels fit", {1, 1, 100, 10}, 2000, kDirC, {4, 4, 2}, ""},
      {"one channel, no row fits", {1, 10, 100, 1}, 399, kDirInvalid, {},
       "reduce in c can't support channel blocking."},
      {"one channel, 3 rows fit", {1, 10, 100, 1}, 1200, kDirH, {3, 3, 3, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = MakeVeOp<ReduceFPParam>(c.shape, 4, c.ram);
    ReduceFPBlock block;
    // Both steps run inside the guard, so a report from either one is caught. first_dir is checked
    // in all cases, the sizes only without a report.
    const auto r = RunRejectable([&] {
      block.InputAdapter(&op.param, op.io, 32);
      block.BlockAlgorithm();
    });
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(block.base_.first_dir, c.first);
    if (c.report.empty()) {
      EXPECT_EQ(Sizes(block.out_list), c.sizes);
    }
  }
}

// In the second pass a channel of one row takes 2 x 4 = 8 bytes, so 400 bytes hold 50, rounded
// down to 32. reduce_dir has to survive both passes, since each block is run as a reduction of its
// own.
TEST(ReduceFPBlock, RowsOfOneThenChannels) {
  // A row of 2 x 100 x 4 bytes does not fit 400 bytes: rows, each in channels.
  auto op = MakeVeOp<ReduceFPParam>({1, 3, 2, 100}, 4, 400);
  op.param.reduce_dir = 2;
  ReduceFPBlock block;
  block.BlockingProcess(&op.param, op.io, 32);
  EXPECT_EQ(block.base_.second_dir, kDirC);
  ASSERT_FALSE(block.block_list.empty());
  EXPECT_EQ(block.block_list[0]->param->input0.shape.height, 1);
  EXPECT_EQ(block.block_list[0]->param->input0.shape.channel, 32);
  EXPECT_EQ(dynamic_cast<const ReduceFPParam*>(block.block_list[0]->param.get())->reduce_dir, 2);
  EXPECT_EQ(CheckBlocks(op.param, op.io, block.block_list), "");
}

// For an output kept on the chip, the rows of a block must fill whole RAM lines, or the next block
// would start inside one. Thus 100 rows go down to 96, while 10 rows fill no such step, become 0
// and end in the report.
TEST(ReduceFPBlock, RowsOfAnOnChipOutputAreWholeLines) {
  const struct {
    int32_t planned;
    int32_t adjusted;  // 0: the size report
  } cases[] = {{100, 96}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planned);
    ReduceFPBlock block;
    block.base_.first_dir = kDirH;
    block.base_.output.on_chip = true;
    block.base_.output.shape = {1, 200, 1, 3};
    block.base_.in_size = c.planned;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    if (c.adjusted == 0) {
      EXPECT_EQ(r.text, "adjust block in_size has problem, now in_size = 0.");
    } else {
      EXPECT_EQ(block.base_.in_size, c.adjusted);
    }
  }
}

// Four lines of 64 bytes make 256 bytes, so 5 goes down to 4; no count up to 5 of the 48-byte
// lines is accepted, so that size becomes 0. In the last case 50 lines would be 150 elements,
// while 42 lines are 126, the most that fit in 2 x 64 = 128.
TEST(AluBlock, SizeAdjustment) {
  const struct {
    const char* what;
    int32_t dir;
    bool mode2;       // an input of data mode 2 with a moved output
    bool in_on_chip;  // input 0 not moved
    HxShape out;      // 1-byte output
    HxShape in;
    int32_t planned;
    int32_t adjusted;
    std::string report;
  } cases[] = {
      {"lines of 64 bytes", kDirH, true, false, {1, 10, 64, 1}, {1, 10, 64, 1}, 5, 4, ""},
      {"lines of 48 bytes", kDirH, true, false, {1, 10, 48, 1}, {1, 10, 48, 1}, 5, 0,
       "direct:1, origin_block_in:5, adjust_block_in:0"},
      {"channels of 16 bytes", kDirC, true, false, {1, 4, 4, 64}, {1, 4, 4, 64}, 40, 32, ""},
      {"pf 64, 3 elements per line", kDirH, false, true, {1, 100, 1, 3}, {1, 100, 1, 3}, 50, 42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AluBlock block;
    BlockBase& b = block.base_;
    b.first_dir = c.dir;
    b.input_mode2 = c.mode2;
    b.output.on_chip = false;
    b.output.dtype = 1;
    b.output.shape = c.out;
    b.input.on_chip = c.in_on_chip;
    b.input.dtype = 1;
    b.input.shape = c.in;
    // Marks the second input as moved, so that input 0 alone decides whether the on-chip rule
    // applies.
    b.extra_input.on_chip = false;
    b.pf = 64;
    b.in_size = c.planned;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    // This report differs from the base class's: it names the direction together with the planned
    // and the adjusted size.
    EXPECT_EQ(r.text, c.report);
    if (c.report.empty()) {
      EXPECT_EQ(b.in_size, c.adjusted);
    }
  }
}

}  // namespace
