// Gather, GatherNd, Transpose, Where, the strided slices and the paddings:
// the strided-slice rule's worked table and its refusals, the kernel's
// extents, the failure tables of Run (nothing is written when a call is
// refused), the slice state kept between derivation and Run, and the padding
// fill around the task-pool threshold. Values over many shapes and types are
// compared with numpy in test_gather_ops.py and test_slice_pad_ops.py.
#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/strided_slice.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace {

using Shapes = std::vector<std::vector<long>>;
using cpu_op::StridedSliceState;

// The attribute string is parsed under the name "layer", which is why many expected messages below
// begin with "layer :". EXPECT is used because ASSERT needs a function returning void, so an
// unknown key is recorded as a failure and null goes back to the caller.
std::shared_ptr<OpPlugin> Make(const std::string& key, const std::string& attr) {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  if (op) {
    EXPECT_TRUE(op->ParserConfig({"layer", attr})) << key;
  }
  return op;
}

// The rule on one request: output shape, begin, end, strides as stored.
struct RuleRow {
  // Entry i of begin, end and stride belongs to axes[i]. Axes may be negative, and the three lists
  // may be longer than axes; the surplus entries have no effect.
  std::vector<long> shape, axes, begin, end, stride;
  // These lists have one entry per input dimension, not per named axis. Slicing axis -1 of [2, 3,
  // 4] from 1 to 4 by 2 stores begin {0, 0, 1}, end {2, 3, 4} and strides {1, 1, 2}, so dimensions
  // that are not named are taken whole.
  std::vector<long> out, b, e, s;
  // The flag follows the requested strides, not the stored ones. Strides {1, 2} for a single axis
  // expect false although the stored stride is 1, and begin 0, end -10, stride 1 expects true
  // although the stored stride is 0.
  bool simple;
};

// Each derived state is fed back into the kernel's extent computation, so two calculations of the
// output length have to agree: 2 to 8 by 3 takes elements 2 and 5, length 2 in both.
TEST(StridedSliceRule, WorkedTable) {
  // With a positive stride negative bounds count from the end, and -15 over extent 10 lands on 5
  // (-15 + 2 * 10), not on 0. An empty result stores 0 for begin, end and stride. With a negative
  // stride, -1 means the place before element 0, so 9 down to -1 takes all ten elements, and an
  // empty result keeps its stride. Stride 7 over 1 to 5 is stored as 5 and still takes one
  // element.
  const RuleRow rows[] = {
      {{10}, {0}, {2}, {8}, {3}, {2}, {2}, {8}, {3}, false},
      {{10}, {0}, {-3}, {-1}, {1}, {2}, {7}, {9}, {1}, true},
      {{10}, {0}, {-15}, {10}, {1}, {5}, {5}, {10}, {1}, true},
      {{10}, {0}, {0}, {-1}, {1}, {9}, {0}, {9}, {1}, true},
      {{10}, {0}, {0}, {-10}, {1}, {0}, {0}, {0}, {0}, true},
      {{10}, {0}, {0}, {100}, {1}, {10}, {0}, {10}, {1}, true},
      {{10}, {0}, {4}, {2}, {1}, {0}, {0}, {0}, {0}, true},
      {{10}, {0}, {12}, {15}, {1}, {0}, {0}, {0}, {0}, true},
      {{10}, {0}, {8}, {2}, {-2}, {3}, {8}, {2}, {-2}, false},
      {{10}, {0}, {9}, {-1}, {-1}, {10}, {9}, {-1}, {-1}, false},
      {{10}, {0}, {2}, {5}, {-1}, {0}, {0}, {0}, {-1}, false},
      {{10}, {0}, {3}, {3}, {-1}, {0}, {0}, {0}, {-1}, false},
      {{10}, {0}, {1}, {5}, {7}, {1}, {1}, {5}, {5}, false},
      {{3}, {0}, {-7}, {-1}, {2}, {0}, {0}, {0}, {0}, false},
      {{2, 3, 4}, {-1}, {1}, {4}, {2}, {2, 3, 2}, {0, 0, 1}, {2, 3, 4}, {1, 1, 2}, false},
      {{2, 3}, {}, {}, {}, {}, {2, 3}, {0, 0}, {2, 3}, {1, 1}, true},
      {{5}, {0}, {1, 7}, {3, 7}, {1, 2}, {2}, {1}, {3}, {1}, false},
      // Negative-stride begin and end are clamped into [-1, n - 1] first, so
      // the derived length is the number of elements the kernel writes.
      {{10}, {0}, {12}, {5}, {-1}, {4}, {9}, {5}, {-1}, false},
      {{10}, {0}, {-1}, {-5}, {-1}, {0}, {0}, {0}, {-1}, false},
      {{10}, {0}, {15}, {-9}, {-3}, {4}, {9}, {-1}, {-3}, false},
      // An axis of length 0 has no element to take, whatever begin says.
      {{0, 2}, {0}, {-1}, {0}, {1}, {0, 2}, {0, 0}, {0, 2}, {0, 1}, true},
      {{0, 2}, {0}, {5}, {-9223372036854775807L}, {1}, {0, 2}, {0, 0}, {0, 2}, {0, 1}, true},
  };
  for (const auto& r : rows) {
    StridedSliceState state;
    std::vector<long> out;
    // One row names no axis and has empty lists. Element 0 of an empty vector must not be read, so
    // the label falls back to 0.
    const std::string what = "begin " + std::to_string(r.begin.empty() ? 0 : r.begin[0]) + " end " +
                             std::to_string(r.end.empty() ? 0 : r.end[0]);
    // A refusal ends the test here, because the comparisons that follow would only report on lists
    // that were not filled.
    ASSERT_TRUE(cpu_op::DeriveStridedSlice(r.axes, r.begin, r.end, r.stride, r.shape, "ss", &state, &out)) << what;
    EXPECT_EQ(out, r.out) << what;
    EXPECT_EQ(state.begin, r.b) << what;
    EXPECT_EQ(state.end, r.e) << what;
    EXPECT_EQ(state.strides, r.s) << what;
    EXPECT_EQ(state.is_simple_slice, r.simple) << what;
    // The kernel writes exactly the derived extents.
    std::vector<long> extents;
    // The stored values pass through the kernel's own clamping, so they must be stable under it: a
    // stored end of -1 with stride -1 must still mean one before element 0 and give 10 elements
    // from begin 9.
    ASSERT_TRUE(cpu_op::StridedSliceExtents(r.shape, state, &extents)) << what;
    EXPECT_EQ(extents, out) << what;
  }
}

// The message names the axis as the caller wrote it: axes {1, -1} on rank 2 both mean axis 1, and
// the second is reported as -1. Lists shorter than axes are refused, while the worked table
// accepts longer ones. A negative dimension is refused even if another axis is the one being
// sliced.
TEST(StridedSliceRule, RefusedRequests) {
  const struct {
    std::vector<long> shape, axes, begin, end, stride;
    std::string printed;
  } rows[] = {
      {{4, 6}, {2}, {0}, {1}, {1}, "ss : axis 2 is out of range for rank 2!\n"},
      {{4, 6}, {-3}, {0}, {1}, {1}, "ss : axis -3 is out of range for rank 2!\n"},
      {{4, 6}, {1, -1}, {0, 0}, {1, 1}, {1, 1}, "ss : axis -1 is named twice!\n"},
      {{4, 6}, {0, 1}, {0}, {1, 1}, {1, 1}, "ss : 2 axes need as many begin, end and stride entries, got 1, 2 and 2!\n"},
      {{4, 6}, {0}, {0}, {3}, {0}, "ss : the stride of axis 0 is 0!\n"},
      {{}, {0}, {0}, {1}, {1}, "ss : axis 0 is out of range for rank 0!\n"},
      {{4, -6}, {0}, {0}, {1}, {1}, "ss : input dimension -6 is negative!\n"},
  };
  for (const auto& r : rows) {
    StridedSliceState state;
    // Both results start with a marker, so a derivation that cleared or partly filled them before
    // it found the error would fail the last two comparisons.
    state.begin = {7};
    std::vector<long> out = {9};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cpu_op::DeriveStridedSlice(r.axes, r.begin, r.end, r.stride, r.shape, "ss", &state, &out));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    EXPECT_EQ(state.begin, std::vector<long>({7}));
    EXPECT_EQ(out, std::vector<long>({9}));
  }
}

// The kernel's own clamping on one axis of extent 10, and what it refuses.
TEST(StridedSliceKernel, ExtentsAndSelection) {
  // Unlike the derivation, the kernel does not count negative bounds from the end: begin -5 with
  // stride 2 is clamped to 0 and takes 0 and 2 before end 4. With stride -3, 15 down to -9 becomes
  // 9 down to -1 and takes 9, 6, 3, 0. A zero stride passes where the range is empty, as in 4 to
  // 4, and a stride longer than the range still takes the first element.
  const struct {
    long b, e, s;
    std::vector<int> taken;
  } rows[] = {
      {0, 10, 3, {0, 3, 6, 9}}, {9, 0, -4, {9, 5, 1}}, {9, -1, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {15, -9, -3, {9, 6, 3, 0}}, {-5, 4, 2, {0, 2}}, {12, 20, 2, {}}, {2, 8, -1, {}}, {-1, 5, -1, {}},
      {1, 9, 100, {1}}, {8, 2, -100, {8}}, {4, 4, 0, {}},
  };
  Eigen::ThreadPoolDevice& device = *GetEngineCPU(0);
  std::vector<int> x(10);
  // Element i holds i, so the taken lists give both the chosen positions and the expected values,
  // and no value equals the filler -1.
  for (int i = 0; i < 10; ++i) x[static_cast<size_t>(i)] = i;
  for (const auto& r : rows) {
    // The flag is false so that bounds outside the input reach the clamping. With the flag set,
    // the refused rows below expect an end of 11 on extent 10 to be rejected.
    StridedSliceState state{{r.b}, {r.e}, {r.s}, false};
    std::vector<long> extents;
    ASSERT_TRUE(cpu_op::StridedSliceExtents({10}, state, &extents)) << r.b << " " << r.e << " " << r.s;
    ASSERT_EQ(extents[0], static_cast<long>(r.taken.size())) << r.b << " " << r.e << " " << r.s;
    // The longest row takes ten elements, so at least two fillers remain behind every result to
    // reveal an overrun.
    std::vector<int> out(12, -1);
    // The 4 is the element size in bytes, matching int; the int16_t block below passes 2.
    ASSERT_TRUE(cpu_op::StridedSliceByRank(device, x.data(), out.data(), 4, {10}, state));
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + extents[0]), r.taken);
    EXPECT_EQ(std::count(out.begin() + extents[0], out.end(), -1), 12 - extents[0]) << "written past the extent";
  }
  // Unit-stride block of a rank-5 input: element (a, b, c, e, f) is input
  // element (a, b, c + 1, e, f + 2).
  std::vector<int16_t> in(120);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i);
  // The block has extents 1, 2, 2, 4 and 3, which makes the 48 elements that got can hold.
  StridedSliceState block{{0, 0, 1, 0, 2}, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, true};
  std::vector<int16_t> got(48, -1);
  ASSERT_TRUE(cpu_op::StridedSliceByRank(device, in.data(), got.data(), 2, {1, 2, 3, 4, 5}, block));
  // The first dimension has extent 1 and needs no loop. The first result comes from input (1 * 4 +
  // 0) * 5 + 2 = 22, the last from ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119, the final input element.
  for (int b = 0; b < 2; ++b)
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 4; ++e)
        for (int f = 0; f < 3; ++f)
          EXPECT_EQ(got[static_cast<size_t>(((b * 2 + c) * 4 + e) * 3 + f)],
                    in[static_cast<size_t>(((b * 3 + c + 1) * 4 + e) * 5 + f + 2)]);
  // Refused, nothing written: a block outside the input, a zero stride on a
  // non-empty axis, short lists, ranks 0 and 8, an element size of 3.
  std::vector<int> out(12, -1);
  // Begin 5 with end 2 is refused when the flag is set, whereas crossed bounds without the flag
  // simply came out empty above. The rank-8 row describes a single element, so its rank is the
  // only reason to refuse it.
  const struct {
    std::vector<long> dims;
    StridedSliceState state;
    long elem;
  } refused[] = {
      {{10}, {{2}, {11}, {1}, true}, 4}, {{10}, {{5}, {2}, {1}, true}, 4}, {{10}, {{1}, {5}, {0}, false}, 4},
      {{2, 5}, {{0}, {2}, {1}, false}, 4}, {{}, {{}, {}, {}, true}, 4},
      {std::vector<long>(8, 1), {std::vector<long>(8, 0), std::vector<long>(8, 1), std::vector<long>(8, 1), true}, 4},
      {{10}, {{0}, {3}, {1}, true}, 3},
  };
  // The rows share one output buffer that is not reset between them, so a write by any row is
  // still visible in the single comparison after the loop.
  for (const auto& r : refused) {
    EXPECT_FALSE(cpu_op::StridedSliceByRank(device, x.data(), out.data(), r.elem, r.dims, r.state));
  }
  EXPECT_EQ(out, std::vector<int>(12, -1));
}

// DynStrideSlice slices with what the derivation read: index tensors
// changed afterwards take effect at the next derivation only.
TEST(StrideSliceOps, StateBetweenDerivationAndRun) {
  auto op = Make("DynStrideSlice_float", "A:axes=[1]");
  std::vector<float> x(24);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  int32_t begin = 1;
  int16_t end = 6;
  int64_t stride = 2;
  // The order is data, begin, end, stride. Three integer widths are mixed and begin has shape [1,
  // 1], so each index tensor must be read by its own type. The tensors wrap the local variables,
  // so assigning to begin later changes what a new derivation would read.
  std::vector<Tensor> inputs = {Tensor(x.data(), {4, 6}, HX_Float32, 0), Tensor(&begin, {1, 1}, HX_Int32, 0),
                                Tensor(&end, {1}, HX_Int16, 0), Tensor(&stride, {1}, HX_Int64, 0)};
  Shapes shapes;
  std::vector<Tensor> no_outputs;
  testing::internal::CaptureStdout();
  // No slice has been kept yet, so Run refuses although the inputs hold every value it would need.
  EXPECT_FALSE(op->Run(inputs, no_outputs));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "layer : no slice was derived for an input of rank 2!\n");
  // Columns 1, 3 and 5 lie in 1 to 6 by 2, so each of the four rows yields three elements.
  ASSERT_TRUE(op->DynamicShapeDerived(inputs, shapes));
  EXPECT_EQ(shapes, Shapes({{4, 3}}));
  // Read afresh, the inputs would now select columns 0 to 5, which is 24 elements for a buffer of
  // 12. Run must use the kept slice, hence the expected first row 1, 3, 5.
  begin = 0;
  stride = 1;
  std::vector<float> out(12, -1.0f);
  std::vector<Tensor> outputs = {Tensor(out.data(), {4, 3}, HX_Float32, 0)};
  ASSERT_TRUE(op->Run(inputs, outputs));
  EXPECT_EQ(out, std::vector<float>({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}));

  // A refused derivation keeps the earlier state; Run refuses another rank
  // and an output of another shape, writing nothing.
  int64_t zero = 0;
  std::vector<Tensor> zero_stride = inputs;
  zero_stride[3] = Tensor(&zero, {1}, HX_Int64, 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(op->DynamicShapeDerived(zero_stride, shapes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "layer : the stride of axis 1 is 0!\n");
  std::fill(out.begin(), out.end(), -1.0f);
  // This is the proof that the slice survived: the result starts with 1 again, not with the 0 that
  // the current begin would select.
  ASSERT_TRUE(op->Run(inputs, outputs));
  EXPECT_EQ(out[0], 1.0f);
  std::fill(out.begin(), out.end(), -1.0f);
  std::vector<Tensor> rank3 = inputs;
  // The same 24 values are viewed as [2, 2, 6], so only the rank differs from the derived input.
  rank3[0] = Tensor(x.data(), {2, 2, 6}, HX_Float32, 0);
  std::vector<Tensor> wide = {Tensor(out.data(), {4, 2}, HX_Float32, 0)};
  // One capture spans both calls, so the expected text holds their messages in call order.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(op->Run(rank3, outputs));
  EXPECT_FALSE(op->Run(inputs, wide));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "layer : no slice was derived for an input of rank 3!\n"
            "layer : output 0 has shape [4, 2], [4, 3] was derived!\n");
  EXPECT_EQ(out, std::vector<float>(12, -1.0f));
  testing::internal::CaptureStdout();
  // Shapes alone carry no begin, end or stride values, so this path has nothing to derive from.
  EXPECT_FALSE(op->ShapeDerived({{4, 6}}, shapes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DynStrideSliceOpImpl param from tensor, can't shape derived!\n");
}

// One refused Run: the words printed, and the output left as it was.
struct RunFailRow {
  const char* what;
  std::string key, attr;
  std::vector<Tensor> inputs;
  std::vector<long> out_shape;
  HX_DataType out_type;
  // Compared as the whole text, so an empty string demands a silent refusal, as in the row without
  // an axis.
  std::string printed;
};

TEST(GatherOps, RunFailureTable) {
  static float data[24] = {};
  static float out[64];
  // For extent 3, index 0 is valid and 3 is not. Since the output must stay untouched, the indices
  // have to be checked before the first row is copied.
  static int64_t idx64[] = {0, 3};
  // This is 2^32 + 1. Cut to 32 bits it would become 1, a valid index, so the check has to be made
  // on the 64-bit value.
  static int64_t wrap[] = {4294967297L};
  static int32_t idx32[] = {-4};
  // The value 1 is in range for extent 3, so the type is the only reason to refuse it.
  static int16_t idx16[] = {1};
  static int64_t depth8[8] = {};
  // Three of the six bytes are non-zero, so Where needs three rows of two coordinates: [2, 2]
  // lacks a row and [3, 1] lacks a column.
  static uint8_t bools[] = {0, 255, 7, 0, 1, 0};
  const RunFailRow rows[] = {
      {"index D", "Gather_float", "I:axis=0", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx64, {2}, HX_Int64, 0)},
       {2, 8}, HX_Float32, "Index out of bounds! index: 3, limit: 2!\n"},
      {"index -D-1", "Gather_float", "I:axis=0", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx32, {1}, HX_Int32, 0)},
       {1, 8}, HX_Float32, "Index out of bounds! index: -4, limit: 2!\n"},
      {"64-bit wrap", "Gather_float", "I:axis=-1", {Tensor(data, {8, 3}, HX_Float32, 0), Tensor(wrap, {1}, HX_Int64, 0)},
       {8, 1}, HX_Float32, "Index out of bounds! index: 4294967297, limit: 2!\n"},
      {"int16 indices", "Gather_float", "I:axis=0", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx16, {1}, HX_Int16, 0)},
       {1, 8}, HX_Float32, "layer : indices must be int32 or int64, not type 3!\n"},
      {"rank-0 data", "Gather_float", "I:axis=0", {Tensor(data, {}, HX_Float32, 0), Tensor(idx64, {1}, HX_Int64, 0)},
       {1}, HX_Float32, "gather input shape size(0) and axis(0) settings parameter conflicted!\n"},
      {"axis once from the end", "Gather_float", "I:axis=-3",
       {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx64, {1}, HX_Int64, 0)}, {1, 8}, HX_Float32,
       "gather input shape size(2) and axis(-3) settings parameter conflicted!\n"},
      {"no axis", "Gather_float", "", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx64, {1}, HX_Int64, 0)}, {1, 8},
       HX_Float32, ""},
      {"output shape", "Gather_float", "I:axis=0", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx64, {1}, HX_Int64, 0)},
       {8}, HX_Float32, "layer : output 0 has shape [8], [1, 8] was derived!\n"},
      {"GatherNd depth 8", "GatherNd_float", "",
       {Tensor(data, std::vector<long>(8, 1), HX_Float32, 0), Tensor(depth8, {1, 8}, HX_Int64, 0)}, {1}, HX_Float32,
       "Only indices.shape[-1] values between 1 and 7 are currently supported.  Requested rank: 8!\n"},
      {"GatherNd rank-0 indices", "GatherNd_float", "", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx64, {}, HX_Int64, 0)},
       {3, 8}, HX_Float32, "layer : indices of rank 0 hold no index tuple!\n"},
      {"GatherNd depth above rank", "GatherNd_float", "",
       {Tensor(data, {3}, HX_Float32, 0), Tensor(idx64, {1, 2}, HX_Int64, 0)}, {1}, HX_Float32,
       "layer : index depth 2 is above the params rank 1!\n"},
      {"GatherNd int16", "GatherNd_float", "", {Tensor(data, {3, 8}, HX_Float32, 0), Tensor(idx16, {1, 1}, HX_Int16, 0)},
       {1, 8}, HX_Float32, "layer : indices must be int32 or int64, not type 3!\n"},
      {"Transpose rank 9", "Transpose_float", "A:perm=[8,7,6,5,4,3,2,1,0]",
       {Tensor(data, std::vector<long>(9, 1), HX_Float32, 0)}, std::vector<long>(9, 1), HX_Float32,
       "no suppert dim: 9!\n"},
      {"Transpose perm", "Transpose_float", "A:perm=[1,1]", {Tensor(data, {3, 8}, HX_Float32, 0)}, {8, 3}, HX_Float32,
       "layer : perm [1, 1] is not a permutation of the 2 input axes!\n"},
      {"Where short output", "Where", "", {Tensor(bools, {2, 3}, HX_Bool, 0)}, {2, 2}, HX_Int32,
       "layer : output [2, 2] cannot hold 3 rows of 2 coordinates!\n"},
      {"Where narrow output", "Where", "", {Tensor(bools, {2, 3}, HX_Bool, 0)}, {3, 1}, HX_Int32,
       "layer : output [3, 1] cannot hold 3 rows of 2 coordinates!\n"},
      {"Where rank 0", "Where", "", {Tensor(bools, {}, HX_Bool, 0)}, {0, 0}, HX_Int32, "unsupported dims: 0\n"},
  };
  for (const auto& r : rows) {
    // Run is called without a derivation before it, so it has to find each of these errors by
    // itself.
    auto op = Make(r.key, r.attr);
    // The data array is all zeros while the filler is 5, so even one copied element would lower
    // the count below 64.
    std::fill(out, out + 64, 5.0f);
    std::vector<Tensor> outputs = {Tensor(out, r.out_shape, r.out_type, 0)};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(op->Run(r.inputs, outputs)) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.what;
    EXPECT_EQ(std::count(out, out + 64, 5.0f), 64) << r.what << ": the output was written";
  }
}

TEST(GatherOps, WhereCountsEveryNonZeroByte) {
  // As signed bytes 255 and 128 would be negative, and neither equals 1, so a test for "greater
  // than 0" or "equal to 1" could miss them. The true bytes at 1, 3 and 5 have the coordinates (0,
  // 1), (1, 0) and (1, 2).
  uint8_t bytes[] = {0, 255, 0, 1, 0, 128};
  const std::vector<Tensor> in = {Tensor(bytes, {2, 3}, HX_Bool, 0)};
  auto op = Make("Where", "");
  Shapes shapes;
  ASSERT_TRUE(op->DynamicShapeDerived(in, shapes));
  EXPECT_EQ(shapes, Shapes({{3, 2}}));
  // Rows past the true elements keep what they held.
  std::vector<int32_t> out(10, -7);
  // An output with more rows than needed is accepted, unlike the short ones in the failure table.
  std::vector<Tensor> outputs = {Tensor(out.data(), {5, 2}, HX_Int32, 0)};
  ASSERT_TRUE(op->Run(in, outputs));
  EXPECT_EQ(out, std::vector<int32_t>({0, 1, 1, 0, 1, 2, -7, -7, -7, -7}));
  // The number of rows depends on the data, so a null data pointer has to be refused.
  EXPECT_FALSE(op->DynamicShapeDerived({Tensor(nullptr, {2, 3}, HX_Bool, 0)}, shapes));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(op->ShapeDerived({{2, 3}}, shapes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WhereOp output dim 0 from tensor cannot shape derived!\n");
}

// An empty data input makes the whole output the pad value; from 5,000
// elements on the fill is split over the task pool. Each size must equal the
// serial fill, and nothing past the output may change.
TEST(PadOps, FillAroundThePoolThreshold) {
  for (long n : {4999L, 5000L, 5001L}) {
    for (const char* key : {"Pad_int16_t", "CeilPad_int16_t"}) {
      const bool ceil = std::string(key) == "CeilPad_int16_t";
      // Pad grows an empty [0, n] input by one row to [1, n]. CeilPad starts from [1, n] and keeps
      // it. Either way there are n elements to fill.
      auto op = Make(key, ceil ? "A:ceil_size=[1,0]" : "A:pad_size=[1,0,0,0]");
      const int16_t value = -3;
      const std::vector<long> data_shape = {ceil ? 1 : 0, n};
      // CeilPad's data has elements but no data pointer: filled as empty.
      std::vector<Tensor> inputs = {Tensor(nullptr, data_shape, HX_Int16, 0),
                                    Tensor(const_cast<int16_t*>(&value), {1}, HX_Int16, 0)};
      Shapes shapes;
      ASSERT_TRUE(op->DynamicShapeDerived(inputs, shapes)) << key;
      ASSERT_EQ(shapes, Shapes({{1, n}})) << key;
      // Filler 9 differs from the pad value -3, so a gap between two tasks and a write into the 64
      // spare elements both break the comparison.
      std::vector<int16_t> buffer(static_cast<size_t>(n) + 64, 9);
      std::vector<Tensor> outputs = {Tensor(buffer.data(), {1, n}, HX_Int16, 0)};
      ASSERT_TRUE(op->Run(inputs, outputs)) << key << " " << n;
      std::vector<int16_t> serial(static_cast<size_t>(n) + 64, 9);
      std::fill(serial.begin(), serial.begin() + n, value);
      EXPECT_EQ(buffer, serial) << key << " " << n;
    }
  }
}

TEST(PadOps, RunRefusesWhatDoesNotFit) {
  std::vector<float> x(20, 1.0f);
  float value = 0.5f;
  // Eight bytes where the float instance needs four. That row pads by zero, so its output shape is
  // right and the width is the only reason to refuse.
  double wide = 0.5;
  // Two widths for each of two axes. With axes=[0,2] the second pair would go to axis 2, which an
  // input of rank 2 does not have.
  int32_t widths[] = {1, 1, 2, 2};
  // Filled once for all rows, since each of them must leave the 64 elements as they are.
  std::vector<float> out(64, 5.0f);
  const struct {
    const char* what;
    std::string key, attr;
    std::vector<Tensor> inputs;
    std::vector<long> out_shape;
    std::string printed;
  } rows[] = {
      {"pad value of another width", "Pad_float", "A:pad_size=[0,0,0,0]",
       {Tensor(x.data(), {4, 5}, HX_Float32, 0), Tensor(&wide, {1}, HX_Float64, 0)}, {4, 5},
       "layer : the pad value input must hold one element of 4 bytes!\n"},
      {"output of the unpadded shape", "Pad_float", "A:pad_size=[1,0,0,0]",
       {Tensor(x.data(), {4, 5}, HX_Float32, 0), Tensor(&value, {1}, HX_Float32, 0)}, {4, 5},
       "layer : output 0 has shape [4, 5], [5, 5] was derived!\n"},
      {"DynPad with 2 inputs", "DynPad_float", "",
       {Tensor(x.data(), {4, 5}, HX_Float32, 0), Tensor(&value, {1}, HX_Float32, 0)}, {4, 5},
       "layer should take exactly 3 input tensors! The current input is 2 tensors\n"},
      {"DynPad widths routed to a missing axis", "DynPad_float", "A:axes=[0,2]",
       {Tensor(x.data(), {4, 5}, HX_Float32, 0), Tensor(&value, {1}, HX_Float32, 0), Tensor(widths, {4}, HX_Int32, 0)},
       {6, 5}, "layer : pad axis 2 is out of range for rank 2!\n"},
      {"rank 7", "CeilPad_float", "A:ceil_size=[]",
       {Tensor(x.data(), std::vector<long>(7, 1), HX_Float32, 0), Tensor(&value, {1}, HX_Float32, 0)},
       std::vector<long>(7, 1), "No support dims: 7\n"},
  };
  for (const auto& r : rows) {
    auto op = Make(r.key, r.attr);
    std::vector<Tensor> outputs = {Tensor(out.data(), r.out_shape, HX_Float32, 0)};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(op->Run(r.inputs, outputs)) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.what;
    EXPECT_EQ(std::count(out.begin(), out.end(), 5.0f), 64) << r.what;
  }
  // Rank 0 is copied.
  auto op = Make("Pad_float", "A:pad_size=[]");
  // The input 4.0 differs from the pad value 0.5 and from the filler 5.0, so the result can only
  // have come from the data.
  float scalar = 4.0f;
  std::vector<Tensor> outputs = {Tensor(out.data(), {}, HX_Float32, 0)};
  ASSERT_TRUE(op->Run({Tensor(&scalar, {}, HX_Float32, 0), Tensor(&value, {1}, HX_Float32, 0)}, outputs));
  EXPECT_EQ(out[0], 4.0f);
}

// The bare key of each family creates the float instance.
TEST(GatherSlicePadKeys, BareKeysCreateTheFloatInstance) {
  for (const char* op : {"Gather", "GatherNd", "Transpose", "StrideSlice", "DynStrideSlice", "Pad", "DynPad", "CeilPad"}) {
    auto bare = CreateOpPlugin(op);
    ASSERT_NE(bare, nullptr) << op;
    // Applied to the dereferenced pointer, typeid gives the class of the created object, so two
    // instances can be told apart without running them.
    EXPECT_EQ(typeid(*bare), typeid(*CreateOpPlugin(std::string(op) + "_float"))) << op;
    // Without this check the comparison above would also pass if every key created the same class.
    EXPECT_NE(typeid(*bare), typeid(*CreateOpPlugin(std::string(op) + "_double"))) << op;
  }
  EXPECT_NE(CreateOpPlugin("Where"), nullptr);
  // Where has no element type in its key, and an unknown key gives null.
  EXPECT_EQ(CreateOpPlugin("Where_uint8_t"), nullptr);
}

}  // namespace
