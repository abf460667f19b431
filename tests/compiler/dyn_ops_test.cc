// Op fronts: parallel factor, RAM capacities and operand descriptions, the
// state each op hands to its code generator.
#include <gtest/gtest.h>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "tavcompiler/dyn_ops.h"

namespace {

using namespace vorda::backend;
using compiler_test::MakeHostLayer;
using compiler_test::RunRejectable;
using zndriver::VORDADynamicParam;

LayerList Layer(const char* name, std::vector<int32_t> shape, uint64_t addr,
                zndriver::HXSimType type = zndriver::SIM_FLOAT) {
  return {MakeHostLayer(name, std::move(shape), type, addr)};
}

TEST(AluOp, ParallelFactorByChannels) {
  const struct {
    int32_t c;
    uint8_t pf;
  } cases[] = {{64, 32}, {12, 4}, {6, 1}, {32, 32}, {4, 4}};
  for (const auto& c : cases) {
    VORDADynamicParam p;
    p.shape_derive_data_.const2_len_ = -1;
    AluOp op;
    op.Describe(p, Layer("x", {1, 2, 2, c.c}, 0x1000), Layer("y", {1, 2, 2, c.c}, 0x2000));
    EXPECT_EQ(op.engine.pf, c.pf) << c.c;
  }
  HxShape a{1, 1, 1, 64}, b{1, 1, 1, 12};
  EXPECT_EQ(VeParallelFactor(a, b), 4);  // both must be multiples of 32
}

TEST(AluOp, OperandSources) {
  VORDADynamicParam p;
  auto& d = p.shape_derive_data_;
  d.const0_addr_ = static_cast<int32_t>(0x90000000u);  // above 2 GiB: zero-extended
  d.const0_len_ = 256;
  d.const1_addr_ = 0x5000;
  d.const1_len_ = 64;
  LayerList two = Layer("a", {1, 2, 2, 64}, 0x1000);
  two.push_back(MakeHostLayer("b", {1, 2, 2, 64}, zndriver::SIM_FLOAT, 0x3000));

  d.const2_len_ = -1;
  AluOp tensors;
  tensors.Describe(p, two, Layer("y", {1, 2, 2, 64}, 0x2000));
  EXPECT_EQ(tensors.io.input.data_kind, 4u);
  EXPECT_EQ(tensors.io.input.addr, 0x1000u);
  EXPECT_EQ(tensors.io.input.len, 1024u);
  EXPECT_EQ(tensors.io.input.loop, 1u);
  EXPECT_EQ(tensors.io.input.ram_mode, 1);
  EXPECT_EQ(tensors.io.input.ram_size, 262144u);
  EXPECT_EQ(tensors.io.extra_input.addr, 0x3000u);
  EXPECT_EQ(tensors.io.extra_input.ram_mode, 2);
  EXPECT_EQ(tensors.io.output.addr, 0x2000u);
  EXPECT_EQ(tensors.io.output.ram_mode, 0);
  EXPECT_EQ(tensors.io.output.ram_size, 0u);

  d.const2_len_ = 0;
  AluOp first_const;
  first_const.Describe(p, two, Layer("y", {1, 2, 2, 64}, 0x2000));
  EXPECT_EQ(first_const.io.input.data_kind, 2u);
  EXPECT_EQ(first_const.io.input.addr, 0x90000000u);
  EXPECT_EQ(first_const.io.input.len, 256u);
  EXPECT_EQ(first_const.io.extra_input.addr, 0x3000u);

  d.const2_len_ = 1;
  AluOp second_const;
  second_const.Describe(p, two, Layer("y", {1, 2, 2, 64}, 0x2000));
  EXPECT_EQ(second_const.io.input.addr, 0x1000u);
  EXPECT_EQ(second_const.io.extra_input.data_kind, 2u);
  EXPECT_EQ(second_const.io.extra_input.addr, 0x5000u);
  EXPECT_EQ(second_const.io.extra_input.len, 64u);
  EXPECT_EQ(second_const.io.extra_input.ram_mode, 2);

  d.const2_len_ = 7;
  AluOp none;
  none.Describe(p, two, Layer("y", {1, 2, 2, 64}, 0x2000));
  EXPECT_FALSE(none.io.input.valid);
  EXPECT_FALSE(none.io.extra_input.valid);
  EXPECT_TRUE(none.io.output.valid);
}

TEST(ReduceFPOp, CapacitiesByParallelFactor) {
  const struct {
    int32_t c;
    uint32_t cap;
  } cases[] = {{64, 262144}, {12, 262140}, {6, 131072}};
  for (const auto& c : cases) {
    VORDADynamicParam p;
    p.shape_derive_data_.const0_len_ = 2;  // over W: C stays in place
    ReduceFPOp op;
    op.Describe(p, Layer("x", {1, 4, 4, c.c}, 0x1000), Layer("y", {1, 4, 1, c.c}, 0x2000));
    EXPECT_EQ(op.io.input.ram_size, c.cap) << c.c;
    EXPECT_EQ(op.io.output.ram_size, c.cap) << c.c;
    EXPECT_EQ(op.io.output.ram_mode, 2);
  }
}

TEST(Capacity, BanksAndElementSizes) {
  EXPECT_EQ(VeCapacity(3, 1, 1), 65536u);
  EXPECT_EQ(VeCapacity(4, 3, 32), 0u);  // bank bits 0 and 1 only
  EXPECT_EQ(TeCapacity(0xF), 2097152u);
  EXPECT_EQ(TeCapacity(8), 524288u);
  EXPECT_EQ(TeCapacity(0), 0u);
}

TEST(Fronts, TensorsOfTwoGiBAreRefused) {
  VORDADynamicParam p;
  p.shape_derive_data_.const2_len_ = -1;
  AluOp op;
  // 2^29 floats are 2^31 bytes.
  const auto r = RunRejectable(
      [&] { op.Describe(p, Layer("x", {1, 1, 8192, 65536}, 0x1000), Layer("y", {1, 1, 1, 4}, 0x2000)); });
  EXPECT_TRUE(r.rejected);
}

TEST(ConvOp, WeightsFromConstantsOrLayers) {
  LayerList inputs = Layer("x", {1, 4, 4, 8}, 0x1000, zndriver::SIM_UNSIGNED_CHAR);
  inputs.push_back(MakeHostLayer("w", {16, 3, 3, 8}, zndriver::SIM_CHAR, 0x7000));
  inputs.push_back(MakeHostLayer("b", {16}, zndriver::SIM_INT, 0x8000));
  VORDADynamicParam p;
  auto& d = p.shape_derive_data_;
  d.const1_addr_ = 0x6000;
  d.const1_len_ = 512;
  {
    ConvOp op;
    DynInit(op.param, p, inputs, Layer("y", {1, 4, 4, 16}, 0x2000, zndriver::SIM_UNSIGNED_CHAR));
    op.io.output.ram_mode = 2;  // as the preparation leaves it
    op.DescribeData(p, inputs, Layer("y", {1, 4, 4, 16}, 0x2000, zndriver::SIM_UNSIGNED_CHAR));
    EXPECT_EQ(op.coeff.len, 1152);
    EXPECT_EQ(op.coeff.addr, 0x7000u);
    EXPECT_EQ(op.coeff.name, "w");
    EXPECT_EQ(op.coeff.data_kind, 4);
    EXPECT_EQ(op.coeff.data, nullptr);  // no host copy
    EXPECT_EQ(op.bias.len, 64);
    EXPECT_EQ(op.bias.addr, 0x8000u);
    EXPECT_EQ(op.freg.len, 512);
    EXPECT_EQ(op.freg.addr, 0x6000u);
    EXPECT_EQ(op.io.input.ram_size, 524288u);
    EXPECT_EQ(op.io.output.ram_mode, 2);
    EXPECT_EQ(op.io.output.ram_size, 524288u);
    EXPECT_EQ(op.io.output.len, 256u);
  }
  {
    d.const0_addr_ = 0x4000;
    d.const0_len_ = 4096;
    d.const2_addr_ = 0x4400;
    d.const2_len_ = 64;
    ConvOp op;
    DynInit(op.param, p, inputs, Layer("y", {1, 4, 4, 16}, 0x2000));
    op.DescribeData(p, {inputs[0]}, Layer("y", {1, 4, 4, 16}, 0x2000));
    EXPECT_EQ(op.coeff.len, 4096);
    EXPECT_EQ(op.coeff.addr, 0x4000u);
    EXPECT_EQ(op.coeff.data_kind, 2);
    EXPECT_TRUE(op.coeff.name.empty());
    EXPECT_EQ(op.bias.addr, 0x4400u);
  }
  {
    // Weight layers missing, or with less data than their shape.
    d.const0_len_ = 0;
    ConvOp op;
    DynInit(op.param, p, inputs, Layer("y", {1, 4, 4, 16}, 0x2000));
    EXPECT_TRUE(RunRejectable([&] { op.DescribeData(p, {inputs[0]}, Layer("y", {1, 4, 4, 16}, 0)); }).rejected);
    LayerList short_weights = inputs;
    short_weights[1] = MakeHostLayer("w", {16, 3, 3, 8}, zndriver::SIM_CHAR, 0x7000);
    short_weights[1]->dataSize_ = 100;
    EXPECT_TRUE(RunRejectable([&] { op.DescribeData(p, short_weights, Layer("y", {1, 4, 4, 16}, 0)); }).rejected);
  }
}

TEST(LutOp, Mode15ReadsTheTableAsSecondInput) {
  VORDADynamicParam p;
  p.shape_derive_data_.const0_addr_ = 0x9000;
  p.shape_derive_data_.const0_len_ = 512;
  for (int32_t mode : {15, 0}) {
    LutOp op;
    op.engine.mode = mode;
    op.engine.te_flag = true;
    const LayerList in = Layer("x", {1, 4, 4, 8}, 0x1000, zndriver::SIM_UNSIGNED_CHAR);
    const LayerList out = Layer("y", {1, 4, 4, 8}, 0x2000, zndriver::SIM_UNSIGNED_CHAR);
    DynInit(op.param, p, in, out);
    op.DescribeData(p, in, out);
    EXPECT_EQ(op.io.extra_input.valid, mode == 15) << mode;
    EXPECT_EQ(op.table.len, mode == 15 ? 0 : 512) << mode;
    EXPECT_EQ(op.io.output.ram_mode, 8);
    EXPECT_EQ(op.io.output.ram_size, 0u);
    if (mode == 15) {
      EXPECT_EQ(op.io.extra_input.data_kind, 2u);
      EXPECT_EQ(op.io.extra_input.addr, 0x9000u);
      EXPECT_EQ(op.io.extra_input.len, 512u);
      EXPECT_EQ(op.io.extra_input.ram_size, 524288u);
    } else {
      EXPECT_EQ(op.table.addr, 0x9000u);
    }
  }
}

TEST(CastAndSoftmax, ParallelFactorAndSecondBuffer) {
  const LayerList in = Layer("x", {1, 2, 2, 12}, 0x1000);
  const LayerList out = Layer("y", {1, 2, 2, 12}, 0x2000);
  VORDADynamicParam p;
  p.shape_derive_type_ = 4;
  CastOp to_float;
  DynInit(to_float.param, p, in, out);
  to_float.io.output.ram_mode = 2;
  to_float.DescribeData(in, out);
  EXPECT_EQ(to_float.engine.pf, 4);
  EXPECT_EQ(to_float.engine.cast_flag, 1);
  EXPECT_EQ(to_float.io.output.ram_size, 65536u * 4 - 4);
  p.shape_derive_type_ = 5;
  CastOp to_int;
  DynInit(to_int.param, p, in, out);
  to_int.DescribeData(in, out);
  EXPECT_EQ(to_int.engine.pf, 32);  // the line width
  EXPECT_EQ(to_int.engine.cast_flag, -1);

  SoftMaxOp sm;
  DynInit(sm.param, p, in, out);
  sm.reduce.input0.shape = {1, 4, 12, 1};
  sm.reduce.output.shape = {1, 4, 1, 1};
  sm.DescribeData(in, out);
  EXPECT_EQ(sm.engine.pf, 1);
  EXPECT_EQ(sm.io.extra_input.data_kind, 3u);
  EXPECT_FALSE(sm.io.extra_input.valid);
  EXPECT_EQ(sm.io.extra_input.ram_size, 131072u);
  EXPECT_EQ(sm.io.output.ram_size, 0u);
}

TEST(LayerElementSize, ByType) {
  EXPECT_EQ(LayerElementSize(zndriver::SIM_CHAR), 1);
  EXPECT_EQ(LayerElementSize(zndriver::SIM_SHORT), 2);
  EXPECT_EQ(LayerElementSize(zndriver::SIM_INT), 4);
  EXPECT_EQ(LayerElementSize(zndriver::SIM_DOUBLE), 8);
  int size = -1;
  const auto printed =
      compiler_test::CapturePrinted([&] { size = LayerElementSize(static_cast<zndriver::HXSimType>(9)); });
  EXPECT_EQ(size, 0);
  EXPECT_EQ(printed.err, "This data type: 9 is not supported !\n");
}

}  // namespace
