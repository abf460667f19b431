// Transpose tiling: direction and block-size rules per type, the output
// adapter table and the block generators' transfers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/transpose_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

using TransposeOp = compiler_test::RecordOp<TransposeParam>;

TransposeOp MakeTranspose(uint32_t type, HxShape in, HxShape out, uint32_t ram, uint32_t dtype = 1) {
  auto op = compiler_test::MakeRecordOp<TransposeParam>(in, out, dtype, ram);
  op.param.transpose_type = type;
  return op;
}

TEST(TransposeBlock, OpThatFitsIsOneBlock) {
  auto op = MakeTranspose(3, {1, 4, 8, 2}, {1, 8, 4, 2}, 64);
  op.param.v_alt_mode = true;
  TransposeBlock block;
  block.BlockingProcess(&op.param, nullptr, op.io, 16);
  ASSERT_EQ(block.block_list.size(), 1u);
  const auto* rec = dynamic_cast<const TransposeParam*>(block.block_list[0]->param.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->transpose_type, 3u);
  EXPECT_TRUE(rec->v_alt_mode);
  EXPECT_EQ(block.block_list[0]->io.input.addr, kInputAddr);
}

TEST(TransposeBlock, KTransposeBlocksAlongW) {
  // 4 rows of 8 columns of 2 bytes in 32 bytes of RAM: 4 columns per block.
  // Each block reads its columns row by row and writes one run after the
  // output of the blocks before it.
  auto op = MakeTranspose(1, {1, 4, 8, 2}, {1, 4, 8, 2}, 32);
  TransposeBlock block;
  block.BlockingProcess(&op.param, nullptr, op.io, 16);
  ASSERT_EQ(block.block_list.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const DataInfo& in = block.block_list[i]->io.input;
    const DataInfo& out = block.block_list[i]->io.output;
    EXPECT_EQ(in.addr, kInputAddr + i * 8);
    EXPECT_EQ(in.len, 8u);
    EXPECT_EQ(in.loop, 4u);
    EXPECT_EQ(in.stride, 8u);
    EXPECT_EQ(out.addr, kOutputAddr + i * 32);
    EXPECT_EQ(out.len, 32u);
    EXPECT_EQ(out.loop, 0u);
  }
}

TEST(TransposeBlock, CoefficientTransposeWithoutRoomIsRefused) {
  // Not even one row (16 bytes) or one column (8 bytes) fits 4 bytes.
  auto op = MakeTranspose(2, {1, 4, 8, 2}, {1, 4, 8, 2}, 4);
  TransposeBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, nullptr, op.io, 16); });
  EXPECT_EQ(r.text, "k or v transpose can't h or w blocking.");
  EXPECT_TRUE(block.block_list.empty());
}

TEST(TransposeBlock, BlockSizeRules) {
  const struct {
    const char* what;
    uint32_t type;
    int32_t dir;
    int32_t size;
    uint8_t pf;
    uint32_t dtype;
    HxShape out;  // float WC: output elements per input channel set the unit
    int32_t adjusted;
    std::string report;
  } cases[] = {
      {"HW: at most 65535", 3, kDirW, 70000, 16, 1, {}, 65535, ""},
      {"HWWC along H: 8n", 5, kDirH, 15, 16, 1, {}, 8, ""},
      {"HWWC along H below 8", 5, kDirH, 7, 16, 1, {}, 7, "ih not align to 8n."},
      {"WC along W: pf units", 4, kDirW, 40, 16, 1, {}, 32, ""},
      {"WC along W below pf", 4, kDirW, 12, 16, 1, {}, 12, "iw not align to 8n."},
      {"float WC along C, 48 bytes per channel", 4, kDirC, 10, 4, 3, {1, 1, 12, 10}, 8, ""},
      {"float WC along C, 40 bytes per channel", 4, kDirC, 10, 4, 3, {1, 1, 10, 10}, 0, ""},
      {"unknown type", 9, kDirH, 10, 16, 1, {}, 10, "transpose_type:9 not support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransposeBlock block;
    block.transpose_type = c.type;
    block.base_.first_dir = c.dir;
    block.base_.in_size = c.size;
    block.base_.pf = c.pf;
    block.base_.input.dtype = c.dtype;
    block.base_.output.dtype = c.dtype;
    block.base_.input.shape = {1, 1, 1, 10};
    block.base_.output.shape = c.out;
    const auto r = RunRejectable([&] { block.AdjBlockSize(); });
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(block.base_.in_size, c.adjusted);
  }
}

TEST(TransposeBlock, WcAlongFewColumnsTurnsToChannels) {
  // Three columns fit, the unit is pf 8: channels are cut when 8 of them fit.
  const struct {
    int32_t channel_cap;
    int32_t dir;
    std::string report;
  } cases[] = {
      {8, kDirC, ""},
      {7, kDirInvalid, "WC transpose need blocking in width and channel both, not support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel_cap);
    TransposeBlock block;
    block.transpose_type = 4;
    block.base_.block_type = 1;
    block.base_.pf = 8;
    block.base_.input.shape = {1, 1, 40, 16};
    block.base_.max_cap = {0, 0, 3, c.channel_cap};
    const auto r = RunRejectable([&] { block.SetBlockDir(); });
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(block.base_.first_dir, c.dir);
  }
}

TEST(TransposeBlock, AdaptersRefuseDirectionsTheTypeCannotCut) {
  const struct {
    uint32_t type;
    int32_t dir;
    std::string report;
  } cases[] = {
      {3, kDirC, "transpose type:3 c blocking not support."},
      {1, kDirC, "transpose type:1 c blocking not support."},
      {5, kDirW, "transpose type:5 w blocking not support."},
      {7, kDirH, "transpose type:7 h blocking not support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto op = MakeTranspose(c.type, {1, 4, 8, 2}, {1, 8, 4, 2}, 64);
    TransposeBlock block;
    block.transpose_type = c.type;
    block.base_.first_dir = c.dir;
    block.out_list = {BlockOut{4, 4, 0, 0}};
    BlockList list;
    const auto r = RunRejectable([&] { block.OutputAdapter(&op.param, op.io, list); });
    EXPECT_EQ(r.text, c.report);
  }
}

TEST(TransposeBlock, HwRowBlocksSkipTheRowsOfOtherDepthSlices) {
  // Rows of 4 x 2 bytes: with one depth slice the input is one run, with
  // two each block skips the other rows of its slice.
  for (int32_t depth : {1, 2}) {
    SCOPED_TRACE(depth);
    auto op = MakeTranspose(3, {depth, 8, 4, 2}, {depth, 4, 8, 2}, 1024);
    TransposeBlock block;
    block.SetOpParam(&op.param);
    block.base_.first_dir = kDirH;
    block.out_list = {BlockOut{3, 3, 0, 0}, BlockOut{5, 5, 0, 0}};
    BlockList list;
    block.HBlockTransposeHW(&op.param, op.io, list);
    ASSERT_EQ(list.size(), 2u);
    const DataInfo& in = list[1]->io.input;
    EXPECT_EQ(in.addr, kInputAddr + 3 * 8);
    EXPECT_EQ(in.len, 5u * 8);
    EXPECT_EQ(in.stride, depth == 1 ? 0u : 3u * 8);
    const DataInfo& out = list[1]->io.output;
    // Output row w holds the 8 input rows of column w: block 1 starts at row 3.
    EXPECT_EQ(out.addr, kOutputAddr + 3 * 2);
    EXPECT_EQ(out.len, 5u * 2);
    EXPECT_EQ(out.loop, 4u);
    EXPECT_EQ(out.stride, 3u * 2);
    EXPECT_EQ(list[1]->param->output.shape.width, 5);
  }
}

TEST(TransposeBlock, WcRowBlocksApplyTheCropAtTheirEdges) {
  // 8 rows in blocks of 4; without crop amounts each block keeps its rows,
  // with 5 rows cut before and 1 after the first block is dropped and the
  // second keeps 2 rows.
  const struct {
    PadShape crop;
    std::vector<int32_t> out_rows;
    std::vector<uint64_t> in_rows;
  } cases[] = {
      {{}, {4, 4}, {0, 4}},
      {{5, 1}, {2}, {4}},
  };
  for (const auto& c : cases) {
    auto op = MakeTranspose(4, {1, 8, 4, 2}, {1, 8, 2, 4}, 1024);
    TransposeBlock block;
    block.SetOpParam(&op.param);
    block.base_.first_dir = kDirH;
    block.pad = c.crop;
    block.out_list = {BlockOut{4, 4, 0, 0}, BlockOut{4, 4, 0, 0}};
    BlockList list;
    block.HBlockTransposeWC(&op.param, op.io, list);
    ASSERT_EQ(list.size(), c.out_rows.size());
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(list[i]->param->output.shape.height, c.out_rows[i]);
      EXPECT_EQ(list[i]->io.input.addr, kInputAddr + c.in_rows[i] * 8);
      EXPECT_EQ(list[i]->io.output.len, uint32_t(c.out_rows[i]) * 8);
    }
  }
}

}  // namespace
