// Register images of the bilinear resize, offset bilinear, global average
// pool, ROI pooling and nearest-neighbour resize: the sampling steps, the
// channel steps, the output columns, the closing fields, the cases refused
// and the single hand-over.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/resample_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::HiLo;
using compiler_test::ImageBits;
using compiler_test::ImageWord;
using compiler_test::RunRejectable;

using Image = HxMemory<unsigned char>;

// Transfers of one block: the input in RAM bank 0, the output by DMA.
IOData BlockIo() {
  IOData io;
  io.input = compiler_test::CallerTensor(compiler_test::kInputAddr, 0, 1, 262144);
  // ClosingFields counts on this output leaving by DMA. A test that needs the output kept in RAM
  // overwrites valid, ram_mode and ram_offset afterwards, as EngineFlagAndOutputOffset does.
  io.output = compiler_test::CallerTensor(compiler_test::kOutputAddr, 0, 0, 0);
  return io;
}

// ---- bilinear resize ----

struct Bilinear {
  BaseOpParam op;  // the whole op
  BilinearParam block;
  // Read and written by the builder: the test sets pf_in and pf_out, and GetSreg records the
  // channel step it took in pf_used.
  BilinearVordaParam engine;
  IOData io = BlockIo();
};

// One block covering a whole 2 x 2-tap resize of one-byte tensors.
Bilinear MakeBilinear(HxShape in, HxShape out, int32_t pf = 32, bool align_corners = false) {
  Bilinear b;
  b.op.input0.shape = in;
  b.op.output.shape = out;
  // Copies only the BaseOpParam part of the op, so the shapes must be in place before this line.
  // Later changes to op do not reach block; a test that alters a shared field has to set it in
  // both.
  static_cast<BaseOpParam&>(b.block) = b.op;
  b.block.kernel = {1, 2, 2, 1};
  b.block.stride = {1, 1, 1, 1};
  b.block.align_corners = align_corners;
  b.engine.pf_in = pf;
  b.engine.pf_out = pf;
  return b;
}

// Builds with a fresh config on a fresh CeCSR, because a config hands its image over once and
// returns an empty one on the next call. The fixture is taken by reference so that the caller can
// read pf_used afterwards.
Image BilinearImage(Bilinear& b) {
  BilinearSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&b.op, &b.block, &b.engine, b.io);
}

TEST(BilinearImage, UpscalingTwiceStepsByTheRemainderOnly) {
  // 8 -> 16 without align-corners or half-pixel: no whole step, the
  // remainders are the input extents.
  Bilinear b = MakeBilinear({1, 8, 8, 32}, {1, 16, 16, 32});
  // The sampling step is a ratio kept as whole part, remainder and divisor. Here 8 / 16 has whole
  // part 0, remainder 8 and divisor 16, so the remainder fields hold 8 and the divisor field holds
  // 16.
  const Image image = BilinearImage(b);
  EXPECT_EQ(ImageBits(image, 39, 31, 16), 8u);
  EXPECT_EQ(ImageBits(image, 41, 15, 0), 8u);
  EXPECT_EQ(ImageBits(image, 31, 15, 0), 16u);
  EXPECT_TRUE(b.engine.pf_used.at(32));

  // Align-corners: the ratios of the last indices, 7 over 15.
  Bilinear a = MakeBilinear({1, 8, 8, 32}, {1, 16, 16, 32}, 32, true);
  const Image aligned = BilinearImage(a);
  // With align-corners each extent loses one before the division: (8 - 1) / (16 - 1) leaves
  // remainder 7 over divisor 15. The divisor is checked in both word 31 and word 34.
  EXPECT_EQ(ImageBits(aligned, 39, 31, 16), 7u);
  EXPECT_EQ(ImageBits(aligned, 41, 15, 0), 7u);
  EXPECT_EQ(ImageBits(aligned, 31, 15, 0), 15u);
  EXPECT_EQ(ImageBits(aligned, 34, 31, 16), 15u);
}

TEST(BilinearImage, FourByteInputOverrunsTheClamp) {
  Bilinear b = MakeBilinear({1, 8, 8, 32}, {1, 16, 16, 32});
  // Both copies have to change, since block took its own copy of the input description when the
  // fixture was made.
  b.op.input0.dtype = b.block.input0.dtype = 3;
  const auto r = RunRejectable([&] { BilinearImage(b); });
  // The clamp bound derived for this type is 0x7ffffffe, while the field is 16 bits wide and ends
  // at 65535. The field writer rejects the value instead of cutting it down to its low half.
  EXPECT_EQ(r.text, "the value:0x7ffffffe for bit 0 is out of register range(max:65535)");
}

// ---- offset bilinear ----

struct OffsetBilinear {
  ConvParam param;
  OffsetBilinearVordaParam engine;
  IOData io = BlockIo();
};

// The default kind 34 reads an offset table and 35 does not. The output shape is a parameter
// because the pixel count of the last group depends on it.
OffsetBilinear MakeOffsetBilinear(HxShape out, int32_t kind = 34) {
  OffsetBilinear o;
  o.param.kind = kind;
  o.param.input0.shape = {1, 16, 16, 32};
  // An arbitrary non-zero value, so that the check on the upper half of word 76 can tell a copied
  // zero point from an unset field.
  o.param.input0.zero_point = 7;
  o.param.output.shape = out;
  o.param.kernel = {1, 2, 2, 1};
  o.param.stride = {1, 1, 1, 1};
  o.engine.pf_in = 32;
  o.engine.pf_out = 32;
  return o;
}

// Takes no separate block parameter, unlike the bilinear helper: the one ConvParam describes the
// work. As there, each call needs its own config.
Image OffsetBilinearImage(OffsetBilinear& o) {
  OffsetBilinearSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&o.param, &o.engine, o.io);
}

TEST(OffsetBilinearImage, PixelsOfTheLastGroupOfSixteen) {
  const struct {
    HxShape out;
    // Pixels in the last group, less one: (height x width - 1) mod 16. For 33 pixels 32 mod 16 =
    // 0, for 32 pixels 31 mod 16 = 15, and a single pixel gives 0. Storing the count less one lets
    // a full group of 16 fit as 15.
    uint32_t tail_m1;
  } cases[] = {
      {{1, 3, 11, 32}, 0u},   // 33 pixels: one in the last group
      {{1, 4, 8, 32}, 15u},   // 32 pixels: whole groups
      {{1, 1, 1, 32}, 0u},
  };
  for (const auto& c : cases) {
    OffsetBilinear o = MakeOffsetBilinear(c.out);
    const Image image = OffsetBilinearImage(o);
    EXPECT_EQ(ImageBits(image, 76, 10, 0), c.tail_m1) << c.out.height * c.out.width;
    EXPECT_EQ(ImageBits(image, 76, 31, 16), 7u);
    EXPECT_EQ(ImageBits(image, 75, 15, 15), 1u);
    EXPECT_EQ(ImageBits(image, 75, 14, 12), 1u);
  }
}

TEST(OffsetBilinearImage, OpCode35ReadsNoOffsetTable) {
  const struct {
    int32_t kind;
    uint32_t table;
  } cases[] = {{34, 1u}, {35, 0u}};
  for (const auto& c : cases) {
    OffsetBilinear o = MakeOffsetBilinear({1, 4, 8, 32}, c.kind);
    // The fixtures differ in kind alone, so a change in bit 20 of word 75 can come only from the
    // op code.
    EXPECT_EQ(ImageBits(OffsetBilinearImage(o), 75, 20, 20), c.table) << c.kind;
  }
}

// ---- global average pool ----

struct Gap {
  BaseOpParam op;
  GapVordaParam engine;
  IOData io = BlockIo();
};

Gap MakeGap(int32_t channels, int32_t kind = 14) {
  Gap g;
  g.op.kind = kind;
  g.op.input0.shape = {1, 7, 7, channels};
  g.op.output.shape = {1, 1, 1, channels};
  g.engine.pf_in = 32;
  g.engine.pf_out = 32;
  // The two multipliers differ in every hex digit, so swapping words 121 and 122 would fail the
  // test. Both fit the 24-bit fields they are read back from.
  g.engine.gap_mult_a = 0x123456;
  g.engine.gap_mult_b = 0x654321;
  g.engine.gap_shift = 45;
  return g;
}

Image GapImage(Gap& g) {
  GapSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&g.op, &g.engine, g.io);
}

// With 8 channels and pf_in 32 the channels do not fill one group, so the builder falls back to a
// step of 4 and records 4 in pf_used. With 32 channels the group is full: the step field is 0 and
// pf_used records 32.
TEST(GapImage, FewChannelsStepByFour) {
  Gap g = MakeGap(8);  // 2 <= C < P
  const Image image = GapImage(g);
  EXPECT_EQ(ImageBits(image, 75, 7, 0), 0x22u);
  EXPECT_TRUE(g.engine.pf_used.at(4));
  Gap whole = MakeGap(32);
  EXPECT_EQ(ImageBits(GapImage(whole), 75, 7, 0), 0u);
  EXPECT_TRUE(whole.engine.pf_used.at(32));
}

TEST(GapImage, ModuleAndZeroPoints) {
  EXPECT_EQ(GapSregConfig::GetModuleConfig(), 0x40040000u);
  // Kind 15 is the op code that carries zero points: bit 0 of word 1 is set and word 124 holds the
  // output zero point in its upper half and the input one in its lower half.
  Gap g = MakeGap(32, 15);
  g.op.input0.zero_point = 3;
  g.op.output.zero_point = 9;
  const Image image = GapImage(g);
  EXPECT_EQ(ImageBits(image, 121, 23, 0), 0x123456u);
  EXPECT_EQ(ImageBits(image, 122, 23, 0), 0x654321u);
  EXPECT_EQ(ImageBits(image, 123, 5, 0), 45u);
  EXPECT_EQ(ImageBits(image, 1, 0, 0), 1u);
  EXPECT_EQ(ImageWord(image, 124), HiLo(9, 3));
  // Other op codes carry no zero points.
  Gap plain = MakeGap(32);
  // The zero point is set on purpose for kind 14, so the zeros below show that the builder ignores
  // it and not merely that it was never given.
  plain.op.input0.zero_point = 3;
  const Image p = GapImage(plain);
  EXPECT_EQ(ImageBits(p, 1, 0, 0), 0u);
  EXPECT_EQ(ImageWord(p, 124), 0u);
}

// One channel below pf_in gives no channel step; the float quotients by it
// have no value, so the block is refused before any word is written.
TEST(SamplingImages, OneChannelBelowPfInIsRefused) {
  {
    Bilinear b = MakeBilinear({1, 8, 8, 1}, {1, 16, 16, 1});
    const auto r = RunRejectable([&] { BilinearImage(b); });
    EXPECT_EQ(r.text, "bilinear: 1 input channels with pf_in 32 give no channel step");
  }
  {
    Gap g = MakeGap(1);
    const auto r = RunRejectable([&] { GapImage(g); });
    EXPECT_EQ(r.text, "global average pool: 1 input channels with pf_in 32 give no channel step");
  }
  {
    // The offset program's integer quotients by the step stay 0.
    OffsetBilinear o = MakeOffsetBilinear({1, 4, 8, 1});
    // Input and output channels must both be 1 here, as the factory fixes the input at 32
    // channels.
    o.param.input0.shape.channel = 1;
    const Image image = OffsetBilinearImage(o);
    EXPECT_EQ(ImageWord(image, 70), 0u);
    // The same fixture is used again with a zero pf_in. The pass counts divide by it as integers,
    // which has no defined result in C++, so the builder refuses the block before dividing.
    o.engine.pf_in = 0;
    const auto r = RunRejectable([&] { OffsetBilinearImage(o); });
    EXPECT_EQ(r.text, "offset bilinear: pf_in must be above 0 for its pass counts");
  }
}

// ---- ROI pooling ----

struct RoiPool {
  RoiPoolParam param;
  RoiPoolVordaParam engine;
  IOData io = BlockIo();
};

// A 14 x 14 region from (0, 0) pooled to 7 x 7 cells of Co channels.
RoiPool MakeRoiPool(int32_t c, int32_t co, int32_t pf, uint32_t out_dtype = 1) {
  RoiPool r;
  r.param.input0.shape = {1, 14, 14, c};
  r.param.output.shape = {1, 7, 7, co};
  r.param.output.dtype = out_dtype;
  // The origin shapes equal the block's own shapes, so the fixture stands for a whole op and not a
  // part of one.
  r.param.origin_in_shape = r.param.input0.shape;
  r.param.origin_out_shape = r.param.output.shape;
  r.param.start_w = 0.0f;
  r.param.start_h = 0.0f;
  // The end coordinate is inclusive: columns 0 to 13 are 14 columns, and 14 over 7 cells gives
  // bins of 2 columns. A test that changes the input shape has to set the region again if it
  // should follow.
  r.param.end_w = 13.0f;
  r.param.end_h = 13.0f;
  r.engine.pf_in = pf;
  r.engine.pf_out = pf;
  return r;
}

Image RoiPoolImage(RoiPool& r) {
  RoiPoolSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&r.param, &r.engine, r.io);
}

TEST(RoiPoolImage, BinsAndWholeChannelGroups) {
  RoiPool r = MakeRoiPool(32, 32, 16);
  const Image image = RoiPoolImage(r);
  EXPECT_EQ(ImageWord(image, 30), HiLo(1, 2));
  EXPECT_EQ(ImageWord(image, 33), HiLo(2, 0));
  EXPECT_EQ(ImageBits(image, 41, 15, 0), 0u);
  EXPECT_EQ(ImageWord(image, 45), HiLo(0, 2));
  // The E = pf column of the output words.
  EXPECT_EQ(ImageWord(image, 56), HiLo(1, 49));
  EXPECT_EQ(ImageWord(image, 57), 1u);
  EXPECT_EQ(ImageWord(image, 58), HiLo(2, 0));
  EXPECT_EQ(ImageWord(image, 59), HiLo(2, 0));
  EXPECT_EQ(ImageWord(image, 60), HiLo(1, 1));
  EXPECT_EQ(ImageWord(image, 61), 0u);
  EXPECT_EQ(ImageBits(image, 75, 7, 0), 0u);
  // The field holds lanes less one, so a full group with pf 16 gives 15.
  EXPECT_EQ(ImageBits(image, 76, 15, 12), 15u);
  EXPECT_EQ(ImageBits(image, 75, 18, 18), 1u);
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 1u);
  EXPECT_TRUE(r.engine.pf_used.at(16));
}

TEST(RoiPoolImage, OutputsBelowPf) {
  const struct {
    int32_t co, pf;
    uint32_t out_dtype;
    uint32_t w58, w59;  // the output column taken
    // Output channels over the channels of one lane, less one. A lane holds 4 channels for output
    // type 1 and 2 for type 2: 8 / 4 = 2 lanes give 1, 8 / 2 = 4 lanes give 3, and 2 / 2 = 1 lane
    // gives 0.
    uint32_t lanes_m1;
  } cases[] = {
      // E = 4 below pf: the flat output column.
      {8, 16, 1, HiLo(1, 0), HiLo(1, 0), 1u},
      {8, 16, 2, HiLo(1, 0), HiLo(1, 0), 3u},
      // E = 4 = pf: the E = pf column.
      {2, 4, 2, 0u, HiLo(1, 0), 0u},
  };
  for (const auto& c : cases) {
    RoiPool r = MakeRoiPool(c.co, c.co, c.pf, c.out_dtype);
    const Image image = RoiPoolImage(r);
    EXPECT_EQ(ImageWord(image, 58), c.w58) << c.co << "/" << c.pf;
    EXPECT_EQ(ImageWord(image, 59), c.w59) << c.co << "/" << c.pf;
    EXPECT_EQ(ImageBits(image, 75, 7, 0), 34u) << c.co << "/" << c.pf;
    EXPECT_EQ(ImageBits(image, 76, 15, 12), c.lanes_m1) << c.co << "/" << c.pf;
    EXPECT_TRUE(r.engine.pf_used.at(4));
  }
}

// Integer division gives 0 lanes for 2 channels over 4 and for 1 channel over 2. The lane field
// stores the count less one, which has no value for 0, so the builder must reject these blocks.
TEST(RoiPoolImage, OutputBelowOneLaneIsRefused) {
  const struct {
    int32_t co;
    uint32_t out_dtype;
    const char* text;
  } cases[] = {
      {2, 1, "roipool: 2 output channels fill no lane of 4 channels (output type 1)"},
      {1, 2, "roipool: 1 output channels fill no lane of 2 channels (output type 2)"},
  };
  for (const auto& c : cases) {
    RoiPool r = MakeRoiPool(c.co, c.co, 4, c.out_dtype);
    const auto rej = RunRejectable([&] { RoiPoolImage(r); });
    EXPECT_TRUE(rej.rejected);
    EXPECT_EQ(rej.text, c.text);
  }
}

TEST(RoiPoolImage, CroppedInputStartsAtZero) {
  // The region (3.7, 2.2)-(20.4, 9.9) of a 32 x 32 input.
  RoiPool r = MakeRoiPool(16, 16, 16);
  r.param.input0.shape = {1, 32, 32, 16};
  r.param.origin_in_shape = r.param.input0.shape;
  r.param.start_w = 3.7f;
  r.param.start_h = 2.2f;
  r.param.end_w = 20.4f;
  r.param.end_h = 9.9f;
  const Image whole = RoiPoolImage(r);
  // Non-zero start fields are checked first; without them the zeros expected after the flag is set
  // would prove nothing.
  EXPECT_NE(ImageBits(whole, 39, 15, 0), 0u);
  EXPECT_NE(ImageBits(whole, 42, 31, 16), 0u);
  // Only the flag changes and the region keeps its coordinates. With a cropped input, data begins
  // at the region's first row and column, so the start offsets must drop to 0 or they would be
  // applied twice.
  r.engine.cropped_input = true;
  const Image cropped = RoiPoolImage(r);
  EXPECT_EQ(ImageBits(cropped, 39, 15, 0), 0u);
  EXPECT_EQ(ImageBits(cropped, 42, 31, 16), 0u);
}

TEST(RoiPoolImage, PositionSensitiveWrapOnTheLastInputRow) {
  // 8 x 8 x 16 input, 2 x 2 cells of 16 channels, pf 16: a region ending on
  // the last input row wraps over H - 2 rows; the cropped end row counts the
  // crop origin.
  const struct {
    float end_h;
    bool cropped;
    int32_t crop_h;
    // The last input row is 7. A region ending there goes back 50, one row of 8 less than the 58
    // of a region ending higher up. With a crop the end row is end_h + crop_h: 3 + 4 = 7 gives 50,
    // while 3 + 2 = 5 gives 58.
    uint32_t rows_back;
  } cases[] = {
      {6.0f, false, 0, 58u},
      {7.0f, false, 0, 50u},
      {3.0f, true, 4, 50u},
      {3.0f, true, 2, 58u},
  };
  for (const auto& c : cases) {
    RoiPool r = MakeRoiPool(16, 16, 16);
    r.param.is_psroipool = true;
    r.param.input0.shape = {1, 8, 8, 16};
    r.param.origin_in_shape = r.param.input0.shape;
    r.param.output.shape = {1, 2, 2, 16};
    r.param.origin_out_shape = r.param.output.shape;
    r.param.end_w = 3.0f;
    r.param.end_h = c.end_h;
    r.param.crop_h = c.crop_h;
    r.engine.cropped_input = c.cropped;
    const Image image = RoiPoolImage(r);
    EXPECT_EQ(ImageBits(image, 48, 31, 16), c.rows_back) << c.end_h << " crop " << c.crop_h;
    // is_psroipool puts 2 in the mode field that otherwise carries pool_mode.
    EXPECT_EQ(ImageBits(image, 1, 5, 4), 2u);
  }
}

// The mode field is two bits wide, bits 5 and 4 of word 1, so it holds 0 to 3. The value 4 would
// spill into bit 6, and the field writer refuses it.
TEST(RoiPoolImage, PoolingModeAboveThreeOverrunsItsField) {
  RoiPool r = MakeRoiPool(32, 32, 16);
  r.param.pool_mode = 1;
  EXPECT_EQ(ImageBits(RoiPoolImage(r), 1, 5, 4), 1u);
  r.param.pool_mode = 4;
  const auto rej = RunRejectable([&] { RoiPoolImage(r); });
  EXPECT_EQ(rej.text, "the value:0x4 for bit 4 is out of register range(max:3)");
}

// ---- nearest-neighbour resize ----

struct ResizeNN {
  BaseOpParam op;  // the whole op
  ResizeNNParam block;
  ResizeNNVordaParam engine;
  IOData io = BlockIo();
};

// Rows 8 -> 16 (and columns 8 -> 16) over C channels, pf 16.
ResizeNN MakeResizeNN(int32_t c, bool align_corners = false) {
  ResizeNN r;
  r.op.input0.shape = {1, 8, 8, c};
  r.op.output.shape = {1, 16, 16, c};
  // Same order as in MakeBilinear: shapes first, then the copy into block. ClosingFields depends
  // on the two being separate objects, since it shrinks the block and leaves the op whole.
  static_cast<BaseOpParam&>(r.block) = r.op;
  r.block.align_corners = align_corners;
  r.engine.pf_in = 16;
  r.engine.pf_out = 16;
  return r;
}

Image ResizeNNImage(ResizeNN& r) {
  ResizeNNSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&r.op, &r.block, &r.engine, r.io);
}

// The row position is kept as an accumulator over a divisor, so a block that begins further down
// must start with the remainder its earlier rows would have left. The upper half of word 41 is
// that start value, the lower half the remainder added per row.
TEST(ResizeNNImage, RowAccumulatorOfTheBlockStart) {
  const struct {
    int32_t start_row;
    bool align_corners;
    uint32_t w41;
    uint32_t w42_hi, w42_lo;
    uint32_t w34_hi;
  } cases[] = {
      {0, false, HiLo(0, 8), 0u, 0u, 16u},  // 2x: no whole step, remainder 8
      {5, false, HiLo(8, 8), 0u, 0u, 16u},  // (0 + 8 * 5) mod 16 = 8
      {0, true, HiLo(0, 7), 0u, 0u, 15u},   // ratios of 7 over 15
  };
  for (const auto& c : cases) {
    ResizeNN r = MakeResizeNN(16, c.align_corners);
    r.engine.start_row = c.start_row;
    const Image image = ResizeNNImage(r);
    EXPECT_EQ(ImageWord(image, 41), c.w41) << c.start_row;
    EXPECT_EQ(ImageBits(image, 42, 31, 16), c.w42_hi) << c.start_row;
    EXPECT_EQ(ImageBits(image, 42, 15, 0), c.w42_lo) << c.start_row;
    EXPECT_EQ(ImageBits(image, 34, 31, 16), c.w34_hi) << c.start_row;
    EXPECT_TRUE(r.engine.pf_used.at(16));
  }
}

TEST(ResizeNNImage, ChannelSteps) {
  ResizeNN few = MakeResizeNN(8);  // u = 4
  EXPECT_EQ(ImageBits(ResizeNNImage(few), 75, 7, 0), 34u);
  EXPECT_TRUE(few.engine.pf_used.at(4));
  ResizeNN one = MakeResizeNN(1);  // u = 0: the float steps have no value
  const auto rej = RunRejectable([&] { ResizeNNImage(one); });
  EXPECT_EQ(rej.text, "resize nearest: 1 input channels with pf_in 16 give no channel step");
  // The refusal comes before the builder records a channel step, so a rejected block leaves the
  // engine's pf_used untouched.
  EXPECT_TRUE(one.engine.pf_used.empty());
}

TEST(ResizeNNImage, EngineFlagAndOutputOffset) {
  // The output kept in RAM 512 bytes in: 512 / 16 one-byte elements = 32.
  ResizeNN r = MakeResizeNN(16);
  // All three fields matter: with valid cleared and RAM mode 2 the output stays in RAM, and the
  // offset then counts in the output addresses.
  r.io.output.valid = false;
  r.io.output.ram_mode = 2;
  r.io.output.ram_offset = 512;
  const Image plain = ResizeNNImage(r);
  EXPECT_EQ(ImageWord(plain, 61), HiLo(0, 32));
  EXPECT_EQ(ImageWord(plain, 73), HiLo(0, 32));
  EXPECT_EQ(ImageWord(plain, 56), HiLo(1, 256));
  EXPECT_EQ(ImageWord(plain, 62), HiLo(1, 8));
  EXPECT_EQ(ImageBits(plain, 75, 8, 8), 0u);
  // Only the flag changes. It removes the output offset from words 61 and 73 and raises the count
  // in word 62 from 8 to 64, while word 56 stays at 256.
  r.engine.te_flag = true;
  const Image flagged = ResizeNNImage(r);
  EXPECT_EQ(ImageWord(flagged, 61), 0u);
  EXPECT_EQ(ImageWord(flagged, 73), HiLo(0, 0));
  EXPECT_EQ(ImageWord(flagged, 56), HiLo(1, 256));   // ceil(16 x 16 x 16 / 16)
  EXPECT_EQ(ImageWord(flagged, 62), HiLo(1, 64));    // ceil(8 x 8 x 16 / 16)
}

TEST(ResizeNNImage, ClosingFields) {
  ResizeNN r = MakeResizeNN(16);
  r.block.output.shape = {1, 6, 16, 16};  // a block of 6 output rows
  const Image image = ResizeNNImage(r);
  EXPECT_EQ(ImageBits(image, 75, 22, 22), 1u);
  // Columns less one and rows less one, 16 - 1 and 6 - 1. The rows come from the block, not from
  // the 16 rows of the whole op.
  EXPECT_EQ(ImageWord(image, 8), HiLo(15, 5));
  EXPECT_EQ(ImageBits(image, 75, 8, 8), 1u);  // output by DMA from RAM mode 0
}

// ---- every builder ----

TEST(ResampleImages, ASecondCallAfterTheHandOverIsEmpty) {
  Bilinear b = MakeBilinear({1, 8, 8, 32}, {1, 16, 16, 32});
  OffsetBilinear o = MakeOffsetBilinear({1, 4, 8, 32});
  Gap g = MakeGap(32);
  RoiPool rp = MakeRoiPool(32, 32, 16);
  ResizeNN rn = MakeResizeNN(16);
  auto csr = [] { return std::make_shared<CeCSR>(); };
  // The configs live across both calls here, unlike in the helpers above, since the test is about
  // what one config returns the second time.
  BilinearSregConfig bc(csr());
  OffsetBilinearSregConfig oc(csr());
  GapSregConfig gc(csr());
  RoiPoolSregConfig rpc(csr());
  ResizeNNSregConfig rnc(csr());
  // The builders share no base call signature, so each is wrapped in a lambda. The lambdas capture
  // by reference and stay valid because the fixtures and configs outlive the loop.
  const std::function<Image()> calls[] = {
      [&] { return bc.GetSreg(&b.op, &b.block, &b.engine, b.io); },
      [&] { return oc.GetSreg(&o.param, &o.engine, o.io); },
      [&] { return gc.GetSreg(&g.op, &g.engine, g.io); },
      [&] { return rpc.GetSreg(&rp.param, &rp.engine, rp.io); },
      [&] { return rnc.GetSreg(&rn.op, &rn.block, &rn.engine, rn.io); },
  };
  for (const auto& call : calls) {
    const Image first = call();
    // A full image is 208 words of 4 bytes. After this hand-over the config holds no buffer, so
    // the second call gives length 0 and a null pointer instead of a second owner of the same
    // memory.
    EXPECT_EQ(first.len, 208 * 4);
    const Image second = call();
    EXPECT_EQ(second.len, 0);
    EXPECT_EQ(second.data, nullptr);
  }
}

}  // namespace
