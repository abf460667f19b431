// Cast and floating-point bilinear code generation: the cast programs and
// data paths of the four codes, ParallOptimise, the resampler walk of the
// bilinear resize and its data path.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "compiler_test/node_images.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/ve_sreg.h"

namespace {

using namespace vorda::backend;
using namespace vorda;
using compiler_test::ImageWord;
using compiler_test::OwnedNode;
using compiler_test::RecordWord;
using compiler_test::RunRejectable;

// Wraps one layer in the list form that the Forward functions take for inputs and outputs.
LayerList Layer(const char* name, std::vector<int32_t> shape, zndriver::HXSimType type, uint64_t addr) {
  return {compiler_test::MakeHostLayer(name, std::move(shape), type, addr)};
}

// Word 55 follows the output's bytes in lines of 128, rounded up, in its upper half. For 2240
// elements, floats give 8960 / 128 = 70 (0x46), bytes 17.5, so 18 (0x12), and two-byte values 35
// (0x23). Words 9 and 49 count elements instead and stay the same for all three codes. lane_div is
// 4 divided by the output element size.
TEST(CastOp, CodesThroughTheFront) {
  const struct {
    int32_t code;
    zndriver::HXSimType in, out;
    uint32_t mask, word55, lane_mode, lane_div;
  } cases[] = {
      {4, zndriver::SIM_UNSIGNED_CHAR, zndriver::SIM_FLOAT, 144, 0x460001, 4, 1},
      {5, zndriver::SIM_FLOAT, zndriver::SIM_UNSIGNED_CHAR, 130, 0x120001, 2, 4},
      {7, zndriver::SIM_FLOAT, zndriver::SIM_UNSIGNED_SHORT, 130, 0x230001, 3, 2},
  };
  for (const auto& c : cases) {
    zndriver::VORDADynamicParam p;
    p.type_ = 2;
    p.shape_derive_type_ = c.code;
    p.shape_derive_data_.layer = 6;
    OwnedNode node(
        CastOp::Forward(p, Layer("x", {1, 5, 7, 64}, c.in, 0x1000), Layer("y", {1, 5, 7, 64}, c.out, 0x90000)));
    ASSERT_EQ(node->ve_params_.size(), 1u) << c.code;
    const auto& r = node->ve_params_[0];
    EXPECT_EQ(r.module_en_, c.mask) << c.code;
    EXPECT_EQ(r.layer_num_, 6u);
    EXPECT_EQ(RecordWord(r.sreg_info_, 9), 0x460001u) << c.code;  // 2240 elements in groups of 32
    EXPECT_EQ(RecordWord(r.sreg_info_, 49), 0x460001u) << c.code;
    EXPECT_EQ(RecordWord(r.sreg_info_, 55), c.word55) << c.code;
    EXPECT_EQ((RecordWord(r.sreg_info_, 62) >> 24) & 7, c.lane_mode) << c.code;
    EXPECT_EQ(RecordWord(r.sreg_info_, 65) >> 16, c.lane_div) << c.code;
  }
}

// GetSreg programs both units when the flags are left open, yet the module mask stays at 128.
// Setting cast_flag to 2 adds 8 to the mask.
TEST(CastSreg, IntegerToFloatUnitsAndInputFormat) {
  CastParam op;
  op.input0.name = "x";
  op.input0.dtype = VORDA_DTYPE_16;
  op.input0.shape = {1, 5, 7, 64};
  op.output.name = "y";
  op.output.dtype = VORDA_DTYPE_FP32;
  op.output.shape = {1, 5, 7, 64};
  op.cast_type = 1;
  CastVordaParam engine;
  engine.pf = 32;
  IOData io;
  io.input.valid = true;
  io.output.valid = true;
  // Unit flags not given (-1): both units are programmed; the input lies in no bank.
  CastSregConfig config(std::make_shared<PpeCSR>());
  const auto image = config.GetSreg(&op, &engine, io);
  EXPECT_EQ(ImageWord(image, 71), 1u);
  EXPECT_EQ(ImageWord(image, 72), 1u);
  EXPECT_EQ((ImageWord(image, 61) >> 16) & 3, 1u);  // bank1_fmt: two-byte input
  EXPECT_EQ(CastSregConfig::GetModuleConfig(&op, &engine), 128u);
  engine.cast_flag = 2;
  EXPECT_EQ(CastSregConfig::GetModuleConfig(&op, &engine), 136u);

  // A cast mode beyond the 3-bit mode field.
  engine.cast_flag = 1;
  // 8 is the first value that needs a fourth bit. The field must refuse it, since writing it would
  // spill into the neighbouring bits.
  op.cast_mode = 8;
  CastSregConfig again(std::make_shared<PpeCSR>());
  EXPECT_EQ(RunRejectable([&] { again.GetSreg(&op, &engine, io); }).text,
            "the value:0x8 for bit 8 is out of register range(max:7)");
}

TEST(CastSreg, FloatToByteOutputInRamMustStartOnALine) {
  CastParam op;
  op.output.name = "y";
  op.input0.dtype = VORDA_DTYPE_FP32;
  op.input0.shape = {1, 1, 8, 32};
  op.output.dtype = VORDA_DTYPE_8;
  op.output.shape = {1, 1, 8, 32};
  op.cast_type = 2;
  op.cast_mode = 4;
  CastVordaParam engine;
  engine.pf = 32;
  IOData io;
  io.input.valid = true;
  io.output.ram_mode = 2;
  io.output.ram_offset = 256;
  CastSregConfig config(std::make_shared<PpeCSR>());
  const auto image = config.GetSreg(&op, &engine, io);
  EXPECT_EQ(ImageWord(image, 60), 8u);
  // Mode 4 sits at bit 8, giving 0x400, and the enable bit adds 1.
  EXPECT_EQ(ImageWord(image, 70), 0x401u);  // enabled, byte output, mode 4

  io.output.ram_offset = 250;
  CastSregConfig again(std::make_shared<PpeCSR>());
  EXPECT_EQ(RunRejectable([&] { again.GetSreg(&op, &engine, io); }).text,
            "out_name: y, output store in ram, out_ram_offset must be an integer!!!");
}

// Three channels are padded to one row of 32. With 64 channels, already a multiple of 32, depth
// folds into height: 2 * 3 = 6. With 40 the tensor is flattened: 2 * 3 * 5 * 40 = 1200 elements
// need 37.5 rows of 32, so 38.
TEST(CastOp, ParallOptimiseShapes) {
  const struct {
    HxShape in;
    int32_t d, h, w, c;
  } cases[] = {{{1, 1, 1, 3}, 1, 1, 1, 32}, {{2, 3, 5, 64}, 1, 6, 5, 64}, {{2, 3, 5, 40}, 1, 1, 38, 32}};
  for (const auto& c : cases) {
    CastOp op;
    op.param.input0.shape = c.in;
    op.param.output.shape = c.in;
    op.ParallOptimise();
    for (const HxShape& s : {op.param.input0.shape, op.param.output.shape}) {
      EXPECT_EQ(s.depth, c.d);
      EXPECT_EQ(s.height, c.h);
      EXPECT_EQ(s.width, c.w);
      EXPECT_EQ(s.channel, c.c);
    }
  }
}

// A resize of (1, hi, wi, c) to (1, ho, wo, c) as one block.
struct Resize {
  BilinearFPParam op;
  BilinearFPVordaParam engine;
  IOData io;
};

// ac and hp set align_corners and half_pixel; the walk depends on both, so tests pass each
// combination they need. The output starts as a transfer, and a test for output kept in RAM clears
// valid afterwards.
Resize MakeResize(int32_t hi, int32_t wi, int32_t ho, int32_t wo, int32_t c, bool ac, bool hp) {
  Resize r;
  r.op.kind = OP_KIND_BILINEAR_FP;
  r.op.input0.name = "x";
  r.op.input0.dtype = 3;
  r.op.input0.shape = {1, hi, wi, c};
  r.op.output.name = "y";
  r.op.output.dtype = 3;
  r.op.output.shape = {1, ho, wo, c};
  r.op.align_corners = ac;
  r.op.half_pixel = hp;
  r.engine.pf = 32;
  r.io.input.valid = true;
  r.io.input.ram_mode = 1;
  r.io.output.valid = true;
  r.io.output.ram_mode = 2;
  return r;
}

// The whole op and the block are passed separately because the step between samples comes from the
// full extents, while the block supplies its own rows. For an uncut resize both are the same
// record.
HxMemory<unsigned char> ResizeImage(Resize& r, const BilinearFPParam& block) {
  BilinearFPSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&r.op, &block, &r.engine, r.io);
}

TEST(BilinearFPSreg, ResamplerWalk) {
  // 4 -> 8 with half-pixel centres: step 8/16, start fraction 12/16, start row -1 (0).
  Resize r = MakeResize(4, 4, 8, 8, 32, false, true);
  auto image = ResizeImage(r, r.op);
  // The upper half is the start fraction and the lower half the step, in sixteenths. Output row 0
  // samples at 0.5 * 0.5 - 0.5 = -0.25, that is row -1 plus 12/16.
  EXPECT_EQ(ImageWord(image, 40), 0x000c0008u);
  EXPECT_EQ(ImageWord(image, 41) >> 16, 0u);
  EXPECT_TRUE(r.engine.pf_used.at(32));

  // A block starting at output row 4: fraction 12, integer part 0.
  BilinearFPParam second = r.op;
  second.output.shape.height = 4;
  // Row 4 samples at 4.5 * 0.5 - 0.5 = 1.75, so the fraction is 12/16 again and word 40 does not
  // change. Only the output height and block_start differ from the first run.
  r.engine.block_start = 4;
  image = ResizeImage(r, second);
  EXPECT_EQ(ImageWord(image, 40), 0x000c0008u);

  // Align corners, 5 -> 9: extents 4 and 8, start fraction 0.
  Resize ac = MakeResize(5, 5, 9, 9, 32, true, false);
  // The step is 4 / 8, or 8/16, and the first sample falls exactly on row 0.
  EXPECT_EQ(ImageWord(ResizeImage(ac, ac.op), 40), 0x00000008u);

  // Both flags: the whole-op extents are 0 and the walk words with them.
  Resize both = MakeResize(4, 4, 8, 8, 32, true, true);
  image = ResizeImage(both, both.op);
  // These words belong to the walk as a whole. In the three checked below only one half does, so
  // the other half is left out of the comparison.
  for (int w : {30, 38, 40, 41}) EXPECT_EQ(ImageWord(image, w), 0u) << w;
  EXPECT_EQ(ImageWord(image, 33) >> 16, 0u);
  EXPECT_EQ(ImageWord(image, 37) & 0xffff, 0u);
  EXPECT_EQ(ImageWord(image, 39) >> 16, 0u);
}

// 48 channels at 32 lanes need two groups, the second partly filled; word 31 carries that count in
// both halves.
TEST(BilinearFPSreg, ChannelGroupsAndDataPath) {
  Resize r = MakeResize(4, 4, 8, 8, 48, false, false);
  const auto image = ResizeImage(r, r.op);
  EXPECT_EQ(ImageWord(image, 31), 0x00020002u);
  EXPECT_EQ(ImageWord(image, 46), 0x00010000u);
  EXPECT_EQ(ImageWord(image, 64), 0xffff0000u);  // output in bank 1
  EXPECT_EQ(ImageWord(image, 74), 2u);
  EXPECT_EQ(ImageWord(image, 107), 4u);
  EXPECT_EQ(ImageWord(image, 65) >> 16, 4u);
  EXPECT_EQ((ImageWord(image, 62) >> 24) & 7, 4u);
  EXPECT_EQ((ImageWord(image, 62) >> 29) & 3, 3u);  // input in bank 0 only
}

TEST(BilinearFPSreg, OutputKeptInRam) {
  Resize r = MakeResize(4, 4, 8, 8, 32, false, false);
  r.io.output.valid = false;
  r.io.output.ram_offset = 256;
  EXPECT_EQ(ImageWord(ResizeImage(r, r.op), 54), 2u);
  r.io.output.ram_offset = 100;
  EXPECT_EQ(RunRejectable([&] { ResizeImage(r, r.op); }).text,
            "out_name: y, output store in ram, out_ram_offset must be an integer!!!");
}

TEST(BilinearFpOp, RowBlocksThroughTheFront) {
  // 64 x 64 x 32 floats (512 KiB) doubled: the input RAM takes part of the rows.
  zndriver::VORDADynamicParam p;
  p.type_ = 2;
  p.shape_derive_type_ = 2;
  p.shape_derive_data_.layer = 2;
  OwnedNode node(BilinearFpOp::Forward(p, Layer("x", {1, 64, 64, 32}, zndriver::SIM_FLOAT, 0x100000),
                                       Layer("y", {1, 128, 128, 32}, zndriver::SIM_FLOAT, 0x900000)));
  ASSERT_EQ(node->type_, 2);
  // Only a lower bound is given, because the number of blocks depends on how much RAM the input
  // receives. The checks below hold for any such split.
  ASSERT_GE(node->ve_params_.size(), 2u);
  for (const auto& r : node->ve_params_) {
    EXPECT_EQ(r.module_en_, 160u);
    EXPECT_EQ(r.is_bilinear_, 1u);
    EXPECT_FALSE(r.coeff_info_.valid_);
    EXPECT_EQ(r.sreg_info_.len_, 512u);
    EXPECT_EQ(r.layer_num_, 2u);
  }
  // Output row blocks follow each other (rows of 16 KiB, whole granules).
  const auto& v = node->ve_params_;
  EXPECT_EQ(v[0].output_info_.addr_, 0x900000u);
  for (size_t i = 1; i < v.size(); ++i) {
    // An output row is 128 * 32 * 4 = 16384 bytes, a multiple of the 128-byte granule, so padding
    // adds nothing and a block's end is exactly the next one's start.
    EXPECT_EQ(v[i].output_info_.addr_, v[i - 1].output_info_.addr_ + v[i - 1].output_info_.len_) << i;
  }
  // With the first address and the joins checked above, this end address shows that the blocks
  // cover the whole 2 MiB output without a gap.
  EXPECT_EQ(v.back().output_info_.addr_ + v.back().output_info_.len_, 0x900000u + 128u * 128 * 32 * 4);
}

}  // namespace
