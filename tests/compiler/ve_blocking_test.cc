// Random ALU, cast and reduction ops tile into lists the block checker
// accepts, or end in one of the vector-engine tiling's reports; never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/random_pick.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/ve_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;
using compiler_test::TensorBytes;

bool IsVeReport(const std::string& text) {
  const char* prefixes[] = {
      "please check input ram alloc status.",
      "can not find valid blocking direction.",
      "adjust block in_size has problem, now in_size = ",
      "reduce in w can't support channel blocking.",
      "reduce in c can't support channel blocking.",
      "direct:",
  };
  for (const char* p : prefixes) {
    if (text.rfind(p, 0) == 0) return true;
  }
  return false;
}

using compiler_test::Random;

std::string Describe(const BaseOpParam& p, const IOData& io) {
  auto shape = [](const HxShape& s) {
    return std::to_string(s.depth) + "x" + std::to_string(s.height) + "x" + std::to_string(s.width) + "x" +
           std::to_string(s.channel);
  };
  return "in " + shape(p.input0.shape) + " in1 " + shape(p.input1.shape) + " out " + shape(p.output.shape) +
         " dtype " + std::to_string(p.input0.dtype) + "/" + std::to_string(p.output.dtype) + " ram " +
         std::to_string(io.input.ram_size) + "/" + std::to_string(io.extra_input.ram_size) + "/" +
         std::to_string(io.output.ram_size) + " out mode " + std::to_string(io.output.ram_mode);
}

// The op's transfers as the fronts give them: whole tensors, RAM from far too
// small to more than enough (rarely none); sometimes the output must fit too.
template <typename P>
void FillOp(Random& r, P& param, IOData& io, HxShape in, HxShape in1, HxShape out, uint32_t dtype,
            uint32_t out_dtype) {
  auto op = compiler_test::MakeRecordOp<P>(in, out, dtype, 0, 64, out_dtype);
  param = op.param;
  io = op.io;
  auto ram = [&](uint64_t bytes) { return uint32_t(r.Pick(0, 19) == 0 ? 0 : r.Pick(1, int(bytes) * 5 / 4 + 1)); };
  io.input.ram_size = ram(TensorBytes(in, dtype));
  const uint64_t in1_bytes = TensorBytes(in1, dtype);
  if (in1_bytes != 0) {
    param.input1.dtype = dtype;
    param.input1.shape = in1;
    // Only the driving operand is cut to its RAM: a second input of the same
    // extents gets the same RAM as the first, or a larger one, a broadcast
    // one at least its whole extent.
    const bool same = in1_bytes == TensorBytes(in, dtype);
    const uint32_t in1_ram = same ? io.input.ram_size + uint32_t(r.Pick(0, 1) * r.Pick(0, int(in1_bytes)))
                                  : std::max<uint32_t>(io.input.ram_size, uint32_t(in1_bytes));
    io.extra_input = compiler_test::CallerTensor(0x20000000, uint32_t(in1_bytes), 1, in1_ram);
  }
  if (r.Pick(0, 2) == 0) {
    io.output.ram_mode = 2;
    io.output.ram_size = ram(TensorBytes(out, param.output.dtype));
  }
}

HxShape RandomShape(Random& r) {
  // One depth slice: the vector engine's capacities and row runs are those of one plane.
  return HxShape{1, r.Pick(0, 3) == 0 ? 1 : r.Pick(1, 30), r.Pick(1, 40), r.Pick(1, 80)};
}

uint32_t RandomDType(Random& r) { return uint32_t(r.Pick(1, 4)); }

// Runs one tiling and checks its outcome; true when the op was split.
template <typename Block, typename P>
bool TileAndCheck(Block& block, const P& param, const IOData& io, uint8_t pf) {
  const auto run = compiler_test::RunRejectable([&] { block.BlockingProcess(&param, io, pf); });
  if (run.rejected) {
    EXPECT_TRUE(IsVeReport(run.text)) << run.text;
    return false;
  }
  EXPECT_EQ(CheckBlocks(param, io, block.block_list), "");
  return block.block_list.size() > 1;
}

TEST(VeBlocking, RandomAluOpsTileIntoCheckedListsOrAReport) {
  Random r(20261217);
  int blocked = 0;
  for (int n = 0; n < 1500; ++n) {
    const HxShape in = RandomShape(r);
    // The second input: the same extents, broadcast along H, or none.
    HxShape in1 = in;
    const int kind = r.Pick(0, 2);
    if (kind == 1) in1.height = 1;
    if (kind == 2) in1 = HxShape{1, 0, 0, 1};
    AluParam param;
    IOData io;
    const uint32_t dtype = RandomDType(r);
    FillOp(r, param, io, in, in1, in, dtype, dtype);
    param.input0.data_mode = r.Pick(0, 3) == 0 ? 2 : 0;
    const uint8_t pfs[] = {1, 4, 32};
    SCOPED_TRACE(testing::Message() << "case " << n << ": " << Describe(param, io));
    AluBlock block;
    if (TileAndCheck(block, param, io, pfs[r.Pick(0, 2)])) ++blocked;
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(blocked, 0);
}

TEST(VeBlocking, RandomCastsTileIntoCheckedListsOrAReport) {
  Random r(1217);
  int blocked = 0;
  for (int n = 0; n < 1500; ++n) {
    const HxShape in = RandomShape(r);
    CastParam param;
    IOData io;
    FillOp(r, param, io, in, HxShape{1, 0, 0, 1}, in, RandomDType(r), RandomDType(r));
    param.cast_type = r.Pick(1, 2);
    SCOPED_TRACE(testing::Message() << "case " << n << ": " << Describe(param, io));
    VeBlock block;
    if (TileAndCheck(block, param, io, 32)) ++blocked;
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(blocked, 0);
}

TEST(VeBlocking, RandomReductionsOverWTileIntoCheckedListsOrAReport) {
  Random r(2026);
  int blocked = 0;
  for (int n = 0; n < 1500; ++n) {
    const HxShape in = RandomShape(r);
    const HxShape out{in.depth, in.height, 1, in.channel};
    ReduceFPParam param;
    IOData io;
    FillOp(r, param, io, in, HxShape{1, 0, 0, 1}, out, 3, 3);
    param.reduce_dir = 2;
    SCOPED_TRACE(testing::Message() << "case " << n << ": " << Describe(param, io));
    ReduceFPBlock block;
    if (TileAndCheck(block, param, io, 32)) ++blocked;
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(blocked, 0);
}

}  // namespace
