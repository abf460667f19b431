// The reduction families: the plan of the axis simplification, the seven
// kernel paths with small fixtures, and the failure table of shape
// derivation and Run, through plugins made by key. Values over many shapes
// and types are compared with numpy/PyTorch in test_reduce_ops.py.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <typeinfo>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/ReduceHelper.h"
#include "opregister/registry.h"

namespace {

using Shapes = std::vector<std::vector<long>>;
using cpu_op::ReductionHelper;

// One plan fixture. The first three fields go into Simplify and the others are what the plan must
// hold afterwards. The shape, out and collapsed fields differ on purpose: out follows the caller's
// dimensions and keep, while collapsed is the merged form.
struct PlanRow {
  std::vector<long> shape;
  std::vector<long> axes;
  bool keep;
  std::vector<long> out, collapsed;
  bool first;
  std::vector<long> kept, perm, shuffled;
};

TEST(ReductionPlan, WorkedPlans) {
  // Dimensions of size 1 drop out, and neighbours that are both kept or both reduced merge into
  // one run. With shape {2, 1, 3, 1, 5} and axes {1, 4}, the ones vanish, the kept 2 and 3 merge
  // to 6 and the reduced 5 stays, so collapsed is {6, 5}; out is still taken from the full shape,
  // {2, 3, 1}. A dimension of size 0 is not dropped: {2, 0, 3} over axis 1 stays three runs.
  // Repeated axes such as {1, 1} count once.
  const PlanRow rows[] = {
      {{2, 3, 4}, {1}, false, {2, 4}, {2, 3, 4}, false, {2, 4}, {0, 2, 1}, {2, 4, 3}},
      {{2, 3, 4}, {1}, true, {2, 1, 4}, {2, 3, 4}, false, {2, 4}, {0, 2, 1}, {2, 4, 3}},
      {{2, 3, 4}, {0, 2}, false, {3}, {2, 3, 4}, true, {3}, {1, 0, 2}, {3, 2, 4}},
      {{2, 3, 4}, {1, 2}, false, {2}, {2, 12}, false, {2}, {0, 1}, {2, 12}},
      {{2, 3, 4}, {0, 1, 2}, false, {}, {24}, true, {}, {0}, {24}},
      {{2, 3, 4}, {0, 1, 2}, true, {1, 1, 1}, {24}, true, {}, {0}, {24}},
      {{2, 3, 4}, {}, false, {2, 3, 4}, {24}, false, {24}, {0}, {24}},
      {{2, 3, 4}, {-1}, false, {2, 3}, {6, 4}, false, {6}, {0, 1}, {6, 4}},
      {{2, 3, 4}, {-3}, false, {3, 4}, {2, 12}, true, {12}, {1, 0}, {12, 2}},
      {{2, 3, 4}, {1, 1}, false, {2, 4}, {2, 3, 4}, false, {2, 4}, {0, 2, 1}, {2, 4, 3}},
      {{2, 1, 3, 1, 5}, {1, 4}, false, {2, 3, 1}, {6, 5}, false, {6}, {0, 1}, {6, 5}},
      {{2, 1, 3}, {0}, false, {1, 3}, {2, 3}, true, {3}, {1, 0}, {3, 2}},
      {{1, 1, 4, 5}, {0, 3}, false, {1, 4}, {4, 5}, false, {4}, {0, 1}, {4, 5}},
      {{1, 1, 1}, {0}, false, {1, 1}, {}, true, {}, {}, {}},
      {{}, {}, false, {}, {}, true, {}, {}, {}},
      {{2, 0, 3}, {1}, false, {2, 3}, {2, 0, 3}, false, {2, 3}, {0, 2, 1}, {2, 3, 0}},
      {{2, 3, 4, 5, 6}, {1, 3}, false, {2, 4, 6}, {2, 3, 4, 5, 6}, false, {2, 4, 6}, {0, 2, 4, 1, 3}, {2, 4, 6, 3, 5}},
      {{2, 3, 4, 5, 6}, {0, 2, 4}, false, {3, 5}, {2, 3, 4, 5, 6}, true, {3, 5}, {1, 3, 0, 2, 4}, {3, 5, 2, 4, 6}},
  };
  for (const auto& r : rows) {
    ReductionHelper plan;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(plan.Simplify(r.shape, r.axes, r.keep));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(plan.out_shape, r.out);
    EXPECT_EQ(plan.collapsed_shape, r.collapsed);
    // Merged runs alternate between kept and reduced, so this one flag tells which are which. For
    // {2, 3, 4} over {0, 2} it is true and runs 0 and 2 are reduced; over {1} it is false and run
    // 1 is reduced. With no runs left it is true.
    EXPECT_EQ(plan.reduce_first_axis, r.first);
    EXPECT_EQ(plan.kept_shape, r.kept);
    // The permutation lists the kept runs first and the reduced ones after them, both in their old
    // order. For {2, 3, 4, 5, 6} over {1, 3} that is {0, 2, 4, 1, 3}, which turns the shape into
    // {2, 4, 6, 3, 5}.
    EXPECT_EQ(plan.permutation(), r.perm);
    EXPECT_EQ(plan.shuffled_shape(), r.shuffled);
    EXPECT_EQ(plan.input_shape, r.shape);
  }
}

// Axes are judged as 64-bit values: none wraps into range through a
// narrowing or a second count from the end.
TEST(ReductionPlan, RefusedAxes) {
  // The large axes are chosen to look valid once cut to 32 bits: 4294967297 is 2^32 + 1 and
  // -4294967295 is 1 - 2^32, and both would become 1. For rank 3, -4 plus 3 is -1, and adding 3
  // again would give a valid 2. In {0, 7, 9} the first bad axis, 7, is the one reported. The 65
  // ones are refused by rank, although dimensions of size 1 would collapse away.
  const struct {
    std::vector<long> shape, axes;
    std::string printed;
  } rows[] = {
      {{2, 3, 4}, {3}, "Invalid reduction dimension (3) for input with 3 dimension(s)\n"},
      {{2, 3, 4}, {-4}, "Invalid reduction dimension (-4) for input with 3 dimension(s)\n"},
      {{2, 3, 4}, {0, 7, 9}, "Invalid reduction dimension (7) for input with 3 dimension(s)\n"},
      {{2, 3, 4}, {-5}, "Invalid reduction dimension (-5) for input with 3 dimension(s)\n"},
      {{2, 3, 4}, {4294967297L}, "Invalid reduction dimension (4294967297) for input with 3 dimension(s)\n"},
      {{2, 3, 4}, {-4294967295L}, "Invalid reduction dimension (-4294967295) for input with 3 dimension(s)\n"},
      {{}, {0}, "Invalid reduction dimension (0) for input with 0 dimension(s)\n"},
      {std::vector<long>(65, 1), {}, "Invalid reduction input with 65 dimension(s), at most 64 are supported\n"},
      {{2, -3}, {0}, "Invalid reduction input dimension size (-3)\n"},
  };
  for (const auto& r : rows) {
    ReductionHelper plan;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(plan.Simplify(r.shape, r.axes, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    // The input shape is recorded even for a refused request, while the derived shapes stay empty.
    EXPECT_EQ(plan.input_shape, r.shape);
    EXPECT_TRUE(plan.out_shape.empty());
    EXPECT_TRUE(plan.collapsed_shape.empty());
  }
}

// Creates a plugin and configures it under the name "red", which is the prefix expected in the
// printed messages of the failure table. It uses EXPECT because gtest's ASSERT macros need a
// function that returns void.
std::shared_ptr<OpPlugin> Make(const std::string& key, const std::string& attr) {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  if (op) {
    EXPECT_TRUE(op->ParserConfig({"red", attr}));
  }
  return op;
}

// Builds the attribute text the parser reads: axes {0, 2} without keep give
// "A:axis=[0,2];B:keepdims=false", and no axes give an empty list, which is not the same as
// leaving "axis" out.
std::string AxisAttr(const std::vector<long>& axes, bool keep) {
  std::string s = "A:axis=[";
  for (size_t i = 0; i < axes.size(); ++i) s += (i ? "," : "") + std::to_string(axes[i]);
  return s + "];B:keepdims=" + (keep ? "true" : "false");
}

// Derives and runs key on float data of the given shape; out holds the result.
bool DeriveAndRun(const std::string& key, std::vector<float>& data, const std::vector<long>& shape,
                  const std::vector<long>& axes, std::vector<float>& out, std::vector<long>* out_shape = nullptr) {
  // The same plugin must do both steps, because Run relies on the plan that ShapeDerived left in
  // it.
  auto op = Make(key, AxisAttr(axes, false));
  std::vector<Tensor> in = {Tensor(data.empty() ? nullptr : data.data(), shape, HX_Float32, 0)};
  Shapes shapes;
  if (!op->ShapeDerived({shape}, shapes)) return false;
  if (out_shape) *out_shape = shapes[0];
  // The filler is a value none of the fixtures expects, so an output element the kernel fails to
  // write shows up in the comparison. A full reduction derives the shape {}, which counts as one
  // element.
  out.assign(static_cast<size_t>(cpu_op::ShapeElements(shapes[0])), 12345.0f);
  std::vector<Tensor> outs = {Tensor(out.empty() ? nullptr : out.data(), shapes[0], HX_Float32, 0)};
  return op->Run(in, outs);
}

// Counts from 1 rather than 0, so that losing the first element also changes a sum.
std::vector<float> Iota(long n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i + 1);
  return v;
}

// Sum of a row-major float tensor over the axes, by index arithmetic.
std::vector<float> NaiveSum(const std::vector<float>& x, const std::vector<long>& shape,
                            const std::vector<long>& axes) {
  // Axes index this mask directly, so they must be non-negative and in range here; the negative
  // forms are covered by the plan tests.
  std::vector<bool> red(shape.size(), false);
  for (long a : axes) red[static_cast<size_t>(a)] = true;
  std::vector<long> out_dims;
  for (size_t i = 0; i < shape.size(); ++i)
    if (!red[i]) out_dims.push_back(shape[i]);
  std::vector<float> out(static_cast<size_t>(cpu_op::ShapeElements(out_dims)), 0.0f);
  // The current multi-dimensional index of x[flat], advanced in step with flat.
  std::vector<long> idx(shape.size(), 0);
  for (size_t flat = 0; flat < x.size(); ++flat) {
    // The output offset is built from the kept indices alone. For shape {2, 3, 4} over axis 1,
    // index (1, 2, 3) gives 1, then 1 * 4 + 3 = 7, so all three middle indices add into element 7.
    long o = 0;
    for (size_t i = 0; i < shape.size(); ++i)
      if (!red[i]) o = o * shape[i] + idx[i];
    out[static_cast<size_t>(o)] += x[flat];
    // Steps the index like an odometer, last dimension fastest: a digit that reaches its size
    // returns to 0 and carries to the left. The decrement inside the condition lets the unsigned
    // counter stop after dimension 0.
    for (size_t i = shape.size(); i-- > 0;) {
      if (++idx[i] < shape[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

// The seven paths of the kernel, each with a fixture that takes it.
TEST(ReductionKernel, Paths) {
  // The path names are labels for failure output; the shape and axes are what select the path. The
  // 8-run row is the largest run count that Run is shown to take here, and nine runs are refused
  // in the failure table.
  const struct {
    const char* path;
    std::vector<long> shape, axes;
    std::vector<float> want;  // empty: NaiveSum
  } rows[] = {
      {"copy-through, reduced dims of size 1", {1, 5}, {0}, {1, 2, 3, 4, 5}},
      {"copy-through, one element", {1, 1}, {0, 1}, {1}},
      {"copy-through, empty axis list", {2, 3}, {}, {1, 2, 3, 4, 5, 6}},
      {"full", {2, 3}, {0, 1}, {21}},
      {"2-D, first reduced", {2, 3}, {0}, {5, 7, 9}},
      {"2-D, second reduced", {2, 3}, {1}, {6, 15}},
      {"3-D, outer runs reduced", {2, 3, 4}, {0, 2}, {}},
      {"3-D, middle run reduced", {2, 3, 4}, {1}, {}},
      {"transposed", {2, 3, 4, 5}, {1, 3}, {}},
      {"transposed, first reduced", {2, 3, 4, 5}, {0, 2}, {}},
      {"transposed, rank 8", {2, 1, 3, 2, 2, 3, 1, 2}, {0, 2, 4, 7}, {}},
      {"transposed, 8 runs", {2, 3, 2, 3, 2, 3, 2, 3}, {1, 3, 5, 7}, {}},
      {"large, split over the pool", {3, 70001}, {1}, {}},
      {"short rows, runs of rows over the pool", {30000, 7}, {1}, {}},
      {"rows of lanes and a tail, runs of rows over the pool", {700, 100}, {1}, {}},
      {"large column reduce", {70001, 3}, {0}, {}},
  };
  for (const auto& r : rows) {
    std::vector<float> x = Iota(cpu_op::ShapeElements(r.shape));
    std::vector<float> want = r.want;
    // The data must be changed before both the reference and the kernel read it. Taken modulo 7,
    // values are at most 6, so the longest reduced extent, 70001, sums to no more than 420006, far
    // below 2^24, up to which a float holds every integer. The plain 1, 2, 3, ... values would
    // pass that limit in the large rows.
    if (want.empty()) {
      // Small integers keep every float sum exact whatever the order.
      for (auto& v : x) v = std::fmod(v, 7.0f);
      want = NaiveSum(x, r.shape, r.axes);
    }
    std::vector<float> out;
    EXPECT_TRUE(DeriveAndRun("Sum_float", x, r.shape, r.axes, out)) << r.path;
    // Exact equality is meant: with exact sums, splitting the work differently cannot change the
    // result.
    EXPECT_EQ(out, want) << r.path;
  }
}

TEST(ReductionKernel, EmptyInputs) {
  // Max/Min over an empty axis: the identity; over an empty kept dim: nothing.
  auto op = Make("Max_float", AxisAttr({0}, false));
  Shapes shapes;
  ASSERT_TRUE(op->ShapeDerived({{0, 3}}, shapes));
  // Starts at 1 so that the identity must really be written; leaving the buffer alone would fail
  // the check below.
  std::vector<float> out(3, 1.0f);
  std::vector<Tensor> in = {Tensor(nullptr, {0, 3}, HX_Float32, 0)};
  std::vector<Tensor> outs = {Tensor(out.data(), {3}, HX_Float32, 0)};
  EXPECT_TRUE(op->Run(in, outs));
  EXPECT_EQ(out, std::vector<float>(3, -std::numeric_limits<float>::infinity()));
  // The same empty input that ShapeDerived accepted is refused by the dynamic derivation of Max.
  EXPECT_FALSE(op->DynamicShapeDerived(in, shapes));

  // An integer type has no infinity, so the identity of Min is the largest value of the type, 255
  // for uint8_t.
  auto mn = Make("Min_uint8_t", AxisAttr({0}, false));
  ASSERT_TRUE(mn->ShapeDerived({{0, 3}}, shapes));
  std::vector<uint8_t> bytes(3, 7);
  in = {Tensor(nullptr, {0, 3}, HX_Uint8, 0)};
  outs = {Tensor(bytes.data(), {3}, HX_Uint8, 0)};
  EXPECT_TRUE(mn->Run(in, outs));
  EXPECT_EQ(bytes, std::vector<uint8_t>(3, 255));

  // Reducing axis 1 of {0, 3} leaves the empty kept dimension, so the output has no elements and
  // may come without a data pointer.
  auto none = Make("Max_float", AxisAttr({1}, false));
  ASSERT_TRUE(none->ShapeDerived({{0, 3}}, shapes));
  EXPECT_EQ(shapes, Shapes({{0}}));
  in = {Tensor(nullptr, {0, 3}, HX_Float32, 0)};
  outs = {Tensor(nullptr, {0}, HX_Float32, 0)};
  EXPECT_TRUE(none->Run(in, outs));

  // Sum over no elements: true, the output untouched.
  auto sum = Make("Sum_float", AxisAttr({0}, false));
  // This reuses the {0, 3} float input set up just above. Unlike Max, Sum accepts it in the
  // dynamic derivation.
  ASSERT_TRUE(sum->DynamicShapeDerived(in, shapes));
  EXPECT_EQ(shapes, Shapes({{3}}));
  out.assign(3, 1.0f);
  outs = {Tensor(out.data(), {3}, HX_Float32, 0)};
  EXPECT_TRUE(sum->Run(in, outs));
  EXPECT_EQ(out, std::vector<float>(3, 1.0f));
}

// One row of the Run failure table.
struct FailRow {
  // Names the row in failure output.
  const char* what;
  std::string key;
  // The shape handed to ShapeDerived, kept apart from the input tensor's own shape so that the two
  // can disagree: the stale plan row derives for {2, 3} and runs on {3, 2}, which has the same
  // element count but must still be refused.
  std::vector<long> derived, axes;
  bool derive;  // false: Run without a derivation
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  std::string printed;
};

TEST(ReductionRun, FailureTable) {
  // The buffers outlive the rows because the tensors are built from raw pointers to them.
  static float data[64] = {};
  static float out[64] = {};
  // Eight-byte elements for the type checks: four doubles make 32 bytes where four floats make 16,
  // which is the "bytes = 32, size = 4, sizeof(T) = 4" of the messages.
  static double wide[64] = {};
  // Kept and reduced dimensions alternate and none is 1, so nothing merges and nine runs remain.
  // Derivation still succeeds; the refusal comes from Run.
  const std::vector<long> nine_runs = {2, 3, 2, 3, 2, 3, 2, 3, 2};
  static std::vector<float> big(2 * 3 * 2 * 3 * 2 * 3 * 2 * 3 * 2, 1.0f);
  const FailRow rows[] = {
      {"two inputs", "Sum_float", {4}, {0}, true,
       {Tensor(data, {4}, HX_Float32, 0), Tensor(data, {4}, HX_Float32, 0)}, {Tensor(out, {}, HX_Float32, 0)},
       "red should take exactly 1 input tensors! The current input is 2 tensors\n"},
      {"no derivation", "Sum_float", {}, {0}, false, {Tensor(data, {4}, HX_Float32, 0)},
       {Tensor(out, {}, HX_Float32, 0)}, "red : no output shape was derived for this input shape!\n"},
      {"stale plan", "Sum_float", {2, 3}, {0}, true, {Tensor(data, {3, 2}, HX_Float32, 0)},
       {Tensor(out, {3}, HX_Float32, 0)}, "red : no output shape was derived for this input shape!\n"},
      {"nine runs", "Sum_float", nine_runs, {1, 3, 5, 7}, true, {Tensor(big.data(), nine_runs, HX_Float32, 0)},
       {Tensor(out, {2, 2, 2, 2, 2}, HX_Float32, 0)}, "no suppert dim: 9\n"},
      {"short output", "Sum_float", {3, 4}, {0}, true, {Tensor(data, {3, 4}, HX_Float32, 0)},
       {Tensor(out, {3}, HX_Float32, 0)},
       "red : output holds 3 elements of 4 bytes, 4 of 4 bytes are needed!\n"},
      {"output of another element size", "Max_float", {4, 3}, {0}, true, {Tensor(data, {4, 3}, HX_Float32, 0)},
       {Tensor(wide, {4}, HX_Float64, 0)}, "type checking fail. bytes = 32, size = 4, sizeof(T) = 4!\n"},
      {"input of another element size", "Sum_float", {4}, {0}, true, {Tensor(wide, {4}, HX_Float64, 0)},
       {Tensor(out, {}, HX_Float32, 0)}, "type checking fail. bytes = 32, size = 4, sizeof(T) = 4!\n"},
      {"no output", "Sum_float", {4}, {0}, true, {Tensor(data, {4}, HX_Float32, 0)}, {},
       "red should take at least 1 output tensors! The current output is 0 tensors\n"},
      {"output without data", "Sum_float", {4}, {0}, true, {Tensor(data, {4}, HX_Float32, 0)},
       {Tensor(nullptr, {}, HX_Float32, 0)}, "red : output 0 has no data!\n"},
      {"Sum input without data", "Sum_float", {4}, {0}, true, {Tensor(nullptr, {4}, HX_Float32, 0)},
       {Tensor(out, {}, HX_Float32, 0)}, ""},
      {"Max input without data", "Max_float", {4}, {0}, true, {Tensor(nullptr, {4}, HX_Float32, 0)},
       {Tensor(out, {}, HX_Float32, 0)}, ""},
  };
  for (const auto& r : rows) {
    auto op = Make(r.key, AxisAttr(r.axes, false));
    Shapes shapes;
    if (r.derive) {
      ASSERT_TRUE(op->ShapeDerived({r.derived}, shapes)) << r.what;
    }
    // Refilled for each row, so a write is blamed on the row that made it.
    std::fill(out, out + 64, 5.0f);
    std::vector<Tensor> outputs = r.outputs;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(op->Run(r.inputs, outputs)) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.what;
    // Checks the whole buffer rather than just the output's extent, so a write past the output
    // would be seen as well.
    EXPECT_EQ(std::count(out, out + 64, 5.0f), 64) << r.what << ": the output was written";
  }
}

// "keepdims" is required and "axis" must be a list: a missing or mistyped
// attribute fails the derivation without a message, and reading never adds
// an entry to the map.
TEST(ReductionShape, AttributeTable) {
  // Leaving "axis" out reduces every dimension, while an empty list reduces none: with keepdims
  // true, {2, 3, 4} becomes {1, 1, 1} in the first case and stays {2, 3, 4} in the second.
  const struct {
    std::string attr;
    bool ok;
    Shapes out;
  } rows[] = {
      {"A:axis=[1];B:keepdims=false", true, {{2, 4}}},
      {"A:axis=[1];B:keepdims=true", true, {{2, 1, 4}}},
      {"A:axis=[-1];B:keepdims=false", true, {{2, 3}}},
      {"B:keepdims=false", true, {{}}},
      {"B:keepdims=true", true, {{1, 1, 1}}},
      {"A:axis=[];B:keepdims=true", true, {{2, 3, 4}}},
      {"A:axis=[1]", false, {{9}}},
      {"A:axis=[1];I:keepdims=1", false, {{9}}},
      {"I:axis=1;B:keepdims=false", false, {{9}}},
      {"F:axis=1.5;B:keepdims=false", false, {{9}}},
  };
  for (const auto& r : rows) {
    auto op = Make("Prod_int16_t", r.attr);
    // A marker shape: a failed derivation must leave it in place, and a successful one must
    // replace it.
    Shapes out = {{9}};
    testing::internal::CaptureStdout();
    // The second input shape, {7}, has no effect on the result: this derivation works from the
    // first shape, whereas the dynamic one refuses two inputs.
    EXPECT_EQ(op->ShapeDerived({{2, 3, 4}, {7}}, out), r.ok) << r.attr;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << r.attr;
    EXPECT_EQ(out, r.out) << r.attr;
  }
  std::unordered_map<std::string, Value> attrs;
  attrs["n"] = 3L;
  bool flag = true;
  std::vector<long> list;
  // The name is missing here, and the next two reads find an integer where a bool or a list is
  // wanted. In all three cases the target keeps its value.
  EXPECT_FALSE(cpu_op::ReadAttribute(attrs, "keepdims", &flag));
  EXPECT_FALSE(cpu_op::ReadAttribute(attrs, "n", &flag));
  EXPECT_FALSE(cpu_op::ReadAttribute(attrs, "n", &list));
  EXPECT_TRUE(flag);
  // A lookup with operator[] would have inserted "keepdims" and made this 2.
  EXPECT_EQ(attrs.size(), 1u);
  long n = 0;
  EXPECT_TRUE(cpu_op::ReadAttribute(attrs, "n", &n));
  EXPECT_EQ(n, 3);
}

TEST(ReductionShape, DynamicDerivation) {
  auto sum = Make("Sum_float", "B:keepdims=true");
  auto max = Make("Max_float", "B:keepdims=true");
  float x[6] = {};
  // Two old entries, so the check also shows that the result replaces the list instead of
  // overwriting its first entry.
  Shapes out = {{9}, {9}};
  const Tensor empty(nullptr, {0, 3}, HX_Float32, 0);
  EXPECT_TRUE(sum->DynamicShapeDerived({empty}, out));
  EXPECT_EQ(out, Shapes({{1, 1}}));
  out = {{9}};
  EXPECT_FALSE(max->DynamicShapeDerived({empty}, out));
  // Max also refuses a non-empty shape whose tensor has no data.
  EXPECT_FALSE(max->DynamicShapeDerived({Tensor(nullptr, {2, 3}, HX_Float32, 0)}, out));
  const Tensor t(x, {2, 3}, HX_Float32, 0);
  EXPECT_FALSE(sum->DynamicShapeDerived({t, t}, out));
  EXPECT_FALSE(sum->DynamicShapeDerived({}, out));
  // Covers all four refusals since the marker was last set.
  EXPECT_EQ(out, Shapes({{9}}));
}

// The framework's shuffle: ranks 2 to 8 by a permutation, elements moved as
// bytes; anything else is refused with nothing written.
TEST(Shuffle, PermutesAndRefuses) {
  Eigen::ThreadPoolDevice& d = *GetEngineCPU(0);
  // 120 elements are exactly 2 * 3 * 4 * 5, the larger permuted shape below, and each value equals
  // its own index, so a misplaced element can be traced to its source.
  std::vector<int16_t> x(120);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(i);
  std::vector<int16_t> y(120, -1);
  // Entry i of the permutation names the input dimension that becomes output dimension i; {1, 0}
  // turns the rows 0 1 2 and 3 4 5 into 0 3, 1 4 and 2 5. The argument after the pointers is the
  // element size in bytes.
  ASSERT_TRUE(cpu_op::ShuffleByRank(d, x.data(), y.data(), 2, {2, 3}, {1, 0}));
  EXPECT_EQ(std::vector<int16_t>(y.begin(), y.begin() + 6), std::vector<int16_t>({0, 3, 1, 4, 2, 5}));
  // [2, 3, 4, 5] by [1, 3, 0, 2]: out[b][d][a][c] = in[a][b][c][d].
  ASSERT_TRUE(cpu_op::ShuffleByRank(d, x.data(), y.data(), 2, {2, 3, 4, 5}, {1, 3, 0, 2}));
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c)
        for (int e = 0; e < 5; ++e) EXPECT_EQ(y[((b * 5 + e) * 2 + a) * 4 + c], x[((a * 3 + b) * 4 + c) * 5 + e]);
  // Wiped so that anything a refused call writes becomes visible.
  y.assign(120, -1);
  // In order: rank 1, rank 9, a repeated axis, a permutation shorter than the rank, an axis
  // outside the rank, and an element size of 3 bytes.
  const struct {
    std::vector<long> dims, perm;
    long elem;
  } refused[] = {{{120}, {0}, 2}, {std::vector<long>(9, 1), {0, 1, 2, 3, 4, 5, 6, 7, 8}, 2},
                 {{2, 60}, {0, 0}, 2},  {{2, 60}, {1}, 2}, {{2, 60}, {1, 2}, 2}, {{2, 60}, {1, 0}, 3}};
  for (const auto& r : refused) {
    EXPECT_FALSE(cpu_op::ShuffleByRank(d, x.data(), y.data(), r.elem, r.dims, r.perm));
  }
  EXPECT_EQ(y, std::vector<int16_t>(120, -1));
  testing::internal::CaptureStdout();
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((cpu_op::RD_Transpose<Eigen::ThreadPoolDevice, int16_t, false>::run(d, x.data(), {120}, y.data(), {0})));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no suppert dim: 1\n");
}

// Which class each key creates.
TEST(ReductionKeys, Classes) {
  // For these four, the key without a type suffix creates the float class. Mean without a suffix
  // is a different class from Mean_float, and All stands for the uint8_t version.
  for (const char* op : {"Min", "Max", "Prod", "Sum"}) {
    EXPECT_EQ(typeid(*CreateOpPlugin(op)), typeid(*CreateOpPlugin(std::string(op) + "_float"))) << op;
  }
  EXPECT_NE(typeid(*CreateOpPlugin("Mean")), typeid(*CreateOpPlugin("Mean_float")));
  EXPECT_EQ(typeid(*CreateOpPlugin("All")), typeid(*CreateOpPlugin("All_uint8_t")));
  EXPECT_EQ(CreateOpPlugin("All_bool"), nullptr);
  // Two requests for one key must give separate objects, since a plugin carries its derived plan
  // from ShapeDerived to Run and a shared one would mix the plans of two layers.
  auto a = CreateOpPlugin("Sum_int32_t");
  auto b = CreateOpPlugin("Sum_int32_t");
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
