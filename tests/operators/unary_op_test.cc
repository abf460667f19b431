// The one-input elementwise frame (Abs ... Not, Relu): shape derivation and
// the Run table of results and failures, through plugins made by key. Element
// values against numpy are in test_unary_ops.py.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/registry.h"

namespace {

using Shapes = std::vector<std::vector<long>>;

TEST(UnaryOp, ShapeDerivation) {
  auto op = CreateOpPlugin("Relu_int16_t");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->ParserConfig({"u", "I:x=3;S:y=z"}));
  // Starts with two stale shapes to show that the result replaces the old content instead of being
  // appended to it.
  Shapes out = {{1}, {2}};
  EXPECT_TRUE(op->ShapeDerived({{4, 5}, {7}}, out));
  EXPECT_EQ(out, Shapes({{4, 5}}));
  EXPECT_FALSE(op->ShapeDerived({}, out));
  short x[2] = {};
  const Tensor t(x, {2}, HX_Int16, 0);
  // A marker shape: the call with two inputs must fail and leave it untouched.
  out = {{9}};
  EXPECT_FALSE(op->DynamicShapeDerived({t, t}, out));
  EXPECT_EQ(out, Shapes({{9}}));
  // Null data is accepted here because only the shape matters, and a zero dimension is passed on
  // as it is.
  EXPECT_TRUE(op->DynamicShapeDerived({Tensor(nullptr, {2, 0, 3}, HX_Int16, 0)}, out));
  EXPECT_EQ(out, Shapes({{2, 0, 3}}));
}

// One call of Run with its expected return value, its exact standard output and the number of
// floats it may change.
struct RunRow {
  const char* what;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  bool result;
  std::string printed;
  int written;  // output floats written (the rest keep 7)
};

// The rows share static buffers, and the tensors only point into them. The input alternates in
// sign, so the absolute value of element i is i + 1. An output may hold more elements than needed
// but not fewer, and its element size must match: six 8-byte elements make 48 bytes where 6 * 4 =
// 24 are expected.
TEST(UnaryOp, RunTable) {
  static float in[6] = {-1, 2, -3, 4, -5, 6};
  static float out[10];
  static int64_t wide[6];
  const RunRow rows[] = {
      {"same shape", {Tensor(in, {2, 3}, HX_Float32, 0)}, {Tensor(out, {2, 3}, HX_Float32, 0)}, true, "", 6},
      {"larger output", {Tensor(in, {2, 3}, HX_Float32, 0)}, {Tensor(out, {10}, HX_Float32, 0)}, true, "", 6},
      {"rank 0", {Tensor(in, {}, HX_Float32, 0)}, {Tensor(out, {}, HX_Float32, 0)}, true, "", 1},
      {"no elements", {Tensor(nullptr, {2, 0, 3}, HX_Float32, 0)}, {Tensor(out, {2, 3}, HX_Float32, 0)}, true, "", 0},
      {"no data", {Tensor(nullptr, {2, 3}, HX_Float32, 0)}, {Tensor(out, {2, 3}, HX_Float32, 0)}, false, "", 0},
      {"two inputs", {Tensor(in, {6}, HX_Float32, 0), Tensor(in, {6}, HX_Float32, 0)},
       {Tensor(out, {6}, HX_Float32, 0)}, false,
       "u should take exactly 1 input tensors! The current input is 2 tensors\n", 0},
      {"short output", {Tensor(in, {2, 3}, HX_Float32, 0)}, {Tensor(out, {5}, HX_Float32, 0)}, false,
       "u : output holds 5 elements of 4 bytes, 6 of 4 bytes are needed!\n", 0},
      {"output of another element size", {Tensor(in, {2, 3}, HX_Float32, 0)}, {Tensor(wide, {6}, HX_Int64, 0)},
       false, "type checking fail. bytes = 48, size = 6, sizeof(T) = 4!\n", 0},
      {"no output", {Tensor(in, {2, 3}, HX_Float32, 0)}, {}, false,
       "u should take at least 1 output tensors! The current output is 0 tensors\n", 0},
  };
  for (const auto& r : rows) {
    auto op = CreateOpPlugin("Abs_float");
    ASSERT_TRUE(op->ParserConfig({"u", ""}));
    // Refilled for each row, since the row before may have written here.
    for (float& v : out) v = 7;
    // Run takes its outputs by non-const reference while the rows are const, so it gets a copy of
    // the handles; the memory behind them is still out.
    std::vector<Tensor> outputs = r.outputs;
    testing::internal::CaptureStdout();
    EXPECT_EQ(op->Run(r.inputs, outputs), r.result) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.what;
    // Goes over all ten floats, also in failing rows: a refused call must not have written part of
    // its result, and a larger output keeps 7 past the sixth element.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(out[i], i < r.written ? static_cast<float>(i + 1) : 7.0f) << r.what << " element " << i;
    }
  }
}

}  // namespace
