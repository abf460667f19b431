// Pooling code generation: the op's channels per pass and work mode, the
// pooling type of a block and its register image.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/te_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::HiLo;
using compiler_test::ImageBits;
using compiler_test::ImageWord;

// Carries the three records that Prepare and GetSreg work on. It copies by value, so a test can
// branch a variant off one Pool and change it alone.
struct Pool {
  PoolParam param;
  CeVordaParam engine;
  IOData io;
};

// A 3x3 stride-2 window with padding 1 on a D x 16 x 16 x C input.
Pool MakePool(int32_t c = 64, uint32_t dtype = 1, int32_t depth = 1) {
  // The output side is 8 because (16 + 1 + 1 - 3) / 2 rounds down to 7, plus one. With the other
  // defaults, depth 1 selects stream pooling and depth 2 common pooling.
  Pool pool;
  PoolParam& p = pool.param;
  p.kind = OP_KIND_POOL;
  p.input0.dtype = dtype;
  p.input0.shape = {depth, 16, 16, c};
  p.output.dtype = dtype;
  p.output.shape = {depth, 8, 8, c};
  p.kernel = {1, 3, 3, 1};
  p.stride = {1, 2, 2, 1};
  p.pad.h_before = p.pad.h_after = p.pad.w_before = p.pad.w_after = 1;
  pool.io.input.valid = true;
  pool.io.input.ram_mode = 1;
  pool.io.output.valid = true;
  return pool;
}

// Prepare has to come first, since it fills the engine record that GetSreg reads. The Pool is
// taken by reference so that a test can look at the engine afterwards. Each call builds its own
// register map, so no word carries over from an earlier image.
HxMemory<unsigned char> Image(Pool& pool) {
  PoolOp::Prepare(&pool.param, &pool.engine);
  PoolSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&pool.param, &pool.engine, pool.io, 0, nullptr);
}

TEST(PoolPrepare, ChannelsPassesAndModes) {
  const struct {
    uint32_t dtype;
    int32_t kind, mono_dir;
    int32_t pf, passes, mode;
    bool te_flag;
  } cases[] = {
      {1, 1, 0, 64, 2, 5, false}, {2, 1, 0, 32, 4, 5, false}, {1, 0, 0, 64, 2, 20, false},
      {1, 2, 2, 64, 2, 20, true}, {1, 2, 1, 64, 2, 20, false},
  };
  for (const auto& c : cases) {
    Pool pool = MakePool(64, c.dtype);
    // Only the output gets 100 channels while the input keeps 64, so the pass count must come from
    // the output: 100 / 64 rounds up to 2 and 100 / 32 to 4. Taken from the input, the first case
    // would give 1.
    pool.param.output.shape.channel = 100;
    pool.param.pool_kind = c.kind;
    pool.param.mono_dir = c.mono_dir;
    PoolOp::Prepare(&pool.param, &pool.engine);
    EXPECT_EQ(pool.engine.pf_in, c.pf);
    EXPECT_EQ(pool.engine.pf_out, c.pf);
    EXPECT_EQ(pool.engine.pass_cnt, c.passes);
    EXPECT_EQ(pool.engine.mode, c.mode) << c.kind;
    EXPECT_EQ(pool.engine.te_flag, c.te_flag) << c.kind << "/" << c.mono_dir;
  }
}

TEST(PoolImage, StreamPoolingWords) {
  Pool pool = MakePool();
  EXPECT_EQ(PoolSregConfig::GetPoolType(&pool.param), 1);
  const auto image = Image(pool);
  // The values fit a window and stride stored less one: 3 gives 2 and 2 gives 1. The four paddings
  // in word 117 are stored as they are.
  EXPECT_EQ(ImageWord(image, 116), (2u << 20) | (2u << 16) | (1u << 12) | (1u << 8));
  EXPECT_EQ(ImageWord(image, 117), (1u << 28) | (1u << 25) | (1u << 22) | (1u << 19));
  EXPECT_EQ(ImageBits(image, 1, 9, 8), 1u);
  EXPECT_EQ(ImageWord(image, 32), HiLo(1, 1));
  EXPECT_EQ(ImageBits(image, 75, 7, 0), 0u);
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 0u);  // no zero-point path in stream pooling
  EXPECT_TRUE(pool.engine.pf_used.at(64));
}

TEST(PoolImage, CommonPoolingWords) {
  Pool pool = MakePool(64, 1, 2);
  pool.param.input0.zero_point = 0x34;
  EXPECT_EQ(PoolSregConfig::GetPoolType(&pool.param), 0);
  const auto image = Image(pool);
  EXPECT_EQ(ImageWord(image, 30), HiLo(1, 3));
  EXPECT_EQ(ImageWord(image, 49), HiLo(3, 3));
  // Words 116 and 117 hold the window and padding in the stream image, so a nonzero value here
  // would mean that stream fields leaked into common pooling.
  for (int w = 116; w <= 120; ++w) EXPECT_EQ(ImageWord(image, w), 0u) << w;
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 1u);
  EXPECT_EQ(ImageBits(image, 12, 31, 16), 0x34u);
  // These two bits follow the pooling type: 0 here, 1 for stream pooling and 2 for the monotonic
  // case further down.
  EXPECT_EQ(ImageBits(image, 1, 9, 8), 0u);
}

TEST(PoolImage, WindowsPastTheStreamLimitsAreCommon) {
  Pool kernel8 = MakePool();
  kernel8.param.kernel.width = 8;
  Pool pad7 = MakePool();
  pad7.param.pad.h_after = 7;
  Pool pad6 = MakePool();
  // 6 is the largest bottom padding that still streams; 7 above is the first that does not. Each
  // variant changes one value of the stream case, so the result can be put down to that value.
  pad6.param.pad.h_after = 6;
  EXPECT_EQ(PoolSregConfig::GetPoolType(&kernel8.param), 0);
  EXPECT_EQ(PoolSregConfig::GetPoolType(&pad7.param), 0);
  EXPECT_EQ(PoolSregConfig::GetPoolType(&pad6.param), 1);
}

TEST(PoolImage, ChannelStep) {
  Pool sixteen = MakePool(16, 2);  // pf 32
  const auto a = Image(sixteen);
  EXPECT_EQ(ImageBits(a, 75, 7, 0), 34u);
  EXPECT_TRUE(sixteen.engine.pf_used.at(4));
  Pool one = MakePool(1, 1);
  const auto b = Image(one);
  // The 16-bit field holds -1 here, which reads back as 0xFFFF.
  EXPECT_EQ(ImageBits(b, 45, 15, 0), 0xFFFFu);  // one channel over a step of 0
  EXPECT_EQ(ImageWord(b, 32), 0u);
  EXPECT_EQ(ImageBits(b, 75, 7, 0), 0u);
}

TEST(PoolImage, CeilModeAddsRightPadding) {
  for (bool ceil_mode : {true, false}) {
    Pool pool = MakePool();
    // With no padding, five outputs of a 3-wide window at stride 2 need 4 * 2 + 3 = 11 columns,
    // one more than the 10 present. Ceil mode supplies that column as right padding. The output
    // shape stays 5 in both runs, so the flag alone makes the difference.
    pool.param.input0.shape = {1, 10, 10, 64};
    pool.param.output.shape = {1, 5, 5, 64};
    pool.param.pad = PadShape();
    pool.param.ceil_mode = ceil_mode;
    const auto image = Image(pool);
    EXPECT_EQ(ImageBits(image, 1, 9, 8), 1u);
    EXPECT_EQ(ImageBits(image, 117, 18, 16), ceil_mode ? 1u : 0u);
    EXPECT_EQ(ImageBits(image, 1, 7, 7), ceil_mode ? 1u : 0u);
  }
}

TEST(PoolImage, PaddingValue) {
  const struct {
    uint32_t dtype;
    bool pad_zp;
    uint32_t value;
  } cases[] = {{1, true, 0x1212}, {2, true, 0x0012}, {1, false, 0}};
  for (const auto& c : cases) {
    Pool pool = MakePool(64, c.dtype);
    // A one-byte type repeats the zero point in both bytes of the field, 0x12 to 0x1212, while a
    // two-byte type stores it once as 0x0012. Without pad_zp the field stays 0 although the zero
    // point is set.
    pool.param.input0.zero_point = 0x12;
    pool.param.pad_zp = c.pad_zp;
    const auto image = Image(pool);
    EXPECT_EQ(ImageBits(image, 117, 15, 0), c.value) << c.dtype;
    EXPECT_EQ(ImageBits(image, 1, 6, 6), c.pad_zp ? 1u : 0u);
  }
}

TEST(PoolImage, EngineFlagClearsTheOutputOffset) {
  for (int depth : {1, 2}) {  // stream and common pooling
    Pool pool = MakePool(64, 1, depth);
    pool.io.output.ram_offset = 64 * 10;
    // Copied before Image runs, so both variants enter Prepare with the same state except for the
    // flag. The flag is set ahead of Prepare and must survive it for the zeros below to appear.
    Pool flagged = pool;
    flagged.engine.te_flag = true;
    const auto plain = Image(pool);
    const auto with_flag = Image(flagged);
    // The offset of 640 is written in units of 64, which gives 10.
    EXPECT_EQ(ImageWord(plain, 61), 10u) << depth;
    EXPECT_EQ(ImageWord(plain, 73), 10u) << depth;
    EXPECT_EQ(ImageWord(with_flag, 61), 0u) << depth;
    EXPECT_EQ(ImageWord(with_flag, 73), 0u) << depth;
  }
}

TEST(PoolImage, MonotonicPoolingWithoutADirectionWritesOnlyItsFields) {
  Pool pool = MakePool();
  pool.param.pool_kind = 2;
  pool.param.mono_dir = 5;
  pool.param.pool_mode = 2;
  pool.param.input0.zero_point = 7;
  const auto image = Image(pool);
  // Taken after Image, so the plain configuration sees the engine values that Prepare computed.
  // With an unprepared engine the comparison would show differences that have nothing to do with
  // pooling.
  Pool common = pool;
  CeSregConfig base(std::make_shared<CeCSR>());
  const auto only_common = base.GetSreg(&common.param, common.io, &common.engine);
  for (int w = 0; w < 208; ++w) {
    // The three words that monotonic pooling may change are left out here and checked field by
    // field below.
    if (w == 1 || w == 12 || w == 75) continue;
    EXPECT_EQ(ImageWord(image, w), ImageWord(only_common, w)) << w;
  }
  EXPECT_EQ(ImageBits(image, 75, 8, 8), 1u);
  EXPECT_EQ(ImageBits(image, 75, 17, 16), 2u);
  EXPECT_EQ(ImageBits(image, 75, 14, 12), 1u);
  EXPECT_EQ(ImageBits(image, 12, 31, 16), 7u);
  EXPECT_EQ(ImageBits(image, 1, 9, 8), 2u);
  // This is pool_mode, a two-bit field at bit 4; the range test below shows 4 being refused there.
  EXPECT_EQ(ImageBits(image, 1, 5, 4), 2u);
}

TEST(PoolImage, MonotonicDirections) {
  // Along W forward and backward: the walk steps by +C or -C.
  Pool forward = MakePool();
  forward.param.pool_kind = 2;
  forward.param.mono_dir = 1;
  const auto a = Image(forward);
  EXPECT_EQ(ImageWord(a, 32), HiLo(1, 1));
  EXPECT_EQ(ImageWord(a, 30), HiLo(1, 8));
  EXPECT_EQ(ImageBits(a, 75, 17, 16), 0u);
  Pool backward = forward;
  backward.param.mono_dir = 2;
  const auto b = Image(backward);
  EXPECT_EQ(ImageWord(b, 32), 0xFFFFFFFFu);     // [-1, -1]
  // With W = 16, C = 64 and E = 64 this is (1024 - 64) / 64 = 15: the backward walk starts at the
  // last column.
  EXPECT_EQ(ImageWord(b, 39), HiLo(0, 15));     // (W*C - C) / E
  EXPECT_EQ(ImageWord(b, 59), HiLo(1, 0));      // the engine flag of mono_dir 2
  EXPECT_EQ(ImageBits(b, 75, 17, 16), 2u);
}

TEST(PoolImage, RangeReports) {
  const struct {
    const char* name;
    void (*change)(Pool&);
    const char* text;
  } cases[] = {
      {"pool mode above 3", [](Pool& p) { p.param.pool_mode = 4; },
       "the value:0x4 for bit 4 is out of register range(max:3)"},
      {"zero point above 65535 (common)",
       [](Pool& p) {
         // Depth 2 forces common pooling, because the stream image has no zero-point path and
         // would not exercise this field.
         p.param.input0.shape.depth = 2;
         p.param.input0.zero_point = 65536;
       },
       "the value:0x10000 for bit 16 is out of register range(max:65535)"},
  };
  for (const auto& c : cases) {
    Pool pool = MakePool();
    c.change(pool);
    const auto r = compiler_test::RunRejectable([&] { Image(pool); });
    EXPECT_TRUE(r.rejected) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

}  // namespace
