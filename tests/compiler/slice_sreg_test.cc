// Tile, slice and cyclic-pad register images: the computing parallelism and
// channel step, the plain and repeat forms, the output RAM start and the
// refusals.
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

using TileOp = compiler_test::RecordOp<BaseOpParam>;
using SliceOp = compiler_test::RecordOp<SliceParam>;

HxMemory<unsigned char> TileImage(TileOp& op) {
  return compiler_test::BuildImage<TileSregConfig, CeCSR>(op.param, op.engine, op.io);
}
HxMemory<unsigned char> SliceImage(SliceOp& op) {
  return compiler_test::BuildImage<SliceSregConfig, CeCSR>(op.param, op.engine, op.io);
}
HxMemory<unsigned char> CyclePadImage(SliceOp& op) {
  return compiler_test::BuildImage<CyclePadSregConfig, CeCSR>(op.param, op.engine, op.io);
}

TEST(TileImage, ParallelismAndForm) {
  struct Row {
    int32_t C, Co;
    int32_t m;  // marked as used
    std::vector<BitsAre> bits;
  };
  const Row rows[] = {
      // m 16, u 16, E 2: plain form, steps of P.
      {32, 32, 16, {WordIs(30, HiLo(2, 8)), WordIs(70, HiLo(1, 0)), {75, 7, 0, 0}}},
      // m 12 (48 is a multiple of 12), u 4: repeat form.
      {24, 48, 12, {WordIs(30, HiLo(1, 4)), WordIs(70, HiLo(3, 0)), {75, 7, 0, 34}}},
      // m1 12 does not divide 40: m 8, found below 12.
      {36, 40, 8, {WordIs(70, HiLo(2, 0)), {75, 7, 0, 34}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.C);
    auto op = compiler_test::MakeEngineOp<BaseOpParam>({1, 4, 8, r.C}, {1, 4, 8, r.Co}, 16, 16);
    ExpectImage(TileImage(op), r.bits);
    EXPECT_TRUE(op.engine.pf_used[static_cast<uint8_t>(r.m)]);
  }
}

TEST(TileImage, OutputRamStartAndClosingFields) {
  // 64 bytes into the RAM with pf 16 and one-byte elements: start 4. The
  // tile keeps the output RAM control of the common registers.
  auto op = compiler_test::MakeEngineOp<BaseOpParam>({1, 4, 8, 32}, {1, 4, 8, 32}, 16, 16);
  op.io.output.ram_offset = 64;
  op.io.output.ram_mode = 2;
  op.engine.out_resident = 1;
  ExpectImage(TileImage(op), {WordIs(61, HiLo(0, 4)), WordIs(73, HiLo(0, 4)), {75, 22, 22, 1}, {75, 11, 9, 4}});
  op.engine.te_flag = true;
  ExpectImage(TileImage(op), {WordIs(61, 0), WordIs(73, 0)});
}

TEST(SliceImage, ParallelismAndForm) {
  struct Row {
    int32_t C;
    int32_t begin_c;
    std::vector<BitsAre> bits;
  };
  const Row rows[] = {
      // m 16, u 16, t 2: plain form.
      {32, 0, {WordIs(30, HiLo(2, 1)), WordIs(39, HiLo(1, 0)), {75, 7, 0, 0}}},
      // m 12, u 4, t 2: repeat form.
      {24, 0, {WordIs(30, HiLo(1, 2)), WordIs(32, HiLo(3, 0)), {75, 7, 0, 34}}},
      // A channel begin of 8 is no multiple of 16: steps of 4.
      {32, 8, {WordIs(46, HiLo(1, 2)), {75, 7, 0, 34}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.C);
    auto op = compiler_test::MakeEngineOp<SliceParam>({1, 4, 8, r.C}, {1, 4, 8, r.C}, 16, 16);
    op.param.begin_c = r.begin_c;
    ExpectImage(SliceImage(op), r.bits);
  }
}

TEST(SliceImage, Refusals) {
  auto no_parallelism = compiler_test::MakeEngineOp<SliceParam>({1, 4, 8, 6}, {1, 4, 8, 6}, 4, 16);
  auto channel_step = compiler_test::MakeEngineOp<SliceParam>({1, 4, 8, 32}, {1, 4, 8, 16}, 16, 16);
  channel_step.param.step_c = 2;
  struct Row {
    SliceOp* op;
    std::string text;
  };
  const Row rows[] = {{&no_parallelism, "out_name: out, get cal_p=0, cause channel = 6"},
                      {&channel_step, "out_name: out, not support channel crop inside"}};
  for (const Row& r : rows) {
    const auto res = RunRejectable([&] { SliceImage(*r.op); });
    EXPECT_TRUE(res.rejected);
    EXPECT_EQ(res.text, r.text);
  }
}

TEST(SliceImage, ClosingFieldsAndHandOver) {
  auto op = compiler_test::MakeEngineOp<SliceParam>({1, 4, 8, 32}, {1, 4, 8, 32}, 16, 16);
  op.io.output.ram_offset = 64;
  op.engine.te_flag = true;
  SliceSregConfig config(std::make_shared<CeCSR>());
  const auto image = config.GetSreg(&op.param, &op.engine, op.io);
  ExpectImage(image, {WordIs(61, 0), WordIs(73, 0), {75, 22, 22, 1}, {75, 8, 8, 1}, {75, 11, 9, 0}});
  EXPECT_EQ(config.GetSreg(&op.param, &op.engine, op.io).len, 0);
}

TEST(CyclePadImage, Forms) {
  struct Row {
    const char* name;
    int32_t C;
    int32_t P;
    int32_t begin_c;
    std::vector<BitsAre> bits;
  };
  const Row rows[] = {
      // m 16 = P: plain form.
      {"plain", 16, 16, 0, {WordIs(30, HiLo(1, 1)), WordIs(32, HiLo(1, 1)), WordIs(43, HiLo(1, 0)), {75, 14, 12, 3}}},
      // A channel begin selects the shift form.
      {"shift", 32, 16, 16, {WordIs(30, HiLo(1, 1)), WordIs(39, HiLo(0, 1)), WordIs(43, HiLo(4, 0))}},
      // No parallelism for 6 channels under 4: no refusal, the quotients
      // by it (and by the step 0) are 0.
      {"no parallelism", 6, 4, 0,
       {WordIs(38, 0), WordIs(40, HiLo(0, 8)), WordIs(68, HiLo(1, 0)), WordIs(70, 0), {75, 7, 0, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto op = compiler_test::MakeEngineOp<SliceParam>({1, 4, 8, r.C}, {1, 4, 8, r.C}, r.P, 16);
    op.param.begin_c = r.begin_c;
    HxMemory<unsigned char> image;
    const auto res = RunRejectable([&] { image = CyclePadImage(op); });
    EXPECT_FALSE(res.rejected) << res.text;
    ExpectImage(image, r.bits);
  }
}

}  // namespace
