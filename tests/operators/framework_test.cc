// Framework helpers: input-count check, axis normalisation, broadcast plans,
// tensor views, scratch tensors, index helpers and the Eigen compute pools.
#define EIGEN_USE_THREADS
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/tensor_views.h"
#include "cpu_op/thread_pool_device.h"
#include "partner_probe.h"

namespace {

// Returns n tensors that all point at one buffer. The buffer is static because a Tensor refers to
// memory it was given, so a local array would be gone by the time the caller uses the result.
std::vector<Tensor> Tensors(size_t n) {
  static float data[4];
  return std::vector<Tensor>(n, Tensor(data, {1}, HX_Float32, 0));
}

// One call and its expected outcome. mode is a plain int so that a row can hold a value outside
// the named modes, and printed is the complete stdout text, empty when the check passes.
struct CountRow {
  size_t k;
  int n;
  int mode;
  bool ok;
  std::string printed;
};

TEST(CheckTensorCount, Table) {
  // With n = -1, five tensors fail AT_LEAST and pass AT_MOST, as in an unsigned comparison, where
  // -1 becomes the largest value. Mode 7 is refused and its message has no comparison word, hence
  // the two spaces after "take".
  const CountRow rows[] = {
      {2, 2, EXACTLY, true, ""},
      {3, 2, EXACTLY, false, "conv_3 should take exactly 2 input tensors! The current input is 3 tensors\n"},
      {1, 2, EXACTLY, false, "conv_3 should take exactly 2 input tensors! The current input is 1 tensors\n"},
      {0, 0, EXACTLY, true, ""},
      {0, 1, AT_LEAST, false, "conv_3 should take at least 1 input tensors! The current input is 0 tensors\n"},
      {3, 2, GREATER_THAN, true, ""},
      {2, 2, GREATER_THAN, false, "conv_3 should take greater than 2 input tensors! The current input is 2 tensors\n"},
      {2, 2, AT_MOST, true, ""},
      {2, 2, LESS_THAN, false, "conv_3 should take less than 2 input tensors! The current input is 2 tensors\n"},
      {5, -1, AT_LEAST, false, "conv_3 should take at least -1 input tensors! The current input is 5 tensors\n"},
      {5, -1, AT_MOST, true, ""},
      {2, 2, 7, false, "conv_3 should take  2 input tensors! The current input is 2 tensors\n"},
  };
  for (const auto& r : rows) {
    // GoogleTest allows one stdout capture at a time, so each must be read back before the next
    // row starts. A failed EXPECT in between prints into the capture, so the text comparison then
    // fails too.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckTensorCount(Tensors(r.k), r.n, "conv_3", static_cast<CompareMode>(r.mode)), r.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.k << " " << r.n << " " << r.mode;
  }
}

// A null data pointer fails for shape {2}, as input or as output, but an input of shape {0} may
// have one because it has no elements.
TEST(CheckInputsOutputs, RefusesMissingOutputsAndData) {
  float x[2];
  const std::vector<Tensor> in = {Tensor(x, {2}, HX_Float32, 0)};
  const std::vector<Tensor> no_data = {Tensor(nullptr, {2}, HX_Float32, 0)};
  const std::vector<Tensor> empty_no_data = {Tensor(nullptr, {0}, HX_Float32, 0)};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cpu_op::CheckInputsOutputs(in, 1, EXACTLY, in, 1, "op"));
  EXPECT_TRUE(cpu_op::CheckInputsOutputs(empty_no_data, 1, EXACTLY, in, 1, "op"));
  EXPECT_FALSE(cpu_op::CheckInputsOutputs(in, 1, EXACTLY, {}, 1, "op"));
  EXPECT_FALSE(cpu_op::CheckInputsOutputs(no_data, 1, EXACTLY, in, 1, "op"));
  EXPECT_FALSE(cpu_op::CheckInputsOutputs(in, 1, EXACTLY, no_data, 1, "op"));
  EXPECT_FALSE(cpu_op::CheckInputsOutputs(in, 2, EXACTLY, in, 1, "op"));
  const std::string out = testing::internal::GetCapturedStdout();
  // The capture spans several failing calls, so the two data messages are searched for instead of
  // comparing the whole text.
  EXPECT_NE(out.find("op : input 0 has no data!"), std::string::npos);
  EXPECT_NE(out.find("op : output 0 has no data!"), std::string::npos);
}

// A negative axis counts from the end: with rank 3, -1 becomes 2 and -3 becomes 0. There is no
// modulo, so -4 gives -1 and -7 gives -4, both still out of range. Rank 0 has no valid axis, not
// even 0.
TEST(NormalizeAxis, AddsTheRankOnceThenChecks) {
  struct Row { long axis, rank; bool ok; long want; };
  const Row rows[] = {{0, 3, true, 0}, {2, 3, true, 2}, {-1, 3, true, 2}, {-3, 3, true, 0},
                      {3, 3, false, 0}, {-4, 3, false, 0}, {-7, 3, false, 0}, {0, 0, false, 0}};
  for (const auto& r : rows) {
    // No row expects -99, so finding it afterwards proves that a refused axis leaves the output
    // variable unwritten.
    long got = -99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cpu_op::NormalizeAxis(r.axis, r.rank, "op", &got), r.ok) << r.axis << " " << r.rank;
    const std::string out = testing::internal::GetCapturedStdout();
    if (r.ok) {
      EXPECT_EQ(got, r.want);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(got, -99);
      // The message quotes the axis as the caller passed it, before the rank is added.
      EXPECT_EQ(out, "op : axis " + std::to_string(r.axis) + " is out of range for rank " + std::to_string(r.rank) + "!\n");
    }
  }
}

// lf and rf are repeat factors. The shorter shape is padded with leading 1s and then multiplied by
// its factors: {3} against {2, 3} becomes {1, 3}, and factors {2, 1} turn that into {2, 3}. need
// is true whenever the two shapes differ, even if all factors are 1, as for {1, 3} against {3}.
struct PlanRow {
  std::vector<long> lhs, rhs, out, lf, rf;
  bool need;
  std::string printed;
};

TEST(BroadcastOpShape, Table) {
  // Size 0 broadcasts against 1: {0} with {1} yields {0} through a factor of 0 on the right. A
  // mismatched dimension is left out of the result, so {2, 3} with {4, 3} leaves {3}; out is a
  // real broadcast shape only when nothing was printed.
  const PlanRow rows[] = {
      {{2, 3}, {2, 3}, {2, 3}, {1, 1}, {1, 1}, false, ""},
      {{3}, {2, 3}, {2, 3}, {2, 1}, {1, 1}, true, ""},
      {{4, 1}, {1, 5}, {4, 5}, {1, 5}, {4, 1}, true, ""},
      {{1, 3}, {3}, {1, 3}, {1, 1}, {1, 1}, true, ""},
      {{}, {}, {}, {}, {}, false, ""},
      {{0}, {1}, {0}, {1}, {0}, true, ""},
      {{2, 3}, {4, 3}, {3}, {2, 1}, {4, 1}, true, "shape error dim[0], lhs[0] = 2, rhs[0] = 4!\n"},
      {{5}, {2, 3}, {2}, {}, {2}, true,
       "shape error dim[1], lhs[1] = 5, rhs[1] = 3!\nshape error dim[0], lhs[0] = 5, rhs[0] = 2!\n"
       "shape error dim[1], lhs[1] = 3, rhs[1] = 2!\n"},
  };
  for (const auto& r : rows) {
    testing::internal::CaptureStdout();
    cpu_op::BroadcastOpShape plan(r.lhs, r.rhs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    EXPECT_EQ(plan.out_shape, r.out);
    EXPECT_EQ(plan.lhs_factors, r.lf);
    EXPECT_EQ(plan.rhs_factors, r.rf);
    EXPECT_EQ(plan.need_broadcast, r.need);
    EXPECT_EQ(cpu_op::IsBroadcastCompatible(r.lhs, r.rhs), r.printed.empty());
    if (r.printed.empty()) {
      EXPECT_EQ(cpu_op::BroadcastShape(r.lhs, r.rhs), r.out);
      // Swapping the operands must not change the resulting shape.
      EXPECT_EQ(cpu_op::BroadcastShape(r.rhs, r.lhs), r.out);
      EXPECT_TRUE(cpu_op::IsBroadcastShape(r.lhs, r.rhs, r.out));
      EXPECT_TRUE(cpu_op::IsBroadcastShape(r.rhs, r.lhs, r.out));
      // An extra leading 1 keeps the element count but changes the rank, and that alone must be
      // refused: {1, 2, 3} is not the broadcast shape of two {2, 3} operands.
      std::vector<long> longer = r.out;
      longer.insert(longer.begin(), 1);
      EXPECT_FALSE(cpu_op::IsBroadcastShape(r.lhs, r.rhs, longer));
      // Enlarges one dimension at a time, so {4, 5} is tried as {5, 5} and {4, 6}. For the rank 0
      // row the loop does nothing.
      for (size_t k = 0; k < r.out.size(); ++k) {
        std::vector<long> other = r.out;
        ++other[k];
        EXPECT_FALSE(cpu_op::IsBroadcastShape(r.lhs, r.rhs, other)) << k;
      }
    }
  }
}

TEST(BroadcastOpShape, Convert) {
  // The expected value needs its extra parentheses: without them the preprocessor would split the
  // macro argument at the comma in the template argument list.
  EXPECT_EQ(cpu_op::BroadcastOpShape::Convert<4>({2, 3}), (Eigen::DSizes<long, 4>(1, 1, 2, 3)));
  EXPECT_EQ(cpu_op::BroadcastOpShape::Convert<4>({}), (Eigen::DSizes<long, 4>(1, 1, 1, 1)));
  testing::internal::CaptureStdout();
  // Five dimensions do not fit into four, and the leading 1 is not dropped to make them fit. The
  // returned sizes multiply to 0, which tells a failure from the all-ones result of an empty
  // shape.
  const auto d = cpu_op::BroadcastOpShape::Convert<4>({1, 2, 3, 4, 5});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shape convert to eigen size fail!\n");
  EXPECT_EQ(d.TotalSize(), 0);
}

TEST(TensorViews, ShapedPadsInFrontAndRefusesHigherRanks) {
  float data[6] = {0, 1, 2, 3, 4, 5};
  Tensor t(data, {2, 3}, HX_Float32, 0);
  testing::internal::CaptureStdout();
  auto v4 = shaped<float, 4>(t);
  auto v2 = shaped<float, 2>(t);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(v4.dimensions(), (Eigen::DSizes<long, 4>(1, 1, 2, 3)));
  // The layout is row-major: (1, 2) is element 1 * 3 + 2 = 5. The view shares the tensor's memory,
  // so the write that follows shows up in data.
  EXPECT_EQ(v2(1, 2), 5.0f);
  v2(0, 1) = 9.0f;
  EXPECT_EQ(data[1], 9.0f);
  testing::internal::CaptureStdout();
  // A higher rank is not flattened into a lower one. The caller gets a view of size 0, so ViewOk
  // has to be asked before indexing.
  auto v1 = shaped<float, 1>(t);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shape rank 2 is above the view rank 1!\n");
  EXPECT_FALSE(ViewOk(v1));
  EXPECT_EQ(v1.size(), 0);
}

TEST(TensorViews, ElementChecks) {
  int8_t bytes[6] = {};
  float f[4] = {};
  Tensor int8(bytes, {6}, HX_Int8, 0);
  Tensor u8(bytes, {6}, HX_Uint8, 0);
  Tensor empty(f, {2, 0, 3}, HX_Float32, 0);
  Tensor scalar_shape(f, {}, HX_Float32, 0);
  Tensor four(f, {4}, HX_Float32, 0);
  testing::internal::CaptureStdout();
  // Six int8 elements take 6 bytes while six floats would need 24, so the view is refused.
  auto wrong = flat<float>(int8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "type checking fail. bytes = 6, size = 6, sizeof(T) = 4!\n");
  EXPECT_FALSE(ViewOk(wrong));
  testing::internal::CaptureStdout();
  // The element size decides here, not the type tag: uint8 data passes as bool because both take
  // one byte.
  auto as_bool = flat<bool>(u8);
  // Shape {} counts as one element, so it can be viewed flat, as a scalar, or padded to {1, 1, 1}.
  auto one = flat<float>(scalar_shape);
  auto s = scalar<float>(scalar_shape);
  auto d3 = shaped<float, 3>(scalar_shape);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ViewOk(as_bool));
  EXPECT_EQ(one.size(), 1);
  EXPECT_TRUE(ViewOk(s));
  EXPECT_EQ(d3.dimensions(), (Eigen::DSizes<long, 3>(1, 1, 1)));
  testing::internal::CaptureStdout();
  // Zero elements are refused even though 0 bytes equals 0 * 4. The scalar view makes both of its
  // checks, so an empty tensor draws the count message first and the type message second.
  auto e = shaped<float, 3>(empty);
  auto s0 = scalar<float>(empty);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "type checking fail. bytes = 0, size = 0, sizeof(T) = 4!\n"
            "checking fail. 0 == 1!\ntype checking fail. bytes = 0, size = 0, sizeof(T) = 4!\n");
  EXPECT_FALSE(ViewOk(e));
  EXPECT_FALSE(ViewOk(s0));
  testing::internal::CaptureStdout();
  // Four floats do fill 16 bytes, so the type check stays silent and only the count message
  // appears.
  auto s4 = scalar<float>(four);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "checking fail. 4 == 1!\n");
  EXPECT_FALSE(ViewOk(s4));
}

TEST(TensorHelper, Table) {
  {
    TensorHelper h({2, 3}, HX_Float32);
    EXPECT_EQ(h.GetTensor().Size(), 6);
    EXPECT_EQ(h.GetTensor().Bytes(), 24);
    EXPECT_EQ(h.GetTensor().DeviceId(), 0);
    const float* p = static_cast<const float*>(h.GetTensor().VirPtr());
    // Scratch memory arrives already cleared to zero.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0.0f);
  }
  {
    // An empty shape still gets storage for one element, whereas a zero dimension, as in {4, 0}
    // below, gets a null pointer.
    TensorHelper h({}, HX_Int16);
    EXPECT_EQ(h.GetTensor().Size(), 1);
    EXPECT_NE(h.GetTensor().VirPtr(), nullptr);
  }
  {
    TensorHelper h({4, 0}, HX_Float32);
    EXPECT_EQ(h.GetTensor().VirPtr(), nullptr);
    EXPECT_EQ(h.GetTensor().Size(), 0);
  }
  {
    testing::internal::CaptureStdout();
    // An unsupported type does not throw. The tensor keeps its 3 elements but has 0 bytes, so Size
    // alone does not prove that there is storage.
    TensorHelper h({3}, HX_Float16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data type(10) is not support!\nData type(10) is not support!\n");
    EXPECT_EQ(h.GetTensor().Size(), 3);
    EXPECT_EQ(h.GetTensor().Bytes(), 0);
  }
  // Shapes without a representable size throw: a negative dimension, or 2^40 * 2^40 = 2^80
  // elements, which overflows 64 bits.
  EXPECT_THROW(TensorHelper({-1, 3}, HX_Float32), std::length_error);
  EXPECT_THROW(TensorHelper({1L << 40, 1L << 40}, HX_Float32), std::length_error);
}

TEST(IndexHelpers, Table) {
  // A stride is the product of the dimensions to its right: 3 * 4 = 12, then 4, then 1. With {2,
  // 0, 3} the first one is 0 * 3 = 0.
  EXPECT_EQ(ComputeStrides({2, 3, 4}), std::vector<long>({12, 4, 1}));
  EXPECT_EQ(ComputeStrides({2, 0, 3}), std::vector<long>({0, 3, 1}));
  EXPECT_TRUE(ComputeStrides({}).empty());
  // 17 = 1 * 12 + 1 * 4 + 1, and the next line makes the same trip backwards.
  EXPECT_EQ(GetPositionFromIndex(17, {2, 3, 4}, {12, 4, 1}), std::vector<long>({1, 1, 1}));
  EXPECT_EQ(GetIndexFromPosition({1, 1, 1}, {2, 3, 4}, {12, 4, 1}), 17);
  // A zero stride yields coordinate 0 without a division, and the whole index passes on to the
  // next dimension. The 5 that results is not checked against the dimension 3.
  EXPECT_EQ(GetPositionFromIndex(5, {2, 3}, {0, 1}), std::vector<long>({0, 5}));
  long outer = 0, inner = 0;
  // The axis dimension belongs to neither product: outer is 2 * 3 = 6, inner is 5, and the 4 is
  // skipped. With axis 0 nothing lies in front, so outer is 1.
  SplitShapeWithAxis({2, 3, 4, 5}, 2, outer, inner);
  EXPECT_EQ(outer, 6);
  EXPECT_EQ(inner, 5);
  SplitShapeWithAxis({2, 3, 4, 5}, 0, outer, inner);
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 60);
  // Axis 2 is past the end of a rank 2 shape, which is signalled by an outer of 0.
  SplitShapeWithAxis({2, 3}, 2, outer, inner);
  EXPECT_EQ(outer, 0);
  // The remainder keeps the sign of the position, as C++ does: -1 % 3 stays -1, while 7 % 5 is 2.
  // A dimension of 0 leaves its position unchanged, since a remainder by zero is undefined.
  EXPECT_EQ(ModePosition({-1, 7}, {3, 5}), std::vector<long>({-1, 2}));
  EXPECT_EQ(ModePosition({4, 0}, {0, 3}), std::vector<long>({4, 0}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ModePosition({1, 2, 3}, {4, 5}), std::vector<long>({1, 2, 3}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ModePosition need to take two input vector with same size yet position.size = 3 while shape.size = 2\n");
}

TEST(IndexHelpers, Tensor2Vector) {
  int16_t i16[2] = {-2, 7};
  float f[1] = {1};
  // The old contents differ in length and value from the result, which shows that the vector is
  // replaced, not appended to. The unsupported float tensor further down must leave it as it is.
  std::vector<long> out = {9, 9, 9};
  Tensor2Vector(Tensor(i16, {2}, HX_Int16, 0), out);
  EXPECT_EQ(out, std::vector<long>({-2, 7}));
  testing::internal::CaptureStdout();
  Tensor2Vector(Tensor(f, {1}, HX_Float32, 0), out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unsupported datatype in Tensor2Vector, datatype = 11\n");
  EXPECT_EQ(out, std::vector<long>({-2, 7}));
}

// Device 0 is one side and 1, 5 and -1 are the other; each side hands out two pools in turn. The
// calls are interleaved on purpose: with one turn shared by both sides, the fourth call would
// return b0 instead of a0. Which pool comes first depends on earlier calls, so pointers are
// compared only with each other.
TEST(GetEngineCPU, AlternatesPerSide) {
  Eigen::ThreadPoolDevice* a0 = GetEngineCPU(0);
  Eigen::ThreadPoolDevice* b0 = GetEngineCPU(0);
  Eigen::ThreadPoolDevice* a1 = GetEngineCPU(1);
  Eigen::ThreadPoolDevice* c0 = GetEngineCPU(0);
  Eigen::ThreadPoolDevice* b1 = GetEngineCPU(5);
  Eigen::ThreadPoolDevice* c1 = GetEngineCPU(-1);
  Eigen::ThreadPoolDevice* d0 = GetEngineCPU(0);
  EXPECT_NE(a0, b0);
  EXPECT_EQ(a0, c0);
  EXPECT_EQ(b0, d0);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(a1, c1);
  for (auto* d : {a0, b0, a1, b1}) {
    // For a1 itself this checks against null; for the other three it checks that they differ from
    // a1.
    EXPECT_NE(d, a1 == d ? nullptr : a1);
    // Eight, or what ZN_COMPUTE_THREADS sets.
    EXPECT_EQ(d->numThreads(), partner_probe::ComputeThreads());
  }
  EXPECT_NE(a0, a1);
  EXPECT_NE(a0, b1);
  EXPECT_NE(b0, a1);
  EXPECT_NE(b0, b1);
}

TEST(GetEngineCPU, DeviceRunsParallelWork) {
  std::vector<int> hits(100000, 0);
  // The cost figures are bytes loaded, bytes stored and cycles per element, from which Eigen
  // decides how finely to split. parallelFor returns after all ranges are done, and each element
  // belongs to one range, so plain ints suffice.
  GetEngineCPU(0)->parallelFor(static_cast<Eigen::Index>(hits.size()), Eigen::TensorOpCost(4, 4, 100),
                               [&hits](Eigen::Index first, Eigen::Index last) {
                                 for (Eigen::Index i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
                               });
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(RunSlices, CoversEveryUnitOnceInNearlyEqualRanges) {
  // Four slices per thread (at most 64) of four pieces each, at most one
  // piece per unit.
  struct Row {
    int64_t units;
    int threads;
    size_t ranges;
  };
  // For 1001 units on 3 threads, 3 * 4 slices of 4 pieces make 48 ranges. 100 threads hit the
  // limit of 64 slices, giving 256 ranges, which 200 units reduce to 200. One thread takes
  // everything as a single range.
  const Row rows[] = {{0, 8, 0},     {1, 8, 1},      {5, 8, 5},       {64, 8, 64},      {1001, 3, 48},
                      {200, 100, 200}, {5000, 100, 256}, {10, 1, 1}};
  for (const Row& r : rows) {
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::vector<std::thread::id> threads;
    cpu_op::RunSlices(*GetEngineCPU(0), r.units, r.threads, [&](int64_t first, int64_t last) {
      // Bodies run on several threads at once, so the vectors need the lock. After RunSlices
      // returns they can be read without it.
      std::lock_guard<std::mutex> lock(m);
      ranges.emplace_back(first, last);
      threads.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(ranges.size(), r.ranges) << r.units << " units on " << r.threads;
    // Ranges arrive in any order. Once sorted, each must start where the previous one ended, which
    // rules out gaps and overlaps.
    std::sort(ranges.begin(), ranges.end());
    int64_t next = 0;
    for (const auto& range : ranges) {
      EXPECT_EQ(range.first, next);
      const int64_t size = range.second - range.first;
      // 1001 units in 48 ranges give 20 with 41 left over: 41 ranges of 21 and 7 of 20. With zero
      // units this loop does not run, so there is no division by zero.
      const int64_t even = r.units / static_cast<int64_t>(r.ranges);
      EXPECT_TRUE(size == even || size == even + 1) << r.units << " units: range of " << size;
      next = range.second;
    }
    EXPECT_EQ(next, r.units);
    if (r.ranges == 1) {
      EXPECT_EQ(threads[0], std::this_thread::get_id()) << "one range runs on the caller";
    }
  }
}

// A task scheduled by one call may start after the call returned (every range
// taken by others); it must not touch the finished call's body or data.
TEST(RunSlices, BackToBackCallsWithShortBodies) {
  for (int call = 0; call < 2000; ++call) {
    // Allocated anew for each call, so a body that ran late would write to memory already freed.
    std::vector<int> hits(16, 0);
    cpu_op::RunSlices(*GetEngineCPU(0), 16, 8, [&hits](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
    });
    for (int h : hits) ASSERT_EQ(h, 1) << "call " << call;
  }
}

// Callers on several threads at once, on both sides' pools, back to back
// and mixed with Eigen's own parallelFor on the same pools: every call sees
// each of its units run exactly once, whichever threads (woken by the chain,
// lingering from an earlier call of either pool of the side) ran them.
TEST(RunSlices, ConcurrentCallersOnBothSidesMixedWithParallelFor) {
  constexpr int kCallers = 4;
  constexpr int kCalls = 300;
  std::vector<int> failures(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &failures] {
      for (int call = 0; call < kCalls; ++call) {
        // Neighbouring callers use opposite sides in the same round, and each caller switches
        // sides from call to call; 3 selects the same side as 1.
        const int device = (c + call) % 2 == 0 ? 0 : 3;
        // Between 1 and 200 units: caller 2 in call 3 gets 1 + (111 + 22) % 200 = 134. The thread
        // count below runs from 2 to 8.
        const int64_t units = 1 + (call * 37 + c * 11) % 200;
        const int threads = 2 + (call + c) % 7;
        std::vector<std::atomic<int>> hits(static_cast<size_t>(units));
        if (call % 5 == 4) {
          GetEngineCPU(device)->parallelFor(units, Eigen::TensorOpCost(4, 4, 1000),
                                            [&hits](Eigen::Index first, Eigen::Index last) {
                                              for (Eigen::Index i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
                                            });
        } else {
          cpu_op::RunSlices(*GetEngineCPU(device), units, threads, [&hits](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
          });
        }
        for (const auto& h : hits) {
          if (h.load() != 1) {
            // Each caller writes only its own element, and the main thread reads them after the
            // joins, so no atomic is needed. The break counts a bad call once.
            ++failures[static_cast<size_t>(c)];
            break;
          }
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, std::vector<int>(kCallers, 0));
}

// A stream's partners go to sleep between calls far apart and are woken by
// the next call: every call covers its units, and with slow pieces (a call
// of 32 pieces of a quarter millisecond leaves a woken partner time to claim
// some, on a busy machine within a few calls) its partner takes part: for
// two-thread calls always the same one, the first the stream leased; where
// the process may run on one processor only, none.
TEST(RunSlices, PartnersAsleepBetweenCallsAreWoken) {
  const size_t expected = static_cast<size_t>(partner_probe::PartnersSharing(2));
  std::set<std::thread::id> partners;
  // At least six calls are made even if the partner shows up at once, so that a different second
  // partner would push the set above the expected size. Up to 40 are allowed for a busy machine.
  for (int call = 0; call < 6 || (partners.size() < expected && call < 40); ++call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(partner_probe::SlowCallCoversUnits(32, 2, &partners)) << "call " << call;
  }
  EXPECT_EQ(partners.size(), expected) << "partners of two-thread calls on " << partner_probe::UsableThreads()
                                       << " usable threads";
}

// Streams come and go in waves of more threads than there are partners to
// lease (the rest fall back to the pools' workers): every call of every
// thread covers its units; once they are gone, their partners are leased
// again by a new stream, and as many of them take part in its calls as the
// processors the process may run on allow.
TEST(RunSlices, StreamsComingAndGoingGiveTheirPartnersBack) {
  std::atomic<int> failures{0};
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::thread> streams;
    for (int t = 0; t < 12; ++t) {
      streams.emplace_back([t, &failures] {
        for (int call = 0; call < 50; ++call) {
          // Between 64 and 563 units: thread 3 in call 10 gets 64 + (130 + 21) % 500 = 215.
          const int64_t units = 64 + (call * 13 + t * 7) % 500;
          std::vector<std::atomic<int>> hits(static_cast<size_t>(units));
          cpu_op::RunSlices(*GetEngineCPU(t % 2), units, 2 + (call + t) % 3, [&hits](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
          });
          for (const auto& h : hits) {
            if (h.load() != 1) {
              ++failures;
              break;
            }
          }
        }
      });
    }
    // Joining ends all twelve threads before the next wave starts.
    for (auto& s : streams) s.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The calls come from a new thread because partners belong to the stream that leased them, and
  // the test's own thread may still hold some from earlier tests.
  std::thread fresh([] {
    const size_t expected = static_cast<size_t>(partner_probe::PartnersSharing(4));
    std::set<std::thread::id> partners;
    for (int call = 0; call < 40 && partners.size() < expected; ++call) {
      EXPECT_TRUE(partner_probe::SlowCallCoversUnits(32, 4, &partners));
    }
    EXPECT_EQ(partners.size(), expected) << "partners the new stream leased again, on "
                                         << partner_probe::UsableThreads() << " usable threads";
  });
  fresh.join();
}

// Pieces that make calls of their own, on the caller and on its partners:
// the inner calls cannot have the partners the outer one is using, and
// every unit of every call still runs once.
TEST(RunSlices, PiecesMakingCallsOfTheirOwn) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> outer(8);
    std::atomic<int> inner_failures{0};
    // Eight units on 4 threads become eight ranges of one unit, each of which starts an inner call
    // with its own counters.
    cpu_op::RunSlices(*GetEngineCPU(0), 8, 4, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) {
        std::vector<std::atomic<int>> inner(100);
        cpu_op::RunSlices(*GetEngineCPU(0), 100, 4, [&inner](int64_t a, int64_t b) {
          for (int64_t j = a; j < b; ++j) ++inner[static_cast<size_t>(j)];
        });
        for (const auto& h : inner) {
          if (h.load() != 1) ++inner_failures;
        }
        ++outer[static_cast<size_t>(i)];
      }
    });
    ASSERT_EQ(inner_failures.load(), 0) << "round " << round;
    for (const auto& h : outer) ASSERT_EQ(h.load(), 1) << "round " << round;
  }
}

// A child forked while the parent's stream holds partners (which did not
// come along) still finishes its calls, on the pools' workers, and covers
// every unit; the parent waits for it at most ten seconds.
TEST(RunSlices, ForkedChildFinishesItsCalls) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  std::set<std::thread::id> partners;
  ASSERT_TRUE(partner_probe::SlowCallCoversUnits(32, 4, &partners));  // this stream now holds partners
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the forking thread exists in the child. Results travel by exit status, and _exit skips
    // the exit handlers and stdio buffers inherited from the parent.
    for (int call = 0; call < 20; ++call) {
      std::vector<std::atomic<int>> hits(1000);
      cpu_op::RunSlices(*GetEngineCPU(0), 1000, 4, [&hits](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) ++hits[static_cast<size_t>(i)];
      });
      for (const auto& h : hits) {
        if (h.load() != 1) _exit(1);
      }
    }
    _exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // A thousand polls of 10 ms make about ten seconds. With WNOHANG, waitpid returns 0 while the
  // child is still running.
  for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    // A hung child is killed and then waited for, so it does not remain as a zombie.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child's calls did not finish in ten seconds";
  }
  // The exit status has a meaning only after a normal exit, so a child ended by a signal fails
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a unit of the child's calls did not run exactly once";
}

// Work under kParallelMinBytes stays on the calling thread; above it one
// thread per kBytesPerThread, at least two, at most the device's.
TEST(ThreadsForBytes, Table) {
  struct Row {
    int64_t bytes;
    int max_threads, threads;
  };
  // Expected values are computed from the constants, so the rows follow when these are tuned. The
  // per - 1 surplus bytes in the fifth row must not earn another thread, which assumes that min is
  // a multiple of per.
  const int64_t min = cpu_op::kParallelMinBytes, per = cpu_op::kBytesPerThread;
  const Row rows[] = {
      {0, 8, 1},
      {min - 1, 8, 1},
      {min, 1, 1},
      {min, 8, std::min(8, std::max<int>(2, static_cast<int>(min / per)))},
      {min + per * 3 + per - 1, 64, static_cast<int>(min / per) + 3},
      {per * 100, 8, 8},
      {per * 100, 3, 3},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cpu_op::ThreadsForBytes(r.bytes, r.max_threads), r.threads) << r.bytes << " bytes, " << r.max_threads;
  }
}

}  // namespace
