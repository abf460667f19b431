// Compiler entry: dispatch by engine and op code, block numbering, and the
// empty node for every rejected case (through test fronts).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "tavcompiler/dyn_compiler.h"
#include "tavcompiler/dyn_front.h"
#include "tavcompiler/fatal.h"

namespace {

using vorda::backend::CompileDynamic;
using vorda::backend::DynFrontRow;
using vorda::backend::LayerList;
using zndriver::VORDADeviceNode;
using zndriver::VORDADynamicParam;

VORDADynamicParam Param(int32_t type, int32_t code, int32_t alu_op = 0) {
  VORDADynamicParam p;
  p.type_ = type;
  p.shape_derive_type_ = code;
  p.shape_derive_data_.alu_op = alu_op;
  return p;
}

struct Layers {
  LayerList inputs{compiler_test::MakeHostLayer("x", {1, 8, 8, 16}, zndriver::SIM_UNSIGNED_CHAR, 0x1000)};
  LayerList outputs{compiler_test::MakeHostLayer("y", {1, 8, 8, 16}, zndriver::SIM_UNSIGNED_CHAR, 0x2000)};
};

TEST(DynCompiler, CodesWithoutACompilerGiveAnEmptyNode) {
  const struct {
    int32_t type, code, alu_op;
    const char* out;
  } cases[] = {
      {1, 2, 0, "ce unsupport shape_derive_type:2!!!\n"},
      {2, 13, 0, "ppe unsupport shape_derive_type:13!!!\n"},
      {0, 13, 0, "ppe unsupport shape_derive_type:13!!!\n"},  // any type but 1 is the vector engine
      {1, 3, 5, "ce unsupport shape_derive_type:3!!!\n"},      // the ALU rule is the vector engine's
      {2, 3, 5, ""},
      {2, 3, 4, ""},
  };
  Layers layers;
  for (const auto& c : cases) {
    VORDADeviceNode node;
    node.type_ = -7;
    const auto printed = compiler_test::CapturePrinted(
        [&] { node = DynCompiler(Param(c.type, c.code, c.alu_op), layers.inputs, layers.outputs); });
    EXPECT_EQ(printed.out, c.out) << c.type << "/" << c.code;
    EXPECT_EQ(node.type_, 0);
    EXPECT_TRUE(node.te_params_.empty());
    EXPECT_TRUE(node.ve_params_.empty());
  }
}

VORDADeviceNode ThreeTensorBlocks(const VORDADynamicParam&, const LayerList& inputs, const LayerList&) {
  VORDADeviceNode node;
  node.type_ = 1;
  node.te_params_.resize(3);
  for (auto& te : node.te_params_) {
    te.block_num_ = 7;
    te.input_tensor_name_ = inputs[0]->name_;
  }
  return node;
}

VORDADeviceNode TwoVectorBlocks(const VORDADynamicParam&, const LayerList&, const LayerList&) {
  VORDADeviceNode node;
  node.type_ = 2;
  node.ve_params_.resize(2);
  node.ve_params_[0].block_num_ = 5;
  node.ve_params_[1].block_num_ = 5;
  node.te_params_.resize(1);
  node.te_params_[0].block_num_ = 9;  // not this node's list: untouched
  return node;
}

constexpr int kRejectLine = __LINE__ + 3;
VORDADeviceNode RejectingFront(const VORDADynamicParam& p, const LayerList&, const LayerList& outputs) {
  const std::string name = outputs[0]->name_;
  VORDA_FATAL("out_name: %s, shape_derive_type error:%d, please check", name.c_str(), p.shape_derive_type_);
}

VORDADeviceNode OutOfMemoryFront(const VORDADynamicParam&, const LayerList&, const LayerList&) {
  throw std::bad_alloc();
}

VORDADeviceNode OddNodeFront(const VORDADynamicParam&, const LayerList&, const LayerList&) {
  VORDADeviceNode node;
  node.type_ = 5;
  node.te_params_.resize(2);
  node.te_params_[1].block_num_ = 4;
  return node;
}

const DynFrontRow kTestRows[] = {
    {true, 13, ThreeTensorBlocks}, {false, 2, TwoVectorBlocks}, {false, 9, RejectingFront},
    {true, 8, OutOfMemoryFront},   {true, 17, OddNodeFront},
};

VORDADeviceNode Compile(const VORDADynamicParam& p, const Layers& layers, compiler_test::Printed* printed) {
  VORDADeviceNode node;
  *printed = compiler_test::CapturePrinted(
      [&] { node = CompileDynamic(kTestRows, std::size(kTestRows), p, layers.inputs, layers.outputs); });
  return node;
}

TEST(DynCompiler, BlocksAreNumberedInListOrder) {
  Layers layers;
  compiler_test::Printed printed;
  VORDADeviceNode node = Compile(Param(1, 13), layers, &printed);
  EXPECT_EQ(printed.out, "");
  ASSERT_EQ(node.type_, 1);
  ASSERT_EQ(node.te_params_.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(node.te_params_[i].block_num_, i);
    EXPECT_EQ(node.te_params_[i].input_tensor_name_, "x");
  }

  node = Compile(Param(2, 2), layers, &printed);
  ASSERT_EQ(node.ve_params_.size(), 2u);
  EXPECT_EQ(node.ve_params_[0].block_num_, 0u);
  EXPECT_EQ(node.ve_params_[1].block_num_, 1u);
  EXPECT_EQ(node.te_params_[0].block_num_, 9u);

  node = Compile(Param(1, 17), layers, &printed);  // neither engine: returned unchanged
  EXPECT_EQ(node.type_, 5);
  EXPECT_EQ(node.te_params_[1].block_num_, 4u);

  // The same code on the other engine has no front.
  node = Compile(Param(2, 13), layers, &printed);
  EXPECT_EQ(printed.out, "ppe unsupport shape_derive_type:13!!!\n");
  EXPECT_EQ(node.type_, 0);
}

TEST(DynCompiler, ARejectedCaseGivesTheReportLineAndAnEmptyNode) {
  Layers layers;
  compiler_test::Printed printed;
  const VORDADeviceNode node = Compile(Param(2, 9), layers, &printed);
  EXPECT_EQ(node.type_, 0);
  EXPECT_TRUE(node.ve_params_.empty());
  EXPECT_EQ(printed.out, compiler_test::ReportLine("dyn_compiler_test.cc", kRejectLine, "RejectingFront",
                                                   "out_name: y, shape_derive_type error:9, please check"));
  EXPECT_EQ(printed.out,
            "[dyn_compiler_test.cc:" + std::to_string(kRejectLine) +
                "] [RejectingFront()] \33[0m\33[1;31m[ERROR] out_name: y, shape_derive_type error:9, please "
                "check\n\33[0m");
  EXPECT_EQ(printed.err, "");
}

TEST(DynCompiler, LackOfMemoryGivesAnEmptyNode) {
  Layers layers;
  compiler_test::Printed printed;
  const VORDADeviceNode node = Compile(Param(1, 8), layers, &printed);
  EXPECT_EQ(node.type_, 0);
  EXPECT_TRUE(node.te_params_.empty());
  EXPECT_NE(printed.out.find(compiler_test::ReportTail("out of memory while compiling the op.")), std::string::npos)
      << printed.out;
}

TEST(DynCompiler, MissingLayersAreRefusedBeforeTheFront) {
  Layers full;
  const struct {
    const char* what;
    LayerList inputs;
    LayerList outputs;
  } cases[] = {
      {"no inputs", {}, full.outputs},
      {"no outputs", full.inputs, {}},
      {"a null input", {full.inputs[0], nullptr}, full.outputs},
  };
  for (const auto& c : cases) {
    VORDADeviceNode node;
    const auto printed = compiler_test::CapturePrinted([&] {
      node = CompileDynamic(kTestRows, std::size(kTestRows), Param(1, 13), c.inputs, c.outputs);
    });
    EXPECT_EQ(node.type_, 0) << c.what;
    EXPECT_TRUE(node.te_params_.empty()) << c.what;
    EXPECT_NE(printed.out.find(compiler_test::ReportTail("the op needs its input and output layers.")),
              std::string::npos)
        << c.what << ": " << printed.out;
  }
}

TEST(DynCompiler, VersionRecord) {
  EXPECT_EQ(vorda::Version::BUILD_TIME, "2025-06-24 22:26:24");
  EXPECT_EQ(vorda::Version::GIT_DATE, "2025-06-24 22:22:58 +0800");
  EXPECT_EQ(vorda::Version::GIT_SHA1, "BE.V3.1.3");
  EXPECT_EQ(vorda::Version::BECC_VERSION, "BE.V3.1.3");
  EXPECT_EQ(vorda::Version::BUILDER, "root");
}

TEST(HostLayers, DataLivesWithTheLayer) {
  auto layer = compiler_test::MakeValueLayer<float>("roi", {1, 4}, zndriver::SIM_FLOAT, 0x3000, {-1, 2, 100, 50});
  ASSERT_NE(layer->GetVirAddr(), nullptr);
  EXPECT_EQ(static_cast<const float*>(layer->GetVirAddr())[2], 100.0f);
  EXPECT_EQ(layer->deviceAddr_, 0x3000u);
  EXPECT_EQ(layer->GetPhyAddr(), 0x3000u);
  auto copy = layer->GetDataBufSmartPtr();
  layer.reset();
  EXPECT_EQ(static_cast<const float*>(copy->virAddr_)[3], 50.0f);  // the buffer keeps its bytes
}

}  // namespace
