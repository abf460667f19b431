// ALU-family code generation: the element-wise program with broadcasting,
// the ALU data path, the output RAM line, the one-stream XRelu program,
// ParallOptimise, and whole ALU ops through StaticCodegen.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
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

// Transfers by DMA with the RAM of parallelism 32.
DataInfo ByDma(uint64_t addr, uint8_t ram_mode) { return compiler_test::CallerTensor(addr, 0, ram_mode, 262144); }

// An ALU op of float tensors; `second` empty for one input.
struct AluCase {
  AluParam param;
  PpeVordaParam engine;
  IOData io;
};

AluCase MakeAlu(HxShape in, HxShape second, HxShape out, uint8_t pf) {
  AluCase c;
  c.param.kind = OP_KIND_ALU;
  c.param.input0 = NamedTensor("a", in);
  if (second.height != 0) c.param.input1 = NamedTensor("b", second);
  c.param.output = NamedTensor("y", out);
  c.engine.pf = pf;
  c.io.input = ByDma(0x1000, 1);
  if (second.height != 0) c.io.extra_input = ByDma(0x8000, 2);
  c.io.output = ByDma(0x20000, 0);
  return c;
}

HxMemory<unsigned char> AluImage(AluCase& c) {
  AluSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&c.param, &c.engine, c.io);
}

TEST(AluSreg, OneInputProgram) {
  AluCase c = MakeAlu({1, 5, 7, 64}, {}, {1, 5, 7, 64}, 32);
  const auto image = AluImage(c);
  ASSERT_EQ(image.len, 512);
  EXPECT_EQ(ImageWord(image, 29), 0x460001u);
  EXPECT_EQ(ImageWord(image, 48), 0x10001u);
  EXPECT_EQ(ImageWord(image, 47), 0xffffffffu);
  EXPECT_EQ(ImageWord(image, 60), 0u);
  EXPECT_TRUE(c.engine.pf_used.at(32));
  // No second input: no second source.
  EXPECT_EQ(ImageWord(image, 108), 0u);
}

TEST(AluSreg, TwoInputsOfEqualShape) {
  AluCase c = MakeAlu({1, 5, 7, 64}, {1, 5, 7, 64}, {1, 5, 7, 64}, 32);
  const auto image = AluImage(c);
  EXPECT_EQ(ImageWord(image, 9), 0x20007u);
  EXPECT_EQ(ImageWord(image, 13), 0x1000eu);
  EXPECT_EQ(ImageWord(image, 27), 0xc0038u);
  EXPECT_EQ(ImageWord(image, 28), 0x70005u);
  EXPECT_EQ(ImageWord(image, 49), 0x460001u);  // 2240 elements in lines of 32
  EXPECT_EQ(ImageWord(image, 108), 2u);        // second source
}

TEST(AluSreg, OneChannelSecondInputInBankOneIsBroadcast) {
  AluCase c = MakeAlu({1, 5, 7, 64}, {1, 5, 7, 1}, {1, 5, 7, 64}, 32);
  c.io.extra_input.valid = false;  // already in RAM
  c.io.extra_input.ram_offset = 400;
  const auto image = AluImage(c);
  const uint32_t w61 = ImageWord(image, 61);
  EXPECT_EQ((w61 >> 11) & 7, 2u);                  // bank1_lane
  EXPECT_EQ(ImageWord(image, 31) >> 16, 1u);       // agen1_w2_hi
  EXPECT_EQ(ImageWord(image, 33) & 0xffff, 7u);    // agen1_w4_lo = W1
  EXPECT_EQ(ImageWord(image, 45) & 0xffff, 100u);  // agen1_w16_lo
  EXPECT_EQ(ImageWord(image, 46) & 0xffff, 100u);  // agen1_w17_lo
}

TEST(AluSreg, OutputKeptInRamStartsAtItsLine) {
  AluCase c = MakeAlu({1, 2, 2, 32}, {}, {1, 2, 2, 32}, 32);
  c.engine.lanes = 16;
  c.io.output.valid = false;
  c.io.output.ram_mode = 2;
  c.io.output.ram_offset = 1024;
  EXPECT_EQ(ImageWord(AluImage(c), 60), 16u);

  c.io.output.ram_offset = 1000;
  const auto r = RunRejectable([&] { AluImage(c); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "out_name: y, output store in ram, out_ram_offset must be an integer!!!");

  // An output type without a size: its data-type line, then a refusal.
  c.io.output.ram_offset = 1024;
  c.param.output.dtype = 9;
  const auto odd = RunRejectable([&] { AluImage(c); });
  EXPECT_TRUE(odd.rejected);
  EXPECT_EQ(odd.printed.err, "dtype: 9 is not supported!\n");
  EXPECT_EQ(odd.text, "out_name: y, output store in ram, element type 9 has no size");
}

TEST(AluSreg, DataPathCarriesModeFlagsAndConstants) {
  AluCase c = MakeAlu({1, 1, 1, 32}, {}, {1, 1, 1, 32}, 32);
  c.param.alu_mode = 0x2100;
  c.param.fix_mul_en = true;
  c.param.fix_mul_data = 2.0f;
  c.param.fix_add_data = -1.0f;  // a negative pattern passes the range test
  const auto image = AluImage(c);
  EXPECT_EQ(ImageWord(image, 3), 0x00102100u);
  EXPECT_EQ(ImageWord(image, 4), 0x444u);
  EXPECT_EQ(ImageWord(image, 6), 0x40000000u);
  EXPECT_EQ(ImageWord(image, 7), 0xbf800000u);

  // The one pattern above the 32-bit field's maximum.
  uint32_t nan_bits = 0x7fffffffu;
  std::memcpy(&c.param.fix_cmp_data, &nan_bits, 4);
  EXPECT_TRUE(RunRejectable([&] { AluImage(c); }).rejected);
}

TEST(AluSreg, BroadcastCountBeyondSixteenBitsIsRefused) {
  // H broadcast of a second input with 2^21 channels per row at p 1.
  AluCase c = MakeAlu({1, 2, 2, 1 << 21}, {1, 1, 2, 1 << 21}, {1, 2, 2, 1 << 21}, 1);
  const auto r = RunRejectable([&] { AluImage(c); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "the value:0x200000 for bit 16 is out of register range(max:65535)");
}

TEST(XReluSreg, OneStreamProgramAndDataPath) {
  AluCase c = MakeAlu({1, 5, 7, 64}, {}, {1, 5, 7, 64}, 32);
  XReluSregConfig config(std::make_shared<PpeCSR>());
  const auto image = config.GetSreg(&c.param, &c.engine, c.io);
  EXPECT_EQ(ImageWord(image, 9), 0x460001u);
  EXPECT_EQ(ImageWord(image, 49), 0x460001u);
  EXPECT_EQ(ImageWord(image, 55), 0x460001u);
  EXPECT_EQ(ImageWord(image, 27), 0xffffffffu);
  EXPECT_EQ(ImageWord(image, 29), 0u);  // the second stream is not programmed
  EXPECT_EQ(ImageWord(image, 107), 6u);
  EXPECT_EQ(ImageWord(image, 108), 1u);
  EXPECT_EQ(ImageWord(image, 74), 4u);
  EXPECT_TRUE(c.engine.pf_used.at(32));
}

TEST(AluOp, ParallOptimiseShapes) {
  const struct {
    HxShape in, second, out;
    HxShape want_in, want_second, want_out;
  } cases[] = {
      {{2, 3, 5, 40}, {2, 3, 5, 40}, {2, 3, 5, 40}, {1, 1, 38, 32}, {1, 1, 38, 32}, {1, 1, 38, 32}},
      {{2, 3, 8, 1}, {2, 4, 8, 1}, {2, 4, 8, 1}, {1, 2, 3, 8}, {1, 2, 4, 8}, {1, 2, 4, 8}},
      // One-channel tensors whose widths fill no lane of 4 keep their layout.
      {{2, 3, 6, 1}, {2, 4, 6, 1}, {2, 4, 6, 1}, {1, 6, 6, 1}, {1, 8, 6, 1}, {1, 8, 6, 1}},
      // Channels already a multiple of 32: only the depth is folded.
      {{2, 3, 5, 64}, {2, 3, 5, 64}, {2, 3, 5, 64}, {1, 6, 5, 64}, {1, 6, 5, 64}, {1, 6, 5, 64}},
  };
  for (const auto& c : cases) {
    AluOp op;
    op.param.input0 = NamedTensor("a", c.in);
    op.param.input1 = NamedTensor("b", c.second);
    op.param.output = NamedTensor("y", c.out);
    op.ParallOptimise();
    for (const auto& [got, want] :
         {std::pair{op.param.input0.shape, c.want_in}, std::pair{op.param.input1.shape, c.want_second},
          std::pair{op.param.output.shape, c.want_out}}) {
      EXPECT_EQ(got.depth, want.depth);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.channel, want.channel);
    }
  }
  // One input: rows of 32 unless C already is a multiple.
  AluOp one;
  one.param.input0 = NamedTensor("a", {1, 1, 1, 3});
  one.param.output = NamedTensor("y", {1, 1, 1, 3});
  one.ParallOptimise();
  EXPECT_EQ(one.param.output.shape.width, 1);
  EXPECT_EQ(one.param.output.shape.channel, 32);
  EXPECT_EQ(one.param.input1.shape.height, 0);  // no second input: untouched
}

TEST(AluOp, BlockParallelismAndRecords) {
  const struct {
    int32_t in_c, out_c;
    uint32_t bank_lane;  // pcode: 2 for p 1, 3 for p 4, 4 for p 32
  } cases[] = {{64, 40, 3}, {64, 64, 4}, {3, 3, 2}};
  for (const auto& c : cases) {
    AluOp op;
    AluCase a = MakeAlu({1, 2, 3, c.in_c}, {}, {1, 2, 3, c.out_c}, 1);
    op.param = a.param;
    op.engine = a.engine;
    op.io = a.io;
    op.io.input.len = 6 * c.in_c * 4;
    op.io.output.len = 6 * c.out_c * 4;
    OwnedNode node(op.StaticCodegen(nullptr, 9));
    ASSERT_EQ(node->type_, 2);
    ASSERT_EQ(node->ve_params_.size(), 1u);
    const auto& r = node->ve_params_[0];
    EXPECT_EQ((RecordWord(r.sreg_info_, 61) >> 8) & 7, c.bank_lane) << c.in_c << "/" << c.out_c;
    EXPECT_EQ(r.module_en_, 192u);
    EXPECT_EQ(r.layer_num_, 9u);
    EXPECT_EQ(r.sreg_info_.len_, 512u);
    EXPECT_EQ(r.sreg_info_.sif_ch_, 3u);
    EXPECT_EQ(r.input_tensor_name_, "a");
    EXPECT_EQ(r.output_tensor_name_, "y");
    // Transfers padded to whole 128-byte granules.
    EXPECT_EQ(r.input_info_.len_ % 128, 0u);
    EXPECT_EQ(r.output_info_.len_ % 128, 0u);
  }
  // The op object itself is not changed by code generation.
  AluOp op;
  AluCase a = MakeAlu({1, 2, 3, 64}, {}, {1, 2, 3, 40}, 1);
  op.param = a.param;
  op.engine = a.engine;
  op.io = a.io;
  OwnedNode node(op.StaticCodegen(nullptr, 1));
  EXPECT_EQ(op.engine.pf, 1);
  EXPECT_TRUE(op.engine.pf_used.empty());
}

}  // namespace
