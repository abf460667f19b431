// The convolution, pooling and ROI bilinear ops through the compiler entry:
// one record per block in list order with its own register image, the block
// lists pass the checker, and compiles on several threads agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/dyn_calls.h"
#include "compiler_test/host_layers.h"
#include "tavcompiler/conv_block.h"
#include "tavcompiler/dyn_compiler.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/pool_block.h"
#include "tavcompiler/roi_bilinear_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::MakeHostLayer;
using compiler_test::MakeValueLayer;
using zndriver::VORDADeviceNode;
using zndriver::VORDADynamicParam;

using compiler_test::ConvCall;
using compiler_test::FreeImages;
using Call = compiler_test::DynCall;

constexpr uint64_t kIn = compiler_test::kCallInput;
constexpr uint64_t kOut = compiler_test::kCallOutput;

// A 3x3 stride-2 pooling with padding 1 of 300 x 64 x 64 one-byte elements.
Call PoolCall() {
  Call c;
  c.param.type_ = 1;
  c.param.shape_derive_type_ = 8;
  auto& d = c.param.shape_derive_data_;
  d.layer = 9;
  d.kh = d.kw = 3;
  d.sh = d.sw = 2;
  d.pt = d.pb = d.pl = d.pr = 1;
  d.pool_mode_ = 1;
  c.inputs = {MakeHostLayer("x", {1, 300, 64, 64}, zndriver::SIM_UNSIGNED_CHAR, kIn)};
  // Each spatial size follows from (in + 2 * pad - kernel) / 2 + 1 with integer division: 300 rows
  // give 299 / 2 + 1 = 150 and 64 columns give 63 / 2 + 1 = 32. Changing the kernel, stride or
  // padding above means working these out again.
  c.outputs = {MakeHostLayer("y", {1, 150, 32, 64}, zndriver::SIM_UNSIGNED_CHAR, kOut)};
  return c;
}

// Region rows 0 to 20 of a 21 x 1024 x 64 input on 100 output rows: 8 window
// rows fit the bank, so the rows are cut into 3 blocks.
Call RoiCall() {
  Call c;
  c.param.type_ = 1;
  c.param.shape_derive_type_ = 11;
  c.param.shape_derive_data_.layer = 11;
  // One row is 1024 * 64 = 65536 bytes, so the 8 rows that fit take 512 KiB. The box is passed by
  // value because the tiling depends on the region it selects: 0 to 20 along the rows and 0 to
  // 1024 along the columns.
  c.inputs = {MakeHostLayer("x", {1, 21, 1024, 64}, zndriver::SIM_UNSIGNED_CHAR, kIn),
              MakeValueLayer<float>("box", {1, 4}, zndriver::SIM_FLOAT, 0x5000, {0.0f, 0.0f, 1024.0f, 20.0f})};
  c.outputs = {MakeHostLayer("y", {1, 100, 1024, 64}, zndriver::SIM_UNSIGNED_CHAR, kOut)};
  return c;
}

// The records of the returned node refer to register images in host memory. A caller that gets
// records has to pass the node to FreeImages after its last read of an image.
VORDADeviceNode Compile(const Call& c) { return DynCompiler(c.param, c.inputs, c.outputs); }

// The blocks of an op as its code generator tiles them (the fronts' own
// steps), checked against the whole op.
template <typename Op, typename Tiling>
BlockList TileAndCheck(const Call& c, Op& op, Tiling& tiling) {
  // The order matters: the parameters are filled from the call first, Prepare then works on them
  // together with the engine settings, and op.io is read only after DescribeData.
  DynInit(op.param, c.param, c.inputs, c.outputs);
  Op::Prepare(&op.param, &op.engine);
  // ConvOp takes the dynamic parameters as an extra argument. With if constexpr, each
  // instantiation compiles just the call form that its op has.
  if constexpr (std::is_same_v<Op, ConvOp>) {
    op.DescribeData(c.param, c.inputs, c.outputs);
  } else {
    op.DescribeData(c.inputs, c.outputs);
  }
  // The tiling gets copies of the parameters and the transfers, so the check below still compares
  // the blocks with the description of the whole op.
  auto param = op.param;
  IOData io = op.io;
  tiling.BlockingProcess(&param, &op.engine, io);
  // An empty string means the checker accepts the list; otherwise its text shows up in the
  // failure. This has to be an EXPECT, since a fatal ASSERT can't be used in a function that
  // returns a value.
  EXPECT_EQ(compiler_test::CheckBlocks(op.param, op.io, tiling.block_list), "");
  return tiling.block_list;
}

TEST(TeCodegen, ConvolutionInThreeBlocks) {
  const Call c = ConvCall(300);
  VORDADeviceNode node = Compile(c);
  ASSERT_EQ(node.type_, 1);
  ASSERT_EQ(node.te_params_.size(), 3u);
  ConvOp op;
  ConvBlock tiling;
  // This tiling runs separately from Compile, so the expected addresses below come from the block
  // list and are not written out by hand.
  const BlockList blocks = TileAndCheck(c, op, tiling);
  ASSERT_EQ(blocks.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& r = node.te_params_[i];
    EXPECT_EQ(r.block_num_, i);
    EXPECT_EQ(r.layer_num_, 7u);
    EXPECT_TRUE(r.sreg_info_.valid_);
    EXPECT_EQ(r.sreg_info_.len_, 832u);
    EXPECT_NE(r.sreg_info_.addr_, 0u);
    EXPECT_TRUE(r.coeff_info_.valid_);
    // Every record points at the same coefficient address, while the input and output addresses
    // differ per block.
    EXPECT_EQ(r.coeff_info_.addr_, 0x100000u);
    EXPECT_TRUE(r.bias_info_.valid_);
    EXPECT_TRUE(r.freg_info_.valid_);
    EXPECT_EQ(r.input_info_.addr_, blocks[i]->io.input.addr) << i;
    EXPECT_EQ(r.output_info_.addr_, blocks[i]->io.output.addr) << i;
    EXPECT_EQ(r.module_en_, 0x40400081u);
    // Word 4 of the image: the block's own output rows.
    uint32_t dims = 0;
    // Word 4 starts at byte 4 * 4 = 16. The address is stored as an integer and is turned back
    // into a host pointer here; memcpy reads the word without relying on its alignment.
    std::memcpy(&dims, reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(r.sreg_info_.addr_)) + 16, 4);
    // The low 16 bits hold the height less one, so a stored 99 stands for 100 rows. The mask drops
    // whatever shares the word.
    EXPECT_EQ(static_cast<int32_t>(dims & 0xFFFF) + 1, blocks[i]->param->output.shape.height) << i;
  }
  FreeImages(node);
}

TEST(TeCodegen, PoolingAndRoiGiveOneRecordPerBlock) {
  {
    const Call c = PoolCall();
    VORDADeviceNode node = Compile(c);
    PoolOp op;
    PoolBlock tiling;
    const BlockList blocks = TileAndCheck(c, op, tiling);
    // The count is left to the tiling, but it must exceed one, or the per-block comparison would
    // prove nothing about splitting.
    ASSERT_GT(blocks.size(), 1u);
    ASSERT_EQ(node.te_params_.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(node.te_params_[i].output_info_.addr_, blocks[i]->io.output.addr) << i;
      EXPECT_EQ(node.te_params_[i].sreg_info_.len_, 832u);
      EXPECT_EQ(node.te_params_[i].module_en_, 0x40100002u);
      EXPECT_EQ(node.te_params_[i].layer_num_, 9u);
    }
    FreeImages(node);
  }
  {
    const Call c = RoiCall();
    VORDADeviceNode node = Compile(c);
    RoiBilinearOp op;
    RoiBilinearBlock tiling;
    const BlockList blocks = TileAndCheck(c, op, tiling);
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_EQ(node.te_params_.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto& r = node.te_params_[i];
      EXPECT_EQ(r.input_info_.addr_, blocks[i]->io.input.addr) << i;
      EXPECT_EQ(r.output_info_.addr_, blocks[i]->io.output.addr) << i;
      EXPECT_FALSE(r.coeff_info_.valid_);  // the coefficients are not described
      EXPECT_TRUE(r.is_bilinear_);
      EXPECT_EQ(r.module_en_, 0x40400080u);
    }
    FreeImages(node);
  }
}

TEST(TeCodegen, RejectedOpsGiveAnEmptyNode) {
  // Each of the three calls has one field changed after it is built, so each refusal is tied to a
  // single setting.
  Call grouped = ConvCall(16);
  grouped.param.shape_derive_data_.group_ = 3;
  Call tall_kernel = ConvCall(16);
  tall_kernel.param.shape_derive_data_.kh = 66;
  Call pool = PoolCall();
  pool.param.shape_derive_data_.pool_mode_ = 4;
  for (const Call* c : {&grouped, &tall_kernel, &pool}) {
    VORDADeviceNode node;
    // The node is declared outside the lambda so that it can be inspected after the printed text
    // has been captured.
    const auto printed = compiler_test::CapturePrinted([&] { node = Compile(*c); });
    EXPECT_EQ(node.type_, 0);
    // No records also means no register images, which is why this test has no FreeImages call.
    EXPECT_TRUE(node.te_params_.empty());
    EXPECT_NE(printed.out.find("[ERROR]"), std::string::npos);
  }
}

// Every field a record carries, the image bytes included.
std::string Describe(const VORDADeviceNode& node) {
  std::ostringstream s;
  s << node.type_ << ":";
  for (const auto& r : node.te_params_) {
    for (const auto* d : {&r.input_info_, &r.coeff_info_, &r.bias_info_, &r.output_info_, &r.freg_info_,
                          &r.extra_input_info_, &r.elmw_info_}) {
      s << d->valid_ << "," << d->addr_ << "," << d->len_ << "," << d->loop_ << "," << d->stride_ << ","
        << d->loop3d_ << "," << d->stride3d_ << "," << d->addr_step_ << ";";
    }
    // The image's length is written but not its address: every compile has its own image, so the
    // address may differ between runs that agree.
    s << r.block_num_ << "," << r.layer_num_ << "," << r.pf_loop_cnt_ << "," << r.module_en_ << "," << r.sreg_info_.len_
      << ":";
    const auto* image = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(r.sreg_info_.addr_));
    // The cast prints each byte as a number instead of a character, and the dot keeps 1 then 23
    // distinct from 12 then 3.
    for (uint32_t k = 0; k < r.sreg_info_.len_; ++k) s << int(image[k]) << ".";
  }
  return s.str();
}

TEST(TeCodegen, CompilesOnFourThreadsAgree) {
  const Call calls[] = {ConvCall(300), PoolCall(), RoiCall()};
  for (const Call& c : calls) {
    // The reference is compiled before any thread starts, so it is a single-threaded result.
    VORDADeviceNode reference = Compile(c);
    const std::string want = Describe(reference);
    FreeImages(reference);
    // The vector gets its full size up front. Each thread then writes its own element and nothing
    // reallocates, so no lock is needed.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid because the threads are joined within the same pass of the outer loop.
      threads.emplace_back([&, t] {
        VORDADeviceNode node = Compile(c);
        // The text must be built before the images are freed, since Describe reads their bytes.
        got[t] = Describe(node);
        FreeImages(node);
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& g : got) EXPECT_EQ(g, want);
  }
}

}  // namespace
