// Every operator key's derived output shapes against its operator's rule, and
// its Run within them. A graph sizes a CPU layer's static output slot from
// the rule's bound, so a derivation above the rule refuses valid models
// ("Sw op output(...) needs N bytes, its static slot holds M!"), and a Run
// that writes past, or reports more than, what it derived overruns the slot.
// One table row per case, at least one per operator family: mostly the
// worked examples of the operator's rule, with the shapes the rule gives for
// them. Every key the registry lists must be covered by a row. Each row runs
// on every key it covers, its T-typed tensors in the key's element type, its
// outputs sized exactly to the derived shapes with guard bytes behind each;
// where the operator also has a rule from shapes alone, that rule must give
// the same shapes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/registry.h"

namespace {

using Shape = std::vector<long>;

// Where a tensor's element type comes from: the key's first type (T), its
// second (U, Cast's target), or the row itself.
enum class From { kT, kU, kFixed };

struct In {
  From from;
  HX_DataType fixed;
  Shape shape;
  std::vector<double> values;  // cycled over the elements; none: 1, 2, 3, 4, 5, 1, ...
};
In T(Shape s, std::vector<double> v = {}) { return {From::kT, HX_Unknown, std::move(s), std::move(v)}; }
In Of(HX_DataType t, Shape s, std::vector<double> v = {}) { return {From::kFixed, t, std::move(s), std::move(v)}; }

struct Out {
  From from;
  HX_DataType fixed;
  Shape shape;  // what the operator's rule derives for the row's inputs
};
Out OT(Shape s) { return {From::kT, HX_Unknown, std::move(s)}; }
Out OU(Shape s) { return {From::kU, HX_Unknown, std::move(s)}; }
Out OF(HX_DataType t, Shape s) { return {From::kFixed, t, std::move(s)}; }

struct Row {
  const char* op;
  const char* attr;
  std::vector<In> in;
  std::vector<Out> out;
  std::set<std::string> keys = {};  // the keys of op it covers; empty: all of them
  const char* peer_attr = nullptr;  // AllReduce: the attribute string of the device-1 side
};

const std::vector<double> kBoxes = {0, 0, 4, 4, 0, 0, 4, 2, 10, 10, 12, 12, 30, 30, 31, 31, 1, 1, 4, 4};
// Two batches of three boxes; two classes of three scores each.
const std::vector<double> kBatchBoxes = {0, 0, 4, 4, 0, 0, 4, 3, 10, 10, 12, 12, 0, 0, 2, 2, 5, 5, 6, 6, 0, 0, 2, 1};
const std::vector<double> kBatchScores = {0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.95, 0.85, 0.75, 0.65};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // Broadcasting binary operators: [2, 1] with [1, 3] gives [2, 3].
  for (const char* op : {"Add", "Sub", "Mul", "RealDiv", "RealMod", "TruncDiv", "Maximum", "Minimum"}) {
    rows.push_back({op, "", {T({2, 1}), T({1, 3})}, {OT({2, 3})}});
    rows.push_back({op, "", {T({4, 5}), T({5})}, {OT({4, 5})}});
  }
  for (const char* op : {"EQ", "GT", "LT"}) rows.push_back({op, "", {T({2, 1}), T({1, 3})}, {OF(HX_Bool, {2, 3})}});
  rows.push_back({"And", "", {Of(HX_Bool, {2, 1}, {1, 0}), Of(HX_Bool, {1, 3}, {1, 1, 0})}, {OF(HX_Bool, {2, 3})}});
  // Unary operators: the input's shape.
  for (const char* op : {"Abs", "Neg", "Atan", "Ceil", "Cos", "Floor", "Log", "Log2", "Sin", "Relu"}) {
    rows.push_back({op, "", {T({2, 3})}, {OT({2, 3})}});
  }
  rows.push_back({"Not", "", {T({4}, {0, 1, 2, 255})}, {OF(HX_Bool, {4})}});
  // Reductions of [2, 3, 4]; Sum of [0, 3] over axis 0.
  for (const char* op : {"Sum", "Prod", "Max", "Min", "Mean"}) {
    rows.push_back({op, "A:axis=[1];B:keepdims=false", {T({2, 3, 4})}, {OT({2, 4})}});
    rows.push_back({op, "A:axis=[-1];B:keepdims=true", {T({2, 3, 4})}, {OT({2, 3, 1})}});
    rows.push_back({op, "B:keepdims=false", {T({2, 3, 4})}, {OT({})}});
  }
  rows.push_back({"Sum", "A:axis=[0];B:keepdims=false", {T({0, 3})}, {OT({3})}});
  rows.push_back({"All", "A:axis=[1];B:keepdims=true", {T({2, 3, 4}, {1, 0})}, {OT({2, 1, 4})}});
  rows.push_back({"All", "A:axis=[];B:keepdims=false", {T({2, 3, 4}, {1, 0})}, {OT({2, 3, 4})}});
  // Indexing and data movement.
  rows.push_back({"Gather", "I:axis=-1", {T({2, 3, 4}), Of(HX_Int32, {5}, {3, 0, 1, 2, 3})}, {OT({2, 3, 5})}});
  rows.push_back({"Gather", "I:axis=0", {T({5}), Of(HX_Int64, {}, {4})}, {OT({})}});
  rows.push_back({"GatherNd", "", {T({2, 3}), Of(HX_Int64, {2, 1}, {1, 0})}, {OT({2, 3})}});
  rows.push_back({"GatherNd", "", {T({2, 3}), Of(HX_Int64, {4, 0})}, {OT({4, 2, 3})}});
  rows.push_back({"GatherElements", "I:axis=1", {T({4, 5}), Of(HX_Int32, {4, 2}, {0, 4, 1, 3})}, {OT({4, 2})}});
  rows.push_back({"ScatterNd", "", {T({2, 3}), Of(HX_Int64, {1, 1}, {1}), T({1, 3})}, {OT({2, 3})}});
  rows.push_back({"ScatterNd", "", {T({3, 2}), Of(HX_Int64, {2, 1}, {2, 0}), T({2, 2})}, {OT({3, 2})}});
  rows.push_back({"Select", "", {Of(HX_Bool, {2, 1}, {1, 0}), T({1, 3}), T({2, 3})}, {OT({2, 3})}});
  rows.push_back({"Transpose", "A:perm=[2,0,1]", {T({2, 3, 4})}, {OT({4, 2, 3})}});
  rows.push_back({"Where", "", {Of(HX_Bool, {2, 3}, {0, 1, 0, 1, 0, 1})}, {OF(HX_Int32, {3, 2})}});
  rows.push_back({"Where", "", {Of(HX_Bool, {4}, {0, 0, 1, 1})}, {OF(HX_Int32, {2, 1})}});
  rows.push_back({"Where", "", {Of(HX_Bool, {2, 0, 3})}, {OF(HX_Int32, {0, 3})}});
  rows.push_back({"StrideSlice", "A:axes=[1];A:begin=[1];A:end=[6];A:stride=[2]", {T({4, 6})}, {OT({4, 3})}});
  rows.push_back({"StrideSlice", "A:axes=[0];A:begin=[3];A:end=[-1];A:stride=[-1]", {T({4, 6})}, {OT({4, 6})}});
  rows.push_back({"DynStrideSlice", "A:axes=[1]",
                  {T({4, 6}), Of(HX_Int32, {1}, {1}), Of(HX_Int64, {1}, {6}), Of(HX_Int16, {1}, {2})},
                  {OT({4, 3})}});
  rows.push_back({"DynStrideSlice", "A:axes=[0,1]", {T({4, 6}), Of(HX_Int32, {2}, {0, 1}), Of(HX_Int64, {2}, {2, -1})},
                  {OT({2, 4})}});
  rows.push_back({"DynStrideSlice", "A:axes=[-1]", {T({2, 5}), Of(HX_Int64, {1}, {-3}), Of(HX_Int64, {1}, {100})},
                  {OT({2, 3})}});
  // Paddings: (before, after) per axis, or up to a multiple.
  rows.push_back({"Pad", "A:pad_size=[1,2,3,4]", {T({5, 6}), T({1}, {7})}, {OT({8, 13})}});
  rows.push_back({"Pad", "A:pad_size=[1,1,0,0]", {T({0, 4}), T({1}, {7})}, {OT({2, 4})}});
  rows.push_back({"DynPad", "", {T({5, 6}), T({1}, {7}), Of(HX_Int32, {4}, {1, 2, 3, 4})}, {OT({8, 13})}});
  rows.push_back({"DynPad", "A:axes=[1]", {T({5, 6}), T({1}, {7}), Of(HX_Int64, {2}, {0, 3})}, {OT({5, 9})}});
  rows.push_back({"CeilPad", "A:ceil_size=[4]", {T({5}), T({1}, {7})}, {OT({8})}});
  rows.push_back({"CeilPad", "A:ceil_size=[4,4]", {T({8, 6}), T({1}, {7})}, {OT({8, 8})}});
  rows.push_back({"CeilPad", "A:ceil_size=[0,3]", {T({5, 5}), T({1}, {7})}, {OT({5, 6})}});
  rows.push_back({"CeilPad", "A:ceil_size=[2]", {T({3, 5}), T({1}, {7})}, {OT({4, 5})}});
  // Join, split and reorder.
  rows.push_back({"Concat", "I:axis=-1", {T({2, 3}), T({2, 2})}, {OT({2, 5})}});
  rows.push_back({"Concat", "I:axis=0", {T({2, 3}), T({1, 3})}, {OT({3, 3})}});
  rows.push_back({"Split", "I:axis=1;I:num=3", {T({2, 6})}, {OT({2, 2}), OT({2, 2}), OT({2, 2})}});
  rows.push_back({"Split", "I:axis=1;A:sizes=[1,2,3]", {T({2, 6})}, {OT({2, 1}), OT({2, 2}), OT({2, 3})}});
  rows.push_back({"Split", "I:axis=1;A:sizes=[2,2]", {T({2, 6})}, {OT({2, 2}), OT({2, 2})}});
  // Chunk: the first d mod num pieces one longer.
  rows.push_back({"Chunk", "I:axis=1;I:num=3", {T({2, 7})}, {OT({2, 3}), OT({2, 2}), OT({2, 2})}});
  rows.push_back({"Chunk", "I:axis=0;I:num=3", {T({2, 4})}, {OT({1, 4}), OT({1, 4}), OT({0, 4})}});
  rows.push_back({"Crop", "A:axes=[1];A:crop_size=[1,2]", {T({4, 6})}, {OT({4, 3})}});
  rows.push_back({"Crop", "A:axes=[0,1];A:crop_size=[1,1,2,0]", {T({4, 6})}, {OT({2, 4})}});
  rows.push_back({"Flip", "A:axes=[0,1]", {T({2, 3})}, {OT({2, 3})}});
  rows.push_back({"Roll", "A:shifts=[2];A:dims=[2]", {T({1, 1, 5})}, {OT({1, 1, 5})}});
  rows.push_back({"AllReduce", "I:output_index=0", {T({2, 3})}, {OT({2, 3}), OT({2, 3})}, {}, "I:output_index=1"});
  // Arg-max, running sums and top-k.
  rows.push_back({"ArgMax", "I:axis=1;B:keepdims=false", {T({2, 3, 4})}, {OF(HX_Int32, {2, 4})}});
  rows.push_back({"ArgMax", "I:axis=-1;B:keepdims=true", {T({2, 3, 4})}, {OF(HX_Int32, {2, 3, 1})}});
  rows.push_back({"CumSum", "I:axis=1", {T({2, 3})}, {OT({2, 3})}});
  rows.push_back({"TopK", "I:axis=-2;I:k=2;B:largest=true;B:sorted=true;T:idx_type=i64", {T({2, 5, 3})},
                  {OT({2, 2, 3}), OF(HX_Int64, {2, 2, 3})}});
  rows.push_back({"DynTopK", "I:axis=1;B:largest=true;B:sorted=true;T:idx_type=i64",
                  {T({4, 10}), Of(HX_Int64, {1}, {3})},
                  {OT({4, 3}), OF(HX_Int64, {4, 3})}});
  // Conversions and bias packing.
  rows.push_back({"Cast", "", {T({2, 3})}, {OU({2, 3})}});
  rows.push_back({"Cast", "", {T({})}, {OU({})}});
  rows.push_back({"toFix32", "", {T({2, 3})}, {OF(HX_Int32, {2, 3})}});
  // The index shape, not the table's.
  rows.push_back({"LUT", "", {T({2, 3}, {3, 0, 1, 2}), T({256})}, {OT({2, 3})}});
  // 10 elements per bias: bytes of the 8-bit layout, 16-bit words of the other.
  rows.push_back({"GenBiasCPU", "I:weight_zp=0;I:pf=4;I:dtype=2;I:flip=0", {T({64})}, {OF(HX_Uint8, {640})}});
  rows.push_back({"GenBiasCPU", "I:weight_zp=0;I:pf=2;I:dtype=3;I:flip=1", {T({64, 1, 1})},
                  {OF(HX_Uint16, {640, 1, 1})}});
  // Blocks of 32 channels for 16-bit coefficients, of 64 for 8-bit ones.
  rows.push_back({"RearrangeCoefBias", "I:group=1;I:zp=0", {T({20, 3, 3, 3}), Of(HX_Int64, {20})},
                  {OT({1, 3, 3, 1, 32, 32}), OF(HX_Uint8, {640})}, {"RearrangeCoefBias_uint16_t"}});
  rows.push_back({"RearrangeCoefBias", "I:group=4;I:zp=0", {T({32, 1, 1, 8}), Of(HX_Int64, {32})},
                  {OT({1, 1, 1, 1, 32, 32}), OF(HX_Uint8, {640})}, {"RearrangeCoefBias_uint16_t"}});
  rows.push_back({"RearrangeCoefBias", "I:group=1;I:zp=0", {T({40, 1, 1, 3}), Of(HX_Int64, {40})},
                  {OT({1, 1, 1, 1, 64, 64}), OF(HX_Uint8, {640})},
                  {"RearrangeCoefBias_uint8_t", "RearrangeCoefBias"}});
  // Grid sampling, pooling masks and unpooling (channel-last maps).
  rows.push_back({"GridSampler", "S:mode=bilinear;S:padding_mode=zeros;B:align_corners=false",
                  {T({1, 3, 8, 8}), T({1, 5, 6, 2}, {0, 1})},
                  {OT({1, 5, 6, 8})}});
  rows.push_back({"MaxPoolMask", "A:kernel_size=[3,3];A:stride=[2,1];A:pad_size=[1,1,1,1];I:round_mode=0",
                  {T({1, 7, 5, 1})},
                  {OF(HX_Int32, {1, 4, 5, 1})}});
  rows.push_back({"IndexMaxUnPool2D",
                  "A:kernel_size=[1,2];A:stride=[1,1];A:pad_size=[0,0,0,0];A:index_kernel_size=[1,2];"
                  "A:index_stride=[1,1];A:index_pad_size=[0,0,0,0];I:zp=0;A:output_size=[1,2]",
                  {T({1, 1, 1, 1}, {9}), T({1, 1, 2, 1}, {100, 200})},
                  {OT({1, 1, 2, 1})}});
  // MaxUnpool: the attribute wins over input 2; without it, input 2 gives the size.
  const char* unpool = "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0]";
  const std::vector<double> places = {0, 3, 9, 15};
  rows.push_back({"MaxUnpool", "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0];A:output_size=[4,6]",
                  {T({1, 2, 2, 1}), Of(HX_Int32, {1, 2, 2, 1}, places), Of(HX_Int64, {2}, {8, 8})},
                  {OT({1, 4, 6, 1})}});
  rows.push_back({"MaxUnpool", unpool, {T({1, 2, 2, 1}), Of(HX_Int32, {1, 2, 2, 1}, places), Of(HX_Int64, {2}, {8, 8})},
                  {OT({1, 8, 8, 1})}});
  // Broadcast, generators, shape queries and changes.
  rows.push_back({"Expand", "A:size=[2,-1,4]", {T({3, 1})}, {OT({2, 3, 4})}});
  rows.push_back({"Expand", "A:size=[2]", {T({3})}, {OT({3})}});
  rows.push_back({"ExpandAs", "", {T({3, 1}), T({2, 3, 4})}, {OT({2, 3, 4})}});
  rows.push_back({"DynExpand", "", {T({3, 1}), Of(HX_Int32, {3}, {2, 3, 4})}, {OT({2, 3, 4})}});
  rows.push_back({"Tile", "A:repeats=[2,3]", {T({2, 2})}, {OT({4, 6})}});
  rows.push_back({"Tile", "A:repeats=[2]", {T({2, 3})}, {OT({2, 6})}});
  rows.push_back({"Tile", "A:repeats=[2,1,1]", {T({3})}, {OT({2, 1, 3})}});
  rows.push_back({"Tile", "A:repeats=[3]", {T({})}, {OT({3})}});
  rows.push_back({"DynTile", "", {T({2, 2}), Of(HX_Int32, {2}, {2, 3})}, {OT({4, 6})}});
  rows.push_back({"DynTile", "", {T({2, 2}), Of(HX_Int64, {1, 2}, {2, 3})}, {OT({4, 6})}});
  rows.push_back({"DynRepeat", "I:axis=1", {T({2, 3}), Of(HX_Int32, {1}, {2})}, {OT({2, 6})}});
  rows.push_back({"DynRepeat", "I:axis=0", {T({2, 3}), Of(HX_Int64, {2}, {1, 2})}, {OT({3, 3})}});
  rows.push_back({"DynRepeat", "I:axis=0", {T({2}), Of(HX_Int64, {2}, {0, 2})}, {OT({2})}});
  rows.push_back({"DynRepeat", "", {T({2, 2}), Of(HX_Int64, {1}, {2})}, {OT({8})}});
  rows.push_back({"DynRepeat", "", {T({4}), Of(HX_Int64, {2}, {3, 5})}, {OT({12})}});
  rows.push_back({"Fill", "", {Of(HX_Int32, {2}, {2, 3}), T({1}, {7})}, {OT({2, 3})}});
  rows.push_back({"Fill", "", {Of(HX_Int64, {2}, {0, 5}), T({1}, {7})}, {OT({0, 5})}});
  rows.push_back({"Fill", "", {Of(HX_Int16, {2, 2}, {1, 2, 3, 4}), T({1}, {7})}, {OT({1, 2, 3, 4})}});
  rows.push_back({"DynRange", "", {T({}, {0}), T({}, {1}), T({}, {5})}, {OT({5})}});
  rows.push_back({"DynRange", "", {T({}, {0}), T({}, {2}), T({}, {5})}, {OT({3})}});
  rows.push_back({"DynRange", "", {T({}, {3}), T({}, {2}), T({}, {3})}, {OT({0})}});
  rows.push_back({"DynRange", "", {T({}, {1}), T({}, {0.3}), T({}, {2})}, {OT({4})}, {"DynRange_float", "DynRange"}});
  rows.push_back({"DynRange", "", {T({}, {0}), T({}, {0.1}), T({}, {1})}, {OT({10})}, {"DynRange_float", "DynRange"}});
  rows.push_back({"DynRange", "", {T({}, {5}), T({}, {-1}), T({}, {0})}, {OT({5})},
                  {"DynRange_int8_t", "DynRange_int16_t", "DynRange_int32_t", "DynRange_int64_t", "DynRange_float",
                   "DynRange_double", "DynRange"}});
  rows.push_back({"Dim", "I:axis=0", {Of(HX_Float32, {2, 3})}, {OF(HX_Int64, {})}});
  rows.push_back({"Shape", "I:dtype=5", {Of(HX_Float32, {2, 3, 4})}, {OF(HX_Int64, {3})}});
  rows.push_back({"Shape", "I:dtype=4", {Of(HX_Float32, {2, 3, 4})}, {OF(HX_Int32, {3})}});
  rows.push_back({"Shape", "I:dtype=5", {Of(HX_Float32, {})}, {OF(HX_Int64, {0})}});
  rows.push_back({"SelectShape", "I:axis=1", {Of(HX_Float32, {2, 5, 3}), Of(HX_Int64, {3}, {-1, 0, 4})},
                  {OF(HX_Int64, {1, 3, 1})}});
  rows.push_back({"SelectShape", "I:axis=-2", {Of(HX_Float32, {2, 5, 3}), Of(HX_Int64, {3}, {-1, 0, 4})},
                  {OF(HX_Int64, {1, 3, 1})}});
  rows.push_back({"Squeeze", "", {Of(HX_Float32, {1, 3, 1, 2})}, {OF(HX_Float32, {3, 2})}});
  rows.push_back({"Squeeze", "A:axis=[0]", {Of(HX_Float32, {1, 3, 1, 2})}, {OF(HX_Float32, {3, 1, 2})}});
  rows.push_back({"Squeeze", "A:axis=[-2]", {Of(HX_Float32, {1, 3, 1, 2})}, {OF(HX_Float32, {1, 3, 2})}});
  rows.push_back({"Squeeze", "A:axis=[1]", {Of(HX_Float32, {1, 3, 1, 2})}, {OF(HX_Float32, {1, 3, 1, 2})}});
  rows.push_back({"ExpandDims", "I:axis=0", {Of(HX_Float32, {2, 3})}, {OF(HX_Float32, {1, 2, 3})}});
  rows.push_back({"ExpandDims", "I:axis=-1", {Of(HX_Float32, {2, 3})}, {OF(HX_Float32, {2, 3, 1})}});
  rows.push_back({"ExpandDims", "I:axis=-3", {Of(HX_Float32, {2, 3})}, {OF(HX_Float32, {1, 2, 3})}});
  for (const auto& [codes, shape] : std::vector<std::pair<std::vector<double>, Shape>>{
           {{0, -1}, {2, 12}}, {{-3, 4}, {6, 4}}, {{2, -2}, {2, 3, 4}}, {{-4, 1, -1, 3, 4}, {1, 2, 3, 4}},
           {{-5, 24}, {24}}}) {
    rows.push_back({"DynReshape", "",
                    {Of(HX_Float32, {2, 3, 4}), Of(HX_Int64, {static_cast<long>(codes.size())}, codes)},
                    {OF(HX_Float32, shape)}});
  }
  rows.push_back({"DynReshape", "", {Of(HX_Float32, {4, 6}), Of(HX_Int32, {4}, {-4, -1, 2, -1})},
                  {OF(HX_Float32, {2, 2, 6})}});
  rows.push_back({"DynReshape", "", {Of(HX_Float32, {0, 5}), Of(HX_Int64, {2}, {0, -1})}, {OF(HX_Float32, {0, 0})}});
  // Resizing and normalisation.
  rows.push_back({"Upsample", "S:method=nearestneighbor;B:align_corners=false;B:half_pixel_center=false;"
                  "A:output_shape=[5,7]",
                  {T({1, 10, 20, 3})},
                  {OT({1, 5, 7, 3})}});
  rows.push_back({"Upsample", "S:method=bilinear;B:align_corners=false;B:half_pixel_center=true;"
                  "A:output_shape=[5,7,9]",
                  {T({1, 10, 20, 3})},
                  {OT({1, 5, 7, 3})}});
  rows.push_back({"InstanceNorm", "F:eps=0.001", {T({2, 3}), Of(HX_Float32, {3}), Of(HX_Float32, {3})}, {OT({2, 3})}});
  // Detection: the suppressions give a bound that every result fits.
  const std::vector<double> scores = {0.9, 0.8, 0.7, 0.6, 0.5};
  rows.push_back({"NMS", "I:max_output_size=-1;F:iou_threshold=0.5;F:score_threshold=0.25",
                  {T({5, 4}, kBoxes), T({5}, scores)},
                  {OF(HX_Int32, {5})}});
  rows.push_back({"NMS", "I:max_output_size=0;F:iou_threshold=0.5;F:score_threshold=0.25",
                  {T({5, 4}, kBoxes), T({5}, scores)},
                  {OF(HX_Int32, {5})}});
  rows.push_back({"NMS", "I:max_output_size=3;F:iou_threshold=0.5;F:score_threshold=0.25;B:has_pad=true",
                  {T({5, 4}, kBoxes), T({5}, scores)},
                  {OF(HX_Int32, {3})}});
  // has_pad with a limit of 0: no room, although the selection keeps the best box.
  rows.push_back({"NMS", "I:max_output_size=0;F:iou_threshold=0.5;F:score_threshold=0.25;B:has_pad=true",
                  {T({5, 4}, kBoxes), T({5}, scores)},
                  {OF(HX_Int32, {0})}});
  rows.push_back({"NMS", "I:max_output_size=3;F:iou_threshold=0.5;F:score_threshold=0.25",
                  {T({0, 4}), T({0})},
                  {OF(HX_Int32, {0})}});
  // [B * C * N, 3]: B = 2 batches, C = 2 classes, N = 3 boxes.
  const std::vector<In> thresholds = {Of(HX_Float32, {1}, {0.9}), Of(HX_Float32, {1}, {0.1}), Of(HX_Int64, {1}, {-1})};
  auto all_nms = [&](In boxes, In batch_scores) {
    std::vector<In> in = {std::move(boxes), std::move(batch_scores)};
    in.insert(in.end(), thresholds.begin(), thresholds.end());
    return in;
  };
  rows.push_back({"AllNMS", "", all_nms(T({2, 3, 4}, kBatchBoxes), T({2, 2, 3}, kBatchScores)),
                  {OF(HX_Int64, {12, 3})}});
  // N is the stride of the scores' dimension 1: [2, 1, 3, 1] gives N = 3.
  rows.push_back({"AllNMS", "B:center_point_box=true",
                  all_nms(T({2, 3, 4}, kBatchBoxes), T({2, 1, 3, 1}, kBatchScores)),
                  {OF(HX_Int64, {6, 3})}});
  rows.push_back({"AllNMS", "", all_nms(T({0, 3, 4}), T({0, 2, 3})), {OF(HX_Int64, {0, 3})}});
  rows.push_back({"AllNMS", "", all_nms(T({2, 0, 4}), T({2, 2, 0})), {OF(HX_Int64, {0, 3})}});
  // [element count of the scores]: three scores for two boxes.
  rows.push_back({"NMSRotated", "F:iou_threshold=0.7;F:score_threshold=0.0",
                  {T({2, 5}, {0, 0, 1, 1, 0, 5, 5, 1, 1, 0.5}), T({3}, {0.9, 0.8, 0.7})},
                  {OF(HX_Int64, {3})}});
  rows.push_back({"NMSRotated", "F:iou_threshold=0.7;F:score_threshold=0.0", {T({0, 5}), T({0})},
                  {OF(HX_Int64, {0})}});
  rows.push_back({"ROIAlign", "A:output_size=[2,3];F:spatial_scale=1.0;I:sampling_ratio=2;B:aligned=false",
                  {T({1, 4, 4, 2}), Of(HX_Float32, {3, 5}, {0, 0, 0, 2, 2, 0, 1, 1, 3, 3, 0, 0.5, 0, 3, 2})},
                  {OT({3, 2, 3, 2})}});
  rows.push_back({"ROIAlign", "A:output_size=[2,3];F:spatial_scale=1.0;I:sampling_ratio=2;B:aligned=false",
                  {T({1, 4, 4, 2}), Of(HX_Float32, {0, 5})},
                  {OT({0, 2, 3, 2})}});
  const char* rotated =
      "I:output_height=2;I:output_width=3;F:spatial_scale=1.0;I:sampling_ratio=2;S:mode=avg;I:aligned=0;"
      "I:clockwise=0";
  rows.push_back({"ROIAlignRotated", rotated,
                  {T({1, 6, 6, 1}), Of(HX_Float32, {2, 6}, {0, 3, 3, 2, 2, 0, 0, 2, 2, 3, 1, 0.5})},
                  {OT({2, 2, 3, 1})}});
  rows.push_back({"ROIAlignRotated", rotated, {T({1, 6, 6, 1}), Of(HX_Float32, {0, 6})}, {OT({0, 2, 3, 1})}});
  // Separable pairs 2 * (height + width), or four weights per pixel.
  auto coef = [](double height, double width) {
    return std::vector<In>{Of(HX_Float32, {2}, {0.5, 0.5}), Of(HX_Float32, {1}, {4}), Of(HX_Float32, {1}, {4}),
                           Of(HX_Float32, {1}, {height}), Of(HX_Float32, {1}, {width})};
  };
  rows.push_back({"RoiBilinearCoefGen", "B:is_quant=false", coef(3, 5), {OF(HX_Float32, {16})}});
  rows.push_back({"RoiBilinearCoefGen", "B:is_quant=true", coef(3, 5), {OF(HX_Float32, {60})}});
  rows.push_back({"RoiBilinearCoefGen", "B:is_quant=false", coef(0, 5), {OF(HX_Float32, {10})}});
  return rows;
}

// The element type of a key's type suffix ("int16_t").
HX_DataType TypeOfName(const std::string& name) {
  static const std::map<std::string, HX_DataType> types = {
      {"float", HX_Float32}, {"double", HX_Float64}, {"int8_t", HX_Int8},   {"int16_t", HX_Int16},
      {"int32_t", HX_Int32}, {"int64_t", HX_Int64},  {"uint8_t", HX_Uint8}, {"uint16_t", HX_Uint16},
      {"uint32_t", HX_Uint32}, {"uint64_t", HX_Uint64}};
  auto it = types.find(name);
  return it == types.end() ? HX_Unknown : it->second;
}

// T and U of a typed key's suffix ("float", "float_int32_t"); false when the
// suffix names no type.
bool TypesOfSuffix(const std::string& suffix, HX_DataType* t, HX_DataType* u) {
  *t = TypeOfName(suffix);
  *u = *t;
  if (*t != HX_Unknown) return true;
  for (size_t cut = suffix.find('_'); cut != std::string::npos; cut = suffix.find('_', cut + 1)) {
    *t = TypeOfName(suffix.substr(0, cut));
    *u = TypeOfName(suffix.substr(cut + 1));
    if (*t != HX_Unknown && *u != HX_Unknown) return true;
  }
  return false;
}

// The key's T and U: from its suffix, or for a bare key those of the typed
// key of its family that creates the same plugin class (float when the
// family has no typed key).
void KeyTypes(const std::string& op, const std::string& key, const std::vector<std::string>& family,
              HX_DataType* t, HX_DataType* u) {
  *t = *u = HX_Float32;
  if (key != op) {
    TypesOfSuffix(key.substr(op.size() + 1), t, u);
    return;
  }
  auto bare = CreateOpPlugin(key);
  for (const std::string& typed : family) {
    if (typed == key) continue;
    auto other = CreateOpPlugin(typed);
    if (bare && other && typeid(*bare) == typeid(*other) && TypesOfSuffix(typed.substr(op.size() + 1), t, u)) {
      return;
    }
  }
}

void Store(HX_DataType type, double v, void* at) {
  switch (type) {
    case HX_Bool: *static_cast<uint8_t*>(at) = v != 0; break;
    case HX_Uint8: *static_cast<uint8_t*>(at) = static_cast<uint8_t>(v); break;
    case HX_Int8: *static_cast<int8_t*>(at) = static_cast<int8_t>(v); break;
    case HX_Uint16: *static_cast<uint16_t*>(at) = static_cast<uint16_t>(v); break;
    case HX_Int16: *static_cast<int16_t*>(at) = static_cast<int16_t>(v); break;
    case HX_Uint32: *static_cast<uint32_t*>(at) = static_cast<uint32_t>(v); break;
    case HX_Int32: *static_cast<int32_t*>(at) = static_cast<int32_t>(v); break;
    case HX_Uint64: *static_cast<uint64_t*>(at) = static_cast<uint64_t>(v); break;
    case HX_Int64: *static_cast<int64_t*>(at) = static_cast<int64_t>(v); break;
    case HX_Float32: *static_cast<float*>(at) = static_cast<float>(v); break;
    case HX_Float64: *static_cast<double*>(at) = v; break;
    default: break;
  }
}

long Count(const Shape& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// One side of a run: the row's inputs in the key's types, and outputs of
// exactly the derived shapes with kGuard guard bytes behind each.
struct Side {
  std::vector<std::vector<uint8_t>> in_bytes, out_bytes;
  std::vector<Tensor> inputs, outputs;
  std::vector<long> derived_bytes;

  Side(const Row& row, HX_DataType t, HX_DataType u, int device) {
    for (const In& in : row.in) {
      const HX_DataType type = in.from == From::kT ? t : in.from == From::kU ? u : in.fixed;
      const long n = Count(in.shape), size = HXDataTypeSize(type);
      in_bytes.emplace_back(static_cast<size_t>(n * size) + 1, 0);
      for (long i = 0; i < n; ++i) {
        const double v = in.values.empty() ? static_cast<double>(i % 5 + 1)
                                           : in.values[static_cast<size_t>(i) % in.values.size()];
        Store(type, v, in_bytes.back().data() + i * size);
      }
      inputs.emplace_back(in_bytes.back().data(), in.shape, type, device);
    }
  }
  HX_DataType OutType(const Out& out, HX_DataType t, HX_DataType u) const {
    return out.from == From::kT ? t : out.from == From::kU ? u : out.fixed;
  }
  void MakeOutputs(const Row& row, const std::vector<Shape>& shapes, HX_DataType t, HX_DataType u, int device) {
    for (size_t i = 0; i < shapes.size() && i < row.out.size(); ++i) {
      const HX_DataType type = OutType(row.out[i], t, u);
      const long bytes = Count(shapes[i]) * HXDataTypeSize(type);
      derived_bytes.push_back(bytes);
      out_bytes.emplace_back(static_cast<size_t>(bytes) + kGuard, kGuardByte);
      std::memset(out_bytes.back().data(), 0, static_cast<size_t>(bytes));
    }
    for (size_t i = 0; i < derived_bytes.size(); ++i) {
      outputs.emplace_back(derived_bytes[i] == 0 ? nullptr : out_bytes[i].data(), shapes[i],
                           OutType(row.out[i], t, u), device);
    }
  }
  // What a run did outside its outputs' derived shapes: a changed guard byte,
  // an output reported with more bytes than derived; empty when nothing.
  std::string Overruns() const {
    std::string text;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const auto guard = out_bytes[i].begin() + derived_bytes[i];
      if (std::any_of(guard, out_bytes[i].end(), [](uint8_t b) { return b != kGuardByte; })) {
        text += "the run wrote past output " + std::to_string(i) + "'s derived shape; ";
      }
      if (outputs[i].Bytes() > derived_bytes[i]) {
        text += "the run gave output " + std::to_string(i) + " " + std::to_string(outputs[i].Bytes()) +
                " bytes, its derived shape holds " + std::to_string(derived_bytes[i]) + "; ";
      }
    }
    return text;
  }
};

std::string ShapesText(const std::vector<Shape>& shapes) {
  std::string text;
  for (const Shape& s : shapes) {
    text += "[";
    for (size_t i = 0; i < s.size(); ++i) text += (i ? "," : "") + std::to_string(s[i]);
    text += "]";
  }
  return text;
}

// The registry's keys by operator name ("Add" of "Add_float").
std::map<std::string, std::vector<std::string>> Families() {
  std::map<std::string, std::vector<std::string>> families;
  for (const std::string& k : Registry::GetRegistry()->Keys()) families[k.substr(0, k.find('_'))].push_back(k);
  return families;
}

bool Covers(const Row& row, const std::string& op, const std::string& key) {
  return op == row.op && (row.keys.empty() || row.keys.count(key) != 0);
}

TEST(DerivedShapes, EveryRegisteredKeyHasARow) {
  const auto families = Families();
  // The operator library registers 83 operators.
  EXPECT_GE(families.size(), 83u);
  const std::vector<Row> rows = Rows();
  for (const auto& [op, keys] : families) {
    for (const std::string& key : keys) {
      bool covered = false;
      for (const Row& row : rows) covered = covered || Covers(row, op, key);
      EXPECT_TRUE(covered) << key << " has no row: a new operator brings the shape its rule derives";
    }
  }
}

// One row on one key: the derived shapes, then a run within them.
void RunRowOnKey(const Row& row, const std::string& key, const std::vector<std::string>& family) {
  HX_DataType t = HX_Float32, u = HX_Float32;
  KeyTypes(row.op, key, family, &t, &u);
  auto op = CreateOpPlugin(key);
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(op->ParserConfig({"layer_" + key, row.attr}));
  Side side(row, t, u, 0);
  std::vector<Shape> shapes;
  ASSERT_TRUE(op->DynamicShapeDerived(side.inputs, shapes));
  std::vector<Shape> want;
  for (const Out& o : row.out) want.push_back(o.shape);
  ASSERT_EQ(ShapesText(shapes), ShapesText(want));
  // The rule from shapes alone, where the operator has one (a rule that
  // needs tensor contents refuses, or leaves the list as it was), on an
  // instance of its own: a runtime calls one of the two before a run.
  auto fresh = CreateOpPlugin(key);
  ASSERT_TRUE(fresh->ParserConfig({"layer_" + key, row.attr}));
  const std::vector<Shape> untouched = {{-7}};
  std::vector<Shape> static_shapes = untouched, in_shapes;
  for (const Tensor& in : side.inputs) in_shapes.push_back(in.Shape());
  if (fresh->ShapeDerived(in_shapes, static_shapes) && static_shapes != untouched) {
    EXPECT_EQ(ShapesText(static_shapes), ShapesText(want)) << "ShapeDerived";
  }
  side.MakeOutputs(row, shapes, t, u, 0);
  if (row.peer_attr == nullptr) {
    EXPECT_TRUE(op->Run(side.inputs, side.outputs));
    EXPECT_EQ(side.Overruns(), "");
    return;
  }
  // A two-device exchange: the device-1 side runs at the same time.
  auto peer = CreateOpPlugin(key);
  ASSERT_TRUE(peer->ParserConfig({"layer_" + key, row.peer_attr}));
  Side other(row, t, u, 1);
  std::vector<Shape> other_shapes;
  ASSERT_TRUE(peer->DynamicShapeDerived(other.inputs, other_shapes));
  ASSERT_EQ(ShapesText(other_shapes), ShapesText(want));
  other.MakeOutputs(row, other_shapes, t, u, 1);
  bool ok1 = false;
  std::thread device1([&] { ok1 = peer->Run(other.inputs, other.outputs); });
  const bool ok0 = op->Run(side.inputs, side.outputs);
  device1.join();
  EXPECT_TRUE(ok0 && ok1);
  EXPECT_EQ(side.Overruns(), "");
  EXPECT_EQ(other.Overruns(), "");
}

TEST(DerivedShapes, EveryKeyDerivesItsRulesShapeAndRunsWithinIt) {
  const auto families = Families();
  for (const Row& row : Rows()) {
    auto family = families.find(row.op);
    ASSERT_NE(family, families.end()) << row.op;
    for (const std::string& key : family->second) {
      if (!Covers(row, row.op, key)) continue;
      SCOPED_TRACE(key + " " + row.attr + " on " + ShapesText([&] {
                     std::vector<Shape> in;
                     for (const In& i : row.in) in.push_back(i.shape);
                     return in;
                   }()));
      RunRowOnKey(row, key, family->second);
    }
  }
}

// Runs that the check must catch: one element written past the output, and
// a final shape of more elements than derived.
class OverrunPlugin : public OpPlugin {
 public:
  explicit OverrunPlugin(bool grow) : grow_(grow) {}
  bool ParserConfig(const std::vector<std::string>&) override { return true; }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override { return false; }
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out) override {
    out.assign(1, inputs[0].Shape());
    return true;
  }
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    float* out = static_cast<float*>(outputs[0].VirPtr());
    const long n = inputs[0].Size();
    if (grow_) {
      outputs[0].UpdateShape({n + 1});
    } else {
      out[n] = 1.0f;
    }
    return true;
  }

 private:
  bool grow_;
};

TEST(DerivedShapes, TheCheckCatchesARunPastItsDerivedShape) {
  const Row row = {"Overrun", "", {T({2, 3})}, {OT({2, 3})}};
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "larger shape" : "write past");
    OverrunPlugin op(grow);
    Side side(row, HX_Float32, HX_Float32, 0);
    std::vector<Shape> shapes;
    ASSERT_TRUE(op.DynamicShapeDerived(side.inputs, shapes));
    side.MakeOutputs(row, shapes, HX_Float32, HX_Float32, 0);
    ASSERT_TRUE(op.Run(side.inputs, side.outputs));
    const std::string want = grow ? "28 bytes, its derived shape holds 24" : "wrote past output 0";
    EXPECT_NE(side.Overruns().find(want), std::string::npos) << side.Overruns();
  }
}

}  // namespace
