// Ops whose attributes or extents are well formed but wrong in meaning: the
// entry refuses them with its report and an empty node (no image, no
// transfer outside a tensor), and the tilings refuse splits that would make
// endless or misplaced block lists.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/dyn_calls.h"
#include "compiler_test/host_layers.h"
#include "compiler_test/node_images.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/dyn_compiler.h"
#include "tavcompiler/dyn_front.h"
#include "tavcompiler/slice_block.h"
#include "tavcompiler/ve_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::MakeHostLayer;
using compiler_test::MakeValueLayer;
using compiler_test::OwnedNode;
using compiler_test::RunRejectable;
using compiler_test::Window3;
using zndriver::HXSimType;

constexpr HXSimType kF = zndriver::SIM_FLOAT;
constexpr HXSimType kU8 = zndriver::SIM_UNSIGNED_CHAR;
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

// A tensor layer without host data: the compiler reads only its extents and
// device address, so extents of gigabytes cost nothing here.
std::shared_ptr<zndriver::HXLayer> ShapeLayer(const std::string& name, std::vector<int32_t> shape, HXSimType type,
                                              uint64_t addr) {
  auto layer = std::make_shared<zndriver::HXLayer>();
  layer->name_ = name;
  layer->tensor_.shape_ = std::move(shape);
  layer->tensor_.dataType_ = type;
  layer->deviceAddr_ = addr;
  return layer;
}

struct EntryCase {
  const char* what;
  int32_t type, code;
  std::vector<int32_t> in_shape, out_shape;
  HXSimType dtype;
  std::function<void(zndriver::ShapeDeriveData&)> attrs;
  // Extra inputs after the first (ALU second input, ROI box and extents).
  std::function<void(LayerList&)> more_inputs;
  const char* report;  // part of the report line; nullptr: compiles
};

OwnedNode Compile(const EntryCase& c, compiler_test::Printed& printed) {
  zndriver::VORDADynamicParam p;
  p.type_ = c.type;
  p.shape_derive_type_ = c.code;
  p.shape_derive_data_.layer = 3;
  p.shape_derive_data_.const2_len_ = -1;
  if (c.attrs) c.attrs(p.shape_derive_data_);
  LayerList in{ShapeLayer("x", c.in_shape, c.dtype, 0x10000000)};
  if (c.more_inputs) c.more_inputs(in);
  const LayerList out{ShapeLayer("y", c.out_shape, c.dtype, 0x40000000)};
  zndriver::VORDADeviceNode node;
  printed = compiler_test::CapturePrinted([&] { node = DynCompiler(p, in, out); });
  return OwnedNode(std::move(node));
}

TEST(HostileOps, TheEntryRefusesOpsWhoseExtentsOrAttributesDoNotAgree) {
  auto conv = [](std::function<void(zndriver::ShapeDeriveData&)> change) {
    return [change](zndriver::ShapeDeriveData& d) {
      Window3(d);
      change(d);
    };
  };
  auto pool = conv([](zndriver::ShapeDeriveData&) {});
  auto second = [](std::vector<int32_t> shape) {
    return [shape](LayerList& in) { in.push_back(ShapeLayer("b", shape, kF, 0x20000000)); };
  };
  auto reduce_c = [](zndriver::ShapeDeriveData& d) { d.const0_len_ = -1; };
  auto roi_extents = [](int32_t h, int32_t w) {
    return [h, w](LayerList& in) {
      in.push_back(MakeValueLayer<float>("box", {1, 4}, kF, 0x20000000, {0, 0, 4, 4}));
      in.push_back(MakeHostLayer("u", {1}, kF, 0x21000000));
      in.push_back(MakeHostLayer("v", {1}, kF, 0x22000000));
      in.push_back(MakeValueLayer<int32_t>("h", {1}, zndriver::SIM_INT, 0x23000000, {h}));
      in.push_back(MakeValueLayer<int32_t>("w", {1}, zndriver::SIM_INT, 0x24000000, {w}));
    };
  };
  const EntryCase cases[] = {
      // Sound ops next to the refused ones: the checks take what agrees.
      {"conv stride 2", 1, 13, {1, 16, 16, 64}, {1, 8, 8, 64}, kU8, conv([](auto& d) { d.sh = d.sw = 2; }), {},
       nullptr},
      {"conv dilation 2", 1, 13, {1, 16, 16, 64}, {1, 14, 14, 64}, kU8, conv([](auto& d) { d.dh = d.dw = 2; }), {},
       nullptr},
      {"pool 3x3", 1, 8, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, pool, {}, nullptr},
      {"alu broadcast of one channel", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, {}, second({1, 2, 4, 1}), nullptr},
      {"alu constant second operand", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF,
       [](auto& d) {
         d.const2_len_ = 1;
         d.const1_addr_ = 0x5000;
         d.const1_len_ = 1024;
       },
       second({1, 2, 4, 32}), nullptr},
      {"reduce over C", 2, 15, {1, 2, 4, 32}, {1, 2, 4, 1}, kF, reduce_c, {}, nullptr},
      // Windows below 1: no register field holds them.
      {"conv stride 0", 1, 13, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto& d) { d.sh = 0; }), {},
       "stride (0, 1) is below 1."},
      {"conv kernel 0", 1, 13, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto& d) { d.kw = 0; }), {},
       "kernel (3, 0) is below 1."},
      {"conv dilation -1", 1, 13, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto& d) { d.dh = -1; }), {},
       "dilation (-1, 1) is below 1."},
      {"pool stride 0", 1, 8, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto& d) { d.sw = 0; }), {},
       "stride (1, 0) is below 1."},
      {"pool kernel 0", 1, 8, {1, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto& d) { d.kh = 0; }), {},
       "kernel (0, 3) is below 1."},
      // Outputs that do not follow from the inputs.
      {"conv of 2^24 rows into 30", 1, 13, {1, 16777216, 1, 32}, {1, 30, 64, 64}, kU8, conv([](auto&) {}), {},
       "does not follow from input (1, 16777216, 1, 32)"},
      {"conv batch changes", 1, 13, {2, 16, 16, 64}, {1, 16, 16, 64}, kU8, conv([](auto&) {}), {},
       "does not follow"},
      {"pool of 2^24 rows into 30", 1, 8, {1, 16777216, 1, 32}, {1, 30, 64, 64}, kU8, pool, {}, "does not follow"},
      {"pool changes channels", 1, 8, {1, 16, 16, 64}, {1, 16, 16, 32}, kU8, pool, {}, "does not follow"},
      {"lookup table of 2^24 rows into 30", 1, 17, {1, 16777216, 1, 32}, {1, 30, 64, 64}, kU8,
       [](auto& d) { d.const0_len_ = 256; }, {}, "does not follow"},
      {"cast of 2^31-1 into 256", 2, 4, {1, 1, 1, kMax32}, {1, 2, 4, 32}, kU8, {}, {}, "does not follow"},
      {"alu of 2^31-1 into 256", 2, 3, {1, 1, 1, kMax32}, {1, 2, 4, 32}, kF, {}, {}, "does not follow"},
      {"two-input alu of 2^31-1 into 256", 2, 3, {1, 1, 1, kMax32}, {1, 2, 4, 32}, kF, {}, second({1, 2, 4, 32}),
       "does not follow"},
      {"alu second input of 2^31-1", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, {}, second({1, 1, 1, kMax32}),
       "does not follow"},
      {"alu second input of other rows", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, {}, second({1, 3, 4, 32}),
       "does not follow"},
      {"reduce over C into 240 elements", 2, 15, {1, 276, 185, 167, 25}, {1, 240}, kF, reduce_c, {},
       "does not follow"},
      {"softmax into other rows", 2, 16, {1, 2, 4, 32}, {1, 4, 2, 32}, kF,
       [](auto& d) {
         d.const0_len_ = 2;
         d.const1_len_ = 4;
       },
       {}, "does not follow"},
      {"bilinear changes channels", 2, 2, {1, 4, 4, 32}, {1, 8, 8, 64}, kF, {}, {}, "does not follow"},
      {"roi bilinear changes channels", 1, 11, {1, 8, 8, 64}, {1, 2, 2, 32}, kU8, {}, roi_extents(2, 2),
       "does not follow"},
      // Output extents from layers whose product leaves 64 bits.
      {"roi bilinear of 2^31-1 x 2^31-1", 1, 11, {1, 8, 8, 4}, {1, 1, 1, 4}, kU8, {}, roi_extents(kMax32, kMax32),
       "extent 2147483648 is outside 1..2147483647"},
      // A constant second operand without a second input has no extents.
      {"alu constant second operand alone", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF,
       [](auto& d) {
         d.const2_len_ = 1;
         d.const1_addr_ = 0x5000;
         d.const1_len_ = 1024;
       },
       {}, "a constant second operand needs a second input layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    compiler_test::Printed printed;
    OwnedNode node = Compile(c, printed);
    if (c.report == nullptr) {
      EXPECT_EQ(printed.out, "");
      EXPECT_NE(node->type_, 0);
      EXPECT_FALSE(node->te_params_.empty() && node->ve_params_.empty());
      continue;
    }
    EXPECT_EQ(node->type_, 0);
    EXPECT_TRUE(node->te_params_.empty());
    EXPECT_TRUE(node->ve_params_.empty());
    EXPECT_NE(printed.out.find("[ERROR]"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find(c.report), std::string::npos) << printed.out;
  }
}

TEST(HostileOps, AConstantSecondOperandIsReadByTheTwoInputProgram) {
  // With a second input layer the constant takes its extents and the image
  // reads it as the second source.
  compiler_test::Printed printed;
  const EntryCase c{"alu constant second operand", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF,
                    [](auto& d) {
                      d.const2_len_ = 1;
                      d.const1_addr_ = 0x5000;
                      d.const1_len_ = 1024;
                    },
                    [](LayerList& in) { in.push_back(ShapeLayer("b", {1, 2, 4, 32}, kF, 0x20000000)); }, nullptr};
  OwnedNode node = Compile(c, printed);
  ASSERT_EQ(node->ve_params_.size(), 1u) << printed.out;
  const auto& r = node->ve_params_[0];
  ASSERT_NE(r.sreg_info_.addr_, 0u);
  // Word 48 of the one-input program is 0x10001; the two-input program
  // walks the second source over the output: (H2 & 0xffff) | (W2 << 16).
  EXPECT_EQ(compiler_test::RecordWord(r.sreg_info_, 48), 0x40002u);
  EXPECT_EQ(r.extra_input_info_.len_, 1024u);
}

// The block bound of the split steps: a preset block shape of one row over
// more rows than an op may have blocks.
TEST(HostileTiling, SplitsBeyondTheBlockBoundAreRefused) {
  const struct {
    int32_t rows;
    bool refused;
  } cases[] = {{static_cast<int32_t>(kMaxBlocks), false}, {static_cast<int32_t>(kMaxBlocks) + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    TeBlock block;
    block.base_.input.shape = HxShape{1, c.rows, 1, 1};
    const auto r = RunRejectable([&] { block.SetOutList(HxShape{0, 1, 0, 0}, kDirH); });
    EXPECT_EQ(r.rejected, c.refused) << r.text;
    if (c.refused) {
      EXPECT_TRUE(block.out_list.empty());
      EXPECT_NE(r.text.find("blocks, at most 16384"), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(block.out_list.size(), static_cast<size_t>(c.rows));
    }
  }
}

// Grid sample with an image of 2 depth slices that must be cut along D while
// the 64 bytes of output RAM hold no slice: the shared split step gets a
// block size of 0 and refuses it (it once planned about 2^31 blocks).
TEST(HostileTiling, GridSampleCutAlongDWithoutRoomIsRefused) {
  auto op = compiler_test::MakeRecordOp<BaseOpParam>({2, 2, 2, 4}, {2, 8, 8, 4}, vorda::VORDA_DTYPE_FP32, 1 << 20);
  op.param.input1.dtype = vorda::VORDA_DTYPE_FP32;
  op.param.input1.shape = HxShape{2, 8, 8, 2};
  op.io.extra_input = compiler_test::CallerTensor(0x20000000, 2 * 8 * 8 * 2 * 4, 2, 1 << 20);
  op.io.output.ram_mode = 2;
  op.io.output.ram_size = 64;
  GridSampleFPBlock block;
  const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, op.io, 4); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "adjust block in_size has problem, now in_size = 0.");
  EXPECT_TRUE(block.block_list.empty());
}

// Only the fatal report leaves an exported blocking process: running out of
// memory inside becomes one.
TEST(HostileTiling, OutOfMemoryLeavesABlockingProcessAsTheReport) {
  const auto r = RunRejectable([] { GuardBlocking([] { throw std::bad_alloc(); }); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "out of memory while tiling the op.");
  EXPECT_NE(r.printed.out.find("[ERROR] out of memory while tiling the op."), std::string::npos);
}

// Slices and cyclic pads whose begins would place transfers before the input.
TEST(HostileTiling, NegativeBeginsAndStepsBelowOneAreRefused) {
  const struct {
    const char* what;
    bool cyclic;
    HxShape in, out;
    int32_t begin_h, step_h;
    const char* report;  // nullptr: tiles
  } cases[] = {
      {"slice begin_h 2 step 3", false, {1, 20, 4, 4}, {1, 6, 4, 4}, 2, 3, nullptr},
      {"slice begin_h -4 step 3", false, {1, 20, 4, 4}, {1, 8, 4, 4}, -4, 3, "begin_h -4 is below 0."},
      {"slice step 0", false, {1, 20, 4, 4}, {1, 20, 4, 4}, 0, 0, "step_h 0 is below 1."},
      {"cyclic pad begin_h 3", true, {1, 10, 2, 8}, {1, 10, 2, 8}, 3, 1, nullptr},
      {"cyclic pad begin_h -3", true, {1, 10, 2, 8}, {1, 10, 2, 8}, -3, 1, "begin_h -3 is below 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = compiler_test::MakeRecordOp<SliceParam>(c.in, c.out, 1, 64);
    op.param.begin_h = c.begin_h;
    op.param.step_h = c.step_h;
    SliceBlock slice;
    CyclePadBlock cyclic;
    SliceBlock& block = c.cyclic ? cyclic : slice;
    const auto r = RunRejectable([&] { block.BlockingProcess(&op.param, &op.engine, op.io); });
    if (c.report == nullptr) {
      EXPECT_FALSE(r.rejected) << r.text;
      EXPECT_FALSE(block.block_list.empty());
    } else {
      EXPECT_TRUE(r.rejected);
      EXPECT_NE(r.text.find(c.report), std::string::npos) << r.text;
      EXPECT_TRUE(block.block_list.empty());
    }
  }
}

}  // namespace
