// Elementwise register image: requantisation words per form, the scalar
// second operand, the clamp range and the single hand-over.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/te_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::ImageBits;
using compiler_test::ImageWord;

struct Elt {
  EltwiseParam param;
  CeVordaParam hw;
  IOData io;
};

// 8 x 8 x 32 one-byte inputs of equal scale and zero point 0, pf 32.
Elt MakeElt(int32_t op, HxShape second = {1, 8, 8, 32}) {
  Elt e;
  const HxShape shape{1, 8, 8, 32};
  e.param.eltw_op = op;
  e.param.input0.shape = shape;
  e.param.input1.shape = second;
  e.param.output.shape = shape;
  e.param.input0.zero_point = 3;
  e.param.input1.zero_point = 5;
  e.param.output.zero_point = 0;
  e.hw.pf_in = 32;
  e.hw.pf_out = 32;
  e.hw.pass_cnt = 1;
  e.io.input = compiler_test::CallerTensor(compiler_test::kInputAddr, 2048, 1, 2048);
  e.io.extra_input = compiler_test::CallerTensor(compiler_test::kInputAddr + 4096, 2048, 2, 2048);
  e.io.output = compiler_test::CallerTensor(compiler_test::kOutputAddr, 2048, 0, 0);
  return e;
}

HxMemory<unsigned char> Image(Elt& e) {
  EltwiseSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&e.param, &e.hw, e.io, false);
}

TEST(EltwiseImage, RequantisationPerForm) {
  {
    // Sum of equal scales with zero points 0: ratio 1.0, no offset.
    Elt e = MakeElt(0);
    e.param.input0.zero_point = 0;
    e.param.input1.zero_point = 0;
    const auto image = Image(e);
    EXPECT_EQ(ImageWord(image, 113), 16777216u);
    EXPECT_EQ(ImageBits(image, 114, 24, 0), 0u);
    EXPECT_EQ(ImageBits(image, 1, 2, 1), 0u);
  }
  {
    // Product: the two zero points as they are.
    Elt e = MakeElt(2);
    const auto image = Image(e);
    EXPECT_EQ(ImageBits(image, 113, 24, 0), 3u);
    EXPECT_EQ(ImageBits(image, 114, 24, 0), 5u);
    EXPECT_EQ(ImageBits(image, 1, 2, 1), 1u);
    EXPECT_EQ(ImageBits(image, 11, 31, 16), 5u);
  }
}

TEST(EltwiseImage, ScalarSecondOperandIsAConstant) {
  Elt e = MakeElt(0, {1, 1, 1, 1});
  e.param.const_operand = 0x1234;
  const auto image = Image(e);
  EXPECT_EQ(ImageBits(image, 75, 19, 19), 1u);
  EXPECT_EQ(ImageBits(image, 77, 31, 16), 0x1234u);
  EXPECT_EQ(ImageWord(image, 54), 0x10000u);
  EXPECT_EQ(ImageWord(image, 50), compiler_test::HiLo(1, 64));
}

TEST(EltwiseImage, FloatInputOverrunsTheClamp) {
  Elt e = MakeElt(0);
  e.param.input0.dtype = 3;
  const auto r = compiler_test::RunRejectable([&] { Image(e); });
  EXPECT_EQ(r.text, "the value:0x7ffffffe for bit 0 is out of register range(max:65535)");
}

TEST(EltwiseImage, SecondCallAfterTheHandOverIsEmpty) {
  Elt e = MakeElt(0);
  EltwiseSregConfig config(std::make_shared<CeCSR>());
  EXPECT_GT(config.GetSreg(&e.param, &e.hw, e.io, false).len, 0);
  EXPECT_EQ(config.GetSreg(&e.param, &e.hw, e.io, false).len, 0);
}

}  // namespace
