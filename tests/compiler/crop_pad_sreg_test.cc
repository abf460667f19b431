// Crop and pad register images: forms, the contiguous-run adjustments, the
// channel-fill form of the pad, the split output transfer and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/image_checks.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/move_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::BitsAre;
using compiler_test::ExpectImage;
using compiler_test::HiLo;
using compiler_test::RunRejectable;
using compiler_test::WordIs;

using CropOp = compiler_test::RecordOp<CropParam>;
using PadOp = compiler_test::RecordOp<PadParam>;

HxMemory<unsigned char> CropImage(CropOp& op) {
  return compiler_test::BuildImage<CropSregConfig, CeCSR>(op.param, op.engine, op.io);
}
HxMemory<unsigned char> PadImage(PadOp& op) {
  return compiler_test::BuildImage<PadSregConfig, CeCSR>(op.param, op.engine, op.io);
}

TEST(CropImage, FormsAndRuns) {
  struct Row {
    const char* name;
    CropOp op;
    int32_t used;
    std::vector<BitsAre> bits;
  };
  // 32 channels cut along W only: m 16, u 16, t 2, plain form; a row of the
  // box is one run.
  auto w_only = compiler_test::MakeEngineOp<CropParam>({1, 6, 10, 32}, {1, 6, 8, 32}, 16, 16);
  w_only.param.crop.w_before = 1;
  w_only.param.crop.w_after = 1;
  // 8 channels: u 4, t 1: the plain form with one output step per column.
  auto narrow = compiler_test::MakeEngineOp<CropParam>({1, 6, 10, 8}, {1, 4, 10, 8}, 16, 16);
  narrow.param.crop.h_before = 2;
  Row rows[] = {
      {"w only", w_only, 16,
       {WordIs(30, HiLo(2, 1)), {40, 15, 0, 1}, WordIs(45, HiLo(0, 6)), WordIs(68, HiLo(1, 2)),
        WordIs(71, HiLo(48, 0)), {75, 7, 0, 0}}},
      {"narrow", narrow, 8, {WordIs(68, HiLo(1, 10)), WordIs(71, HiLo(4, 0)), {75, 7, 0, 34}}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectImage(CropImage(r.op), r.bits);
    EXPECT_TRUE(r.op.engine.pf_used[static_cast<uint8_t>(r.used)]);
  }
}

TEST(CropImage, OutputStartWithTheEngineFlag) {
  // 64 bytes in steps of 16 one-byte channels: start 4, kept under the
  // engine flag only when the output keeps its offset.
  auto op = compiler_test::MakeEngineOp<CropParam>({1, 6, 10, 32}, {1, 6, 8, 32}, 16, 16);
  op.io.output.ram_offset = 64;
  op.engine.te_flag = true;
  ExpectImage(CropImage(op), {WordIs(61, 0), WordIs(73, 0), {75, 11, 9, 0}, WordIs(8, HiLo(7, 5))});
  op.io.output.keep_offset = true;
  ExpectImage(CropImage(op), {WordIs(61, HiLo(0, 4)), WordIs(73, HiLo(0, 4))});
}

TEST(CropImage, ChannelsWithoutAStepAreNotRefused) {
  // 6 channels under P 16: no step of 16 or 4; every quotient by it is 0.
  auto op = compiler_test::MakeEngineOp<CropParam>({1, 4, 8, 6}, {1, 4, 8, 6}, 16, 16);
  HxMemory<unsigned char> image;
  const auto res = RunRejectable([&] { image = CropImage(op); });
  EXPECT_FALSE(res.rejected) << res.text;
  ExpectImage(image, {WordIs(47, 0), WordIs(70, 0), WordIs(72, HiLo(1, 0))});
}

TEST(PadImage, ChannelFillForm) {
  struct Row {
    const char* name;
    PadOp op;
    std::vector<BitsAre> bits;
  };
  // 3 channels widened to 4, no left pad, 32 output columns: variant 1.
  auto aligned = compiler_test::MakeEngineOp<PadParam>({1, 5, 30, 3}, {1, 5, 32, 4}, 16, 16);
  aligned.param.pad.w_after = 2;
  // Left pad 2 of 6 columns: column group 2 (8 channels), steps of 4.
  auto general = compiler_test::MakeEngineOp<PadParam>({1, 5, 6, 2}, {1, 5, 8, 4}, 16, 16);
  general.param.pad.w_before = 2;
  Row rows[] = {
      {"aligned", aligned,
       {WordIs(40, HiLo(16, 5)), {76, 15, 12, 15}, {75, 7, 0, 36}, WordIs(66, HiLo(1, 0))}},
      {"general", general, {WordIs(38, HiLo(4, 0)), {76, 15, 12, 1}, {75, 7, 0, 38}, WordIs(66, HiLo(1, 0))}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectImage(PadImage(r.op), r.bits);
    EXPECT_TRUE(r.op.engine.pf_used[4]);
  }
}

TEST(PadImage, ChannelFillLanesOfAnUnknownInputTypeAre15) {
  auto op = compiler_test::MakeEngineOp<PadParam>({1, 5, 6, 2}, {1, 5, 8, 4}, 16, 16);
  op.param.pad.w_before = 2;
  op.param.input0.dtype = 9;
  HxMemory<unsigned char> image;
  const auto printed = compiler_test::CapturePrinted([&] { image = PadImage(op); });
  EXPECT_NE(printed.err.find("dtype: 9 is not supported!\n"), std::string::npos);
  ExpectImage(image, {{76, 15, 12, 15}});
}

TEST(PadImage, LongOutputTransferIsSplit) {
  // 100 x 1000 x 16 one-byte elements under pf 16: 100000 transfers, sent
  // as 2 parts of 50000.
  auto op = compiler_test::MakeEngineOp<PadParam>({1, 100, 998, 16}, {1, 100, 1000, 16}, 16, 16);
  op.param.pad.w_before = 1;
  op.param.pad.w_after = 1;
  ExpectImage(PadImage(op), {WordIs(56, HiLo(1, 50000)), WordIs(59, HiLo(2, 0)), WordIs(60, HiLo(1, 50000))});
}

TEST(PadImage, ChannelForms) {
  struct Row {
    const char* name;
    PadOp op;
    int32_t used;
    std::vector<BitsAre> bits;
  };
  // Padding along C only, Co = pf, C <= P: the single-group form with steps
  // of 4 sets the input channel count less 5.
  auto single = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 12}, {1, 4, 8, 16}, 16, 16);
  single.param.pad.c_after = 4;
  // With 4 input channels the count is -1: the top field takes its sign.
  auto four = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 4}, {1, 4, 8, 16}, 16, 16);
  four.param.pad.c_after = 12;
  // Co 16 is not pf 32: the channel-group form under P, v 12.
  auto group = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 12}, {1, 4, 8, 16}, 16, 32);
  group.param.pad.c_after = 4;
  // A channel pad before searches under that amount: v 8.
  auto before = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 24}, {1, 4, 8, 32}, 32, 32);
  before.param.pad.c_before = 8;
  Row rows[] = {
      {"single", single, 12, {{5, 31, 16, 7}, WordIs(68, HiLo(1, 8)), {75, 7, 0, 40}}},
      {"four channels", four, 4, {{5, 31, 16, 0xFFFF}}},
      {"group", group, 12, {WordIs(40, HiLo(3, 1)), {75, 7, 0, 34}}},
      {"before", before, 8, {WordIs(40, HiLo(2, 1))}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectImage(PadImage(r.op), r.bits);
    EXPECT_TRUE(r.op.engine.pf_used[static_cast<uint8_t>(r.used)]);
  }
}

TEST(PadImage, Refusals) {
  auto odd = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 6}, {1, 6, 8, 6}, 16, 16);
  odd.param.pad.h_before = 2;
  auto wide = compiler_test::MakeEngineOp<PadParam>({1, 70, 1000, 12}, {1, 70, 1000, 16}, 16, 32);
  wide.param.pad.c_after = 4;
  struct Row {
    PadOp* op;
    std::string text;
  };
  const Row rows[] = {
      {&odd, "value C error, C = 4n"},
      {&wide, "out_name: out, current config not support, F:16, cal_p:12, OL*OH*OW:70000"},
  };
  for (const Row& r : rows) {
    const auto res = RunRejectable([&] { PadImage(*r.op); });
    EXPECT_TRUE(res.rejected);
    EXPECT_EQ(res.text, r.text);
  }
}

TEST(PadImage, ClosingFieldsAndHandOver) {
  auto op = compiler_test::MakeEngineOp<PadParam>({1, 4, 8, 16}, {1, 6, 8, 16}, 16, 16);
  op.param.pad.h_before = 2;
  op.param.input0.zero_point = 7;
  op.engine.te_flag = true;
  PadSregConfig config(std::make_shared<CeCSR>());
  const auto image = config.GetSreg(&op.param, &op.engine, op.io);
  ExpectImage(image, {{75, 22, 22, 1}, {75, 8, 8, 1}, {75, 14, 12, 1}, {76, 31, 16, 7}, WordIs(8, HiLo(7, 5))});
  EXPECT_EQ(config.GetSreg(&op.param, &op.engine, op.io).len, 0);
}

}  // namespace
