// The binary operator frame: configuration, shape derivation, the Run
// failure table and the broadcast walk, through plugins made by key.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/BinaryHelper.h"
#include "opregister/registry.h"

namespace {

// Builds a plugin by key and names it "layer7", the prefix of the messages that the failure table
// expects.
std::shared_ptr<OpPlugin> Make(const std::string& key, const std::string& attr = "") {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  // EXPECT_NE records a failure but goes on, so the null case needs its own guard before the call.
  // ASSERT_NE is no option in a function that returns a value.
  if (op) {
    EXPECT_TRUE(op->ParserConfig({"layer7", attr}));
  }
  return op;
}

TEST(BinaryOp, ParserConfig) {
  auto op = CreateOpPlugin("Add_float");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->ParserConfig({"n", ""}));
  testing::internal::CaptureStdout();
  // A failed parse returns false and echoes the whole attribute. The two calls below fail for
  // another reason: the list has to hold a name and an attribute string.
  EXPECT_FALSE(op->ParserConfig({"n", "Q:x=1"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid rudo attribute(Q:x=1)!\n");
  EXPECT_FALSE(op->ParserConfig({"only a name"}));
  EXPECT_FALSE(op->ParserConfig({}));
}

struct ShapeRow {
  std::vector<long> a, b;
  bool ok;
  // The broadcast shape, compared when ok is true.
  std::vector<long> out;
};

TEST(BinaryOp, DynamicShapeDerivedTable) {
  // Shapes are aligned at their last dimension: {4, 1, 5} with {3, 1} pairs 5 with 1, 1 with 3 and
  // 4 with nothing, giving {4, 3, 5}. A 1 stretches to any size, 0 included, while 0 against 5 is
  // a mismatch like 3 against 2.
  const ShapeRow rows[] = {
      {{2, 3}, {3}, true, {2, 3}},   {{4, 1, 5}, {3, 1}, true, {4, 3, 5}}, {{2, 3}, {2}, false, {}},
      {{0}, {5}, false, {}},         {{1}, {0}, true, {0}},                {{}, {4, 5}, true, {4, 5}},
      {{7, 2}, {7, 2}, true, {7, 2}}, {{}, {}, true, {}},                  {{3, 1}, {1, 4}, true, {3, 4}},
  };
  auto op = Make("Sub_int32_t");
  for (const auto& r : rows) {
    // The tensors have no data, so derivation has to work from the shapes alone.
    std::vector<Tensor> in = {Tensor(nullptr, r.a, HX_Int32, 0), Tensor(nullptr, r.b, HX_Int32, 0)};
    // Starts with three stale shapes: success must replace the whole list with one shape, and
    // refusal must leave the three in place.
    std::vector<std::vector<long>> out = {{9}, {9}, {9}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(op->DynamicShapeDerived(in, out), r.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (r.ok) {
      EXPECT_EQ(out, std::vector<std::vector<long>>({r.out}));
    } else {
      EXPECT_EQ(out.size(), 3u);
    }
    std::vector<std::vector<long>> direct;
    // ShapeDerived ignores a third shape, whereas DynamicShapeDerived refuses a third tensor
    // further down.
    EXPECT_EQ(op->ShapeDerived({r.a, r.b, {100}}, direct), r.ok);
    // The shapes derived into the list they are read from.
    std::vector<std::vector<long>> same = {r.a, r.b};
    // Input and output are the same list here, so both shapes must have been used before the
    // result overwrites them.
    EXPECT_EQ(op->ShapeDerived(same, same), r.ok);
    if (r.ok) {
      EXPECT_EQ(same, std::vector<std::vector<long>>({r.out}));
    }
  }
  // Ranks past the ones planned on the stack.
  std::vector<std::vector<long>> out_long = {{1, 2}};
  // {4, 1} lines up with the last two dimensions {1, 5} and turns them into {4, 5}; the eight
  // dimensions before them pass through unchanged.
  const std::vector<long> ten = {2, 1, 3, 1, 1, 1, 1, 1, 1, 5};
  ASSERT_TRUE(op->ShapeDerived({ten, {4, 1}}, out_long));
  EXPECT_EQ(out_long, std::vector<std::vector<long>>({{2, 1, 3, 1, 1, 1, 1, 1, 4, 5}}));
  std::vector<std::vector<long>> out = {{9}};
  float x = 0;
  const Tensor t(&x, {1}, HX_Float32, 0);
  EXPECT_FALSE(op->DynamicShapeDerived({t}, out));
  EXPECT_FALSE(op->DynamicShapeDerived({t, t, t}, out));
  // The refused calls above must leave the caller's list alone.
  EXPECT_EQ(out, std::vector<std::vector<long>>({{9}}));
  EXPECT_FALSE(op->ShapeDerived({{1}}, out));
}

// One row of the Run failure table: the tensors, the result, what is printed
// and whether the output was written.
struct RunRow {
  const char* what;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  bool result;
  std::string printed;
  // Judged by whether the first output element still holds the -1 it was given before the run.
  bool written;
};

float lhs_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
float rhs_data[8] = {10, 20, 30, 40, 50, 60, 70, 80};
// Shared by the tables below: the tensors in their rows point here, so a row's result has to be
// read before the next run. The sums of lhs_data and rhs_data are positive and cannot be taken for
// the -1 marker.
float out_data[8];
// Two-byte elements for the rows in which a tensor's element size does not match the operator's
// 4-byte float.
int16_t i16_data[8];

Tensor F(float* d, std::vector<long> shape) { return Tensor(d, std::move(shape), HX_Float32, 0); }

TEST(BinaryOp, RunFailureTable) {
  const std::vector<long> r8(8, 1);
  // Two shapes of rank 8, one holding a single element and one holding two. The first runs and the
  // second is refused, so the rank limit does not apply to one-element outputs.
  std::vector<long> r8two(8, 1);
  r8two[0] = 2;
  // Rows with two problems fix the order of the checks. A first input without data fails even if
  // the second is empty, and an empty first input succeeds even if the second has no data or does
  // not fit. Reordering the checks in Run would change these results.
  const RunRow rows[] = {
      {"one input", {F(lhs_data, {2})}, {F(out_data, {2})}, false,
       "layer7 should take exactly 2 input tensors! The current input is 1 tensors\n", false},
      {"three inputs", {F(lhs_data, {2}), F(lhs_data, {2}), F(lhs_data, {2})}, {F(out_data, {2})}, false,
       "layer7 should take exactly 2 input tensors! The current input is 3 tensors\n", false},
      {"no output", {F(lhs_data, {2}), F(rhs_data, {2})}, {}, false, "layer7 : no output tensor!\n", false},
      {"first without data", {F(nullptr, {2}), F(rhs_data, {2})}, {F(out_data, {2})}, false, "", false},
      {"second without data", {F(lhs_data, {2}), F(nullptr, {2})}, {F(out_data, {2})}, false, "", false},
      {"first empty", {F(lhs_data, {0, 3}), F(rhs_data, {3})}, {F(out_data, {0, 3})}, true, "", false},
      // An empty first input ends the run before the second is looked at.
      {"first empty, second incompatible", {F(lhs_data, {0}), F(rhs_data, {5})}, {F(out_data, {0})}, true, "", false},
      {"first empty, second without data", {F(lhs_data, {0, 3}), F(nullptr, {3})}, {F(out_data, {0, 3})}, true, "",
       false},
      {"first without data, second empty", {F(nullptr, {2}), F(rhs_data, {0})}, {F(out_data, {0})}, false, "", false},
      {"second empty", {F(lhs_data, {3}), F(rhs_data, {0, 3})}, {F(out_data, {0, 3})}, true, "", false},
      {"incompatible", {F(lhs_data, {2, 3}), F(rhs_data, {2})}, {F(out_data, {2, 3})}, false,
       "shape error dim[1], lhs[1] = 3, rhs[1] = 2!\nshape error dim[1], lhs[1] = 3, rhs[1] = 2!\n"
       "layer7 : inputs shape error!\n",
       false},
      {"output rank of neither input", {F(lhs_data, {2, 3}), F(rhs_data, {2, 3})}, {F(out_data, {6})}, false,
       "layer7 : output shape [6] is not the broadcast shape [2, 3]!\n", false},
      {"output of the wrong shape", {F(lhs_data, {2, 1}), F(rhs_data, {1, 3})}, {F(out_data, {2, 2})}, false,
       "layer7 : output shape [2, 2] is not the broadcast shape [2, 3]!\n", false},
      {"one-element output, larger inputs", {F(lhs_data, {1}), F(rhs_data, {2})}, {F(out_data, {1})}, false,
       "layer7 : inputs shape error!\n", false},
      {"output of another element size", {F(lhs_data, {2}), F(rhs_data, {2})}, {Tensor(i16_data, {2}, HX_Int16, 0)},
       false, "type checking fail. bytes = 4, size = 2, sizeof(T) = 4!\n", false},
      {"input of another element size", {Tensor(i16_data, {2}, HX_Int16, 0), F(rhs_data, {2})}, {F(out_data, {2})},
       false, "type checking fail. bytes = 4, size = 2, sizeof(T) = 4!\n", false},
      {"output without data", {F(lhs_data, {2}), F(rhs_data, {2})}, {F(nullptr, {2})}, false,
       "layer7 : output has no data!\n", false},
      {"rank 8", {F(lhs_data, r8two), F(rhs_data, r8two)}, {F(out_data, r8two)}, false,
       "layer7 op no support dims: 8 !\n", false},
      {"rank 8 of one element", {F(lhs_data, {1}), F(rhs_data, r8)}, {F(out_data, r8)}, true, "", true},
      {"rank 0", {F(lhs_data, {}), F(rhs_data, {})}, {F(out_data, {})}, true, "", true},
      {"scalar with matrix", {F(lhs_data, {}), F(rhs_data, {2, 3})}, {F(out_data, {2, 3})}, true, "", true},
      {"extra outputs are ignored", {F(lhs_data, {2}), F(rhs_data, {2})}, {F(out_data, {2}), F(nullptr, {9})}, true,
       "", true},
  };
  auto op = Make("Add_float");
  for (const auto& r : rows) {
    for (float& v : out_data) v = -1.0f;
    // The rows are const and Run takes its outputs by non-const reference, so it gets a copy of
    // the list. The copied tensors still point at out_data.
    std::vector<Tensor> outputs = r.outputs;
    testing::internal::CaptureStdout();
    EXPECT_EQ(op->Run(r.inputs, outputs), r.result) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.what;
    EXPECT_EQ(out_data[0] != -1.0f, r.written) << r.what;
  }
}

// Every Run whose output has the rank of an input draws one compute pool of
// the first input's side, also for one-element outputs and when a later check
// fails; calls that stop earlier draw none. Seen through the alternation: a
// draw between two GetEngineCPU(0) calls makes them return the same pool.
TEST(BinaryOp, RunsPastTheRankCheckDrawOnePool) {
  const std::vector<long> r8(8, 1);
  std::vector<long> r8two(8, 1);
  r8two[0] = 2;
  const struct {
    const char* what;
    std::vector<Tensor> inputs;
    std::vector<Tensor> outputs;
    // Whether GetEngineCPU(0) is expected to have been advanced by the run. It stays false for a
    // first input on side 3, which does not take its pool from side 0.
    bool draws;
  } rows[] = {
      {"one element", {F(lhs_data, {1}), F(rhs_data, {1})}, {F(out_data, {1})}, true},
      {"rank 0", {F(lhs_data, {}), F(rhs_data, {})}, {F(out_data, {})}, true},
      {"rank 8 of one element", {F(lhs_data, {1}), F(rhs_data, r8)}, {F(out_data, r8)}, true},
      {"walk", {F(lhs_data, {2, 3}), F(rhs_data, {3})}, {F(out_data, {2, 3})}, true},
      {"other sides of the second input and output",
       {F(lhs_data, {2}), Tensor(rhs_data, {2}, HX_Float32, 1)}, {Tensor(out_data, {2}, HX_Float32, 1)}, true},
      {"one-element output, larger inputs", {F(lhs_data, {1}), F(rhs_data, {2})}, {F(out_data, {1})}, true},
      {"rank 8", {F(lhs_data, r8two), F(rhs_data, r8two)}, {F(out_data, r8two)}, true},
      {"output rank of neither input", {F(lhs_data, {2, 3}), F(rhs_data, {2, 3})}, {F(out_data, {6})}, false},
      {"first empty", {F(lhs_data, {0, 3}), F(rhs_data, {3})}, {F(out_data, {0, 3})}, false},
      {"first input on the other side", {Tensor(lhs_data, {1}, HX_Float32, 3), F(rhs_data, {1})}, {F(out_data, {1})},
       false},
      {"one input", {F(lhs_data, {2})}, {F(out_data, {2})}, false},
  };
  auto op = Make("Add_float");
  for (const auto& r : rows) {
    std::vector<Tensor> outputs = r.outputs;
    Eigen::ThreadPoolDevice* before = GetEngineCPU(0);
    testing::internal::CaptureStdout();
    // The result is ignored because some rows fail after they have drawn their pool;
    // RunFailureTable checks results and messages.
    op->Run(r.inputs, outputs);
    testing::internal::GetCapturedStdout();
    // If Run drew one pool, this call is the second after `before` and comes round to the same
    // pool; without a draw it returns the other one. The check needs side 0 to itself, since a
    // draw from another thread would shift the alternation.
    EXPECT_EQ(GetEngineCPU(0) == before, r.draws) << r.what;
  }
}

TEST(BinaryOp, SubtractsSecondFromFirstWithBroadcast) {
  float a[6] = {5, 5, 5, 5, 5, 5};
  float b[3] = {1, 2, 3};
  float o[6] = {};
  auto op = Make("Sub_float");
  std::vector<Tensor> out = {F(o, {2, 3})};
  // The row {1, 2, 3} is taken from both rows of fives. Subtraction shows swapped operands, which
  // addition would hide: b - a would start with -4.
  ASSERT_TRUE(op->Run({F(a, {2, 3}), F(b, {3})}, out));
  EXPECT_EQ(std::vector<float>(o, o + 6), std::vector<float>({4, 3, 2, 4, 3, 2}));
}

TEST(BinaryOp, FloatEdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float sub = std::numeric_limits<float>::denorm_min();
  // The sums are NaN + 1, inf - inf (NaN), 6e38, which is past the float maximum of about 3.4e38
  // and becomes infinity, and two sums of subnormals that both come to exactly twice the smallest
  // one.
  float a[5] = {std::nanf(""), inf, 3e38f, sub, sub * 3};
  float b[5] = {1, -inf, 3e38f, sub, -sub};
  float o[5] = {};
  auto op = Make("Add_float");
  std::vector<Tensor> out = {F(o, {5})};
  ASSERT_TRUE(op->Run({F(a, {5}), F(b, {5})}, out));
  EXPECT_TRUE(std::isnan(o[0]));
  EXPECT_TRUE(std::isnan(o[1]));
  EXPECT_EQ(o[2], inf);
  EXPECT_EQ(o[3], sub * 2);  // no flush to zero
  EXPECT_EQ(o[4], sub * 2);
}

TEST(BinaryOp, LargeBroadcastMatchesReference) {
  // Big enough for the compute pool to split it into blocks (the walk moves
  // 12 bytes per output element: 6.4 MB, over kParallelMinBytes).
  const long rows = 521, cols = 1031;
  static_assert(521 * 1031 * 12 >= cpu_op::kParallelMinBytes, "the walk is split");
  std::vector<int32_t> a(static_cast<size_t>(rows)), b(static_cast<size_t>(cols)), o(static_cast<size_t>(rows * cols));
  for (long i = 0; i < rows; ++i) a[static_cast<size_t>(i)] = static_cast<int32_t>(i * 1000003);
  // The values start just below the int32 maximum of 2147483647, so sums overflow soon: row 1,
  // column 0 gives 1000003 + 2147483000. The inputs themselves stay in range.
  for (long j = 0; j < cols; ++j) b[static_cast<size_t>(j)] = static_cast<int32_t>(j * -7919 + 2147483000);
  auto op = Make("Add_int32_t");
  for (int device : {0, 1}) {
    std::vector<Tensor> out = {Tensor(o.data(), {rows, cols}, HX_Int32, device)};
    // Both operands are broadcast: the {rows, 1} column repeats along a row and the {cols} row
    // repeats down the rows.
    ASSERT_TRUE(op->Run({Tensor(a.data(), {rows, 1}, HX_Int32, device), Tensor(b.data(), {cols}, HX_Int32, device)},
                        out));
    for (long i = 0; i < rows; ++i) {
      for (long j = 0; j < cols; ++j) {
        // Signed overflow is undefined in C++, so the expected sum is formed in uint32_t, where it
        // wraps modulo 2^32, and the output is compared in the same form.
        const uint32_t want = static_cast<uint32_t>(a[static_cast<size_t>(i)]) + static_cast<uint32_t>(b[static_cast<size_t>(j)]);
        ASSERT_EQ(static_cast<uint32_t>(o[static_cast<size_t>(i * cols + j)]), want) << i << "," << j;
      }
    }
  }
}

struct WalkCase {
  const char* what;
  std::vector<long> a, b, out;
};

// A rank-0 shape counts as one element because the product starts at 1, and a 0 dimension makes
// the count 0.
long Count(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

// Runs Sub_float over the case on both sides' pools and compares every
// output element bit for bit with the reference, which walks the collapsed
// dimensions one element at a time.
void ExpectWalkMatchesReference(const WalkCase& r) {
  auto op = Make("Sub_float");
  const long n = Count(r.out);
  std::vector<float> a(static_cast<size_t>(Count(r.a))), b(static_cast<size_t>(Count(r.b)));
  // The operands repeat with different periods, 1009 and 997, so an operand read at the wrong
  // offset gives a different result almost everywhere.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 1009) * 0.37f - 11.0f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 997) * 1.13f + 0.1f;
  // The reference takes its dimensions and strides from the planner itself, so it tests how the
  // walk is carried out. The plans are compared with written-out values in
  // BroadcastWalk.CollapsesDimensions.
  const cpu_op::BroadcastWalk w = cpu_op::PlanBroadcastWalk(r.a, r.b, r.out);
  for (int device : {0, 1}) {
    std::vector<float> o(static_cast<size_t>(n), -1.0f);
    std::vector<Tensor> out = {Tensor(o.data(), r.out, HX_Float32, device)};
    ASSERT_TRUE(op->Run({Tensor(a.data(), r.a, HX_Float32, device), Tensor(b.data(), r.b, HX_Float32, device)}, out))
        << r.what;
    int64_t idx[cpu_op::kMaxBinaryRank] = {};
    for (long i = 0; i < n; ++i) {
      int64_t la = 0, lb = 0;
      for (int d = 0; d < w.rank; ++d) {
        // A stride of 0 keeps the operand in place along a dimension, and that is how a broadcast
        // operand repeats.
        la += idx[d] * w.lhs_strides[d];
        lb += idx[d] * w.rhs_strides[d];
      }
      const float want = a[static_cast<size_t>(la)] - b[static_cast<size_t>(lb)];
      // memcmp compares bit patterns, so even a difference in the last bit or in the sign of a
      // zero fails.
      ASSERT_EQ(std::memcmp(&o[static_cast<size_t>(i)], &want, sizeof(float)), 0)
          << r.what << " element " << i << " on device " << device;
      // Counts like an odometer: the last index goes up first, and an index that reaches its size
      // returns to 0 and carries to the left. With dims {2, 3}, {0, 2} is followed by {1, 0}.
      for (int d = w.rank - 1; d >= 0 && ++idx[d] == w.dims[d]; --d) idx[d] = 0;
    }
  }
}

// Walks large enough to be shared out over the pool, one per span loop
// (vector-vector, scalar-vector, vector-scalar, per-channel, short rows of
// either operand repeated), of lengths that are not multiples of a cache
// line, so that ranges start and end inside rows: the result is
// bit-identical to the element-by-element reference, on both sides' pools.
TEST(BinaryOp, SharedOutWalksMatchReference) {
  const WalkCase rows[] = {
      {"same shape", {1000003}, {1000003}, {1000003}},
      {"scalar first", {}, {999999}, {999999}},
      {"scalar second", {1000001}, {1}, {1000001}},
      {"channel", {1, 3, 577, 601}, {1, 3, 1, 1}, {1, 3, 577, 601}},
      {"row", {977, 1031}, {1031}, {977, 1031}},
      {"channel last", {1, 601, 577, 3}, {3}, {1, 601, 577, 3}},
      {"channel last, first repeats", {7}, {149011, 7}, {149011, 7}},
  };
  for (const WalkCase& r : rows) {
    // Counts 8 bytes per output element, one float read and one written. A row that falls below
    // the limit after a change of size would no longer test the shared-out path, and this check
    // reports it.
    ASSERT_GE(Count(r.out) * 8, cpu_op::kParallelMinBytes) << r.what << ": the walk is shared out";
    ExpectWalkMatchesReference(r);
  }
}

// Short repeated rows on the calling thread: row counts below, at and past
// one buffer of repeats, a repeated row that changes with an outer
// dimension, and rows too long to be repeated.
TEST(BinaryOp, RepeatedRowWalksMatchReference) {
  // Some sizes sit right at limits of the implementation: 169 and 171 rows of 3 lie on either side
  // of 170 rows, or 510 floats, and a row of 128 is still repeated while one of 129 is not. If
  // those limits move, these rows have to move with them.
  const WalkCase rows[] = {
      {"two rows", {2, 3}, {3}, {2, 3}},
      {"one row short of a buffer", {169, 3}, {3}, {169, 3}},
      {"a buffer and one row", {171, 3}, {3}, {171, 3}},
      {"several buffers, first repeats", {5}, {1000, 5}, {1000, 5}},
      {"row per outer index", {4, 1, 6}, {4, 300, 6}, {4, 300, 6}},
      {"second row per outer index", {3, 257, 2}, {3, 1, 2}, {3, 257, 2}},
      {"longest repeated row", {9, 128}, {128}, {9, 128}},
      {"row too long to repeat", {9, 129}, {129}, {9, 129}},
  };
  for (const WalkCase& r : rows) ExpectWalkMatchesReference(r);
}

TEST(BinaryOp, ConcurrentRunsShareTheComputePools) {
  // Several layers running at once on one device: every block of every call
  // is written exactly once, whichever thread claims it.
  const long rows = 512, cols = 1024;
  std::vector<int32_t> a(static_cast<size_t>(rows * cols)), b(static_cast<size_t>(cols));
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int32_t>(i);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<int32_t>(3 * j);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, so the counters need no lock. The vector is sized
  // before the threads start and does not grow while they run.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running. Even
    // threads add on device 0 and odd ones subtract on device 1, so two threads share each device.
    threads.emplace_back([&, t] {
      auto op = CreateOpPlugin(t % 2 == 0 ? "Add_int32_t" : "Sub_int32_t");
      op->ParserConfig({"layer", ""});
      std::vector<int32_t> o(a.size());
      for (int iter = 0; iter < 5; ++iter) {
        // -1 is not a correct result for either operator: the sums are not negative, and the
        // differences, 1024 * row - 2 * column, are even. An element that was skipped therefore
        // shows up.
        std::fill(o.begin(), o.end(), -1);
        std::vector<Tensor> out = {Tensor(o.data(), {rows, cols}, HX_Int32, t % 2)};
        if (!op->Run({Tensor(a.data(), {rows, cols}, HX_Int32, t % 2), Tensor(b.data(), {cols}, HX_Int32, t % 2)},
                     out)) {
          ++failures[static_cast<size_t>(t)];
          continue;
        }
        for (size_t i = 0; i < o.size(); ++i) {
          const int32_t rhs = b[i % static_cast<size_t>(cols)];
          const int32_t want = t % 2 == 0 ? a[i] + rhs : a[i] - rhs;
          if (o[i] != want) {
            ++failures[static_cast<size_t>(t)];
            // Leaves the element loop, so an iteration adds at most one failure.
            break;
          }
        }
      }
    });
  }
  // The counters may be read once the threads have been joined, and not before.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

struct ChainCase {
  const char* what;
  // a and b are the inputs of the first function f, c is the other operand of the second function
  // g, and out is the shape of both results.
  std::vector<long> a, b, c, out;
  bool fused;  // one fused loop, else the chunked chain
};

// Values with the elements that tell functions apart: NaN, infinities, a
// signed zero, zero divisors and a subnormal among ordinary values.
std::vector<float> ChainValues(long n, int seed) {
  std::vector<float> v(static_cast<size_t>(n));
  const float special[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                           std::numeric_limits<float>::denorm_min()};
  for (long i = 0; i < n; ++i) {
    const long k = i * 7 + seed;
    // With seed 1, i = 28 gives k = 197 = 2 * 97 + 3 and picks special[2], negative infinity; i =
    // 125 gives k = 876 and picks the negative zero. Another seed moves these places, so the
    // operands of a chain do not have their special values at the same indices.
    v[static_cast<size_t>(i)] = k % 97 == 3 ? special[(k / 97) % 6] : static_cast<float>(k % 1013) * 0.37f - 90.0f;
  }
  return v;
}

// y = g(f(a, b), c) by one chained pass equals the two operators run one
// after the other, bit for bit: every pair of the six fusable functions,
// the intermediate on either side of g, over each operand layout; layouts
// that do not fuse go through the chunked chain with the same result.
TEST(ElementwiseChain, MatchesTheTwoOperatorsBitForBit) {
  const char* const ops[] = {"Add", "Sub", "Mul", "RealDiv", "Maximum", "Minimum"};
  // What keeps a chain from fusing shows in the last two rows. One has rows of just 8 elements. In
  // the other, f's two equal shapes collapse into one dimension of 600 while g's {1, 200} operand
  // keeps two, so the walks do not line up.
  const ChainCase cases[] = {
      {"per-channel operands", {1, 3, 5, 300}, {1, 3, 1, 1}, {1, 3, 1, 1}, {1, 3, 5, 300}, true},
      {"all vectors", {2, 700}, {2, 700}, {2, 700}, {2, 700}, true},
      {"scalars first and last", {1}, {4, 100}, {1}, {4, 100}, true},
      {"a row, a column and a row", {100}, {4, 1}, {100}, {4, 100}, true},
      {"a row each", {6, 128}, {128}, {128}, {6, 128}, true},
      {"one element of a block past it", {1025}, {1}, {1025}, {1025}, true},
      {"rows too short to fuse", {50, 8}, {8}, {50, 8}, {50, 8}, false},
      {"walks of different ranks", {3, 200}, {3, 200}, {1, 200}, {3, 200}, false},
  };
  for (const ChainCase& k : cases) {
    const long n = Count(k.out);
    std::vector<float> a = ChainValues(Count(k.a), 1), b = ChainValues(Count(k.b), 5), c = ChainValues(Count(k.c), 11);
    for (const char* f_op : ops) {
      for (const char* g_op : ops) {
        for (int side : {0, 1}) {
          const std::string what = std::string(k.what) + ": " + g_op + (side == 0 ? "(" : "(c, ") + f_op +
                                   "(a, b)" + (side == 0 ? ", c)" : ")");
          auto f = Make(std::string(f_op) + "_float");
          auto g = Make(std::string(g_op) + "_float");
          std::vector<float> t(static_cast<size_t>(n)), want(static_cast<size_t>(n)), got(static_cast<size_t>(n), -7.0f);
          std::vector<Tensor> t_out = {F(t.data(), k.out)};
          const std::vector<Tensor> f_in = {F(a.data(), k.a), F(b.data(), k.b)};
          // Places the intermediate x as g's first operand for side 0 and as its second for side
          // 1. The order matters for Sub and RealDiv, and it has to agree with the side passed to
          // the chain functions.
          auto g_in = [&](float* x) {
            return side == 0 ? std::vector<Tensor>{F(x, k.out), F(c.data(), k.c)}
                             : std::vector<Tensor>{F(c.data(), k.c), F(x, k.out)};
          };
          std::vector<Tensor> want_out = {F(want.data(), k.out)};
          // The reference: f fills t completely before g reads it.
          ASSERT_TRUE(f->Run(f_in, t_out)) << what;
          ASSERT_TRUE(g->Run(g_in(t.data()), want_out)) << what;

          // Stands in for the intermediate in the chained pass: the first plan has it as output
          // and the second as input. The -9 fill makes a write to it visible.
          std::vector<float> scratch(static_cast<size_t>(n), -9.0f);
          std::vector<Tensor> scratch_out = {F(scratch.data(), k.out)};
          std::vector<Tensor> got_out = {F(got.data(), k.out)};
          cpu_op::ElementwiseRanges first, second;
          auto* rf = dynamic_cast<cpu_op::RangedElementwise*>(f.get());
          auto* rg = dynamic_cast<cpu_op::RangedElementwise*>(g.get());
          ASSERT_TRUE(rf != nullptr && rg != nullptr) << what;
          // PlanRanges has to answer kWalk for both operators before the plans can be chained; the
          // values are computed later, by the chain functions.
          ASSERT_EQ(rf->PlanRanges(f_in, scratch_out, &first), cpu_op::BinaryRunStep::kWalk) << what;
          ASSERT_EQ(rg->PlanRanges(g_in(scratch.data()), got_out, &second), cpu_op::BinaryRunStep::kWalk) << what;
          ASSERT_EQ(cpu_op::RunFusedChain(first, second, side), k.fused) << what;
          // A false result from RunFusedChain means the work is still to be done, and the caller
          // has to run the chunked chain on the same two plans.
          if (!k.fused) cpu_op::RunElementwiseChain(first, second, side);
          // The comparison is by bits because the results contain NaN, which is unequal to itself
          // under ==, and zeros whose sign matters.
          ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << what;
          if (k.fused) {
            EXPECT_EQ(scratch, std::vector<float>(static_cast<size_t>(n), -9.0f)) << what << ": no intermediate";
          }
        }
      }
    }
  }
}

// A fused pass large enough to be shared out over the pool (ranges that
// start inside rows and blocks), and a chain with an integer or comparison
// function, which never fuses.
TEST(ElementwiseChain, SharedOutAndNonFusablePasses) {
  const std::vector<long> shape = {1, 3, 577, 601};
  const long n = Count(shape);
  ASSERT_GE(n * 8, cpu_op::kParallelMinBytes);
  // The third divisor in s is 0, so the whole last channel divides by zero and gives infinities or
  // NaN, which the fused loop has to reproduce bit for bit.
  std::vector<float> a = ChainValues(n, 2), m = {0.5f, -3.0f, 7.25f}, s = {0.1f, -2.0f, 0.0f};
  std::vector<float> t(static_cast<size_t>(n)), want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
  auto sub = Make("Sub_float");
  auto div = Make("RealDiv_float");
  const std::vector<Tensor> f_in = {F(a.data(), shape), F(m.data(), {1, 3, 1, 1})};
  std::vector<Tensor> t_out = {F(t.data(), shape)}, want_out = {F(want.data(), shape)}, got_out = {F(got.data(), shape)};
  ASSERT_TRUE(sub->Run(f_in, t_out));
  const std::vector<Tensor> g_in = {F(t.data(), shape), F(s.data(), {1, 3, 1, 1})};
  ASSERT_TRUE(div->Run(g_in, want_out));
  for (int device : {0, 1}) {
    std::fill(got.begin(), got.end(), -1.0f);
    cpu_op::ElementwiseRanges first, second;
    // The device is part of a tensor, so the inputs are wrapped again for each side while the data
    // stays the same.
    const std::vector<Tensor> fd = {Tensor(a.data(), shape, HX_Float32, device),
                                    Tensor(m.data(), {1, 3, 1, 1}, HX_Float32, device)};
    const std::vector<Tensor> gd = {Tensor(t.data(), shape, HX_Float32, device),
                                    Tensor(s.data(), {1, 3, 1, 1}, HX_Float32, device)};
    std::vector<Tensor> scratch_out = {Tensor(t.data(), shape, HX_Float32, device)};
    std::vector<Tensor> out = {Tensor(got.data(), shape, HX_Float32, device)};
    ASSERT_EQ(dynamic_cast<cpu_op::RangedElementwise*>(sub.get())->PlanRanges(fd, scratch_out, &first),
              cpu_op::BinaryRunStep::kWalk);
    ASSERT_EQ(dynamic_cast<cpu_op::RangedElementwise*>(div.get())->PlanRanges(gd, out, &second),
              cpu_op::BinaryRunStep::kWalk);
    ASSERT_TRUE(cpu_op::RunFusedChain(first, second, 0));
    ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << "device " << device;
  }

  // Integer and comparison functions keep the chunked chain.
  for (const char* key : {"Add_int32_t", "GT_float", "Add_double"}) {
    auto op = Make(key);
    cpu_op::ElementwiseRanges plan;
    // 64 elements of 8 bytes are enough for the widest type here, double. The smaller types use
    // part of the buffers.
    std::vector<char> in(64 * 8), o(64 * 8);
    const HX_DataType type = std::string(key) == "Add_int32_t" ? HX_Int32 : std::string(key) == "Add_double" ? HX_Float64 : HX_Float32;
    // The comparison writes HX_Bool whatever its input type, so its output type cannot follow the
    // input's.
    std::vector<Tensor> out = {Tensor(o.data(), {64}, std::string(key) == "GT_float" ? HX_Bool : type, 0)};
    ASSERT_EQ(dynamic_cast<cpu_op::RangedElementwise*>(op.get())
                  ->PlanRanges({Tensor(in.data(), {64}, type, 0), Tensor(in.data(), {64}, type, 0)}, out, &plan),
              cpu_op::BinaryRunStep::kWalk)
        << key;
    EXPECT_EQ(plan.element, cpu_op::FusableElement::kNone) << key;
    // The same plan is passed for both steps, so neither one is fusable, and the call has to
    // report that by returning false.
    EXPECT_FALSE(cpu_op::RunFusedChain(plan, plan, 0)) << key;
  }
}

struct WalkRow {
  std::vector<long> a, b, out;
  int rank;
  // The expected sizes and the two operands' strides, counted in elements, outermost dimension
  // first; each list has `rank` entries.
  std::vector<int64_t> dims, ls, rs;
};

TEST(BroadcastWalk, CollapsesDimensions) {
  // Dimensions of size 1 drop out, and neighbours merge when both operands run on through them or
  // both stay put. For {5, 1, 1} with {5, 2, 3} the last two merge into 6, where the first operand
  // has stride 0 and the second stride 1, while the outer strides are 1 and 6. A one-element walk
  // keeps a single dimension of size 1 with strides 0.
  const WalkRow rows[] = {
      {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 1, {24}, {1}, {1}},
      {{2, 3}, {3}, {2, 3}, 2, {2, 3}, {3, 1}, {0, 1}},
      {{3, 1}, {1, 4}, {3, 4}, 2, {3, 4}, {1, 0}, {0, 1}},
      {{}, {2, 3}, {2, 3}, 1, {6}, {0}, {1}},
      {{2, 1, 3, 1}, {1, 1, 3, 1}, {2, 1, 3, 1}, 2, {2, 3}, {3, 1}, {0, 1}},
      {{5, 1, 1}, {5, 2, 3}, {5, 2, 3}, 2, {5, 6}, {1, 0}, {6, 1}},
      {{1, 1}, {1}, {1, 1}, 1, {1}, {0}, {0}},
      // One shape throughout, size-1 dimensions among them.
      {{2, 1, 3}, {2, 1, 3}, {2, 1, 3}, 1, {6}, {1}, {1}},
      {{1, 7, 1}, {1, 7, 1}, {1, 7, 1}, 1, {7}, {1}, {1}},
      {{1, 1}, {1, 1}, {1, 1}, 1, {1}, {0}, {0}},
      {{4, 0}, {4, 0}, {4, 0}, 1, {0}, {1}, {1}},
  };
  for (const auto& r : rows) {
    const cpu_op::BroadcastWalk w = cpu_op::PlanBroadcastWalk(r.a, r.b, r.out);
    // Stops at a wrong rank, because the loop below uses the plan's rank to index the expected
    // lists.
    ASSERT_EQ(w.rank, r.rank);
    for (int k = 0; k < w.rank; ++k) {
      EXPECT_EQ(w.dims[k], r.dims[static_cast<size_t>(k)]);
      EXPECT_EQ(w.lhs_strides[k], r.ls[static_cast<size_t>(k)]);
      EXPECT_EQ(w.rhs_strides[k], r.rs[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace
