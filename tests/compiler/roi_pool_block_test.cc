// ROI pooling tiling: the crop to the region, the row groups of a plain op,
// the channel blocks of a position-sensitive one and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/roi_pool_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;
using compiler_test::RunRejectable;

using RoiOp = compiler_test::RecordOp<RoiPoolParam>;

RoiOp MakeRoi(HxShape in, HxShape out, uint32_t ram, std::vector<float> corners, uint8_t pf = 64) {
  auto op = compiler_test::MakeRecordOp<RoiPoolParam>(in, out, 1, ram, pf);
  op.param.start_w = corners[0];
  op.param.start_h = corners[1];
  op.param.end_w = corners[2];
  op.param.end_h = corners[3];
  return op;
}

std::vector<std::vector<int32_t>> Entries(const std::vector<BlockOut>& list) {
  std::vector<std::vector<int32_t>> v;
  for (const auto& e : list) v.push_back({e.in_size, e.out_size, e.start, e.overlap});
  return v;
}

TEST(RoiPoolBlock, OpThatFitsIsNotCropped) {
  auto op = MakeRoi({1, 16, 32, 4}, {1, 2, 2, 4}, 4096, {3.7f, 2.2f, 20.4f, 9.9f});
  RoiPoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 1u);
  const auto& rec = static_cast<const RoiPoolParam&>(*block.block_list[0]->param);
  EXPECT_EQ(rec.input0.shape.width, 32);
  EXPECT_EQ(rec.crop_w, 0);
  EXPECT_EQ(block.block_list[0]->io.input.addr, kInputAddr);
}

TEST(RoiPoolBlock, OpIsCroppedToItsRegion) {
  // 2048 bytes in 1024 of RAM; the 17 x 8 crop at (3, 2) fits.
  auto op = MakeRoi({1, 16, 32, 4}, {1, 2, 2, 4}, 1024, {3.7f, 2.2f, 20.4f, 9.9f});
  RoiPoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(op.param.input0.shape.width, 17);
  EXPECT_EQ(op.param.input0.shape.height, 8);
  EXPECT_EQ(op.param.crop_w, 3);
  EXPECT_EQ(op.param.crop_h, 2);
  EXPECT_FLOAT_EQ(op.param.start_w, 0.7f);
  EXPECT_FLOAT_EQ(op.param.start_h, 0.2f);
  EXPECT_FLOAT_EQ(op.param.end_w, 17.4f);
  EXPECT_FLOAT_EQ(op.param.end_h, 7.9f);
  EXPECT_EQ(op.io.input.addr, kInputAddr + (2 * 32 + 3) * 4);
  EXPECT_EQ(op.io.input.len, 4u);
  EXPECT_EQ(op.io.input.loop, 17u);
  EXPECT_EQ(op.io.input.stride, 0u);
  EXPECT_EQ(op.io.input.loop3d, 8u);
  EXPECT_EQ(op.io.input.stride3d, (32u - 17) * 4);
  ASSERT_EQ(block.block_list.size(), 1u);
  EXPECT_FALSE(block.block_list[0]->row_split);
  EXPECT_EQ(block.block_list[0]->io.input.addr, op.io.input.addr);
}

TEST(RoiPoolBlock, RowGroupsShareTheRowsOfTheirBins) {
  const struct {
    int32_t roi_h;
    int32_t ho;
    int32_t size;
    std::vector<std::vector<int32_t>> entries;
  } cases[] = {
      {10, 3, 8, {{4, 1, 0, 1}, {4, 1, 1, 1}, {4, 1, 2, 0}}},
      {10, 3, 12, {{7, 2, 0, 1}, {4, 1, 2, 0}}},
      {14, 7, 9, {{6, 3, 0, 0}, {6, 3, 3, 0}, {2, 1, 6, 0}}},
      // Room for more rows than the op has: one group of all output rows.
      {10, 3, 100, {{10, 3, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RoiPoolBlock block;
    block.roi_h = c.roi_h;
    block.base_.output.shape.height = c.ho;
    block.base_.scale_h = double(c.roi_h) / c.ho;
    block.base_.in_size = c.size;
    block.BlockAlgRoiPool();
    EXPECT_EQ(Entries(block.out_list), c.entries);
  }
}

TEST(RoiPoolBlock, PlainOpCutAlongRows) {
  // The whole 16 x 32 x 4 input is the region: 8 rows fit, 2 channels do
  // not reach pf. Output rows of 4 bins of 4 input rows each.
  auto op = MakeRoi({1, 16, 32, 4}, {1, 4, 4, 4}, 1024, {0.0f, 0.0f, 31.0f, 15.0f});
  RoiPoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  ASSERT_EQ(block.block_list.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockOp& b = *block.block_list[i];
    EXPECT_TRUE(b.row_split);
    EXPECT_EQ(b.start_row, int32_t(i));
    EXPECT_EQ(b.param->input0.shape.height, 4);
    EXPECT_EQ(b.io.input.addr, kInputAddr + i * 4 * 128);
    EXPECT_EQ(b.io.input.loop3d, 4u);
    EXPECT_EQ(b.io.output.addr, kOutputAddr + i * 16);
    EXPECT_EQ(b.io.output.len, 16u);
  }
}

TEST(RoiPoolBlock, PlainOpWithChannelRoomIsCutAlongC) {
  // 16 channels of room with pf 8, though rows would fit too.
  auto op = MakeRoi({1, 4, 4, 32}, {1, 2, 2, 32}, 256, {0.0f, 0.0f, 3.0f, 3.0f}, 8);
  RoiPoolBlock block;
  block.BlockingProcess(&op.param, &op.engine, op.io);
  EXPECT_EQ(block.base_.first_dir, kDirC);
  ASSERT_EQ(block.block_list.size(), 2u);
  const BlockOp& second = *block.block_list[1];
  EXPECT_EQ(second.param->input0.shape.channel, 16);
  EXPECT_EQ(second.io.input.addr, kInputAddr + 16);
  EXPECT_EQ(second.io.input.stride, 16u);
  EXPECT_EQ(second.io.output.addr, kOutputAddr + 16);
  EXPECT_EQ(second.io.output.stride, 16u);
}

TEST(RoiPoolBlock, PositionSensitiveRefusals) {
  {
    // 48 channels do not make one output row of 7 x 8.
    RoiPoolBlock block;
    block.is_psroipool = true;
    block.base_.pf = 16;
    block.base_.in_size = 48;
    block.base_.output.shape = {1, 4, 7, 8};
    const auto r = RunRejectable([&] { block.BlockAlgPsRoiPool(); });
    EXPECT_EQ(r.text, "can not blocking for psroipool, now oh = 0, now psroipool only support c blocking");
  }
  {
    // Channel room below pf: one block would overrun the RAM.
    auto op = MakeRoi({1, 16, 32, 4}, {1, 2, 2, 64}, 1024, {0.0f, 0.0f, 31.0f, 15.0f});
    op.param.is_psroipool = true;
    RoiPoolBlock block;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    EXPECT_EQ(r.text, "psroipool can not c blocking, base_.max_cap.channel:2 less pf(64).");
    EXPECT_TRUE(block.block_list.empty());
  }
}

}  // namespace
