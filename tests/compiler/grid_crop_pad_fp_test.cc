// Vector-engine images of grid sampling, crop and pad: the grid's point
// count, the lane divider, the margins cut away or added, the input bank's
// lane field, an output kept in RAM, and the single hand-over.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/grid_crop_pad_fp_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::ImageBits;
using compiler_test::ImageWord;
using compiler_test::NamedTensor;
using compiler_test::RunRejectable;

using Image = HxMemory<unsigned char>;

// Transfers by DMA; the input in RAM bank `in_bank_mode`.
IOData ByDma(uint8_t in_bank_mode) {
  IOData io;
  io.input = compiler_test::CallerTensor(0x1000, 0, in_bank_mode, 262144);
  io.extra_input = compiler_test::CallerTensor(0x8000, 0, 2, 262144);
  io.output = compiler_test::CallerTensor(0x20000, 0, 0, 0);
  return io;
}

// ---- grid sampling ----

struct Grid {
  BaseOpParam op;
  PpeVordaParam engine;
  IOData io = ByDma(1);
};

// A 1 x 10 x 10 x 64 input sampled at H2 x W2 points of a two-value grid.
Grid MakeGrid(int32_t h2, int32_t w2, uint8_t pf = 32) {
  Grid g;
  g.op.input0 = NamedTensor("x", {1, 10, 10, 64});
  g.op.input1 = NamedTensor("grid", {1, h2, w2, 2});
  g.op.output = NamedTensor("y", {1, h2, w2, 64});
  g.engine.pf = pf;
  return g;
}

Image GridImage(Grid& g) {
  GridSampleFPSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&g.op, &g.engine, g.io);
}

TEST(GridSampleFPImage, GridPointsKeepFifteenBits) {
  const struct {
    int32_t h2, w2;
    uint32_t w9, w26, w28;
  } cases[] = {
      {5, 7, 0x10046u, 0x46ffffu, 0x460001u},  // 35 points
      {200, 200, 0x10000u | 14464u, (14464u << 16) | 0xffffu, (14464u << 16) | 1u},  // 40000 points
  };
  for (const auto& c : cases) {
    Grid g = MakeGrid(c.h2, c.w2);
    const Image image = GridImage(g);
    EXPECT_EQ(ImageWord(image, 9), c.w9) << c.h2 * c.w2;
    EXPECT_EQ(ImageWord(image, 26), c.w26) << c.h2 * c.w2;
    EXPECT_EQ(ImageWord(image, 28), c.w28) << c.h2 * c.w2;
    EXPECT_TRUE(g.engine.pf_used.at(32));
  }
  EXPECT_EQ(GridSampleFPSregConfig::GetModuleConfig(), 164u);
}

TEST(GridSampleFPImage, LaneDividerAndDataPath) {
  const struct {
    uint8_t pf;
    uint32_t lane_div;
  } cases[] = {{1, 128u}, {4, 32u}, {32, 4u}};
  for (const auto& c : cases) {
    Grid g = MakeGrid(5, 7, c.pf);
    const Image image = GridImage(g);
    EXPECT_EQ(ImageBits(image, 65, 31, 16), c.lane_div) << int(c.pf);
    EXPECT_EQ(ImageBits(image, 62, 12, 10), 7u);  // src_mode
    EXPECT_EQ(ImageBits(image, 61, 10, 8), 2u);   // bank0_lane
    EXPECT_EQ(ImageBits(image, 61, 27, 27), 1u);
    EXPECT_EQ(ImageBits(image, 73, 12, 12), 1u);
  }
}

// ---- crop and pad ----

struct Margins {
  CropParam crop;
  PadParam pad;
  PpeVordaParam engine;
  IOData io = ByDma(1);
};

// W0 = 7, C0 = 64, p = 32 with wl = 3, ht = 2, cf = 32 on both ops.
Margins MakeMargins() {
  Margins m;
  const PadShape margins{2, 0, 3, 0, 32, 0, 0, 0};
  for (BaseOpParam* op : {static_cast<BaseOpParam*>(&m.crop), static_cast<BaseOpParam*>(&m.pad)}) {
    op->input0 = NamedTensor("x", {1, 5, 7, 64});
    op->output = NamedTensor("y", {1, 3, 4, 32});
  }
  m.crop.crop = margins;
  m.pad.pad = margins;
  m.engine.pf = 32;
  return m;
}

Image CropImage(Margins& m) {
  CropFPSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&m.crop, &m.engine, m.io);
}

Image PadImage(Margins& m) {
  PadFPSregConfig config(std::make_shared<PpeCSR>());
  return config.GetSreg(&m.pad, &m.engine, m.io);
}

TEST(CropPadFPImage, MarginsCutAwayOrAdded) {
  Margins m = MakeMargins();
  const Image crop = CropImage(m);
  EXPECT_EQ(ImageWord(crop, 18), 6u);
  EXPECT_EQ(ImageWord(crop, 21), 0x1c0000u);
  EXPECT_EQ(ImageWord(crop, 25), 0x10001u);
  const Image pad = PadImage(m);
  EXPECT_EQ(ImageWord(pad, 18), 0xfffau);
  EXPECT_EQ(ImageWord(pad, 21), 0xffe40000u);
  EXPECT_EQ(ImageWord(pad, 25), 0x1ffffu);
  EXPECT_TRUE(m.engine.pf_used.at(32));
}

TEST(CropPadFPImage, PadSetsTheLaneFieldOfTheInputBank) {
  const struct {
    uint8_t ram_mode;
    uint32_t b4, b5;
  } cases[] = {{1, 1u, 0u}, {3, 1u, 0u}, {2, 0u, 1u}};
  for (const auto& c : cases) {
    Margins m = MakeMargins();
    m.io.input.ram_mode = c.ram_mode;
    const Image image = PadImage(m);
    EXPECT_EQ(ImageBits(image, 61, 4, 4), c.b4) << int(c.ram_mode);
    EXPECT_EQ(ImageBits(image, 61, 5, 5), c.b5) << int(c.ram_mode);
  }
}

TEST(CropPadFPImage, OutputKeptInRam) {
  const struct {
    uint32_t dtype;
    uint64_t offset;
    bool rejected;
    uint32_t line;
    const char* text;
  } cases[] = {
      {3, 1024, false, 8u, ""},  // 1024 / (32 x 4)
      {2, 1024, false, 16u, ""},
      {3, 1000, true, 0u, "out_name: y, output store in ram, out_ram_offset must be an integer!!!"},
      {9, 1024, true, 0u, "out_name: y, output store in ram, element type 9 has no size"},
  };
  for (const auto& c : cases) {
    for (const bool pad : {false, true}) {
      Margins m = MakeMargins();
      m.io.output.valid = false;
      m.io.output.ram_mode = 2;
      m.io.output.ram_offset = c.offset;
      m.crop.output.dtype = m.pad.output.dtype = c.dtype;
      Image image;
      const auto r = RunRejectable([&] { image = pad ? PadImage(m) : CropImage(m); });
      EXPECT_EQ(r.rejected, c.rejected) << c.dtype << " " << c.offset;
      EXPECT_EQ(r.text, c.text);
      if (!c.rejected) {
        EXPECT_EQ(ImageWord(image, 60), c.line);
      }
    }
  }
}

TEST(GridCropPadFPImage, ASecondCallAfterTheHandOverIsEmpty) {
  Grid g = MakeGrid(5, 7);
  Margins m = MakeMargins();
  GridSampleFPSregConfig gc(std::make_shared<PpeCSR>());
  CropFPSregConfig cc(std::make_shared<PpeCSR>());
  PadFPSregConfig pc(std::make_shared<PpeCSR>());
  const std::function<Image()> calls[] = {
      [&] { return gc.GetSreg(&g.op, &g.engine, g.io); },
      [&] { return cc.GetSreg(&m.crop, &m.engine, m.io); },
      [&] { return pc.GetSreg(&m.pad, &m.engine, m.io); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call().len, 128 * 4);
    const Image second = call();
    EXPECT_EQ(second.len, 0);
    EXPECT_EQ(second.data, nullptr);
  }
}

}  // namespace
