// Convolution code generation: the op's channels per pass, groups per pass
// and work mode, the register image of one block, and the refused cases.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/te_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::HiLo;
using compiler_test::ImageBits;
using compiler_test::ImageWord;
using compiler_test::RunRejectable;

// One convolution as the code generator takes it: the op itself, the engine settings that
// ConvOp::Prepare fills from it, and the RAM placement of its tensors. Tests change param or io
// before building an image, and engine only after Prepare.
struct Conv {
  ConvParam param;
  ConvVordaParam engine;
  IOData io;
};

// A 3x3 stride-1 convolution (padding 1) on a 16x16 plane.
Conv MakeConv(int32_t cin, int32_t cout, int32_t groups, uint32_t dtype = 1) {
  Conv c;
  ConvParam& p = c.param;
  // Only two or more groups select the group kind. Group counts of 0 and 1 both stay a plain
  // convolution, so the refused case with 0 groups reaches Prepare under the plain kind.
  p.kind = groups >= 2 ? OP_KIND_GROUP_CONV : OP_KIND_CONV;
  p.groups = groups;
  p.input0.name = "x";
  p.input0.dtype = dtype;
  p.input0.shape = {1, 16, 16, cin};
  p.output.name = "y";
  p.output.dtype = dtype;
  p.output.shape = {1, 16, 16, cout};
  p.kernel = {1, 3, 3, 1};
  p.stride = {1, 1, 1, 1};
  p.dilation = {1, 1, 1, 1};
  // One line of padding on each side keeps the plane: (16 + 2 - 3) / 1 + 1 = 16, which is why both
  // shapes say 16x16. Tests that change the kernel or stride afterwards leave the output shape as
  // it is.
  p.pad.h_before = p.pad.h_after = p.pad.w_before = p.pad.w_after = 1;
  c.io.input.valid = true;
  c.io.input.ram_mode = 1;
  c.io.output.valid = true;
  return c;
}

// Pass prepare = false when the test has set engine fields by hand after its own Prepare call, so
// that Prepare does not run over them again. Every call builds on a new CeCSR, so images taken in
// one test do not share register state.
HxMemory<unsigned char> Image(Conv& c, bool prepare = true) {
  if (prepare) ConvOp::Prepare(&c.param, &c.engine);
  ConvSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&c.param, &c.engine, c.io, nullptr, 0, false, 0, nullptr);
}

TEST(ConvPrepare, ChannelsGroupsAndModes) {
  const struct {
    const char* name;
    int32_t cin, cout, groups;
    // The effective channels follow whole groups: 4 groups per pass of 16 in and 8 out give 4 * 16
    // = 64 and 4 * 8 = 32, and the op's 2 groups fit into one pass. They need not equal the op's
    // channels, as 3 input channels still give 64. The pf column is expected of pf_in and pf_out
    // alike.
    int32_t pf, gpp, in_eff, out_eff, passes, mode;
    bool te_flag, reuse;
  } cases[] = {
      {"plain 64->64", 64, 64, 1, 64, 1, 64, 64, 1, 0, false, true},
      {"three input channels", 3, 64, 1, 64, 1, 64, 64, 1, 6, false, true},
      {"depthwise 32", 32, 32, 32, 64, 64, 1, 32, 1, 7, false, true},
      {"2 groups of 16/8", 32, 16, 2, 64, 4, 64, 32, 1, 4, true, true},
  };
  for (const auto& c : cases) {
    Conv conv = MakeConv(c.cin, c.cout, c.groups);
    ConvOp::Prepare(&conv.param, &conv.engine);
    const ConvVordaParam& v = conv.engine;
    EXPECT_EQ(v.pf_in, c.pf) << c.name;
    EXPECT_EQ(v.pf_out, c.pf) << c.name;
    EXPECT_EQ(v.groups_per_pass, c.gpp) << c.name;
    EXPECT_EQ(v.in_ch_eff, c.in_eff) << c.name;
    EXPECT_EQ(v.out_ch_eff, c.out_eff) << c.name;
    EXPECT_EQ(v.pass_cnt, c.passes) << c.name;
    EXPECT_EQ(v.mode, c.mode) << c.name;
    EXPECT_EQ(v.te_flag, c.te_flag) << c.name;
    EXPECT_EQ(v.coeff_reuse, c.reuse) << c.name;
  }
  // Three input channels reuse their coefficients up to 288 kernel taps
  // (1-byte data) or 576 (2-byte).
  const struct {
    uint32_t dtype;
    int32_t kh, kw;
    // The kernels sit on the limit or one tap above it: 16 * 18 = 288 and 17 * 17 = 289 for 1-byte
    // data, 24 * 24 = 576 and 1 * 577 = 577 for 2-byte data.
    bool reuse;
  } taps[] = {{1, 16, 18, true}, {1, 17, 17, false}, {2, 24, 24, true}, {2, 1, 577, false}};
  for (const auto& t : taps) {
    Conv conv = MakeConv(3, 8, 1, t.dtype);
    conv.param.kernel = {1, t.kh, t.kw, 1};
    // Prepare runs alone here and no image is built, so the kernel sizes need not fit the register
    // fields. The mode stays 6 on both sides of the limit; only the reuse flag changes.
    ConvOp::Prepare(&conv.param, &conv.engine);
    EXPECT_EQ(conv.engine.mode, 6);
    EXPECT_EQ(conv.engine.coeff_reuse, t.reuse) << t.kh << "x" << t.kw;
  }
}

TEST(ConvPrepare, DilationAndTransposedKindsChooseTheirModes) {
  Conv dilated = MakeConv(64, 64, 1);
  // Dilation along H alone is enough to move the plain convolution from mode 0 to mode 1.
  dilated.param.dilation.height = 2;
  ConvOp::Prepare(&dilated.param, &dilated.engine);
  EXPECT_EQ(dilated.engine.mode, 1);
  Conv up = MakeConv(64, 64, 1);
  up.param.kind = OP_KIND_CONV_UP2;
  up.param.dilation.height = 2;  // the transposed kind wins
  ConvOp::Prepare(&up.param, &up.engine);
  EXPECT_EQ(up.engine.mode, 2);
}

TEST(ConvImage, PlainConvolutionWords) {
  Conv conv = MakeConv(64, 64, 1);
  const auto image = Image(conv);
  // An assertion rather than an expectation, so that no word is read from an image of the wrong
  // length.
  ASSERT_EQ(image.len, 832);
  // Kernel extents are stored less one, so 3x3 gives 2 and 2.
  EXPECT_EQ(ImageWord(image, 7), (2u << 24) | (2u << 16));
  // Kernel taps times input channels: 3 * 3 * 64 = 576. The low half of the word is 32 times that,
  // 18432, the same ratio as in the depthwise image below (9 and 288).
  EXPECT_EQ(ImageBits(image, 10, 31, 16), 576u);
  EXPECT_EQ(ImageBits(image, 10, 15, 0), 64u * 288u);
  EXPECT_EQ(ImageBits(image, 80, 25, 16), 8u);
  EXPECT_EQ(ImageBits(image, 2, 0, 0), 1u);      // coefficients stay loaded
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 1u);   // plain convolution kind
  EXPECT_EQ(ImageBits(image, 105, 15, 0), 255u);  // 1-byte clamp
  EXPECT_EQ(ImageWord(image, 13), 0u);           // no groups
  EXPECT_TRUE(conv.engine.pf_used.at(64));
}

// The upper clamp is the quantized value of 6: 6 / 0.05 + 10 = 130. With scale 0.001 the quotient
// is 6000, which is cut to the 1-byte limit of 255. A scale of 0 gives a clamp of 0, without the
// zero point added.
TEST(ConvImage, ReluSixClampFollowsTheOutputScale) {
  const struct {
    float scale;
    int32_t zero_point;
    uint32_t clamp;
  } cases[] = {{0.0f, 10, 0u}, {0.05f, 10, 130u}, {0.001f, 0, 255u}};
  for (const auto& c : cases) {
    Conv conv = MakeConv(64, 64, 1);
    conv.param.actv.type = 2;
    conv.param.output.scale = c.scale;
    conv.param.output.zero_point = c.zero_point;
    const auto image = Image(conv);
    // Words 105 and 107 carry the same upper clamp, while word 104 carries the zero point itself,
    // even when the scale is 0.
    EXPECT_EQ(ImageBits(image, 105, 15, 0), c.clamp) << c.scale;
    EXPECT_EQ(ImageBits(image, 107, 15, 0), c.clamp) << c.scale;
    EXPECT_EQ(ImageBits(image, 104, 15, 0), static_cast<uint32_t>(c.zero_point));
  }
}

TEST(ConvImage, FewInputChannelsSetTheInputFormat) {
  const struct {
    int32_t cin;
    uint32_t format;
  } cases[] = {{3, 0x24}, {4, 0x20}};
  for (const auto& c : cases) {
    Conv conv = MakeConv(c.cin, 64, 1);
    const auto image = Image(conv);
    // Both channel counts share mode 6, so the format field is what tells 3 channels from 4.
    EXPECT_EQ(conv.engine.mode, 6);
    EXPECT_EQ(ImageBits(image, 75, 7, 0), c.format) << c.cin;
    // This field is 6 for mode 6 but 1 for mode 0 in the plain image, so it is not a straight copy
    // of the engine mode.
    EXPECT_EQ(ImageBits(image, 75, 14, 12), 6u);
    EXPECT_EQ(ImageBits(image, 0, 0, 0), 1u);  // few input channels
    EXPECT_TRUE(conv.engine.pf_used.at(32));
  }
}

TEST(ConvImage, GroupsThatDoNotFillAPass) {
  Conv conv = MakeConv(32, 16, 2);
  conv.io.output.ram_offset = 4096;  // ignored under the engine flag
  const auto image = Image(conv);
  // The offset check on word 61 below depends on this flag, which Prepare sets for groups that do
  // not fill a pass. Without it the 4096 set above would not be expected to vanish.
  ASSERT_TRUE(conv.engine.te_flag);
  // Channels of one group, input then output: 32 / 2 = 16 and 16 / 2 = 8.
  EXPECT_EQ(ImageWord(image, 13), HiLo(16, 8));
  // 4 groups of 8 output channels: 32 one-byte channels, 8 lanes.
  EXPECT_EQ(ImageBits(image, 76, 15, 12), 7u);
  EXPECT_EQ(ImageWord(image, 59), 0x10000u);
  EXPECT_EQ(ImageWord(image, 61), 0u);
  EXPECT_EQ(ImageBits(image, 0, 23, 8), 0u);  // 16 outputs in one pass of 32
  // The entry marked as used is the number of groups per pass, 4, not the pf of 64 that Prepare
  // reports.
  EXPECT_TRUE(conv.engine.pf_used.at(4));
}

TEST(ConvImage, DepthwiseRunsAsOpModeFour) {
  Conv conv = MakeConv(32, 32, 32);
  const auto image = Image(conv);
  // The engine mode and the op mode in the image are separate numbers: depthwise is 7 in the first
  // and 4 in the second.
  EXPECT_EQ(conv.engine.mode, 7);
  EXPECT_EQ(ImageBits(image, 1, 31, 24), 4u);
  EXPECT_EQ(ImageBits(image, 2, 5, 5), 1u);
  EXPECT_EQ(ImageBits(image, 10, 31, 16), 9u);  // one kernel per channel
  EXPECT_EQ(ImageBits(image, 10, 15, 0), 288u);
  EXPECT_EQ(ImageBits(image, 80, 25, 16), 8u);
}

// For 1-byte data a second group, activation 4 or the module flag each add 0xC000 to the mask. For
// 2-byte data the base lacks 0x80, and a second group or the module flag adds just 0x4000.
TEST(ConvImage, ModuleMasks) {
  const struct {
    uint32_t dtype;
    int32_t groups, actv;
    bool flag;
    uint32_t mask;
  } cases[] = {
      {1, 1, 0, false, 0x40400081u}, {1, 1, 0, true, 0x4040C081u}, {1, 2, 0, false, 0x4040C081u},
      {1, 1, 4, false, 0x4040C081u}, {2, 1, 0, false, 0x40400001u}, {2, 1, 0, true, 0x40404001u},
      {2, 2, 0, false, 0x40404001u},
  };
  for (const auto& c : cases) {
    Conv conv = MakeConv(64, 64, c.groups, c.dtype);
    conv.param.actv.type = c.actv;
    conv.param.module_flag = c.flag;
    EXPECT_EQ(ConvSregConfig::GetModuleConfig(&conv.param), c.mask);
  }
}

TEST(ConvImage, RefusedCases) {
  // Texts are compared in full, so the numbers in them count too. Kernel and stride are stored
  // less one: height 66 is reported as 0x41 = 65 against a maximum of 63, and stride 34 as 0x21 =
  // 33 against 31.
  const struct {
    const char* name;
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {"no groups", [] { Conv c = MakeConv(64, 64, 0); ConvOp::Prepare(&c.param, &c.engine); },
       "group(0) must be at least 1 and divide the input channels(64) and the output channels(64)."},
      {"groups leave channels over", [] { Conv c = MakeConv(64, 64, 3); ConvOp::Prepare(&c.param, &c.engine); },
       "group(3) must be at least 1 and divide the input channels(64) and the output channels(64)."},
      {"4-byte input", [] { Conv c = MakeConv(64, 64, 1, 4); ConvOp::Prepare(&c.param, &c.engine); },
       "convolution of 4-byte input data (dtype 4) is not supported."},
      {"kernel above 64", [] { Conv c = MakeConv(64, 64, 1); c.param.kernel.height = 66; Image(c); },
       "the value:0x41 for bit 24 is out of register range(max:63)"},
      {"stride above 32", [] { Conv c = MakeConv(64, 64, 1); c.param.stride.width = 34; Image(c); },
       "the value:0x21 for bit 0 is out of register range(max:31)"},
      // 2 groups of 4096 inputs: 49 taps x 4096 / 64 lines per pass, 64 wide.
      {"coefficient size above 65535",
       [] {
         // Each group has 8192 / 2 = 4096 input channels, so the size is 49 * 4096 = 200704 =
         // 0x31000, which does not fit into 16 bits.
         Conv c = MakeConv(8192, 128, 2);
         c.param.kernel = {1, 7, 7, 1};
         Image(c);
       },
       "the value:0x31000 for bit 16 is out of register range(max:65535)"},
      {"three-dimensional group transposed convolution",
       [] {
         Conv c = MakeConv(32, 32, 32);
         // The kind is overwritten after MakeConv chose the group kind, while the 32 groups stay.
         // Together with a kernel depth of 2 this makes the op grouped, transposed and
         // three-dimensional at once.
         c.param.kind = OP_KIND_CONV_UP5;
         c.param.kernel.depth = 2;
         Image(c);
       },
       "Not support group-deconv3D yet"},
      {"output zero point above 65535",
       [] { Conv c = MakeConv(64, 64, 1); c.param.output.zero_point = 65536; Image(c); },
       "the value:0x10000 for bit 0 is out of register range(max:65535)"},
  };
  for (const auto& c : cases) {
    const auto r = RunRejectable(c.run);
    EXPECT_TRUE(r.rejected) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

TEST(ConvImage, AHandedOverImageIsNotBuiltTwice) {
  Conv conv = MakeConv(64, 64, 1);
  ConvOp::Prepare(&conv.param, &conv.engine);
  // Both calls must go through one config. Image() makes a new one each time and could not show
  // that the second call comes back empty.
  ConvSregConfig config(std::make_shared<CeCSR>());
  const auto first = config.GetSreg(&conv.param, &conv.engine, conv.io, nullptr, 0, false, 0, nullptr);
  const auto second = config.GetSreg(&conv.param, &conv.engine, conv.io, nullptr, 0, false, 0, nullptr);
  EXPECT_EQ(first.len, 832);
  EXPECT_EQ(second.len, 0);
  EXPECT_FALSE(second.data);
}

TEST(ConvImage, ExportedVariants) {
  using compiler_test::HiLo;
  // Low power halves the output walk of a plain convolution only.
  Conv plain = MakeConv(64, 64, 1);
  // The blocks below share this one prepared op, so its fields must not be changed between them.
  ConvOp::Prepare(&plain.param, &plain.engine);
  {
    ConvSregConfig config(std::make_shared<CeCSR>());
    // These are the separate steps behind a low-power image: common registers, then the op's own,
    // then the low-power changes on top, and last the release of the image.
    config.SetCommonSreg(&plain.param, plain.io, &plain.engine);
    config.SetSreg(&plain.param, &plain.engine, plain.io, nullptr, 0, false);
    config.SetLowPower(&plain.param, &plain.engine, plain.io);
    const auto image = config.csr().Release();
    // The extent of 16 becomes 2 steps of 8: the 2 shows in words 30 and 40, the 8 in words 38 and
    // 90.
    EXPECT_EQ(ImageWord(image, 30), HiLo(2, 3));
    EXPECT_EQ(ImageWord(image, 38), HiLo(8, 0));
    EXPECT_EQ(ImageWord(image, 40), HiLo(2, 16));
    EXPECT_EQ(ImageBits(image, 90, 15, 0), 8u);
    EXPECT_EQ(ImageBits(image, 2, 6, 6), 1u);
  }
  Conv grouped = MakeConv(32, 16, 2);
  ConvOp::Prepare(&grouped.param, &grouped.engine);
  {
    ConvSregConfig config(std::make_shared<CeCSR>());
    // SetLowPower runs alone on an empty register set, so a word 2 of zero shows that it did not
    // set its bit 6 for the grouped op.
    config.SetLowPower(&grouped.param, &grouped.engine, grouped.io);
    EXPECT_EQ(config.csr().Word(2), 0u);
  }
  // Concatenation: the output lands 5 pixel groups into a 128-channel tensor.
  for (int32_t channels : {128, 64}) {
    HxInput concat;
    concat.shape = {1, 16, 16, channels};
    ConvSregConfig config(std::make_shared<CeCSR>());
    // The start of 320 channels is 320 / 64 = 5 groups for either tensor. Word 70 follows the
    // width of the joined tensor instead: 128 / 64 = 2 or 64 / 64 = 1.
    const auto image = config.GetSreg(&plain.param, &plain.engine, plain.io, nullptr, 0, false, 320, &concat);
    EXPECT_EQ(ImageWord(image, 73), HiLo(0, 5));
    EXPECT_EQ(ImageWord(image, 70), HiLo(channels == 128 ? 2 : 1, 0)) << channels;
  }
  // Query-key-value layout: H is the outer loop (rows of 16 x 64 channels).
  {
    QKVConvSregCfg config(std::make_shared<CeCSR>());
    const auto image = config.GetSreg(&plain.param, &plain.engine, plain.io, nullptr, 0, false);
    EXPECT_EQ(ImageWord(image, 30), HiLo(1, 3));
    EXPECT_EQ(ImageWord(image, 32), HiLo(16, 16));
    EXPECT_EQ(ImageWord(image, 34), HiLo(1, 1));
    EXPECT_EQ(ImageWord(image, 40), HiLo(16, 16));
    EXPECT_EQ(ImageWord(image, 42), HiLo(0xFFFF, 1));
    EXPECT_EQ(ImageBits(image, 47, 15, 0), 240u);
    EXPECT_EQ(ImageBits(image, 48, 31, 16), 15u);
  }
  // Attention output of 256 channels in groups of 128 (wider than Q = 64).
  {
    MSAConvParam msa;
    msa.CloneFrom(&plain.param);
    msa.output.shape.channel = 256;
    msa.msa_kind = 2;
    msa.msa_shape = {1, 16, 16, 128};
    ConvVordaParam v;
    // The clone has 256 output channels, so it needs engine settings of its own; those in plain
    // were prepared for 64.
    ConvOp::Prepare(&msa, &v);
    IOData io = plain.io;
    io.output.ram_size = 1024;  // below the attention tensor: no output offset
    MSAConvSregCfg config(std::make_shared<CeCSR>());
    const auto image = config.GetSreg(&msa, &v, io, nullptr, 0, false);
    // The 256 channels hold 256 / 128 = 2 attention groups, each 128 / 64 = 2 passes wide, and 256
    // / 64 = 4 passes in all.
    EXPECT_EQ(ImageWord(image, 56), HiLo(2, 16));
    EXPECT_EQ(ImageWord(image, 58), HiLo(4, 0));
    EXPECT_EQ(ImageWord(image, 59), HiLo(2, 0));
    EXPECT_EQ(ImageWord(image, 60), HiLo(1, 2));
    EXPECT_EQ(ImageWord(image, 57), 1u);
    EXPECT_EQ(ImageBits(image, 75, 11, 9), 0u);
    EXPECT_EQ(ImageWord(image, 61), 0u);
    EXPECT_EQ(ImageWord(image, 73), 0u);
  }
}

TEST(ConvImage, DilatedAndTransposedWalks) {
  using compiler_test::HiLo;
  for (int32_t block_dilation : {0, 3}) {
    Conv dilated = MakeConv(64, 64, 1);
    dilated.param.dilation.height = 2;
    ConvOp::Prepare(&dilated.param, &dilated.engine);
    // A block dilation of 0 leaves the op's own dilation in force, 16 * 2 = 32, while 3 replaces
    // it, 16 * 3 = 48. It is set after Prepare, so Image must not prepare again.
    dilated.engine.block_dilation_h = block_dilation;
    const auto image = Image(dilated, false);
    EXPECT_EQ(ImageWord(image, 34), HiLo(1, block_dilation == 0 ? 32 : 48));  // dilated rows of 16 x 64
    EXPECT_EQ(ImageWord(image, 32), HiLo(1, 1));
  }
  Conv up = MakeConv(64, 64, 1);
  up.param.kind = OP_KIND_CONV_UP2;
  const auto image = Image(up);
  EXPECT_EQ(up.engine.mode, 2);
  EXPECT_EQ(ImageWord(image, 31), HiLo(1, 1));
  EXPECT_EQ(ImageWord(image, 38), HiLo(16, 0));       // the padding is a whole stride
  EXPECT_EQ(ImageWord(image, 39), HiLo(1, 0xFFFF));   // one pass back
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 2u);
}

}  // namespace
