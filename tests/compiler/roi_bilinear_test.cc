// ROI bilinear: the crop to the region's window, row blocks within the row
// capacity, the op's preparation and its register image.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/roi_bilinear_block.h"
#include "tavcompiler/te_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::HiLo;
using compiler_test::ImageBits;
using compiler_test::ImageWord;
using compiler_test::kInputAddr;
using compiler_test::kOutputAddr;

// Eight rows of the widest window used here: 1024 columns x 64 one-byte channels are 65536 bytes a
// row, and 524288 / 65536 = 8.
constexpr uint32_t kInputRam = 524288;

struct Roi {
  RoiBilinearParam param;
  RoiBilinearVordaParam engine;
  IOData io;
};

// An op on a 1 x H x W x C input with the region (x0, y0, x1, y1) and the
// input's RAM of one bank; pf 64 unless given.
Roi MakeRoi(HxShape in, HxShape out, float x0, float y0, float x1, float y1, uint32_t dtype = 1,
            uint32_t out_dtype = 1) {
  auto t = compiler_test::MakeRecordOp<RoiBilinearParam>(in, out, dtype, kInputRam, 64, out_dtype);
  Roi r;
  r.param = t.param;
  // The generic record op knows nothing of the region, so the kind, taps and region are filled in
  // after its parameters are copied.
  r.param.kind = OP_KIND_ROI_BILINEAR;
  r.param.kernel = {1, 2, 2, 1};
  r.param.stride = {1, 2, 2, 1};
  r.param.start_w = x0;
  r.param.start_h = y0;
  r.param.end_w = x1;
  r.param.end_h = y1;
  r.param.out_shape = out;
  r.io = t.io;
  // Preset for the tiling tests, which do not call Prepare. Tests of Prepare reset the engine
  // first, so that these values cannot hide a missing assignment.
  r.engine.pf_in = 64;
  r.engine.pf_out = 64;
  return r;
}

// The input takes 20 x 20 x 64 = 25600 bytes, well within the RAM, so the tiling neither crops nor
// splits and the block keeps the op's own region and input address.
TEST(RoiBilinearBlock, AnOpThatFitsIsOneWholeBlock) {
  Roi r = MakeRoi({1, 20, 20, 64}, {1, 7, 5, 64}, 1.0f, 2.0f, 11.0f, 12.0f, 1, 2);
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&r.param, &r.engine, r.io);
  ASSERT_EQ(tiling.block_list.size(), 1u);
  const BlockOp& b = *tiling.block_list[0];
  EXPECT_FALSE(b.row_split);
  EXPECT_EQ(b.start_row, 0);
  EXPECT_EQ(b.coeff_offset, 0);
  // Four coefficients per output point, each of the output type's 2 bytes: 35 points give 280
  // bytes.
  EXPECT_EQ(b.coeff_len, 7 * 5 * 4 * 2);
  EXPECT_EQ(b.io.input.addr, kInputAddr);
  EXPECT_EQ(static_cast<const RoiBilinearParam&>(*b.param).start_w, 1.0f);  // not rebased
}

// The full input of 100 x 100 x 64 = 640000 bytes exceeds the RAM, but the region's window fits.
// Rows 20 to 40 and columns 10 to 30 are loaded, 21 of each, and the region is moved by (10, 20)
// to count from the window's corner.
TEST(RoiBilinearBlock, CropThatFits) {
  Roi r = MakeRoi({1, 100, 100, 64}, {1, 8, 8, 64}, 10.5f, 20.25f, 30.5f, 40.25f);
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&r.param, &r.engine, r.io);
  EXPECT_EQ(tiling.base_.scale_h, 2.5);
  EXPECT_EQ(tiling.base_.scale_w, 2.5);
  ASSERT_EQ(tiling.block_list.size(), 1u);
  // A cropped op counts as row split even when it ends up as a single block.
  EXPECT_TRUE(tiling.block_list[0]->row_split);
  EXPECT_EQ(r.param.input0.shape.height, 21);
  EXPECT_EQ(r.param.input0.shape.width, 21);
  EXPECT_EQ(r.param.start_w, 0.5f);
  EXPECT_EQ(r.param.start_h, 0.25f);
  EXPECT_EQ(r.param.end_w, 20.5f);
  EXPECT_EQ(r.param.end_h, 20.25f);
  EXPECT_EQ(tiling.start_h, 20.25f);  // the tiling keeps the region as loaded
  const DataInfo& in = tiling.block_list[0]->io.input;
  EXPECT_EQ(in.addr, kInputAddr + (20 * 100 + 10) * 64);
  EXPECT_EQ(in.len, 64u);
  EXPECT_EQ(in.loop, 21u);
  EXPECT_EQ(in.stride, 0u);
  EXPECT_EQ(in.loop3d, 21u);
  // Bytes skipped from the end of one window row to the start of the next: (100 - 21) columns x 64
  // bytes = 5056.
  EXPECT_EQ(in.stride3d, 5056u);
  // Upper input row of each output row, counted from the window: floor(0.25 + (row + 0.5) x 2.5).
  // Row 0 gives floor(1.5) = 1, and row 7 gives floor(19.0) = 19, whose lower neighbour 20 is the
  // window's last row.
  const int lines[] = {1, 4, 6, 9, 11, 14, 16, 19};
  for (int row = 0; row < 8; ++row) EXPECT_EQ(tiling.GetStartLine(row), lines[row]) << row;
}

// A window 1024 columns wide with 64 one-byte channels: 8 rows fit the RAM.
Roi WideRoi(int32_t in_h, int32_t out_h, float y1, uint32_t out_dtype = 1) {
  return MakeRoi({1, in_h, 1024, 64}, {1, out_h, 1024, 64}, 0.0f, 0.0f, 1024.0f, y1, 1, out_dtype);
}

TEST(RoiBilinearBlock, RowBlocksStayWithinTheRowCapacity) {
  for (uint32_t so : {1u, 2u, 4u}) {
    Roi r = WideRoi(21, 100, 20.0f, so == 4 ? 4 : so);
    // Copied before the tiling so that the expected addresses rest on the untouched transfers.
    const IOData whole = r.io;
    RoiBilinearBlock tiling;
    tiling.BlockingProcess(&r.param, &r.engine, r.io);
    EXPECT_EQ(tiling.base_.max_cap.height, 8);
    const struct {
      int32_t in_size, out_size, start, overlap;
    } want[] = {{8, 35, 0, 1}, {8, 35, 35, 1}, {7, 30, 70, 1}};
    ASSERT_EQ(tiling.out_list.size(), 3u);
    ASSERT_EQ(tiling.block_list.size(), 3u);
    // Neighbouring blocks share one input row: the first block ends on row 7 and the second begins
    // there, because samples on both sides of the cut interpolate with it.
    const uint64_t first_rows[] = {0, 7, 14};
    for (size_t i = 0; i < 3; ++i) {
      const BlockOut& e = tiling.out_list[i];
      EXPECT_EQ(e.in_size, want[i].in_size) << i;
      EXPECT_EQ(e.out_size, want[i].out_size) << i;
      EXPECT_EQ(e.start, want[i].start) << i;
      EXPECT_EQ(e.overlap, want[i].overlap) << i;
      const BlockOp& b = *tiling.block_list[i];
      EXPECT_TRUE(b.row_split);
      EXPECT_EQ(b.start_row, want[i].start);
      // Bytes of coefficients used by the rows before this block: start x 1024 columns x 4
      // coefficients x so bytes. Block 1 with so = 2 starts at 35 x 1024 x 4 x 2 = 286720.
      EXPECT_EQ(b.coeff_offset, int64_t{want[i].start} * 1024 * 4 * so) << so;
      EXPECT_EQ(b.coeff_len, want[i].out_size * 1024 * 4 * int32_t(so)) << so;
      EXPECT_EQ(b.param->input0.shape.height, want[i].in_size);
      EXPECT_EQ(b.param->output.shape.height, want[i].out_size);
      EXPECT_EQ(b.io.input.addr, whole.input.addr + first_rows[i] * 1024 * 64) << i;
      EXPECT_EQ(b.io.output.addr, whole.output.addr + uint64_t(want[i].start) * 1024 * 64 * so);
      EXPECT_EQ(b.io.output.len, uint32_t(want[i].out_size) * 1024 * 64 * so);
    }
  }
}

TEST(RoiBilinearBlock, BlocksNeverReadPastTheInput) {
  // The region ends on the input's last row: the last sample's lower row
  // would be row 20 of a 20-row input.
  Roi r = WideRoi(20, 100, 20.0f);
  // The tiling rewrites the parameters it is given, so the checker needs copies taken beforehand.
  const RoiBilinearParam whole = r.param;
  const IOData whole_io = r.io;
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&r.param, &r.engine, r.io);
  ASSERT_EQ(tiling.out_list.size(), 3u);
  EXPECT_EQ(tiling.out_list[2].in_size, 6);  // rows 14 to 19
  // CheckBlocks returns a text, and an empty one is the passing result.
  EXPECT_EQ(compiler_test::CheckBlocks(whole, whole_io, tiling.block_list), "");
}

// Output row k samples input row 10k + 5. Two output rows would span more than the 8 rows that
// fit, so each gets its own block. Block 1 loads only rows 15 and 16, while block 0 also loads the
// rows above its sample.
TEST(RoiBilinearBlock, StepsAboveTheCapacityMakeOneRowPerBlock) {
  Roi r = MakeRoi({1, 100, 1024, 64}, {1, 10, 1024, 64}, 0.0f, 0.0f, 1024.0f, 100.0f);
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&r.param, &r.engine, r.io);
  ASSERT_EQ(tiling.out_list.size(), 10u);
  for (int32_t k = 0; k < 10; ++k) {
    EXPECT_EQ(tiling.out_list[k].out_size, 1) << k;
    EXPECT_EQ(tiling.out_list[k].start, k) << k;
    EXPECT_LE(tiling.out_list[k].in_size, 8) << k;
  }
  EXPECT_EQ(tiling.out_list[0].in_size, 7);  // rows 0 to 6: the first sample lies on row 5
  EXPECT_EQ(tiling.out_list[1].in_size, 2);
}

TEST(RoiBilinearBlock, AnOutputThatMustStayInRamIsOneBlockOfAllRows) {
  // The input fits; the 80 x 80 x 100 output does not fit its bank.
  Roi r = MakeRoi({1, 20, 20, 64}, {1, 80, 80, 100}, 0.0f, 0.0f, 16.0f, 16.0f);
  // The output needs 640000 bytes against 524288, yet splitting by rows is ruled out when the
  // result has to remain in RAM as a whole.
  r.io.output.ram_mode = 2;
  r.io.output.ram_size = kInputRam;
  RoiBilinearBlock tiling;
  tiling.BlockingProcess(&r.param, &r.engine, r.io);
  ASSERT_EQ(tiling.block_list.size(), 1u);
  EXPECT_TRUE(tiling.block_list[0]->row_split);
  EXPECT_EQ(tiling.block_list[0]->param->output.shape.height, 80);
  EXPECT_EQ(tiling.block_list[0]->start_row, 0);
}

// The scales divide the region by the output height and width, so a zero in either has to be
// refused before tiling begins.
TEST(RoiBilinearBlock, EmptyOutputsAreRefused) {
  for (HxShape out : {HxShape{1, 0, 8, 64}, HxShape{1, 8, 0, 64}}) {
    Roi r = MakeRoi({1, 100, 100, 64}, out, 1.0f, 1.0f, 9.0f, 9.0f);
    const auto rej = compiler_test::RunRejectable([&] {
      RoiBilinearBlock tiling;
      tiling.BlockingProcess(&r.param, &r.engine, r.io);
    });
    EXPECT_TRUE(rej.rejected);
    EXPECT_NE(rej.text.find("must be above 0"), std::string::npos) << rej.text;
  }
}

// Passes follow the output channels, rounded up: 100 over 64 gives 2, and 32 over 32 gives 1 even
// though the input has 48 channels. The flag is set in the two cases whose input and output
// channels differ.
TEST(RoiBilinearPrepare, ChannelsPassesAndFlag) {
  const struct {
    uint32_t dtype;
    int32_t c, co;
    int32_t pf, passes;
    bool te_flag;
  } cases[] = {{1, 64, 64, 64, 1, false}, {1, 64, 100, 64, 2, true}, {2, 48, 32, 32, 1, true}};
  for (const auto& c : cases) {
    Roi r = MakeRoi({1, 20, 20, c.c}, {1, 8, 8, c.co}, 1.0f, 1.0f, 9.0f, 9.0f, c.dtype, c.dtype);
    r.engine = RoiBilinearVordaParam();
    RoiBilinearOp::Prepare(&r.param, &r.engine);
    EXPECT_EQ(r.engine.mode, 18);
    EXPECT_EQ(r.engine.pf_in, c.pf);
    EXPECT_EQ(r.engine.pf_out, c.pf);
    EXPECT_EQ(r.engine.pass_cnt, c.passes);
    EXPECT_EQ(r.engine.te_flag, c.te_flag) << c.c << "/" << c.co;
  }
}

TEST(RoiBilinearPrepare, CoefficientReuseUpTo4608Points) {
  const struct {
    int32_t h, w;
    bool reuse;
  } cases[] = {{64, 72, true}, {11, 419, false}};
  for (uint32_t dtype : {1u, 2u}) {
    for (const auto& c : cases) {
      Roi r = MakeRoi({1, 20, 20, 64}, {1, c.h, c.w, 64}, 1.0f, 1.0f, 9.0f, 9.0f, dtype, dtype);
      r.engine = RoiBilinearVordaParam();
      RoiBilinearOp::Prepare(&r.param, &r.engine);
      EXPECT_EQ(r.engine.coeff_reuse, c.reuse) << dtype << ": " << c.h * c.w;
    }
  }
}

// The cropped example: a 21 x 21 window, region (0.5, 0.25)-(20.5, 20.25),
// 8 x 8 outputs of 64 channels, steps of 2.5 rows and columns.
Roi WindowRoi(uint8_t half_pixel, int32_t channels = 64, uint32_t dtype = 1) {
  Roi r = MakeRoi({1, 21, 21, channels}, {1, 8, 8, channels}, 0.5f, 0.25f, 20.5f, 20.25f, dtype, dtype);
  r.param.half_pixel = half_pixel;
  // Drops the preset widths of MakeRoi so that Prepare alone decides them; for two-byte types it
  // picks a different pf.
  r.engine = RoiBilinearVordaParam();
  RoiBilinearOp::Prepare(&r.param, &r.engine);
  return r;
}

HxMemory<unsigned char> Image(Roi& r, int32_t start_row = 0) {
  // Set after Prepare and on every call, since WindowRoi hands out a freshly reset engine and a
  // fixture may be imaged again for another block.
  r.engine.start_row = start_row;
  RoiBilinearSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&r.param, &r.engine, r.io);
}

// Fractions are in units of 1/16384, so 12288 is 0.75 and 8192 is 0.5. The first column is 0.5 +
// 1.25 = 1.75: 1 in word 39 and 12288 in word 38. The first row 1.5 gives 8192 in word 41 and one
// row of 21 pixels in word 42. Start row 1 lies at 1.5 + 2.5 = 4.0 and keeps only its fraction, 0.
TEST(RoiBilinearImage, SamplingPositions) {
  const struct {
    const char* name;
    uint8_t half_pixel;
    int32_t start_row;
    uint32_t w38, w39, w40, w41, w42;
  } cases[] = {
      // First sample at column 1.75, row 1.5; steps with fraction 0.5.
      {"half-pixel centres", 2, 0, HiLo(8, 12288), HiLo(8192, 1), HiLo(2, 8), HiLo(8192, 8192), HiLo(21, 42)},
      {"a later block restarts at its own row", 2, 1, HiLo(8, 12288), HiLo(8192, 1), HiLo(2, 8), HiLo(0, 8192),
       HiLo(0, 42)},
      {"a later block with a half row", 2, 2, HiLo(8, 12288), HiLo(8192, 1), HiLo(2, 8), HiLo(8192, 8192),
       HiLo(0, 42)},
      {"half-pixel centres less 0.5", 1, 0, HiLo(8, 4096), HiLo(8192, 1), HiLo(2, 8), HiLo(0, 8192), HiLo(21, 42)},
      {"whole pixels", 0, 0, HiLo(8, 0), HiLo(8192, 0), HiLo(2, 8), HiLo(0, 8192), HiLo(0, 42)},
  };
  for (const auto& c : cases) {
    Roi r = WindowRoi(c.half_pixel);
    const auto image = Image(r, c.start_row);
    EXPECT_EQ(ImageWord(image, 38), c.w38) << c.name;
    EXPECT_EQ(ImageWord(image, 39), c.w39) << c.name;
    EXPECT_EQ(ImageWord(image, 40), c.w40) << c.name;
    EXPECT_EQ(ImageWord(image, 41), c.w41) << c.name;
    EXPECT_EQ(ImageWord(image, 42), c.w42) << c.name;
  }
}

// A region of no width has a column step of 0, so whole and fractional step are both 0. The start
// column 5 does not appear in these words either.
TEST(RoiBilinearImage, ZeroWidthRegion) {
  Roi r = WindowRoi(2);
  r.param.start_w = 5.0f;
  r.param.end_w = 5.0f;
  const auto image = Image(r);
  EXPECT_EQ(ImageWord(image, 38), HiLo(8, 0));
  EXPECT_EQ(ImageWord(image, 39), 0u);
  EXPECT_EQ(ImageWord(image, 40), HiLo(0, 8));
}

// With one channel the channel step is 0 and the column start is divided by it as a float. A start
// column of 1 gives infinity, which is stored as the field's maximum; a start of 0 gives 0 over 0,
// stored as 0. Unlike the resize builders, this one does not refuse the block.
TEST(RoiBilinearImage, ChannelSteps) {
  Roi one = WindowRoi(2, 1);
  const auto a = Image(one);
  EXPECT_EQ(ImageWord(a, 32), 0u);
  EXPECT_EQ(ImageBits(a, 39, 15, 0), 0xFFFFu);  // one channel over a step of 0
  Roi one_whole = WindowRoi(0, 1);
  const auto b = Image(one_whole);
  EXPECT_EQ(ImageBits(b, 39, 15, 0), 0u);  // 0 over 0
  Roi sixteen = WindowRoi(2, 16, 2);
  const auto c = Image(sixteen);
  EXPECT_EQ(ImageBits(c, 75, 7, 0), 34u);
  EXPECT_TRUE(sixteen.engine.pf_used.at(4));
}

TEST(RoiBilinearImage, CoefficientBufferAndClosingFields) {
  Roi r = WindowRoi(2);
  // The buffer fields below are expected for reused coefficients only, so the test stops here if
  // Prepare did not choose reuse for these 64 points.
  ASSERT_TRUE(r.engine.coeff_reuse);
  const auto image = Image(r);
  EXPECT_EQ(ImageBits(image, 1, 31, 24), 3u);
  EXPECT_EQ(ImageWord(image, 7), (1u << 24) | (1u << 16) | (1u << 6) | 1u);
  EXPECT_EQ(ImageWord(image, 8), HiLo(7, 7));
  EXPECT_EQ(ImageBits(image, 10, 31, 16), 4u);  // 64 points x 4 over 64 per line
  EXPECT_EQ(ImageBits(image, 10, 15, 0), 288u);
  EXPECT_EQ(ImageBits(image, 2, 0, 0), 1u);
  EXPECT_EQ(ImageWord(image, 92), 0u);
  EXPECT_EQ(ImageWord(image, 95), 0u);
  EXPECT_EQ(ImageWord(image, 98), 0u);
  EXPECT_EQ(ImageBits(image, 100, 15, 0), 4u);
  EXPECT_EQ(ImageBits(image, 79, 28, 0), 3u);
  EXPECT_EQ(ImageBits(image, 80, 25, 16), 3u);
  EXPECT_EQ(ImageBits(image, 105, 15, 0), 255u);
  EXPECT_EQ(RoiBilinearSregConfig::GetModuleConfig(&r.param), 0x40400080u);
  Roi wide = WindowRoi(2, 64, 2);
  const auto two_byte = Image(wide);
  // Twice the 288 of the one-byte case, as each element takes two bytes. The clamp bound likewise
  // grows from 255 to 65535.
  EXPECT_EQ(ImageBits(two_byte, 10, 15, 0), 576u);
  EXPECT_EQ(ImageBits(two_byte, 105, 15, 0), 65535u);
  EXPECT_EQ(RoiBilinearSregConfig::GetModuleConfig(&wide.param), 0x40400000u);
}

TEST(RoiBilinearImage, FourByteInputIsOutOfTheClampRange) {
  // Prepare runs here, outside the rejectable call, so the refusal must come from building the
  // image.
  Roi r = WindowRoi(2, 64, 4);
  const auto rej = compiler_test::RunRejectable([&] { Image(r); });
  EXPECT_TRUE(rej.rejected);
  EXPECT_EQ(rej.text, "the value:0x7ffffffe for bit 0 is out of register range(max:65535)");
}

}  // namespace
