// Lookup-table code generation: the engine settings by data type, the
// data-buffer programs of work modes 5 and 15, and whole ops through the
// front (module masks, the table slot, the exchanged inputs of mode 15).
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "compiler_test/node_images.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/lut_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::ImageWord;
using compiler_test::OwnedNode;

// (high half, low half) of a word.
uint32_t HL(uint32_t hi, uint32_t lo) { return (hi << 16) | lo; }

TEST(LutOp, PrepareByDataType) {
  const struct {
    uint32_t in, out;
    int32_t pf, passes, mode;
    bool flag;
  } cases[] = {
      {1, 1, 64, 2, 5, false}, {1, 2, 64, 2, 15, true}, {2, 2, 32, 4, 15, true},
      {3, 1, 32, 4, 5, false}, {3, 2, 32, 4, 15, true},
  };
  for (const auto& c : cases) {
    BaseOpParam p;
    p.input0.dtype = c.in;
    p.output.dtype = c.out;
    p.output.shape.channel = 100;
    CeVordaParam engine;
    LutOp::Prepare(&p, &engine);
    EXPECT_EQ(engine.pf_in, c.pf) << c.in << "/" << c.out;
    EXPECT_EQ(engine.pf_out, c.pf);
    EXPECT_EQ(engine.pass_cnt, c.passes);
    EXPECT_EQ(engine.mode, c.mode);
    EXPECT_EQ(engine.te_flag, c.flag);
  }
}

struct LutCase {
  BaseOpParam param;
  CeVordaParam engine;
  IOData io;
};

LutCase MakeLut(HxShape shape, uint32_t dtype, int32_t pf, int32_t mode) {
  LutCase c;
  c.param.kind = OP_KIND_LUT;
  c.param.input0.name = "x";
  c.param.input0.dtype = dtype;
  c.param.input0.shape = shape;
  c.param.output.name = "y";
  c.param.output.dtype = dtype;
  c.param.output.shape = shape;
  c.engine.pf_in = pf;
  c.engine.pf_out = pf;
  c.engine.mode = mode;
  c.io.input.valid = true;
  c.io.input.ram_mode = 1;
  c.io.output.valid = true;
  return c;
}

HxMemory<unsigned char> LutImage(LutCase& c) {
  LutSregConfig config(std::make_shared<CeCSR>());
  return config.GetSreg(&c.param, &c.engine, c.io);
}

TEST(LutSreg, Mode5Program) {
  LutCase c = MakeLut({1, 4, 8, 64}, 1, 64, 5);
  const auto image = LutImage(c);
  ASSERT_EQ(image.len, 832);
  const struct {
    int word;
    uint32_t value;
  } words[] = {
      {30, HL(1, 1)},  {32, HL(1, 1)},  {34, HL(1, 8)}, {35, HL(8, 1)},  {37, HL(32, 32)}, {38, HL(8, 0)},
      {40, HL(1, 4)},  {42, HL(0, 8)},  {43, HL(1, 0)}, {45, HL(32, 1)}, {47, HL(1, 7)},   {48, HL(24, 0)},
      {56, HL(1, 32)}, {68, HL(1, 32)}, {62, HL(1, 8)}, {64, HL(1, 0)},  {65, HL(4, 0)},   {66, HL(1, 8)},
      {70, HL(1, 0)},  {71, HL(1, 0)},  {73, HL(0, 0)},
  };
  for (const auto& w : words) EXPECT_EQ(ImageWord(image, w.word), w.value) << w.word;
  EXPECT_EQ(ImageWord(image, 111), 7u);        // activation on, selector 3
  EXPECT_EQ(ImageWord(image, 75) & 0xff, 0u);  // full channel groups
  EXPECT_EQ(ImageWord(image, 1) >> 24, 5u);    // work mode
  EXPECT_TRUE(c.engine.pf_used.at(64));
}

TEST(LutSreg, Mode15Program) {
  LutCase c = MakeLut({1, 4, 8, 64}, 2, 32, 15);
  c.engine.te_flag = true;
  const auto image = LutImage(c);
  EXPECT_EQ(ImageWord(image, 50), HL(1, 64));
  EXPECT_EQ(ImageWord(image, 56), HL(1, 64));
  EXPECT_EQ(ImageWord(image, 62), HL(4, 2048));
  EXPECT_EQ(ImageWord(image, 71), HL(64, 0));
  EXPECT_EQ(ImageWord(image, 30), 0u);   // the mode-5 walk is not written
  EXPECT_EQ(ImageWord(image, 111), 6u);  // activation off
  // Program variant 2; table on the second input; output straight to memory.
  EXPECT_EQ(ImageWord(image, 75), (1u << 22) | (1u << 8) | 2u);
  EXPECT_EQ((ImageWord(image, 76) >> 12) & 0xf, 1u);
}

TEST(LutSreg, OutputRamLineAndFewChannels) {
  const struct {
    uint32_t out_dtype;
    bool flag;
    uint32_t line;
  } lines[] = {{1, false, 64}, {3, false, 16}, {1, true, 0}};
  for (const auto& l : lines) {
    LutCase c = MakeLut({1, 4, 8, 64}, 1, 64, 5);
    c.param.output.dtype = l.out_dtype;
    c.engine.te_flag = l.flag;
    c.io.output.ram_offset = 4096;
    EXPECT_EQ(ImageWord(LutImage(c), 73), l.line) << l.out_dtype << "/" << l.flag;
  }
  // 16 channels of 64 lanes: lanes of 4 and program variant 34.
  LutCase few = MakeLut({1, 4, 8, 16}, 1, 64, 5);
  auto image = LutImage(few);
  EXPECT_EQ(ImageWord(image, 75) & 0xff, 34u);
  EXPECT_EQ(ImageWord(image, 32), HL(4, 4));
  EXPECT_TRUE(few.engine.pf_used.at(4));
  // One channel: no lane unit, so every quotient by it is 0 and ceil(C / 0) saturates.
  LutCase one = MakeLut({1, 4, 8, 1}, 1, 64, 5);
  image = LutImage(one);
  EXPECT_EQ(ImageWord(image, 32), 0u);
  EXPECT_EQ(ImageWord(image, 45), HL(0, 0xffff));
}

TEST(LutOp, TheTableMovesIntoTheRecords) {
  LutCase c = MakeLut({1, 4, 8, 64}, 1, 64, 5);
  c.io.input.ram_size = 524288;
  LutOp op;
  op.param.CloneFrom(&c.param);
  op.engine = c.engine;
  op.io = c.io;
  op.table.addr = 0x9000;
  op.table.len = 256;
  op.table.allocated = true;
  OwnedNode node(op.StaticCodegen(nullptr, 3));
  ASSERT_EQ(node->te_params_.size(), 1u);
  EXPECT_EQ(node->te_params_[0].lut_info_.addr_, 0x9000u);
  EXPECT_EQ(node->te_params_[0].layer_num_, 3u);
  EXPECT_EQ(op.table.len, 0);
  EXPECT_FALSE(op.table.allocated);
}

LayerList Layer(const char* name, zndriver::HXSimType type, uint64_t addr) {
  return {compiler_test::MakeHostLayer(name, {1, 4, 8, 100}, type, addr)};
}

TEST(LutOp, ThroughTheFront) {
  zndriver::VORDADynamicParam p;
  p.type_ = 1;
  p.shape_derive_type_ = 17;
  p.shape_derive_data_.const0_addr_ = 0x9000;
  p.shape_derive_data_.const0_len_ = 300;
  p.shape_derive_data_.layer = 8;

  OwnedNode node(LutOp::Forward(p, Layer("x", zndriver::SIM_UNSIGNED_CHAR, 0x100000),
                                Layer("y", zndriver::SIM_UNSIGNED_CHAR, 0x200000)));
  ASSERT_EQ(node->type_, 1);
  ASSERT_EQ(node->te_params_.size(), 1u);
  const auto& r = node->te_params_[0];
  EXPECT_EQ(r.module_en_, 0x40002081u);
  EXPECT_EQ(r.layer_num_, 8u);
  EXPECT_EQ(r.pf_loop_cnt_, 2u);  // 100 channels in passes of 64
  EXPECT_EQ(r.sreg_info_.len_, 832u);
  EXPECT_TRUE(r.lut_info_.valid_);
  EXPECT_EQ(r.lut_info_.addr_, 0x9000u);
  EXPECT_EQ(r.lut_info_.len_, 320u);
  EXPECT_EQ(r.input_info_.addr_, 0x100000u);
  EXPECT_EQ(r.input_tensor_name_, "x");

  OwnedNode wide_node(LutOp::Forward(p, Layer("x", zndriver::SIM_UNSIGNED_SHORT, 0x100000),
                                     Layer("y", zndriver::SIM_UNSIGNED_SHORT, 0x200000)));
  ASSERT_EQ(wide_node->te_params_.size(), 1u);
  const auto& w = wide_node->te_params_[0];
  EXPECT_EQ(w.module_en_, 0x40000001u);
  EXPECT_TRUE(w.output_at_last_);
  EXPECT_FALSE(w.lut_info_.valid_);
  // The table comes through the input slot, the data through the second input.
  EXPECT_EQ(w.input_info_.addr_, 0x9000u);
  EXPECT_TRUE(w.elmw_info_.valid_);
  EXPECT_EQ(w.elmw_info_.addr_, 0x100000u);
  EXPECT_EQ(w.elmw_tensor_name_, "x");
}

}  // namespace
