// Floating-point reduction and softmax code generation: the reduction
// program and fields, the transfer alignment with and without a channel
// split, the softmax step records and their alternation.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "compiler_test/node_images.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/ve_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::ImageWord;
using compiler_test::NamedTensor;
using compiler_test::OwnedNode;
using compiler_test::RecordWord;
using compiler_test::RunRejectable;

ReduceFPOp MakeReduce(HxShape in, HxShape out, int32_t len, uint8_t pf) {
  // The input goes to RAM mode 1 (bank 0) and the output to mode 2 (bank 1). The bank tests below
  // change only these modes or the offsets.
  ReduceFPOp op;
  op.param.kind = OP_KIND_REDUCE_FP;
  op.param.input0 = NamedTensor("x", in);
  op.param.output = NamedTensor("y", out);
  op.param.reduce_dir = 2;
  op.param.reduce_len = len;
  op.engine.pf = pf;
  // Sizes are in bytes at 4 per float, for example 3 x 4 floats give 48.
  const auto bytes = [](const HxShape& s) { return uint32_t(s.depth * s.height * s.width * s.channel * 4); };
  // The capacity depends on pf, and for 4 it is 4 bytes below 256 KiB. The channel split test
  // rests on that limit.
  const uint32_t cap = pf == 4 ? 262140 : pf == 32 ? 262144 : 131072;
  op.io.input = compiler_test::CallerTensor(0x100000, bytes(in), 1, cap);
  op.io.output = compiler_test::CallerTensor(0x900000, bytes(out), 2, cap);
  return op;
}

// Builds a new map on each call, so a test may change op.io and ask for another image of the same
// op.
HxMemory<unsigned char> ReduceImage(ReduceFPOp& op) {
  ReduceFPSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&op.param, &op.engine, op.io);
}

TEST(ReduceFPSreg, ProgramWords) {
  ReduceFPOp op = MakeReduce({1, 2, 16, 64}, {1, 1, 1, 64}, 64, 32);
  const auto image = ReduceImage(op);
  EXPECT_EQ(ImageWord(image, 13), 2u);
  EXPECT_EQ(ImageWord(image, 24), 0x200001u);
  EXPECT_EQ(ImageWord(image, 12), 0x400000u);
  EXPECT_EQ(ImageWord(image, 29), 0x20001u);  // 64 outputs in lines of 32
  EXPECT_EQ(ImageWord(image, 55), 0x20001u);
  // The high half is the length times 32 / pf lanes. The common step alone gives 1 there for pf 32
  // and 8 for pf 4; the reduction multiplies it by the length.
  EXPECT_EQ(ImageWord(image, 65), 0x00400001u);  // 64 x 32 / 32 lanes, one
  // Input in bank 0: the reduction runs through bank 1's lanes.
  const uint32_t w61 = ImageWord(image, 61);
  EXPECT_EQ((w61 >> 4) & 1, 1u);
  EXPECT_EQ((w61 >> 11) & 7, 4u);
  EXPECT_EQ((ImageWord(image, 62) >> 2) & 7, 2u);
  EXPECT_TRUE(op.engine.pf_used.at(32));

  // Input in bank 1 instead.
  op.io.input.ram_mode = 2;
  const auto other = ReduceImage(op);
  // Compared with the first image, the enable moves from bit 4 to bit 5 and the field in word 62
  // from bits 4:2 to bits 7:5.
  EXPECT_EQ((ImageWord(other, 61) >> 5) & 1, 1u);
  EXPECT_EQ((ImageWord(other, 61) >> 8) & 7, 4u);
  EXPECT_EQ((ImageWord(other, 62) >> 5) & 7, 2u);
}

TEST(ReduceFPSreg, InputInTheOutputsBankIsReadAsTheOutput) {
  ReduceFPOp op = MakeReduce({1, 1, 4, 64}, {1, 1, 1, 64}, 4, 32);
  op.io.input.valid = false;
  op.io.input.ram_mode = 2;
  op.io.output.valid = false;
  // A line of 32 floats takes 128 bytes, so 512 / 128 = 4 is what the offset words must show.
  op.io.output.ram_offset = 512;  // 4 lines of 32 floats
  const auto image = ReduceImage(op);
  EXPECT_EQ(ImageWord(image, 60), 4u);
  EXPECT_EQ(ImageWord(image, 54), 4u);
  EXPECT_EQ(ImageWord(image, 49), ImageWord(image, 29));

  // 100 is not a multiple of the 128-byte line, so no whole line number exists and the op is
  // refused instead of rounded.
  op.io.output.ram_offset = 100;
  EXPECT_EQ(RunRejectable([&] { ReduceImage(op); }).text,
            "out_name: y, output store in ram, out_ram_offset must be an integer!!!");
}

TEST(ReduceFPSreg, LaneDivisorBeyondSixteenBitsIsRefused) {
  // 65536 x 32 / 32 = 65536 is one more than the upper half of word 65 can hold.
  ReduceFPOp op = MakeReduce({1, 1, 4, 64}, {1, 1, 1, 64}, 65536, 32);
  const auto r = RunRejectable([&] { ReduceImage(op); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "the value:0x10000 for bit 16 is out of register range(max:65535)");
}

TEST(ReduceFPOp, AlignmentWithoutAChannelSplit) {
  ReduceFPOp op = MakeReduce({1, 1, 3, 4}, {1, 1, 1, 4}, 3, 4);
  OwnedNode node(op.StaticCodegen(nullptr, 7));
  ASSERT_EQ(node->ve_params_.size(), 1u);
  const auto& r = node->ve_params_[0];
  // Without a split the data lies in one piece, so the length itself is rounded up to 128 and no
  // extra transfer is needed. The 16 output bytes are padded in the same way.
  EXPECT_EQ(r.input_info_.len_, 128u);  // 48 bytes padded
  EXPECT_EQ(r.output_info_.len_, 128u);
  EXPECT_FALSE(r.extra_input_info_.valid_);
  EXPECT_EQ(r.module_en_, 0xc0u);
  EXPECT_EQ(r.layer_num_, 7u);
}

TEST(ReduceFPOp, ChannelSplitPadsWithAnExtraSlot) {
  // 16 channels over 5001 columns do not fit 262140 bytes: blocks of 12 and
  // 4 channels. 12 x 4 bytes x 5001 = 240048 -> 240064 in 64-byte units,
  // 64 short of a 128-byte multiple; 4 x 4 x 5001 = 80016 -> 80064, also 64 short.
  ReduceFPOp op = MakeReduce({1, 1, 5001, 16}, {1, 1, 1, 16}, 5001, 4);
  OwnedNode node(op.StaticCodegen(nullptr, 7));
  ASSERT_EQ(node->ve_params_.size(), 2u);
  for (const auto& r : node->ve_params_) {
    // The loop count is stored less one, 5000 for 5001 columns.
    EXPECT_EQ(r.input_info_.loop_, 5000u);  // strided rows stay unpadded
    EXPECT_TRUE(r.extra_input_info_.valid_);
    EXPECT_EQ(r.extra_input_info_.len_, 64u);
    // The extra transfer starts at the block's own input address, so the filler needs no buffer of
    // its own.
    EXPECT_EQ(r.extra_input_info_.addr_, r.input_info_.addr_);
    EXPECT_EQ(r.extra_input_info_.data_flag, r.input_info_.data_flag);
    EXPECT_EQ(r.elmw_tensor_name_, "x");
    EXPECT_EQ(r.output_info_.len_ % 128, 0u);
  }
  // One strided row holds the block's channels for a single column: 12 x 4 = 48 bytes, then 4 x 4
  // = 16.
  EXPECT_EQ(node->ve_params_[0].input_info_.len_, 48u);
  EXPECT_EQ(node->ve_params_[1].input_info_.len_, 16u);
}

struct Shape4 {
  int32_t d, h, w, c;
};
void ExpectShape(const HxShape& s, Shape4 want, const char* what) {
  EXPECT_EQ(s.depth, want.d) << what;
  EXPECT_EQ(s.height, want.h) << what;
  EXPECT_EQ(s.width, want.w) << what;
  EXPECT_EQ(s.channel, want.c) << what;
}

TEST(SoftMaxOp, PrepareShapesTheStepsByAxis) {
  const struct {
    int32_t axis;
    Shape4 step_in, step_out;
    int32_t reduce_len;
  } cases[] = {
      {2, {2, 3, 5, 64}, {2, 3, 1, 64}, 5},
      {1, {2, 15, 64, 1}, {2, 15, 1, 1}, 64},
      {3, {2, 1, 3, 320}, {2, 1, 1, 320}, 3},
  };
  for (const auto& c : cases) {
    SoftMaxOp op;
    op.param.kind = OP_KIND_SOFTMAX;
    op.param.layer_value = 4;
    op.param.input0 = NamedTensor("x", {2, 3, 5, 64});
    op.param.output = NamedTensor("y", {2, 3, 5, 64});
    op.param.reduce_dir = c.axis;
    op.Prepare();
    ExpectShape(op.reduce.input0.shape, c.step_in, "step 1 input");
    ExpectShape(op.reduce.output.shape, c.step_out, "step 1 output");
    EXPECT_EQ(op.reduce.output.name, "y_step_1");
    EXPECT_EQ(op.reduce.kind, 15);
    EXPECT_EQ(op.reduce.alu_mode, 0xE001);
    EXPECT_EQ(op.reduce.layer_value, 4u);
    EXPECT_EQ(op.param.reduce_len, c.reduce_len);
    // Code that needs the length has to read it from op.param.
    EXPECT_EQ(op.reduce.reduce_len, 0);  // the step keeps the length it copied
    EXPECT_EQ(op.alu.kind, 25);
    EXPECT_EQ(op.alu.alu_mode, 0x2100);
    EXPECT_EQ(op.alu.input0.name, "x");
    // The second step finds the sums by this name, so it has to match the output name of the first
    // step.
    EXPECT_EQ(op.alu.input1.name, "y_step_1");
    EXPECT_EQ(op.alu.output.name, "y");
    ExpectShape(op.alu.input0.shape, c.step_in, "step 2 input");
    ExpectShape(op.alu.input1.shape, c.step_out, "step 2 second input");
    ExpectShape(op.alu.output.shape, c.step_in, "step 2 output");
  }
  // Axis 1 puts the reduced channels back in C for the element-wise step.
  SoftMaxOp op;
  op.param.input0 = NamedTensor("x", {2, 3, 5, 64});
  op.param.output = NamedTensor("y", {2, 3, 5, 64});
  op.param.reduce_dir = 1;
  op.Prepare();
  // Must follow Prepare, since it works from the reduction step's shapes. The 15 rows become W and
  // the 64 reduced entries become C again.
  op.GetAluShape(&op.reduce);
  ExpectShape(op.alu.input0.shape, {2, 1, 15, 64}, "alu input");
  ExpectShape(op.alu.input1.shape, {2, 1, 15, 1}, "alu second input");
  ExpectShape(op.alu.output.shape, {2, 1, 15, 64}, "alu output");
}

TEST(SoftMaxOp, AnotherAxisIsRefusedAfterItsLine) {
  SoftMaxOp op;
  op.param.input0 = NamedTensor("x", {1, 2, 2, 8});
  op.param.output = NamedTensor("y", {1, 2, 2, 8});
  op.param.reduce_dir = 0;
  const auto r = RunRejectable([&] { op.Prepare(); });
  EXPECT_TRUE(r.rejected);
  // A result of 0 from rfind with position 0 means that the output starts with this line.
  EXPECT_EQ(r.printed.out.rfind("please check parameters, axis:0\n", 0), 0u) << r.printed.out;
  EXPECT_NE(r.printed.out.find(compiler_test::ReportTail(r.text)), std::string::npos);
}

TEST(SoftMaxOp, TwoBlocksGiveAlternatingRecords) {
  // Softmax over W of (1, 2, 1024, 64) floats: each row of 256 KiB fills the
  // input RAM, so the reduction is cut into two row blocks.
  zndriver::VORDADynamicParam p;
  p.type_ = 2;
  p.shape_derive_type_ = 16;
  p.shape_derive_data_.const0_len_ = 2;
  p.shape_derive_data_.const1_len_ = 1024;
  p.shape_derive_data_.layer = 3;
  const LayerList in{compiler_test::MakeHostLayer("x", {1, 2, 1024, 64}, zndriver::SIM_FLOAT, 0x100000)};
  const LayerList out{compiler_test::MakeHostLayer("y", {1, 2, 1024, 64}, zndriver::SIM_FLOAT, 0x900000)};
  OwnedNode node(SoftMaxOp::Forward(p, in, out));
  ASSERT_EQ(node->type_, 2);
  // Two row blocks with two steps each: the even records reduce, the odd ones do the element-wise
  // step. The order matters, because a second step transfers no input and relies on what the
  // reduction before it left in RAM.
  ASSERT_EQ(node->ve_params_.size(), 4u);
  const auto& v = node->ve_params_;
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(v[i].output_tensor_name_, "y_step_1");
    EXPECT_FALSE(v[i].output_info_.valid_);  // the sums stay in RAM bank 1
    EXPECT_EQ(RecordWord(v[i].sreg_info_, 3) & 0xffff, 0xE001u);
    EXPECT_EQ(RecordWord(v[i].sreg_info_, 65) >> 16, 1024u);  // 1024 x 32 / 32
  }
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(v[i].output_tensor_name_, "y");
    EXPECT_EQ(v[i].input_tensor_name_, "x");
    // The block of x was already loaded by the reduction, so it is not transferred again.
    EXPECT_FALSE(v[i].input_info_.valid_);
    EXPECT_TRUE(v[i].output_info_.valid_);
    EXPECT_EQ(RecordWord(v[i].sreg_info_, 3) & 0xffff, 0x2100u);
    EXPECT_EQ(RecordWord(v[i].sreg_info_, 108), 2u);  // second source: the sums
  }
  EXPECT_EQ(v[0].input_info_.addr_, 0x100000u);
  // One row is 1024 x 64 x 4 = 262144 bytes, the distance between the two blocks on the input side
  // as well as the output side.
  EXPECT_EQ(v[2].input_info_.addr_, 0x100000u + 262144u);
  EXPECT_EQ(v[1].output_info_.addr_, 0x900000u);
  EXPECT_EQ(v[3].output_info_.addr_, 0x900000u + 262144u);  // one input row on
  EXPECT_EQ(v[3].output_info_.len_, 262144u);
  for (const auto& r : v) {
    EXPECT_EQ(r.module_en_, 192u);
    EXPECT_EQ(r.layer_num_, 3u);
    EXPECT_EQ(r.sreg_info_.len_, 512u);
  }
}

}  // namespace
