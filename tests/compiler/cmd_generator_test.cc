// Command records of one block and the two transfer reshapes.
#include <gtest/gtest.h>

#include "compiler_test/capture.h"
#include "tavcompiler/cmd_generator.h"

namespace {

using namespace vorda::backend;
using vorda::GlobalInterface::AlignDmaLen;
using vorda::GlobalInterface::ConvertDmaByPF;
using zndriver::VORDADmaDesc;

DataInfo Rows(uint32_t len, uint32_t loop, uint32_t loop3d = 0) {
  DataInfo d;
  d.len = len;
  d.loop = loop;
  d.loop3d = loop3d;
  return d;
}

TEST(AlignDmaLen, PadsToTheEngineAlignment) {
  const struct {
    DataInfo in;
    int bits;
    uint32_t len, loop, loop3d;
  } cases[] = {
      {Rows(100, 1), 512, 128, 1, 0},     // one row grows to 64 bytes
      {Rows(100, 3), 512, 100, 4, 0},     // 300 -> 320: one more row
      {Rows(100, 3, 2), 1024, 100, 3, 3}, // 600 -> 640: one more plane
      {Rows(128, 1), 512, 128, 1, 0},     // already aligned
      {Rows(64, 5), 512, 64, 5, 0},
      {Rows(0, 3), 512, 0, 3, 0},
  };
  for (const auto& c : cases) {
    DataInfo d = c.in;
    AlignDmaLen(d, HxInput(), c.bits, false);
    EXPECT_EQ(d.len, c.len) << c.in.len << "x" << c.in.loop;
    EXPECT_EQ(d.loop, c.loop) << c.in.len << "x" << c.in.loop;
    EXPECT_EQ(d.loop3d, c.loop3d) << c.in.len << "x" << c.in.loop;
  }
  DataInfo row_only = Rows(100, 3);
  AlignDmaLen(row_only, HxInput(), 512, true);
  EXPECT_EQ(row_only.len, 100u);
  row_only.loop = 1;
  AlignDmaLen(row_only, HxInput(), 512, true);
  EXPECT_EQ(row_only.len, 128u);
}

TEST(AlignDmaLen, ReachesPastTheTensorByAtMostOneRowPlusTheAlignment) {
  for (uint32_t len : {1u, 7u, 100u, 129u, 1000u}) {
    for (uint32_t rows : {1u, 2u, 3u, 17u}) {
      DataInfo d = Rows(len, rows);
      AlignDmaLen(d, HxInput(), 1024, false);
      const uint64_t before = uint64_t{len} * rows;
      const uint64_t after = uint64_t{d.len} * (d.loop > 1 ? d.loop : 1);
      EXPECT_LE(after, before + len + 128) << len << "x" << rows;
      EXPECT_GE(after, before);
    }
  }
}

TEST(ConvertDmaByPF, SplitsRowsIntoParallelGroups) {
  HxInput t;
  t.shape = {1, 10, 10, 64};
  DataInfo one = Rows(6400, 1);
  ConvertDmaByPF(one, t, 16, false);
  EXPECT_EQ(one.loop, 100u);
  EXPECT_EQ(one.len, 16u);
  EXPECT_EQ(one.stride, 48u);

  DataInfo two = Rows(640, 10);
  two.stride = 32;
  ConvertDmaByPF(two, t, 16, false);
  EXPECT_EQ(two.loop3d, 10u);
  EXPECT_EQ(two.stride3d, 32u);
  EXPECT_EQ(two.loop, 10u);
  EXPECT_EQ(two.len, 16u);

  for (bool skip : {true, false}) {
    DataInfo d = Rows(6400, 1);
    ConvertDmaByPF(d, t, skip ? 16 : 64, skip);
    EXPECT_EQ(d.len, 6400u);
  }
  DataInfo planes = Rows(640, 10, 2);
  ConvertDmaByPF(planes, t, 16, false);
  EXPECT_EQ(planes.len, 640u);

  t.dtype = 9;
  DataInfo bad = Rows(6400, 1);
  const auto printed = compiler_test::CapturePrinted([&] { ConvertDmaByPF(bad, t, 16, false); });
  EXPECT_EQ(bad.loop, 0u);
  EXPECT_EQ(bad.len, 0u);
  EXPECT_EQ(printed.err, "dtype: 9 is not supported!\ndtype: 9 is not supported!\ndtype: 9 is not supported!\n");
}

TEST(SizeofDType, UnsupportedTypePrintsOneLine) {
  int size = -1;
  const auto printed = compiler_test::CapturePrinted([&] { size = SizeofDType(5); });
  EXPECT_EQ(size, 0);
  EXPECT_EQ(printed.err, "dtype: 5 is not supported!\n");
}

struct TeFixture {
  BaseOpParam op;
  IOData io;
  TeFixture() {
    op.layer_value = 9;
    op.input0.name = "x";
    op.input1.name = "e";
    op.output.name = "y";
    op.output.shape = {1, 4, 4, 64};
    io.input = Rows(256, 4);
    io.input.valid = true;
    io.input.data_kind = 4;
    io.input.addr = 0x1000;
    io.extra_input = Rows(100, 2);
    io.extra_input.valid = true;
    io.extra_input.addr = 0x2000;
    io.third_input = Rows(10, 1);
    io.third_input.valid = true;
    io.output = Rows(256, 4, 3);
    io.output.valid = true;
    io.output.data_kind = 4;
    io.output.stride = 8;
    io.output.stride3d = 100;
  }
};

TEST(CreateTEParam, SlotsByMode) {
  for (int32_t mode : {1, 0}) {
    TeFixture f;
    CmdGenerator gen;
    gen.op_mode_ = mode;
    gen.module_config_ = 0x40000000u;
    zndriver::VORDATensorEngineParam r;
    gen.CreateTEParam(r, &f.op, f.io, {16, 16, 4}, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, false, 0,
                      0);
    EXPECT_EQ(r.extra_input_info_.valid_, mode == 1) << mode;
    EXPECT_EQ(r.third_input_info_.valid_, mode == 1) << mode;
    EXPECT_EQ(r.elmw_info_.valid_, mode != 1) << mode;
    EXPECT_EQ(r.elmw_info_.len_, 128u);
    EXPECT_EQ(r.elmw_info_.sif_ch_, 3u);
    EXPECT_EQ(r.input_info_.data_flag, VORDADmaDesc::FROM_OUTSIDE);
    EXPECT_EQ(r.input_info_.loop_, 3u);
    EXPECT_EQ(r.output_info_.data_flag, VORDADmaDesc::TO_OUTPUT);
    EXPECT_EQ(r.output_info_.loop3d_, 2u);
    EXPECT_EQ(r.output_info_.stride3d_, 108u);
    EXPECT_EQ(r.output_info_.addr_step_, 16u);
    EXPECT_EQ(r.pf_loop_cnt_, 4u);
    EXPECT_EQ(r.layer_num_, 9u);
    EXPECT_EQ(r.module_en_, 0x40000000u);
    EXPECT_EQ(r.input_tensor_name_, "x");
    EXPECT_EQ(r.elmw_tensor_name_, "e");
    EXPECT_FALSE(r.sreg_info_.valid_);
    EXPECT_TRUE(r.load_input_first_);
  }
}

TEST(CreateTEParam, PassLoopsNamesAndCoefficients) {
  TeFixture f;
  f.op.output.shape.channel = 8;
  CmdGenerator gen;
  zndriver::VORDATensorEngineParam small;
  gen.CreateTEParam(small, &f.op, f.io, {16, 16, 4}, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, false,
                    0, 0);
  EXPECT_EQ(small.pf_loop_cnt_, 1u);

  TeFixture g;
  gen.op_mode_ = 15;
  NetParamData<unsigned char> coeff;
  coeff.len = 4096;
  coeff.addr = 0x8000;
  coeff.name = "w";
  coeff.data_kind = 4;
  NetParamData<unsigned char> bias;
  bias.len = 256;
  bias.addr = 0x9000;
  bias.name = "b";
  HxMemory<unsigned char> sreg;
  sreg.len = 832;
  sreg.addr = 0xABC0;
  HxMemory<unsigned char> lut;
  lut.len = 100;
  zndriver::VORDATensorEngineParam r;
  gen.CreateTEParam(r, &g.op, g.io, {16, 16, 4}, &sreg, nullptr, &coeff, &bias, &lut, false, true, false, 0x10, 0);
  EXPECT_EQ(r.input_tensor_name_, "e");
  EXPECT_EQ(r.elmw_tensor_name_, "x");
  EXPECT_FALSE(r.lut_info_.valid_);  // the table is an input in mode 15
  EXPECT_EQ(r.coeff_info_.addr_, 0x8010u);
  EXPECT_EQ(r.coeff_info_.len_, 1024u);
  EXPECT_EQ(r.coeff_info_.addr_step_, 1024u);
  EXPECT_EQ(r.coeff_info_.data_flag, VORDADmaDesc::FROM_OUTSIDE);
  EXPECT_EQ(r.bias_info_.len_, 64u);
  EXPECT_EQ(r.bias_info_.data_flag, VORDADmaDesc::FROM_CONST);
  EXPECT_TRUE(r.coeff_too_large_);
  EXPECT_TRUE(r.load_coef_repeated_);
  EXPECT_EQ(r.coeff_repeated_times_, 16u);
  EXPECT_TRUE(r.last_block_preloaded_);
  EXPECT_EQ(r.coeff_tensor_name_, "w");
  EXPECT_EQ(r.bias_tensor_name_, "b");
  EXPECT_TRUE(r.sreg_info_.valid_);
  EXPECT_EQ(r.sreg_info_.len_, 832u);
  EXPECT_EQ(r.sreg_info_.sif_ch_, 5u);

  // Coefficients need a pass count above 0.
  zndriver::VORDATensorEngineParam z;
  EXPECT_TRUE(compiler_test::RunRejectable([&] {
                gen.CreateTEParam(z, &g.op, g.io, {16, 16, 0}, nullptr, nullptr, &coeff, nullptr, nullptr, true, false,
                                  false, 0, 0);
              }).rejected);
}

TEST(CreateTEParam, LargeSecondInputStepsByRow) {
  TeFixture f;
  f.op.input1.shape = {1, 1, 10, 10};
  f.io.extra_input.ram_size = 50;
  CmdGenerator gen;
  zndriver::VORDATensorEngineParam r;
  gen.CreateTEParam(r, &f.op, f.io, {16, 16, 4}, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, false, 0,
                    0);
  EXPECT_TRUE(r.elmw_too_large_);
  EXPECT_EQ(r.elmw_info_.addr_step_, 100u);
}

TEST(CreateVEParam, ChannelsCoefficientTablesAndNames) {
  BaseOpParam op;
  op.kind = OP_KIND_BILINEAR_FP;
  op.input0.name = "x";
  op.input1.name = "e";
  op.output.name = "y";
  op.output.shape = {1, 6, 10, 4};
  IOData io;
  io.input = Rows(64, 1);
  io.input.valid = true;
  io.input.ram_mode = 2;
  io.output = Rows(64, 1);
  io.output.valid = true;
  io.output.data_kind = 4;
  NetParamData<unsigned char> coeff;
  coeff.len = 128;
  coeff.addr = 0x100;
  coeff.name = "tab";
  CmdGenerator gen;
  gen.module_config_ = 0x80;
  zndriver::VORDAVectorEngineParam r;
  gen.CreateVEParam(r, &op, io, nullptr, &coeff, 0x1000, 0x2000);
  EXPECT_EQ(r.input_info_.sif_ch_, 1u);
  EXPECT_EQ(r.extra_input_info_.sif_ch_, 0u);
  EXPECT_FALSE(r.extra_input_info_.valid_);
  EXPECT_EQ(r.coeff_info_.addr_, 0x1100u);
  EXPECT_EQ(r.coeff_info_.len_, 80u);
  EXPECT_EQ(r.extra_coeff_info_.addr_, 0x2000u + 0x100 + 80);
  EXPECT_EQ(r.extra_coeff_info_.len_, 48u);
  EXPECT_EQ(r.coeff_info_.data_flag, VORDADmaDesc::FROM_CONST);
  EXPECT_EQ(r.is_bilinear_, 1u);
  EXPECT_TRUE(r.elmw_tensor_name_.empty());
  EXPECT_FALSE(r.elmw_from_outside_);
  EXPECT_EQ(r.module_en_, 0x80u);
  EXPECT_EQ(r.output_info_.data_flag, VORDADmaDesc::TO_OUTPUT);
}

TEST(CreateM2MParam, CopiesShapesAsGiven) {
  HxInput first, second;
  first.name = "dst";
  second.name = "src";
  DataInfo source, destination;
  source.data_kind = 1;
  destination.data_kind = 4;
  destination.addr = 0x4000;
  DmaChannel s{0, 0x1000, 64, 3, 8, 2, 512};
  DmaChannel d{0, 0, 32, 6, 0, 0, 0};
  const auto r = CmdGenerator().CreateM2MParam(first, second, source, destination, 16, s, d);
  EXPECT_EQ(r.input_info_.addr_, 0x1000u);
  EXPECT_EQ(r.input_info_.loop_, 3u);
  EXPECT_EQ(r.input_info_.stride3d_, 512u);
  EXPECT_EQ(r.input_info_.data_flag, VORDADmaDesc::FROM_SPM);
  EXPECT_EQ(r.output_info_.addr_, 0x4010u);
  EXPECT_EQ(r.output_info_.len_, 32u);
  EXPECT_EQ(r.output_info_.data_flag, VORDADmaDesc::TO_OUTPUT);
  EXPECT_EQ(r.input_tensor_name_, "src");
  EXPECT_EQ(r.output_tensor_name_, "dst");
}

}  // namespace
