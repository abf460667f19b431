// Control-flow layers on the emulated die: loop, batch loop, condition and
// subgraph layers built by the loader from small hand-written documents whose
// nested graphs run real CPU operators; their runs called directly over
// process memory, and whole graph runs into caller device memory.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_mem_pool.h"
#include "rtgraph/rt_stop.h"
#include "rtgraph/rt_subgraph.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/log_file.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;
using zn_test::CallerMem;
using zn_test::ConstMem;
using zn_test::FloatBytes;

constexpr int kBool = 0, kU8 = 1, kF32 = 3, kI32 = 36, kI64 = 40;
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

std::stringstream Pack(const json& doc) { return std::stringstream(zn_test::Msgpack(doc)); }

// ---- documents ----------------------------------------------------------------------

json Cpu(int index, const std::string& func, std::vector<std::string> in, const std::string& out, json prop) {
  return {{"layer_index", index}, {"op_type", 238},        {"input_names", in},
          {"output_names", {out}}, {"output_property", {{out, prop}}}, {"attr", {{"func_name", func}, {"lib_name", ""}}}};
}

json Const(int index, const std::string& name, const std::vector<float>& values) {
  const int64_t bytes = static_cast<int64_t>(values.size() * 4);
  return {{"layer_index", index},
          {"op_type", 248},
          {"output_names", {name}},
          {"output_property",
           {{name,
             {{"data_type", kF32}, {"is_const_data", true}, {"static_bytes", bytes},
              {"static_shape", {static_cast<int64_t>(values.size())}}}}}},
          {"attr", {{"name", name}, {"data", FloatBytes(values)}}}};
}

json Prop(int type) { return {{"data_type", type}}; }

// A nested graph document: typed inputs, outputs, layers in run order.
json Nested(const std::vector<std::pair<std::string, int>>& inputs, const std::vector<std::string>& outputs,
            const json& layers) {
  json d = {{"input_names", json::array()}, {"output_names", outputs}, {"input_property", json::object()},
            {"layer_list", layers},         {"order_list", json::array()}};
  for (const auto& [name, type] : inputs) {
    d["input_names"].push_back(name);
    d["input_property"][name] = Prop(type);
  }
  for (const auto& l : layers) d["order_list"].push_back(l.at("layer_index"));
  return d;
}

// A control-flow layer with typed outputs and its nested-graph names.
json Control(int index, int op, std::vector<std::string> in, const std::vector<std::pair<std::string, int>>& out,
             std::vector<std::string> names) {
  json l = {{"layer_index", index},    {"op_type", op},          {"input_names", in},
            {"output_names", json::array()}, {"output_property", json::object()}, {"attr", json::object()},
            {"sub_graphname_list", names}};
  for (const auto& [name, type] : out) {
    l["output_names"].push_back(name);
    l["output_property"][name] = Prop(type);
  }
  return l;
}

// The main document (4096 bytes of static pool for nested static data) and
// its layer chunk.
struct Model {
  json main;
  json layers;
};

Model MainModel(const std::vector<std::pair<std::string, int>>& inputs, const std::vector<std::string>& outputs,
                json layers, json sub_graph_map) {
  Model m;
  m.main = {{"order_list", json::array()},
            {"model_version_info_map", {{"static_mem_pool_size", "4096"}}},
            {"input_names", json::array()},
            {"output_names", outputs},
            {"input_property", json::object()},
            {"sub_graph_map", std::move(sub_graph_map)}};
  for (const auto& [name, type] : inputs) {
    m.main["input_names"].push_back(name);
    m.main["input_property"][name] = Prop(type);
  }
  for (const auto& l : layers) m.main["order_list"].push_back(l.at("layer_index"));
  m.layers = {{"layer_list", std::move(layers)}};
  return m;
}

std::vector<std::pair<std::string, int>> LoopInputs(int control = kI64) {
  return {{"max", control}, {"cond", kBool}, {"start", control}, {"step", control}, {"x", kF32}};
}

// Loop body: v2 = v + 1 and the next condition c2 = v2 < 3.5 (element 0
// decides); the other controls pass through.
json LoopBody(bool static_carry, int control) {
  json v2 = Prop(kF32);
  if (static_carry) {
    v2 = {{"data_type", kF32}, {"is_static_data", true}, {"static_offset", 0}, {"static_bytes", 8},
          {"static_shape", {2}}};
  }
  return Nested({{"m", control}, {"c", kBool}, {"s", control}, {"t", control}, {"v", kF32}},
                {"m2", "c2", "s2", "t2", "v2"},
                json::array({Const(10, "one", {1}), Const(11, "lim", {3.5f}),
                             Cpu(1, "Maximum", {"m", "m"}, "m2", Prop(control)),
                             Cpu(2, "Maximum", {"s", "s"}, "s2", Prop(control)),
                             Cpu(3, "Maximum", {"t", "t"}, "t2", Prop(control)), Cpu(4, "Add", {"v", "one"}, "v2", v2),
                             Cpu(5, "LT", {"v2", "lim"}, "c2", Prop(kBool))}));
}

Model LoopModel(bool static_carry = false, std::vector<std::string> names = {"body"}, int control = kI64) {
  json loop = Control(1, 244, {"max", "cond", "start", "step", "x"},
                      {{"lm", control}, {"lc", kBool}, {"ls", control}, {"lt", control}, {"y", kF32}}, names);
  loop["loop_cnt"] = 7;
  return MainModel(LoopInputs(control), {"y"}, json::array({loop}), {{"body", LoopBody(static_carry, control)}});
}

// Batch body: w = 2 v, in a block of its own or in place (static).
json BatchBody(bool static_w) {
  json w = Prop(kF32);
  if (static_w) w = {{"data_type", kF32}, {"is_static_data", true}, {"static_offset", 0}, {"static_bytes", 64}};
  return Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}}, {"w"},
                json::array({Const(10, "two", {2}), Cpu(1, "Mul", {"v", "two"}, "w", w)}));
}

// y = batch loop over x, one slice per pass of y_row; z = max(y, y) is the
// graph output unless y itself is.
Model BatchModel(const std::vector<int64_t>& y_row, bool static_w = false, bool y_is_output = false) {
  json batch = Control(1, 272, {"max", "cond", "start", "step", "x"}, {{"y", kF32}}, {"bbody"});
  batch["output_property"]["y"]["static_shape"] = y_row;
  json layers = json::array({batch});
  if (!y_is_output) layers.push_back(Cpu(2, "Maximum", {"y", "y"}, "z", Prop(kF32)));
  return MainModel(LoopInputs(), {y_is_output ? "y" : "z"}, layers, {{"bbody", BatchBody(static_w)}});
}

// y = a + 1 when the flag is set, a * 2 when it is not.
Model ConditionModel(std::vector<std::string> names = {"then", "else"}) {
  json map = {{"then", Nested({{"p", kF32}}, {"y1"}, json::array({Const(10, "one", {1}),
                                                                   Cpu(1, "Add", {"p", "one"}, "y1", Prop(kF32))}))},
              {"else", Nested({{"q", kF32}}, {"y2"}, json::array({Const(10, "two", {2}),
                                                                   Cpu(1, "Mul", {"q", "two"}, "y2", Prop(kF32))}))}};
  return MainModel({{"flag", kU8}, {"a", kF32}}, {"y"},
                   json::array({Control(1, 246, {"flag", "a"}, {{"y", kF32}}, std::move(names))}), map);
}

// y = a - b through a nested graph whose inputs have other names.
json DiffGraph() { return Nested({{"p", kF32}, {"q", kF32}}, {"r"}, json::array({Cpu(1, "Sub", {"p", "q"}, "r", Prop(kF32))})); }

Model SubgraphModel(json names = json::array({"diff"}), json map = {{"diff", DiffGraph()}}) {
  json layer = Control(1, 245, {"a", "b"}, {{"y", kF32}}, {});
  if (names.is_null()) {
    layer.erase("sub_graphname_list");
  } else {
    layer["sub_graphname_list"] = names;
  }
  return MainModel({{"a", kF32}, {"b", kF32}}, {"y"}, json::array({layer}), std::move(map));
}

// ---- process memory for direct layer runs ------------------------------------------------

template <typename T>
RtIOTensor Host(std::vector<T>& v, int dtype, std::vector<int64_t> shape, uint64_t offset = 0) {
  RtIOTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.bytes = static_cast<int64_t>(v.size() * sizeof(T) - offset);
  t.data_offset = offset;
  t.data = std::make_shared<RtIOData>();
  t.data->vir_address = v.data();
  return t;
}

// An op output as a runner prepares it: a record without memory.
RtIOTensor Empty(int dtype) {
  RtIOTensor t;
  t.dtype = dtype;
  t.data = std::make_shared<RtIOData>();
  return t;
}

template <typename T>
std::vector<T> Read(const RtIOTensor& t) {
  std::vector<T> out(static_cast<size_t>(t.bytes) / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), static_cast<uint8_t*>(t.data->vir_address) + t.data_offset, t.bytes);
  return out;
}

// Loop controls and data in process memory.
struct LoopIO {
  std::vector<int64_t> max, start, step;
  std::vector<uint8_t> cond;
  std::vector<float> x;
  RtIOMap io;
  LoopIO(int64_t mx, uint8_t c, int64_t st, int64_t sp, std::vector<float> data, std::vector<int64_t> x_shape = {2})
      : max{mx}, start{st}, step{sp}, cond{c}, x(std::move(data)) {
    io["max"] = Host(max, kI64, {1});
    io["cond"] = Host(cond, kBool, {1});
    io["start"] = Host(start, kI64, {1});
    io["step"] = Host(step, kI64, {1});
    io["x"] = Host(x, kF32, std::move(x_shape));
    for (const char* name : {"lm", "ls", "lt"}) io[name] = Empty(kI64);
    io["lc"] = Empty(kBool);
    io["y"] = Empty(kF32);
  }
};

// A layer that leaves its outputs without memory and gives a fixed code.
class NoMemoryLayer : public RtLayer {
 public:
  explicit NoMemoryLayer(std::vector<std::string> outputs, HX_ErrorCode code = HX_SUCCESS)
      : outputs_(std::move(outputs)), code_(code) {}
  std::shared_ptr<RtLayer> Clone(void*) override { return nullptr; }
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator>) override {}
  HX_ErrorCode Run(RtIOMap& io) override {
    for (const auto& name : outputs_) {
      RtIOTensor& t = io[name];
      if (!t.data) t.data = std::make_shared<RtIOData>();
      t.data->phy_address = 0;
      t.data->vir_address = nullptr;
    }
    return code_;
  }
  const std::vector<std::string>& GetInputNames() const override { return none_; }
  const std::vector<std::string>& GetOutputNames() const override { return outputs_; }
  std::string ErrorMsg() override { return ""; }
  std::string DebugMsg() override { return ""; }

 private:
  std::vector<std::string> outputs_, none_;
  HX_ErrorCode code_;
};

// The loop model's inputs in caller memory (x = -100, 7; start 0, step 3,
// the condition set) and its output `output`.
struct LoopCaller {
  CallerMem max{64}, cond{64}, start{64}, step{64}, x{64}, out{64};
  RtLayerIO io;
  LoopCaller(int64_t loop_max, const std::string& output) {
    *static_cast<int64_t*>(max.vir) = loop_max;
    *static_cast<uint8_t*>(cond.vir) = 1;
    *static_cast<int64_t*>(step.vir) = 3;
    x.f()[0] = -100;
    x.f()[1] = 7;
    io.SetIO("max", max.Tensor(kI64, {1}, 8));
    io.SetIO("cond", cond.Tensor(kBool, {1}, 1));
    io.SetIO("start", start.Tensor(kI64, {1}, 8));
    io.SetIO("step", step.Tensor(kI64, {1}, 8));
    io.SetIO("x", x.Tensor({2}, 8));
    io.SetIO(output, out.Tensor({}, 64));
  }
};

class SubgraphTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override {
    zn::emu::ClearFaults();
    g_dump_io_data_enable = false;
    g_dump_perf_info_enable = false;
  }

  HX_ErrorCode Load(RtGraph& g, const Model& m) {
    HX_ErrorCode code = g.LoadGraph(Pack(m.main), ConstMem(0), 0, "model");
    if (code != HX_SUCCESS) return code;
    code = g.LoadGraphLayers(0, Pack(m.layers), 1);
    if (code != HX_SUCCESS) return code;
    return g.LoadConstData(nullptr, 0);
  }
  // Loaded and prepared; the runner's copy of op index 1.
  RtLayer& Prepare(RtGraph& g, const Model& m) {
    EXPECT_EQ(Load(g, m), HX_SUCCESS);
    EXPECT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    return *g.impl()->run_layer_map_.at(1);
  }

  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

// ---- nested runners ------------------------------------------------------------------------

TEST_F(SubgraphTest, NestedRunnersUseTheOwnersAreas) {
  Model m = SubgraphModel();
  m.main["model_version_info_map"]["Size_DATA"] = "1024";
  m.main["model_version_info_map"]["hw_params_need_tcm_memory_size"] = "256";
  RtGraph g;
  auto& sub = dynamic_cast<RtSubGraph&>(Prepare(g, m));
  const RtGraph::RtGraphImpl& owner = *g.impl();
  const RtGraph::RtGraphImpl& nested = *sub.attr().sub_graph_impl;
  const RtGraphConstProperty& p = *nested.const_property;
  EXPECT_FALSE(p.is_main_graph);
  EXPECT_EQ(p.hw_params_need_tcm_memory_size, 0u);
  EXPECT_EQ(p.static_mem_pool_size, 4096u);
  EXPECT_EQ(p.hw_in_out_mem_size, 1024u);
  EXPECT_EQ(p.nested_depth, 1);
  EXPECT_EQ(nested.graph_name, "diff");
  EXPECT_EQ(nested.static_mem_pool_phy_start_ptr, owner.static_mem_pool_phy_start_ptr);
  EXPECT_EQ(nested.static_mem_pool_vir_start_ptr, owner.static_mem_pool_vir_start_ptr);
  EXPECT_NE(owner.hw_in_out_statr_addr, 0u);
  EXPECT_EQ(nested.hw_in_out_statr_addr, owner.hw_in_out_statr_addr);
  EXPECT_EQ(nested.hw_params_tcm_phy_addr, 0u) << "no TCM parameter memory of its own";
  EXPECT_EQ(nested.run_mem_pool_, owner.run_mem_pool_);
  EXPECT_EQ(sub.attr().parent_graph, g.impl().get());
  // Each runner copy prepares nested runners of its own.
  std::unique_ptr<RtGraph> clone(g.Clone());
  ASSERT_EQ(clone->SetRunSource(pool_), HX_SUCCESS);
  auto& other = dynamic_cast<RtSubGraph&>(*clone->impl()->run_layer_map_.at(1));
  EXPECT_NE(other.attr().sub_graph_impl, sub.attr().sub_graph_impl);
  EXPECT_EQ(other.attr().sub_graph_impl->const_property, sub.attr().sub_graph_impl->const_property);
}

// ---- loop ------------------------------------------------------------------------------------

TEST_F(SubgraphTest, LoopPassesUntilTheIndexOrTheConditionEnds) {
  struct Case {
    const char* what;
    int64_t max, start, step;
    float x0;
    float y0;  // x0 + passes
  };
  const Case cases[] = {
      {"indexes 0, 3, 6, 9", 10, 0, 3, -100, -96},
      {"nested condition 0 after the first pass", 10, 0, 3, 10, 11},
      {"one pass left", 10, 9, 5, -100, -99},
      {"an index past the 64-bit range ends the loop", kMax64, kMax64 - 2, kMax64, -100, -99},
  };
  RtGraph g;
  RtLayer& loop = Prepare(g, LoopModel());
  EXPECT_EQ(dynamic_cast<RtLoop&>(loop).attr().loop_cnt, 7);
  EXPECT_EQ(loop.DebugMsg(), "RtLoop::DebugMsg()");
  for (const auto& c : cases) {
    LoopIO r(c.max, 1, c.start, c.step, {c.x0, 7});
    ASSERT_EQ(loop.Run(r.io), HX_SUCCESS) << c.what << ": " << loop.ErrorMsg();
    const auto y = Read<float>(r.io.at("y"));
    ASSERT_EQ(y.size(), 2u) << c.what;
    EXPECT_FLOAT_EQ(y[0], c.y0) << c.what;
    EXPECT_FLOAT_EQ(y[1], 7 + (c.y0 - c.x0)) << c.what;
    EXPECT_EQ(r.io.at("y").shape, (std::vector<int64_t>{2}));
    EXPECT_EQ(r.x[0], c.x0) << "the op input is never written";
  }
}

TEST_F(SubgraphTest, LoopConditionWithoutMemoryKeepsTheEntryCondition) {
  RtGraph g;
  auto& loop = dynamic_cast<RtLoop&>(Prepare(g, LoopModel()));
  // The layer making the next condition leaves it without memory.
  loop.attr().sub_graph_impl->run_layer_map_.at(5) = std::make_shared<NoMemoryLayer>(std::vector<std::string>{"c2"});
  LoopIO r(5, 1, 0, 1, {10, 0});
  ASSERT_EQ(loop.Run(r.io), HX_SUCCESS) << loop.ErrorMsg();
  EXPECT_FLOAT_EQ(Read<float>(r.io.at("y"))[0], 15.0f) << "five passes";
}

TEST_F(SubgraphTest, LoopControlsAreReadByTheirElementType) {
  RtGraph g;
  RtLayer& loop = Prepare(g, LoopModel(false, {"body"}, kI32));
  // int32 controls, each behind a data offset of one element of garbage.
  std::vector<int32_t> max{-7, 4}, start{99, 1}, step{0, 2};
  std::vector<uint8_t> cond{0, 0, 0, 0, 1};
  LoopIO r(0, 0, 0, 0, {-100, 0});
  r.io["max"] = Host(max, kI32, {1}, 4);
  r.io["start"] = Host(start, kI32, {1}, 4);
  r.io["step"] = Host(step, kI32, {1}, 4);
  r.io["cond"] = Host(cond, kBool, {1}, 4);
  ASSERT_EQ(loop.Run(r.io), HX_SUCCESS) << loop.ErrorMsg();
  EXPECT_FLOAT_EQ(Read<float>(r.io.at("y"))[0], -98.0f) << "indexes 1 and 3";
}

TEST_F(SubgraphTest, InvalidLoopControlsRunNoPass) {
  struct Case {
    const char* what;
    int64_t max;
    uint8_t cond;
    int64_t start, step;
    void (*change)(LoopIO&);
  };
  const Case cases[] = {
      {"condition 0", 10, 0, 0, 1, nullptr},
      {"start at the bound", 10, 1, 10, 1, nullptr},
      {"negative start", 10, 1, -1, 1, nullptr},
      {"step 0", 10, 1, 0, 0, nullptr},
      {"negative step", 10, 1, 0, -2, nullptr},
      {"missing step", 10, 1, 0, 1, [](LoopIO& r) { r.io.erase("step"); }},
      {"float bound", 10, 1, 0, 1, [](LoopIO& r) { r.io["max"].dtype = kF32; }},
      {"bound shorter than its element", 10, 1, 0, 1, [](LoopIO& r) { r.io["max"].bytes = 4; }},
      {"uint64 bound above the signed range", -1, 1, 0, 1, [](LoopIO& r) { r.io["max"].dtype = 8; }},
  };
  RtGraph g;
  RtLayer& loop = Prepare(g, LoopModel());
  for (const auto& c : cases) {
    LoopIO r(c.max, c.cond, c.start, c.step, {1, 2});
    if (c.change) c.change(r);
    EXPECT_EQ(loop.Run(r.io), HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY) << c.what;
    EXPECT_EQ(loop.ErrorMsg().rfind("Loop input params is empty.!.detail : ", 0), 0u) << c.what << loop.ErrorMsg();
    EXPECT_EQ(r.io.at("y").data->vir_address, nullptr) << c.what << ": outputs untouched";
    EXPECT_EQ(r.x, (std::vector<float>{1, 2})) << c.what;
  }
}

TEST_F(SubgraphTest, LoopShapeMustMatchItsNestedGraph) {
  RtGraph g;
  auto& loop = dynamic_cast<RtLoop&>(Prepare(g, LoopModel()));
  struct Case {
    const char* what;
    std::vector<std::string> inputs, outputs;
  };
  const Case cases[] = {
      {"four inputs", {"max", "cond", "start", "step"}, {"lm", "lc", "ls", "lt", "y"}},
      {"six outputs", {"max", "cond", "start", "step", "x"}, {"lm", "lc", "ls", "lt", "y", "y"}},
  };
  for (const auto& c : cases) {
    RtLoopAttr attr = loop.attr();
    attr.input_names = c.inputs;
    attr.output_names = c.outputs;
    RtLoop odd(std::move(attr));
    LoopIO r(10, 1, 0, 1, {1, 2});
    EXPECT_EQ(odd.Run(r.io), HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY) << c.what;
    EXPECT_EQ(odd.ErrorMsg().rfind("Loop subgraph run error, input params is invalid or empty.!", 0), 0u) << c.what;
  }
  EXPECT_EQ(loop.Clone(nullptr), nullptr);
}

TEST_F(SubgraphTest, StaticCarriedOutputNeverWritesTheOpInput) {
  RtGraph g;
  RtLayer& loop = Prepare(g, LoopModel(true));
  LoopIO r(10, 1, 0, 3, {-100, 7});
  ASSERT_EQ(loop.Run(r.io), HX_SUCCESS) << loop.ErrorMsg();
  EXPECT_EQ(Read<float>(r.io.at("y")), (std::vector<float>{-96, 11}));
  EXPECT_EQ(r.x, (std::vector<float>{-100, 7}));
  EXPECT_EQ(r.io.at("y").data->phy_address, g.impl()->static_mem_pool_phy_start_ptr) << "the static slot";
}

TEST_F(SubgraphTest, LoopGraphRunWritesTheCallerOutput) {
  RtGraph g;
  Prepare(g, LoopModel());
  LoopCaller c(10, "y");
  CallerMem& y = c.out;
  RtLayerIO& io = c.io;
  RtGraphRunInfo info;
  const int before = pool_->GetCurrentMemStautsIdx();
  ASSERT_EQ(g.Run(io, info), HX_SUCCESS);
  EXPECT_FLOAT_EQ(y.f()[0], -96);
  EXPECT_FLOAT_EQ(y.f()[1], 11);
  EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{2}));
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before);
  // The passes' operator time is the run's; the nested runner keeps none.
  auto& loop = dynamic_cast<RtLoop&>(*g.impl()->run_layer_map_.at(1));
  EXPECT_GT(info.sw_cost, 0.0);
  EXPECT_EQ(loop.attr().sub_graph_impl->perf_stats.sw_cost, 0.0);
}

// Nested graphs keep the main graph's reuse rules: an output of a loop,
// batch-loop or condition body in a constant's memory, in a body input's
// (the enclosing graph's memory), or in memory the body still reads, is
// refused at load.
TEST_F(SubgraphTest, NestedGraphsKeepTheReuseRules) {
  auto in = [](const char* target, uint64_t offset = 0, uint64_t bytes = 8) {
    return json{{"data_type", kF32},       {"is_static_data", true}, {"has_mem_reuse", true},
                {"reuse_name", target},    {"data_offset", offset},  {"static_bytes", bytes}};
  };
  // v2 = v + 1 of the loop body; w = 2 v of the batch body; y1 = p + 1 of
  // the condition's first branch.
  auto v2 = [](Model& m) -> json& { return m.main["sub_graph_map"]["body"]["layer_list"][5]["output_property"]["v2"]; };
  auto w = [](Model& m) -> json& { return m.main["sub_graph_map"]["bbody"]["layer_list"][1]["output_property"]["w"]; };
  auto y1 = [](Model& m) -> json& { return m.main["sub_graph_map"]["then"]["layer_list"][1]["output_property"]["y1"]; };
  auto loop = [] { return LoopModel(); };
  auto batch = [] { return BatchModel({1, 2}); };
  auto condition = [] { return ConditionModel(); };
  auto dynamic_in = [](const char* target) {
    return json{{"data_type", kF32}, {"has_mem_reuse", true}, {"reuse_name", target}};
  };
  struct Case {
    const char* what;
    std::function<Model()> make;
    std::function<json&(Model&)> output;  // null: the model as written
    json property;
    HX_ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"the loop as written", loop, nullptr, nullptr, HX_SUCCESS},
      {"a loop body output in a constant's memory", loop, v2, in("one", 0, 4), HX_MODEL_GRAPH_ATTR_ERROR},
      {"a loop body output in the body input it reads", loop, v2, in("v"), HX_MODEL_GRAPH_ATTR_ERROR},
      {"a loop body output in another body output's memory", loop, v2, dynamic_in("m2"), HX_MODEL_GRAPH_ATTR_ERROR},
      {"the batch loop as written", batch, nullptr, nullptr, HX_SUCCESS},
      {"a batch body output in its slice at a far offset", batch, w, in("v", uint64_t{1} << 40),
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a batch body output in a constant's memory", batch, w, in("two", 0, 4), HX_MODEL_GRAPH_ATTR_ERROR},
      {"the condition as written", condition, nullptr, nullptr, HX_SUCCESS},
      {"a condition branch output in its input at offset 2^63", condition, y1, in("p", uint64_t{1} << 63),
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a condition branch output in a constant's memory", condition, y1, dynamic_in("one"),
       HX_MODEL_GRAPH_ATTR_ERROR},
  };
  for (const auto& c : cases) {
    Model m = c.make();
    if (c.output) c.output(m) = c.property;
    RtGraph g;
    EXPECT_EQ(Load(g, m), c.want) << c.what;
  }
}

// The loop's first output placed in the static slot of z = max(y, y), the
// CPU layer after it, with a constant of the body as the body output behind
// it (an int64, as the loop bound it is handed on as): the loop points a
// record of its own at the constant's bytes, so z's slot stays in the pool
// (before, z's layer wrote its 8 bytes into the constant) and every run
// gives the same z.
TEST_F(SubgraphTest, LoopOutputInACpuOutputsSlotLeavesTheSlot) {
  Model m = LoopModel();
  json& body = m.main["sub_graph_map"]["body"];
  json bound = Const(12, "bound", {0, 0});
  bound["output_property"]["bound"]["data_type"] = kI64;
  bound["output_property"]["bound"]["static_shape"] = {1};
  body["layer_list"].push_back(bound);
  body["order_list"].push_back(12);
  body["output_names"][0] = "bound";
  m.main["output_names"] = {"z"};
  m.main["order_list"].push_back(2);
  m.layers["layer_list"].push_back(Cpu(2, "Maximum", {"y", "y"}, "z",
                                       {{"data_type", kF32}, {"is_static_data", true}, {"static_offset", 3072},
                                        {"static_bytes", 8}, {"static_shape", {2}}}));
  m.layers["layer_list"][0]["output_property"]["lm"] = {{"data_type", kI64}, {"is_static_data", true},
                                                        {"has_mem_reuse", true}, {"reuse_name", "z"},
                                                        {"static_bytes", 8}};
  RtGraph g;
  Prepare(g, m);
  LoopCaller c(1, "z");  // one pass
  CallerMem& x = c.x;
  CallerMem& z = c.out;
  RtLayerIO& io = c.io;
  for (int round = 0; round < 3; ++round) {
    x.f()[0] = -100;
    x.f()[1] = 7;
    z.f()[0] = z.f()[1] = 0;
    RtGraphRunInfo info;
    ASSERT_EQ(g.Run(io, info), HX_SUCCESS) << round;
    EXPECT_FLOAT_EQ(z.f()[0], -99) << round;
    EXPECT_FLOAT_EQ(z.f()[1], 8) << round;
  }
}

// ---- batch loop ---------------------------------------------------------------------------------

TEST_F(SubgraphTest, BatchLoopSlicesAndConcatenates) {
  struct Case {
    const char* what;
    int64_t max, start, step;
    int64_t rows;                   // of x, 3 columns
    bool static_w;                  // the nested output is written in place
    std::vector<int64_t> y_row;     // static shape of y
    std::vector<int64_t> y_shape;
    int64_t used_rows;              // rows of x that reach y
  };
  const Case cases[] = {
      {"whole first dimension, step 1", kMax64, 0, 1, 8, false, {1, 3}, {8, 3}, 8},
      {"whole first dimension, step 2", kMax64, 0, 2, 8, false, {1, 2, 3}, {4, 2, 3}, 8},
      {"written in place", kMax64, 0, 2, 8, true, {1, 2, 3}, {4, 2, 3}, 8},
      {"five rows", kMax64, 0, 1, 5, false, {1, 3}, {5, 3}, 5},
      {"10 rows in 4 passes", 10, 0, 3, 10, true, {1, 2, 3}, {4, 2, 3}, 8},
      {"start index 1", 8, 1, 1, 8, false, {1, 3}, {7, 3}, 7},
  };
  for (const auto& c : cases) {
    RtGraph g;
    RtLayer& batch = Prepare(g, BatchModel(c.y_row, c.static_w));
    std::vector<float> data(static_cast<size_t>(c.rows * 3));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) + 0.5f;
    LoopIO r(c.max, 1, c.start, c.step, data, {c.rows, 3});
    for (int run = 0; run < 2; ++run) {  // the second run binds afresh
      ASSERT_EQ(batch.Run(r.io), HX_SUCCESS) << c.what << ": " << batch.ErrorMsg();
      EXPECT_EQ(r.io.at("y").shape, c.y_shape) << c.what;
      const auto y = Read<float>(r.io.at("y"));
      ASSERT_EQ(y.size(), static_cast<size_t>(c.used_rows * 3)) << c.what;
      for (size_t i = 0; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], 2 * data[i]) << c.what << " element " << i;
      const RtIOTensor& w = dynamic_cast<RtBatchLoop&>(batch).attr().sub_graph_impl->run_layers_io_.at("w");
      EXPECT_EQ(w.data->loop_mark, kBatchLoopSliceMark) << c.what << ": the nested output is marked as a slice";
    }
    EXPECT_EQ(batch.DebugMsg(), "RtBatchLoop::DebugMsg()");
  }
}

TEST_F(SubgraphTest, BatchLoopRefusals) {
  struct Case {
    const char* what;
    int64_t max, step;
    std::vector<int64_t> x_shape, y_row;
    HX_ErrorCode want;
  };
  const Case cases[] = {
      {"pass count overflows", kMax64 - 1, kMax64, {8, 3}, {1, 3}, HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY},
      {"bound stays the largest value", kMax64, 1, {}, {1, 3}, HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY},
      {"more passes than rows", 9, 1, {8, 3}, {1, 3}, HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY},
      {"nested output larger than its slice", 8, 2, {8, 3}, {1, 3}, HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY},
      {"output without static shape", 8, 1, {8, 3}, {}, HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_SHAPE_IS_EMPTY},
  };
  for (const auto& c : cases) {
    RtGraph g;
    RtLayer& batch = Prepare(g, BatchModel(c.y_row));
    LoopIO r(c.max, 1, 0, c.step, std::vector<float>(24, 1.0f), c.x_shape);
    EXPECT_EQ(batch.Run(r.io), c.want) << c.what << ": " << batch.ErrorMsg();
  }
  // A batched input that is missing skips the layer.
  RtGraph g;
  RtLayer& batch = Prepare(g, BatchModel({1, 3}));
  LoopIO r(8, 1, 0, 1, std::vector<float>(24, 1.0f), {8, 3});
  r.io.erase("x");
  EXPECT_EQ(batch.Run(r.io), HX_INFER_SUBGRAPH_INPUT_IS_EMPTY);
}

// Caller memory of the inputs of a whole batch-loop graph run: one pass per
// row of x (4 rows of 3).
struct BatchInputs {
  CallerMem max{64}, cond{64}, start{64}, step{64}, x{256};
  BatchInputs() {
    *static_cast<int64_t*>(max.vir) = kMax64;
    *static_cast<uint8_t*>(cond.vir) = 1;
    *static_cast<int64_t*>(step.vir) = 1;
  }
  void Set(RtLayerIO& io) const {
    io.SetIO("max", max.Tensor(kI64, {1}, 8));
    io.SetIO("cond", cond.Tensor(kBool, {1}, 1));
    io.SetIO("start", start.Tensor(kI64, {1}, 8));
    io.SetIO("step", step.Tensor(kI64, {1}, 8));
    io.SetIO("x", x.Tensor({4, 3}, 48));
  }
};

TEST_F(SubgraphTest, BatchLoopWritesCallerOutputThroughAMappingItUndoes) {
  RtGraph g;
  Prepare(g, BatchModel({1, 3}, false, true));
  BatchInputs in;
  CallerMem y(256);
  for (int i = 0; i < 12; ++i) in.x.f()[i] = static_cast<float>(i);
  auto request = [&](int64_t y_bytes, HX_ErrorCode want) {
    RtLayerIO io;
    in.Set(io);
    io.SetIO("y", y.Tensor({}, y_bytes));
    RtGraphRunInfo info;
    EXPECT_EQ(g.Run(io, info), want) << y_bytes;
    const RtIOTensor& mine = g.impl()->run_layers_io_.at("y");
    EXPECT_EQ(mine.data->vir_address, nullptr) << "the caller's memory is unmapped again";
    return io.GetIO("y")->shape;
  };
  EXPECT_EQ(request(256, HX_SUCCESS), (std::vector<int64_t>{4, 3}));
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(y.f()[i], 2.0f * i) << i;
  // A caller block smaller than the passes' output is never mapped.
  request(16, HX_INFER_DDR_OUTPUT_MAP_ERROR);
  // A failing nested pass still unmaps.
  auto& batch = dynamic_cast<RtBatchLoop&>(*g.impl()->run_layer_map_.at(1));
  batch.attr().sub_graph_impl->run_layer_map_.at(1) =
      std::make_shared<NoMemoryLayer>(std::vector<std::string>{"w"}, HX_INFER_SW_OP_RUN_ERROR);
  request(256, HX_INFER_SW_OP_RUN_ERROR);
}

// The memory manager's requests of the last run: share maps of each
// physical address, share unmaps, and reports of all zones (which take the
// table of every process).
struct MapCounts {
  std::map<uint64_t, int> maps;
  int unmaps = 0;
  int reports = 0;
};
MapCounts MemoryRequests() {
  MapCounts c;
  for (const auto& r : zn::emu::RequestLog("/dev/znmem")) {
    if (r.result != 0) continue;
    if (r.request == 9 && r.sent.size() >= 8) {
      uint64_t phy = 0;
      std::memcpy(&phy, r.sent.data(), 8);
      ++c.maps[phy];
    }
    if (r.request == 11) ++c.unmaps;
    if (r.request == 81) ++c.reports;
  }
  return c;
}

TEST_F(SubgraphTest, BatchLoopCallerOutputStaysMappedForTheLayersAfterIt) {
  // y is a graph output that the next layer reads (z = max(y, y)): the
  // caller's memory of y is mapped once in a run, the reading layer uses
  // that mapping, and the runner undoes it when the run ends.
  RtGraph g;
  Model m = BatchModel({1, 3});
  m.main["output_names"] = {"y", "z"};
  Prepare(g, m);
  BatchInputs in;
  CallerMem y(256), z(256);
  float* x = in.x.f();
  for (int run = 0; run < 3; ++run) {
    for (int i = 0; i < 12; ++i) x[i] = static_cast<float>(i * (run + 1)) - 5.5f;
    RtLayerIO io;
    in.Set(io);
    io.SetIO("y", y.Tensor({}, 256));
    io.SetIO("z", z.Tensor({}, 256));
    RtGraphRunInfo info;
    zn::emu::ClearRequestLog();
    ASSERT_EQ(g.Run(io, info), HX_SUCCESS) << "run " << run;
    for (int i = 0; i < 12; ++i) {
      EXPECT_FLOAT_EQ(y.f()[i], 2.0f * x[i]) << "run " << run << " y " << i;
      EXPECT_FLOAT_EQ(z.f()[i], 2.0f * x[i]) << "run " << run << " z " << i;
    }
    EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{4, 3}));
    const MapCounts c = MemoryRequests();
    EXPECT_EQ(c.maps.count(y.phy) ? c.maps.at(y.phy) : 0, 1) << "run " << run;
    EXPECT_EQ(c.reports, 0) << "run " << run << ": no zone report on the run path";
    int maps = 0;
    for (const auto& [phy, n] : c.maps) maps += n;
    EXPECT_EQ(c.unmaps, maps) << "run " << run << ": every mapping is undone";
    EXPECT_EQ(g.impl()->run_layers_io_.at("y").data->vir_address, nullptr) << "run " << run;
    EXPECT_TRUE(g.impl()->share_mapped_output_phys.empty()) << "run " << run;
  }
}

// ---- condition -------------------------------------------------------------------------------

TEST_F(SubgraphTest, ConditionFlagIsElementZeroInItsOwnType) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int dtype;
    uint64_t offset;
    bool set;
  };
  const Case cases[] = {
      {"0", {0}, kU8, 0, false},
      {"0x80", {0x80}, kU8, 0, true},
      {"0xFF", {0xFF}, kBool, 0, true},
      {"int32 256", {0, 1, 0, 0}, kI32, 0, true},
      {"int32 0 behind an offset", {1, 0, 0, 0, 0, 0, 0, 0}, kI32, 4, false},
      {"uint8 1 behind an offset", {0, 1}, kU8, 1, true},
  };
  RtGraph g;
  RtLayer& cond = Prepare(g, ConditionModel());
  for (const auto& c : cases) {
    std::vector<uint8_t> flag = c.bytes;
    std::vector<float> a{1, 2, 3};
    RtIOMap io;
    io["flag"] = Host(flag, c.dtype, {1}, c.offset);
    io["a"] = Host(a, kF32, {3});
    io["y"] = Empty(kF32);
    ASSERT_EQ(cond.Run(io), HX_SUCCESS) << c.what << ": " << cond.ErrorMsg();
    const std::vector<float> want = c.set ? std::vector<float>{2, 3, 4} : std::vector<float>{2, 4, 6};
    EXPECT_EQ(Read<float>(io.at("y")), want) << c.what;
    EXPECT_EQ(io.at("y").shape, (std::vector<int64_t>{3}));
  }
  EXPECT_EQ(cond.DebugMsg(), "RtCondition::DebugMsg()");
}

TEST_F(SubgraphTest, ConditionFailures) {
  RtGraph g;
  auto& cond = dynamic_cast<RtCondition&>(Prepare(g, ConditionModel()));
  std::vector<uint8_t> one{1};
  std::vector<float> f{1.0f}, a{1, 2, 3};
  struct Case {
    const char* what;
    void (*change)(RtIOMap&, std::vector<float>&);
    HX_ErrorCode want;
    const char* message;
  };
  const Case cases[] = {
      {"no flag", [](RtIOMap& io, std::vector<float>&) { io.erase("flag"); }, HX_SUBGRAPH_CODITION_IS_NULL,
       "Condition subgraph's input iotensor don't exist or is null.!"},
      {"flag without process address", [](RtIOMap& io, std::vector<float>&) { io["flag"].data->vir_address = nullptr; },
       HX_SUBGRAPH_CODITION_IS_NULL, "Condition subgraph's input iotensor don't exist or is null.!"},
      {"float flag",
       [](RtIOMap& io, std::vector<float>& f) { io["flag"] = Host(f, kF32, {1}); },
       HX_SUBGRAPH_CODITION_IS_NULL, "Condition subgraph's input iotensor don't exist or is null.!"},
      {"int32 flag of one byte", [](RtIOMap& io, std::vector<float>&) { io["flag"].dtype = kI32; },
       HX_SUBGRAPH_CODITION_IS_NULL, "Condition subgraph's input iotensor don't exist or is null.!"},
      {"input missing: skipped", [](RtIOMap& io, std::vector<float>&) { io.erase("a"); },
       HX_INFER_SUBGRAPH_INPUT_IS_EMPTY, ""},
      // An empty value is an input like any other: the chosen graph runs
      // (its layer hands the value on empty, below).
      {"input of a zero dimension: the branch runs", [](RtIOMap& io, std::vector<float>&) { io["a"].shape = {0}; },
       HX_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    RtIOMap io;
    io["flag"] = Host(one, kU8, {1});
    io["a"] = Host(a, kF32, {3});
    io["y"] = Empty(kF32);
    c.change(io, f);
    EXPECT_EQ(cond.Run(io), c.want) << c.what;
    if (*c.message) {
      EXPECT_EQ(cond.ErrorMsg().rfind(c.message, 0), 0u) << c.what << ": " << cond.ErrorMsg();
    }
  }
  {
    RtIOMap io;
    io["flag"] = Host(one, kU8, {1});
    io["a"] = Host(a, kF32, {0});
    io["y"] = Empty(kF32);
    ASSERT_EQ(cond.Run(io), HX_SUCCESS) << cond.ErrorMsg();
    EXPECT_EQ(io.at("y").shape, (std::vector<int64_t>{0}));
    EXPECT_EQ(io.at("y").bytes, 0);
  }
  // An op input more than the chosen graph takes.
  RtConditionAttr attr = cond.attr();
  attr.input_names.push_back("a");
  RtCondition wide(std::move(attr));
  RtIOMap io;
  io["flag"] = Host(one, kU8, {1});
  io["a"] = Host(a, kF32, {3});
  io["y"] = Empty(kF32);
  EXPECT_EQ(wide.Run(io), HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR);
  EXPECT_EQ(wide.ErrorMsg().rfind("Condition subgraph's output layer number is error.!", 0), 0u);
  // An op input without a property in the op.
  attr = cond.attr();
  attr.io_property.erase("a");
  RtCondition bare(std::move(attr));
  EXPECT_EQ(bare.Run(io), HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR);
  EXPECT_EQ(bare.ErrorMsg().rfind("Condition subgraph's input is null or error.!", 0), 0u);
  // The loaded layer, never copied for a runner.
  auto& loaded = *g.impl()->const_property->origin_layer_map.at(1);
  EXPECT_EQ(loaded.Run(io), HX_SUBGRAPH_CODITION_IS_NULL);
  EXPECT_EQ(loaded.ErrorMsg().rfind("Common subgraph is empty.!", 0), 0u);
  // A nested run that fails gives its own code.
  std::vector<float> wrong{1, 2, 3, 4};
  io["a"] = Host(wrong, kF32, {2, 2});
  io["a"].shape = {4, 4};  // more elements than its memory holds
  EXPECT_EQ(cond.Run(io), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(cond.ErrorMsg().rfind("RtCoditionSubgraph run error, error code: 1041038 ! err_info : ", 0), 0u)
      << cond.ErrorMsg();
}

// ---- subgraph -------------------------------------------------------------------------------------

TEST_F(SubgraphTest, SubgraphBindsByPositionAfreshOnEveryRun) {
  RtGraph g;
  auto& sub = dynamic_cast<RtSubGraph&>(Prepare(g, SubgraphModel()));
  EXPECT_EQ(sub.DebugMsg(), "RtSubGraph::DebugMsg()");
  std::vector<float> a1{10, 20}, b1{1, 2}, a2{5, 5, 5}, b2{1, 2, 3};
  for (auto* pair : {&a1, &a2}) {
    std::vector<float>& a = *pair;
    std::vector<float>& b = pair == &a1 ? b1 : b2;
    RtIOMap io;
    io["a"] = Host(a, kF32, {static_cast<int64_t>(a.size())});
    io["b"] = Host(b, kF32, {static_cast<int64_t>(b.size())});
    io["y"] = Empty(kF32);
    ASSERT_EQ(sub.Run(io), HX_SUCCESS) << sub.ErrorMsg();
    std::vector<float> want;
    for (size_t i = 0; i < a.size(); ++i) want.push_back(a[i] - b[i]);
    EXPECT_EQ(Read<float>(io.at("y")), want);
    const RtIOTensor& p = sub.attr().sub_graph_impl->run_layers_io_.at("p");
    EXPECT_EQ(p.data->vir_address, a.data()) << "the nested input reads the op input in place";
  }
  RtSubGraphAttr attr = sub.attr();
  attr.input_names.push_back("b");
  RtSubGraph wide(std::move(attr));
  RtIOMap io;
  io["a"] = Host(a1, kF32, {2});
  io["b"] = Host(b1, kF32, {2});
  io["y"] = Empty(kF32);
  EXPECT_EQ(wide.Run(io), HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR);
  EXPECT_EQ(wide.ErrorMsg().rfind("Common subgraph's output layer number is error.!", 0), 0u);
}

TEST_F(SubgraphTest, SubgraphWithoutItsGraphLoadsButCannotBePrepared) {
  for (const json& names : {json(), json::array(), json::array({"absent"})}) {
    RtGraph g;
    ASSERT_EQ(Load(g, SubgraphModel(names)), HX_SUCCESS) << names;
    EXPECT_EQ(g.SetRunSource(pool_), HX_RUNNER_OP_IS_EMPTY) << names;
  }
}

TEST_F(SubgraphTest, SubgraphStatisticsFoldIntoTheEnclosingRunner) {
  g_dump_perf_info_enable = true;
  RtGraph g;
  auto& sub = dynamic_cast<RtSubGraph&>(Prepare(g, SubgraphModel()));
  std::vector<float> a{3}, b{1};
  RtIOMap io;
  io["a"] = Host(a, kF32, {1});
  io["b"] = Host(b, kF32, {1});
  io["y"] = Empty(kF32);
  for (int run = 0; run < 2; ++run) ASSERT_EQ(sub.Run(io), HX_SUCCESS);
  PerformanceStats& outer = g.impl()->perf_stats;
  PerformanceStats& nested = sub.attr().sub_graph_impl->perf_stats;
  const std::string rows = outer.op_cost_stream.str();
  EXPECT_EQ(rows.find(g_toRemoveOsCostTimeTitile), 0u) << rows;
  EXPECT_EQ(rows.find(g_toRemoveOsCostTimeTitile, 1), std::string::npos) << "one header for both runs: " << rows;
  size_t lines = 0;
  for (char ch : rows) lines += ch == '\n';
  EXPECT_EQ(lines, 3u) << rows;
  EXPECT_GT(outer.sw_cost, 0.0);
  EXPECT_EQ(nested.sw_cost, 0.0);
  EXPECT_TRUE(TableIsEmpty(nested.op_cost_stream));
}

TEST_F(SubgraphTest, NestedDumpsAreNumberedPerNestedRun) {
  const std::string dir = (std::filesystem::current_path() / "dumps").string();
  SetDumpSaveDir(dir);
  g_dump_io_data_enable = true;
  RtGraph g;
  RtLayer& sub = Prepare(g, SubgraphModel());
  std::vector<float> a{3}, b{1};
  RtIOMap io;
  io["a"] = Host(a, kF32, {1});
  io["b"] = Host(b, kF32, {1});
  io["y"] = Empty(kF32);
  for (int run = 0; run < 2; ++run) ASSERT_EQ(sub.Run(io), HX_SUCCESS);
  for (const char* name : {"subgraph_@p_loop_idx_0.bin", "subgraph_@r_loop_idx_0.bin", "subgraph_@p_loop_idx_1.bin",
                           "subgraph_@r_loop_idx_1.bin"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/subgraph_layer_info.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/subgraph_@p_loop_idx_2.bin"));
}

// ---- output mapping ---------------------------------------------------------------------------------

TEST_F(SubgraphTest, GraphOutputsReachTheCallerByDma) {
  // The nested output is a constant, which has only a process address: it is
  // staged in a pool block first.
  json constant = Nested({{"p", kF32}, {"q", kF32}}, {"k"}, json::array({Const(1, "k", {4, 5, 6})}));
  struct Case {
    const char* what;
    json map;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"device output", {{"diff", DiffGraph()}}, {9, 18, 27}},
      {"process-only output", {{"diff", constant}}, {4, 5, 6}},
  };
  for (const auto& c : cases) {
    RtGraph g;
    Prepare(g, SubgraphModel(json::array({"diff"}), c.map));
    CallerMem a(64), b(64), y(64);
    for (int i = 0; i < 3; ++i) {
      a.f()[i] = 10.0f * (i + 1);
      b.f()[i] = static_cast<float>(i + 1);
    }
    RtLayerIO io;
    io.SetIO("a", a.Tensor({3}, 12));
    io.SetIO("b", b.Tensor({3}, 12));
    io.SetIO("y", y.Tensor({}, 64));
    RtGraphRunInfo info;
    const int before = pool_->GetCurrentMemStautsIdx();
    ASSERT_EQ(g.Run(io, info), HX_SUCCESS) << c.what;
    EXPECT_EQ(std::vector<float>(y.f(), y.f() + 3), c.want) << c.what;
    EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before) << c.what << ": staging blocks are returned";

    struct Fault {
      const char* node;
      unsigned long request;
      int64_t caller_bytes;
      HX_ErrorCode want;
    };
    const Fault faults[] = {
        {"/dev/znmem", 61, 64, HX_MEMORY_DO_INVALID_FLUSH_ERROR},
        {"/dev/sysdma0", 0x40046300UL, 64, HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR},
        {"", 0, 8, HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR},  // larger than the caller's block
    };
    for (const auto& f : faults) {
      std::memset(y.vir, 0, 64);
      zn::emu::ClearFaults();
      if (*f.node) {
        zn::emu::Fault fault;
        fault.node = f.node;
        fault.request = f.request;
        fault.times = -1;
        zn::emu::InjectFault(fault);
      }
      io.GetIO("y")->bytes = f.caller_bytes;
      std::string text;
      EXPECT_EQ(g.impl()->Run(io, info, text), f.want) << c.what << " " << f.node;
      EXPECT_NE(text.find("Common subgraph output iotensor map to main graph cur_op output iotensor is error.!"),
                std::string::npos)
          << text;
      if (f.want == HX_MEMORY_DO_INVALID_FLUSH_ERROR) {
        EXPECT_EQ(y.f()[0], 0.0f) << "no copy after a failed flush";
      }
    }
    zn::emu::ClearFaults();
  }
}

// ---- factories ----------------------------------------------------------------------------------------

TEST_F(SubgraphTest, FactoryRefusals) {
  json broken = DiffGraph();
  broken.erase("layer_list");
  struct Case {
    const char* what;
    Model model;
  };
  const Case cases[] = {
      {"condition with one name", ConditionModel({"then"})},
      {"condition with three names", ConditionModel({"then", "else", "then"})},
      {"condition name not in the map", ConditionModel({"then", "other"})},
      {"nested document that does not load", SubgraphModel(json::array({"diff"}), {{"diff", broken}})},
  };
  for (const auto& c : cases) {
    RtGraph g;
    EXPECT_EQ(Load(g, c.model), HX_MODEL_CREATE_OP_ERROR) << c.what;
  }
  // A loop lists three graphs: only the first is built.
  RtGraph g;
  RtLayer& loop = Prepare(g, LoopModel(false, {"body", "absent", "also absent"}));
  LoopIO r(10, 1, 0, 3, {-100, 0});
  EXPECT_EQ(loop.Run(r.io), HX_SUCCESS) << loop.ErrorMsg();
}

TEST_F(SubgraphTest, NestedGraphsFindTheirGraphsInTheirOwnDocument) {
  // outer runs inner, which only outer's document holds.
  json outer = Nested({{"u", kF32}, {"w", kF32}}, {"o"}, json::array({Control(1, 245, {"u", "w"}, {{"o", kF32}}, {"inner"})}));
  outer["sub_graph_map"] = {{"inner", DiffGraph()}};
  Model m = SubgraphModel(json::array({"outer"}), {{"outer", outer}});
  for (bool split : {false, true}) {
    RtGraph g;
    if (!split) {
      Prepare(g, m);
    } else {
      Model s = m;
      s.main["split_subgraph_layer_list_flag"] = true;
      for (const char* name : {"outer", "inner"}) {
        json& doc = std::string(name) == "outer" ? s.main["sub_graph_map"]["outer"]
                                                 : s.main["sub_graph_map"]["outer"]["sub_graph_map"]["inner"];
        doc.erase("layer_list");
      }
      ASSERT_EQ(g.LoadGraph(Pack(s.main), ConstMem(0), 0, "model"), HX_SUCCESS);
      ASSERT_EQ(g.LoadGraphLayers(0, Pack(s.layers), 1), HX_SUCCESS);
      const auto& map = *g.impl()->const_property->split_subgraph_map;
      const uint64_t outer_key = std::hash<std::string>{}("outer"), inner_key = std::hash<std::string>{}("inner");
      ASSERT_EQ(map.count(outer_key), 1u);
      EXPECT_EQ(map.count(inner_key), 0u) << "inner registers when outer's layers arrive";
      ASSERT_EQ(g.LoadGraphLayers(outer_key, Pack({{"layer_list", outer["layer_list"]}}), 1), HX_SUCCESS);
      ASSERT_EQ(map.count(inner_key), 1u) << "a graph at depth 2 registers in the main graph's map";
      ASSERT_EQ(g.LoadGraphLayers(inner_key, Pack({{"layer_list", DiffGraph()["layer_list"]}}), 1), HX_SUCCESS);
      ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
      ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    }
    RtLayer& sub = *g.impl()->run_layer_map_.at(1);
    std::vector<float> a{7, 8}, b{1, 1};
    RtIOMap io;
    io["a"] = Host(a, kF32, {2});
    io["b"] = Host(b, kF32, {2});
    io["y"] = Empty(kF32);
    ASSERT_EQ(sub.Run(io), HX_SUCCESS) << split << sub.ErrorMsg();
    EXPECT_EQ(Read<float>(io.at("y")), (std::vector<float>{6, 7})) << split;
  }
}

TEST_F(SubgraphTest, OnlyAHandedOverDocumentGivesUpItsConstants) {
  const Model m = LoopModel();
  RtGraph g;
  ASSERT_EQ(Load(g, m), HX_SUCCESS);
  const json body = m.main["sub_graph_map"]["body"];
  for (bool handed : {false, true}) {
    json doc = body;
    auto nested = handed ? CreateSubgraphImpl(g.impl().get(), std::move(doc), "body")
                         : CreateSubgraphImpl(g.impl().get(), doc, "body");
    ASSERT_TRUE(nested) << handed;
    const auto* lim = dynamic_cast<const RtConstOp*>(nested->const_property->origin_layer_map.at(11).get());
    ASSERT_NE(lim, nullptr) << handed;
    EXPECT_EQ(lim->DataBytes(), 4u) << handed;
    if (!handed) {
      EXPECT_EQ(doc, body) << "a document given by constant reference is only read";
    }
  }
}

TEST_F(SubgraphTest, NestingDeeperThanTheLimitIsRefused) {
  // A chain of subgraph layers, each graph running the next one down.
  auto chain = [](int depth) {
    json doc = DiffGraph();
    for (int level = depth - 1; level >= 1; --level) {
      json outer = Nested({{"p", kF32}, {"q", kF32}}, {"r"},
                          json::array({Control(1, 245, {"p", "q"}, {{"r", kF32}}, {"g"})}));
      outer["sub_graph_map"] = {{"g", std::move(doc)}};
      doc = std::move(outer);
    }
    return SubgraphModel(json::array({"g"}), {{"g", std::move(doc)}});
  };
  RtGraph deepest;
  RtLayer& sub = Prepare(deepest, chain(kMaxNestedGraphDepth));
  std::vector<float> a{7}, b{2};
  RtIOMap io;
  io["a"] = Host(a, kF32, {1});
  io["b"] = Host(b, kF32, {1});
  io["y"] = Empty(kF32);
  ASSERT_EQ(sub.Run(io), HX_SUCCESS) << sub.ErrorMsg();
  EXPECT_EQ(Read<float>(io.at("y")), (std::vector<float>{5}));
  RtGraph too_deep;
  EXPECT_EQ(Load(too_deep, chain(kMaxNestedGraphDepth + 1)), HX_MODEL_CREATE_OP_ERROR);
}

}  // namespace

namespace {

// A fan of one shared graph, levels deep: each level's graph runs the graph
// of the level below through two uses of one name, either both branches of
// one condition layer or two subgraph layers in a row. Level 0 doubles its
// input. A file that nests this way names each graph once, but a runner copy
// per path to it would double with each level.
Model FanModel(int levels, bool condition) {
  json doc = Nested({{"f", kU8}, {"p", kF32}}, {"r"}, json::array({Cpu(1, "Add", {"p", "p"}, "r", Prop(kF32))}));
  auto uses = [condition](const std::vector<std::string>& in, const std::string& out) {
    if (condition) return json::array({Control(1, 246, {in[0], in[0], in[1]}, {{out, kF32}}, {"g", "g"})});
    return json::array({Control(1, 245, in, {{"s", kF32}}, {"g"}), Control(2, 245, {in[0], "s"}, {{out, kF32}}, {"g"})});
  };
  for (int level = 1; level < levels; ++level) {
    json outer = Nested({{"f", kU8}, {"p", kF32}}, {"r"}, uses({"f", "p"}, "r"));
    outer["sub_graph_map"] = {{"g", std::move(doc)}};
    doc = std::move(outer);
  }
  return MainModel({{"flag", kU8}, {"a", kF32}}, {"y"}, uses({"flag", "a"}, "y"), {{"g", std::move(doc)}});
}

// Nested runners under a runner's layers, at every level, each counted once.
void CollectRunners(const std::map<int32_t, std::shared_ptr<RtLayer>>& layers,
                    std::set<const RtGraph::RtGraphImpl*>& seen) {
  for (const auto& [index, layer] : layers) {
    std::vector<RtGraphImplPtr> nested;
    if (auto* c = dynamic_cast<RtCondition*>(layer.get())) nested = c->attr().sub_graph_impls;
    if (auto* s = dynamic_cast<RtSubGraph*>(layer.get())) nested = {s->attr().sub_graph_impl};
    for (const auto& g : nested) {
      if (g && seen.insert(g.get()).second) CollectRunners(g->run_layer_map_, seen);
    }
  }
}

// Loaded nested graphs under a loaded graph's layers, each counted once.
void CollectLoaded(const RtGraphConstProperty& p, std::set<const RtGraph::RtGraphImpl*>& seen) {
  for (const auto& [index, layer] : p.origin_layer_map) {
    std::vector<RtGraphImplPtr> nested;
    if (auto* c = dynamic_cast<RtCondition*>(layer.get())) nested = c->attr().sub_graph_impls;
    if (auto* s = dynamic_cast<RtSubGraph*>(layer.get())) nested = {s->attr().sub_graph_impl};
    for (const auto& g : nested) {
      if (g && seen.insert(g.get()).second) CollectLoaded(*g->const_property, seen);
    }
  }
}

}  // namespace

TEST_F(SubgraphTest, SharedNestedGraphsLoadOnceAndPrepareBoundedRunners) {
  struct Case {
    const char* what;
    int levels;
    bool condition;
    size_t runners;  // per prepared runner; 0: refused at load
  };
  const Case cases[] = {
      // Both branches of a condition share one runner copy: one per level.
      {"condition fan of 20 levels", 20, true, 20},
      // Two layers need a copy each: 2 + 4 + ... + 2^levels.
      {"subgraph fan of 5 levels", 5, false, 62},
      {"subgraph fan of 9 levels", 9, false, 1022},
      {"subgraph fan of 10 levels", 10, false, 0},
      {"subgraph fan of 20 levels", 20, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtGraph g;
    const HX_ErrorCode code = Load(g, FanModel(c.levels, c.condition));
    // Each named graph is loaded once, whatever the number of paths to it.
    std::set<const RtGraph::RtGraphImpl*> loaded;
    CollectLoaded(*g.impl()->const_property, loaded);
    EXPECT_EQ(loaded.size(), static_cast<size_t>(c.levels));
    if (c.runners == 0) {
      EXPECT_EQ(code, HX_MODEL_GRAPH_ATTR_ERROR);
      EXPECT_EQ(g.SetRunSource(pool_), HX_MODEL_GRAPH_ATTR_ERROR);
      EXPECT_GT(NestedRunnerWork(*g.impl()->const_property, {kMaxNestedRunners, kMaxNestedRunnerUnits}).runners,
                kMaxNestedRunners);
      continue;
    }
    ASSERT_EQ(code, HX_SUCCESS);
    EXPECT_EQ(NestedRunnerWork(*g.impl()->const_property, {kMaxNestedRunners, kMaxNestedRunnerUnits}).runners,
              c.runners);
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    std::set<const RtGraph::RtGraphImpl*> runners;
    CollectRunners(g.impl()->run_layer_map_, runners);
    EXPECT_EQ(runners.size(), c.runners);
    // The shared graphs run. Level 0 doubles; a condition takes one path
    // down, the subgraph fan composes: y = 2^(2^levels) a.
    if (!c.condition && c.levels > 5) continue;
    std::vector<uint8_t> flag{1};
    std::vector<float> a{1.0f / 1024};
    RtIOMap io;
    io["flag"] = Host(flag, kU8, {1});
    io["a"] = Host(a, kF32, {1});
    io["s"] = Empty(kF32);
    io["y"] = Empty(kF32);
    RtLayer& last = *g.impl()->run_layer_map_.rbegin()->second;
    if (!c.condition) {
      ASSERT_EQ(g.impl()->run_layer_map_.at(1)->Run(io), HX_SUCCESS);
    }
    ASSERT_EQ(last.Run(io), HX_SUCCESS) << last.ErrorMsg();
    const float factor = std::ldexp(1.0f, c.condition ? 1 : 1 << c.levels);
    EXPECT_EQ(Read<float>(io.at("y")), (std::vector<float>{a[0] * factor}));
  }
}

namespace {

// A leaf graph r = f(p): a copy layer whose `copies` copies write its output
// 4 bytes at a time (when copies > 0), then `layers` CPU layers in a chain.
json Leaf(int layers, int copies) {
  json list = json::array();
  std::string chain = "p";
  if (copies > 0) {
    const std::string out = layers > 0 ? "c" : "r";
    chain = out;
    json records = json::array();
    for (int i = 0; i < copies; ++i) {
      const uint64_t at = 0x20000000u + 4u * static_cast<uint64_t>(i);
      records.push_back({{"input_info_", {{"valid_", true}, {"addr_", at}, {"len_", 4}, {"loop_", 0}, {"stride_", 0},
                                          {"data_flag", 3}}},
                         {"output_info_", {{"valid_", true}, {"addr_", at}, {"len_", 4}, {"loop_", 0}, {"stride_", 0},
                                           {"data_flag", 4}}},
                         {"input_tensor_name_", "p"},
                         {"output_tensor_name_", out}});
    }
    json node = {{"type_", 5}, {"m2m_param_", {{"type_", 2}, {"layer_number_", 1}, {"m2m_params_", records}}}};
    list.push_back({{"layer_index", 1},
                    {"op_type", 270},
                    {"input_names", {"p"}},
                    {"output_names", {out}},
                    {"output_property", {{out, {{"data_type", kF32}, {"static_shape", {copies}}}}}},
                    {"attr", {{"src_attr", {{"object_class", "HXHardwareAttr"}, {"device_node_", node}}}}}});
  }
  for (int i = 1; i <= layers; ++i) {
    const std::string in = i == 1 ? chain : "t" + std::to_string(i - 1);
    list.push_back(Cpu(i + 1, "Add", {in, in}, i == layers ? "r" : "t" + std::to_string(i), Prop(kF32)));
  }
  return Nested({{"p", kF32}}, {"r"}, list);
}

// A graph of `n` subgraph layers in a chain, each running nested graph "g".
json SubgraphChain(int n, const std::string& in, const std::string& out) {
  json list = json::array();
  for (int i = 1; i <= n; ++i) {
    list.push_back(Control(i, 245, {i == 1 ? in : "u" + std::to_string(i - 1)},
                           {{i == n ? out : "u" + std::to_string(i), kF32}}, {"g"}));
  }
  return list;
}

// Levels of subgraph chains over one leaf: the main graph runs uses[0]
// subgraph layers naming the graph of the next level, which runs uses[1],
// and so on down to the leaf.
Model ChainModel(const std::vector<int>& uses, const json& leaf) {
  json doc = leaf;
  for (size_t level = uses.size() - 1; level > 0; --level) {
    json outer = Nested({{"p", kF32}}, {"r"}, SubgraphChain(uses[level], "p", "r"));
    outer["sub_graph_map"] = {{"g", std::move(doc)}};
    doc = std::move(outer);
  }
  return MainModel({{"a", kF32}}, {"y"}, SubgraphChain(uses[0], "a", "y"), {{"g", std::move(doc)}});
}

}  // namespace

// What a runner's nested runners prepare is bounded at load, in layers and
// engine records as well as in runners: a leaf of thousands of layers reached
// through a thousand runners stays within the runner cap.
TEST_F(SubgraphTest, NestedRunnersPrepareBoundedWork) {
  static_assert(kMaxNestedRunnerUnits == 65536, "the table's sizes sit at the bound");
  struct Case {
    const char* what;
    std::vector<int> uses;
    int leaf_layers, leaf_copies;
    uint64_t runners, units;  // counted; past a limit, limit + 1
    const char* refusal;       // empty: loads
    bool prepare;              // prepare a runner and count what it built
  };
  const char* kUnits = "its nested runners would prepare more than 65536 layers and engine records";
  const char* kRunners = "a runner of it would build more than 1024 nested runners";
  const Case cases[] = {
      {"a leaf of 3 layers used twice", {2}, 3, 0, 2, 6, "", true},
      {"a level of 3 uses of the leaf, used twice", {2, 3}, 4, 0, 8, 2 * (3 + 3 * 4), "", true},
      {"a leaf of a copy layer of 5 copies and 2 layers used 3 times", {3}, 2, 5, 3, 3 * (1 + 5 + 2), "", false},
      {"64 uses of a 1024-layer leaf: at the bound", {64}, 1024, 0, 64, 65536, "", false},
      {"64 uses of a 1025-layer leaf", {64}, 1025, 0, 64, 65537, kUnits, false},
      {"64 uses of a leaf of 1023 copies: at the bound", {64}, 0, 1023, 64, 65536, "", false},
      {"64 uses of a leaf of 1024 copies", {64}, 0, 1024, 64, 65537, kUnits, false},
      // 1023 runners, within their cap; counting stops at the third use of
      // the middle level (2 x 33 runners).
      {"31 x 32 uses of a 2001-layer leaf", {31, 32}, 2001, 0, 66, 65537, kUnits, false},
      {"1024 uses of a 64-layer leaf: both at their bounds", {1024}, 64, 0, 1024, 65536, "", false},
      {"1025 uses of a 1-layer leaf", {1025}, 1, 0, 1025, 1025, kRunners, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtGraph g;
    zn_test::LogFile file("./work_logs_" + std::to_string(n++));
    const HX_ErrorCode code = Load(g, ChainModel(c.uses, Leaf(c.leaf_layers, c.leaf_copies)));
    const std::string log = file.Close();
    ASSERT_TRUE(g.impl()->const_property);
    const NestedWork work = NestedRunnerWork(*g.impl()->const_property, {kMaxNestedRunners, kMaxNestedRunnerUnits});
    EXPECT_EQ(work.runners, c.runners);
    EXPECT_EQ(work.units, c.units);
    if (*c.refusal != '\0') {
      EXPECT_EQ(code, HX_MODEL_GRAPH_ATTR_ERROR);
      EXPECT_NE(log.find(c.refusal), std::string::npos) << log.substr(0, 2000);
      EXPECT_EQ(g.SetRunSource(pool_), HX_MODEL_GRAPH_ATTR_ERROR);
      continue;
    }
    ASSERT_EQ(code, HX_SUCCESS) << log.substr(0, 2000);
    if (!c.prepare) continue;
    // The count is what preparing builds: one copy of each layer of every
    // nested runner.
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    std::set<const RtGraph::RtGraphImpl*> runners;
    CollectRunners(g.impl()->run_layer_map_, runners);
    EXPECT_EQ(runners.size(), c.runners);
    uint64_t layers = 0;
    for (const auto* r : runners) layers += r->run_layer_map_.size();
    EXPECT_EQ(layers, c.units);
  }
}

// A control-flow layer binds its inputs and outputs to its nested graph's by
// position, and hands the bytes on as they are: a pair missing or of two
// element types is refused at load (before, each ran, the nested graph
// reading the bits as its own type or a bound tensor never written), as is a
// nested graph that names an input or output twice; the controls load.
TEST_F(SubgraphTest, NestedBindingsOfAnotherCountOrTypeAreRefusedAtLoad) {
  struct Case {
    const char* what;
    std::function<Model()> model;
    HX_ErrorCode want;
  };
  auto with = [](Model m, const std::function<void(Model&)>& change) {
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"loop", [] { return LoopModel(); }, HX_SUCCESS},
      {"batch loop", [] { return BatchModel({1, 3}); }, HX_SUCCESS},
      {"condition", [] { return ConditionModel(); }, HX_SUCCESS},
      {"subgraph", [] { return SubgraphModel(); }, HX_SUCCESS},
      {"loop body input of another type than x",
       [&] {
         return with(LoopModel(), [](Model& m) { m.main["sub_graph_map"]["body"]["input_property"]["v"] = Prop(36); });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"loop output of another type than the body's",
       [&] {
         return with(LoopModel(), [](Model& m) { m.layers["layer_list"][0]["output_property"]["y"] = Prop(36); });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"loop body hands a float on as its int64 bound",
       [&] {
         return with(LoopModel(), [](Model& m) {
           m.main["sub_graph_map"]["body"]["output_names"][0] = "v2";
           m.layers["layer_list"][0]["output_property"]["lm"] = Prop(kF32);
         });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"loop body with one output fewer",
       [&] {
         return with(LoopModel(), [](Model& m) {
           m.main["sub_graph_map"]["body"]["output_names"] = {"m2", "c2", "s2", "t2"};
         });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"batch loop body input of another type than x",
       [&] {
         return with(BatchModel({1, 3}), [](Model& m) {
           m.main["sub_graph_map"]["bbody"]["input_property"]["v"] = Prop(kI64);
         });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"batch loop controls of the body are not bound",
       [&] {
         return with(BatchModel({1, 3}), [](Model& m) {
           m.main["sub_graph_map"]["bbody"]["input_property"]["m"] = Prop(kF32);
         });
       },
       HX_SUCCESS},
      {"condition branch input of another type than a",
       [&] {
         return with(ConditionModel(), [](Model& m) {
           m.main["sub_graph_map"]["else"]["input_property"]["q"] = Prop(36);
         });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"condition without its flag",
       [&] { return with(ConditionModel(), [](Model& m) { m.layers["layer_list"][0]["input_names"] = {"a"}; }); },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"subgraph bound to one input of two",
       [&] { return with(SubgraphModel(), [](Model& m) { m.layers["layer_list"][0]["input_names"] = {"a"}; }); },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"subgraph input named twice by its graph",
       [&] {
         return with(SubgraphModel(), [](Model& m) { m.main["sub_graph_map"]["diff"]["input_names"] = {"p", "p"}; });
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtGraph g;
    EXPECT_EQ(Load(g, c.model()), c.want);
    if (c.want != HX_SUCCESS) {
      EXPECT_EQ(g.SetRunSource(pool_), c.want) << "a refused graph never runs";
    }
  }
}

namespace {

// ---- the run's loop-pass budget -----------------------------------------------------------

// A loop body without a layer: its outputs are its inputs, so the condition
// stays as it came in and only the index ends the loop. A pass costs the
// loop's own work alone.
json EmptyBody() {
  return Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}}, {"m", "c", "s", "t", "v"},
                json::array());
}

json LoopLayer(int index, const std::string& x, const std::string& y, const std::string& body) {
  const std::string p = "l" + std::to_string(index) + "_";
  return Control(index, 244, {"max", "cond", "start", "step", x},
                 {{p + "m", kI64}, {p + "c", kBool}, {p + "s", kI64}, {p + "t", kI64}, {y, kF32}}, {body});
}

// A body whose one layer is a loop over the empty body with the same
// controls: every pass of the outer loop runs a whole inner loop.
json OuterBody() {
  json inner = Control(1, 244, {"m", "c", "s", "t", "v"},
                       {{"im", kI64}, {"ic", kBool}, {"is", kI64}, {"it", kI64}, {"v2", kF32}}, {"empty"});
  json outer = Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}}, {"m", "c", "s", "t", "v2"},
                      json::array({inner}));
  outer["sub_graph_map"] = {{"empty", EmptyBody()}};
  return outer;
}

// Loop controls and x in caller memory, start 0 and step 1, and the output y.
struct BudgetCaller {
  CallerMem max{64}, cond{64}, start{64}, step{64}, x{64}, out{64};
  RtLayerIO io;
  BudgetCaller(int64_t loop_max, float x0) {
    *static_cast<int64_t*>(max.vir) = loop_max;
    *static_cast<uint8_t*>(cond.vir) = 1;
    *static_cast<int64_t*>(step.vir) = 1;
    x.f()[0] = x0;
    x.f()[1] = 7;
    io.SetIO("max", max.Tensor(kI64, {1}, 8));
    io.SetIO("cond", cond.Tensor(kBool, {1}, 1));
    io.SetIO("start", start.Tensor(kI64, {1}, 8));
    io.SetIO("step", step.Tensor(kI64, {1}, 8));
    io.SetIO("x", x.Tensor({2}, 8));
    io.SetIO("y", out.Tensor({}, 64));
  }
};

TEST_F(SubgraphTest, LoopPassesAreBoundedOverTheWholeRun) {
  // Every bound is the caller's: none of these models is refused at load.
  // The body's output is its input, the op input's memory: a layer after
  // the loop writes the graph output.
  const Model one = MainModel(LoopInputs(), {"y"},
                              json::array({LoopLayer(1, "x", "yl", "empty"), Cpu(2, "Maximum", {"yl", "yl"}, "y", Prop(kF32))}),
                              {{"empty", EmptyBody()}});
  const Model nested = MainModel(LoopInputs(), {"y"}, json::array({LoopLayer(1, "x", "y", "outer")}),
                                 {{"outer", OuterBody()}});
  const Model siblings =
      MainModel(LoopInputs(), {"y"}, json::array({LoopLayer(1, "x", "y1", "empty"), LoopLayer(2, "y1", "y", "empty")}),
                {{"empty", EmptyBody()}});
  const Model condition = LoopModel();
  const int64_t kBudget = static_cast<int64_t>(kMaxRunLoopPasses);
  struct Case {
    const char* what;
    const Model* model;
    int64_t loop_max;
    float x0;
    HX_ErrorCode code;
    const char* line;  // in the run's error text
    float y0;          // on success
  };
  const Case cases[] = {
      {"the caller's bound 2^40", &one, int64_t{1} << 40, 0, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "Loop layer 1 of graph model (body empty) ends the run after 1048576 of its passes: the run's loops have made "
       "1048576 passes, the most a run makes!",
       0},
      {"a loop of 2^31-1 passes inside a loop of 2^31-1 passes", &nested, (int64_t{1} << 31) - 1, 0,
       HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "Loop layer 1 of graph outer (body empty) ends the run after 1048575 of its passes", 0},
      {"two loops of 600000 passes share the run's budget", &siblings, 600000, 0,
       HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "Loop layer 2 of graph model (body empty) ends the run after 448576 of its passes", 0},
      {"a loop of the budget's passes", &one, kBudget, 5, HX_SUCCESS, "", 5},
      {"a loop of one pass more", &one, kBudget + 1, 0, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "ends the run after 1048576 of its passes", 0},
      {"bound 2^63-1, the condition ends the loop", &condition, kMax64, -100, HX_SUCCESS, "", 4},
      {"bound 2^31, the condition ends the loop", &condition, int64_t{1} << 31, -100, HX_SUCCESS, "", 4},
      {"bound 2^31-1, the condition ends the loop", &condition, (int64_t{1} << 31) - 1, -100, HX_SUCCESS, "", 4},
  };
  for (const auto& c : cases) {
    RtGraph g;
    Prepare(g, *c.model);
    // The budget is the run's: a second run of the same runner has its own.
    const int runs = c.model == &siblings ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
      BudgetCaller io(c.loop_max, c.x0);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(g.impl()->Run(io.io, info, text), c.code) << c.what << " run " << run << ": " << text;
      if (c.code != HX_SUCCESS) {
        EXPECT_NE(text.find(c.line), std::string::npos) << c.what << ": " << text;
        continue;
      }
      EXPECT_FLOAT_EQ(io.out.f()[0], c.y0) << c.what;
    }
  }
}

TEST_F(SubgraphTest, LoopWithoutLayersStopsAtItsOwnCheck) {
  // No layer of the body looks at the stop requests: the loop's own check
  // between passes ends it, long before the budget.
  RtGraph g;
  RtLayer& loop = Prepare(g, MainModel(LoopInputs(), {"y"}, json::array({LoopLayer(1, "x", "y", "empty")}),
                                       {{"empty", EmptyBody()}}));
  struct Polls {
    int calls = 0;
  } polls;
  // Asked at most every 50 ms: the second answer comes once the loop has run
  // for that long.
  const RunStopScope scope(nullptr, [](void* p) { return ++static_cast<Polls*>(p)->calls >= 2; }, &polls);
  // The largest budget: without the loop's check the run goes on for hours
  // (2^40 passes), not the seconds of the default budget.
  const RunPassBudget budget(kMaxLoopPassBudget);
  LoopIO r(int64_t{1} << 40, 1, 0, 1, {1, 2});
  r.io["l1_m"] = Empty(kI64);
  r.io["l1_c"] = Empty(kBool);
  r.io["l1_s"] = Empty(kI64);
  r.io["l1_t"] = Empty(kI64);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(loop.Run(r.io), HX_UNKNOWN_ERROR) << loop.ErrorMsg();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(loop.ErrorMsg().rfind(std::string("Loop subgraph ") + kRunStoppedText + " after ", 0), 0u)
      << loop.ErrorMsg();
  EXPECT_GE(polls.calls, 2);
  // README: a run stops within about a second of the request; 2 s leaves
  // room for a loaded machine (the stop comes some 50 ms in).
  EXPECT_LT(took, 2.0);
}

TEST_F(SubgraphTest, WalkStopsBetweenTheLayersOfANestedGraph) {
  // A loop whose body is a loop over the empty body: the stop request ends
  // the run at the walk's or the loops' next check, within about a second,
  // under a budget that would let it run for hours.
  RtGraph g;
  Prepare(g, MainModel(LoopInputs(), {"y"}, json::array({LoopLayer(1, "x", "y", "outer")}), {{"outer", OuterBody()}}));
  g.SetMaxLoopPasses(kMaxLoopPassBudget);
  std::atomic<bool> stop{false};
  const RunStopScope scope(&stop);
  std::thread asker([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  BudgetCaller io((int64_t{1} << 31) - 1, 0);
  RtGraphRunInfo info;
  std::string text;
  const auto started = std::chrono::steady_clock::now();
  const HX_ErrorCode code = g.impl()->Run(io.io, info, text);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  asker.join();
  EXPECT_EQ(code, HX_UNKNOWN_ERROR) << text;
  EXPECT_NE(text.find(kRunStoppedText), std::string::npos) << text;
  // 200 ms until the request, then README's second, with room for a loaded
  // machine.
  EXPECT_LT(took, 2.0);
}

// ---- nested graphs that hand an input on ------------------------------------------------

// The caller's inputs a, b (a = 1, 2; b = 10, 20), flag set or not, and the
// graph outputs named, each in a block of its own.
struct HandOnCaller {
  CallerMem a{64}, b{64}, flag{64};
  std::map<std::string, std::unique_ptr<CallerMem>> out;
  RtLayerIO io;
  HandOnCaller(bool set, const std::vector<std::string>& outputs) {
    a.f()[0] = 1;
    a.f()[1] = 2;
    b.f()[0] = 10;
    b.f()[1] = 20;
    *static_cast<uint8_t*>(flag.vir) = set ? 1 : 0;
    io.SetIO("a", a.Tensor({2}, 8));
    io.SetIO("b", b.Tensor({2}, 8));
    io.SetIO("flag", flag.Tensor(kU8, {1}, 1));
    for (const auto& name : outputs) {
      out[name] = std::make_unique<CallerMem>(64);
      for (int i = 0; i < 16; ++i) out[name]->f()[i] = -1;
      io.SetIO(name, out[name]->Tensor({}, 64));
    }
  }
  std::vector<float> Out(const std::string& name, size_t n = 2) {
    return std::vector<float>(out.at(name)->f(), out.at(name)->f() + n);
  }
};

TEST_F(SubgraphTest, NestedGraphsThatHandAnInputOnGiveItToTheCaller) {
  // Each nested graph names one of its inputs as an output; the layer's
  // output is a graph output in the caller's memory. Where that input is the
  // caller's, the run copies it from there (never flushing the caller's
  // mapping, which used to fail every run with 1041002).
  const json pass_q = Nested({{"p", kF32}, {"q", kF32}}, {"q"}, json::array());
  const json both = Nested({{"p", kF32}, {"q", kF32}}, {"q", "r"},
                           json::array({Cpu(1, "Sub", {"p", "q"}, "r", Prop(kF32))}));
  const Model subgraph = MainModel({{"a", kF32}, {"b", kF32}}, {"y"},
                                   json::array({Control(1, 245, {"a", "b"}, {{"y", kF32}}, {"pass"})}),
                                   {{"pass", pass_q}});
  const Model subgraph_two = MainModel({{"a", kF32}, {"b", kF32}}, {"y", "d"},
                                       json::array({Control(1, 245, {"a", "b"}, {{"y", kF32}, {"d", kF32}}, {"both"})}),
                                       {{"both", both}});
  // then: hands its input on; else: 2 q.
  const json then_pass = Nested({{"p", kF32}}, {"p"}, json::array());
  const json else_twice = Nested({{"q", kF32}}, {"y2"}, json::array({Const(10, "two", {2}),
                                                                   Cpu(1, "Mul", {"q", "two"}, "y2", Prop(kF32))}));
  const Model condition = MainModel({{"flag", kU8}, {"a", kF32}}, {"y"},
                                    json::array({Control(1, 246, {"flag", "a"}, {{"y", kF32}}, {"then", "else"})}),
                                    {{"then", then_pass}, {"else", else_twice}});
  // A subgraph whose nested graph is itself a subgraph layer over a graph
  // that hands its input on: the outer output is no input of its nested
  // graph, but lies in the caller's input all the same.
  json outer = Nested({{"p", kF32}, {"q", kF32}}, {"z"},
                      json::array({Control(1, 245, {"p", "q"}, {{"z", kF32}}, {"pass"})}));
  outer["sub_graph_map"] = {{"pass", pass_q}};
  const Model deeper = MainModel({{"a", kF32}, {"b", kF32}}, {"y"},
                                 json::array({Control(1, 245, {"a", "b"}, {{"y", kF32}}, {"outer"})}),
                                 {{"outer", outer}});
  struct Case {
    const char* what;
    const Model* model;
    bool flag;
    std::vector<std::string> outputs;
    std::vector<std::vector<float>> want;
  };
  const Case cases[] = {
      {"a subgraph hands its second input on", &subgraph, false, {"y"}, {{10, 20}}},
      {"a subgraph hands one input on and computes another output", &subgraph_two, false, {"y", "d"},
       {{10, 20}, {-9, -18}}},
      {"the branch taken hands its input on", &condition, true, {"y"}, {{1, 2}}},
      {"the other branch computes", &condition, false, {"y"}, {{2, 4}}},
      {"a subgraph inside a subgraph hands the caller's input on", &deeper, false, {"y"}, {{10, 20}}},
  };
  for (const auto& c : cases) {
    RtGraph g;
    ASSERT_EQ(Load(g, *c.model), HX_SUCCESS) << c.what;
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS) << c.what;
    for (int run = 0; run < 2; ++run) {
      HandOnCaller io(c.flag, c.outputs);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(g.impl()->Run(io.io, info, text), HX_SUCCESS) << c.what << " run " << run << ": " << text;
      for (size_t k = 0; k < c.outputs.size(); ++k) {
        EXPECT_EQ(io.Out(c.outputs[k]), c.want[k]) << c.what << ": " << c.outputs[k];
      }
    }
  }
}

TEST_F(SubgraphTest, LoopBodyThatHandsAnInputOnCarriesItAtItsPosition) {
  // The empty body hands every input on at its own position: the loop's y
  // is x after any number of passes, also as a graph output in the caller's
  // memory. A body that hands input v on beside a carried v2 = v + 1 in a
  // static slot keeps each value where it belongs.
  const Model empty = MainModel(LoopInputs(), {"y"}, json::array({LoopLayer(1, "x", "y", "empty")}),
                                {{"empty", EmptyBody()}});
  json mixed_body = Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}, {"w", kF32}},
                           {"m", "c", "s", "t", "v2", "w"},
                           json::array({Const(10, "one", {1}),
                                        Cpu(1, "Add", {"v", "one"}, "v2",
                                            {{"data_type", kF32}, {"is_static_data", true}, {"static_offset", 0},
                                             {"static_bytes", 8}, {"static_shape", {2}}})}));
  json mixed_loop = Control(1, 244, {"max", "cond", "start", "step", "x", "x"},
                            {{"l1_m", kI64}, {"l1_c", kBool}, {"l1_s", kI64}, {"l1_t", kI64}, {"y", kF32}, {"yw", kF32}},
                            {"mixed"});
  const Model mixed = MainModel(LoopInputs(), {"y", "yw"}, json::array({mixed_loop}), {{"mixed", mixed_body}});
  for (int64_t passes : {int64_t{1}, int64_t{5}}) {
    {
      RtGraph g;
      Prepare(g, empty);
      BudgetCaller io(passes, 4);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(g.impl()->Run(io.io, info, text), HX_SUCCESS) << passes << ": " << text;
      EXPECT_FLOAT_EQ(io.out.f()[0], 4) << passes;
      EXPECT_FLOAT_EQ(io.out.f()[1], 7) << passes;
    }
    RtGraph g;
    Prepare(g, mixed);
    BudgetCaller io(passes, 4);
    CallerMem yw(64);
    io.io.SetIO("yw", yw.Tensor({}, 64));
    RtGraphRunInfo info;
    std::string text;
    ASSERT_EQ(g.impl()->Run(io.io, info, text), HX_SUCCESS) << passes << ": " << text;
    EXPECT_FLOAT_EQ(io.out.f()[0], 4 + passes) << passes;
    EXPECT_FLOAT_EQ(io.out.f()[1], 7 + passes) << passes;
    EXPECT_FLOAT_EQ(yw.f()[0], 4) << passes << ": w is handed on unchanged";
    EXPECT_FLOAT_EQ(yw.f()[1], 7) << passes;
  }
}

TEST_F(SubgraphTest, BatchLoopThatHandsADataInputOnCopiesItsSlices) {
  // The batch body hands its slice of x on: y is x row by row, in the
  // caller's memory.
  json body = Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}}, {"v"}, json::array());
  json batch = Control(1, 272, {"max", "cond", "start", "step", "x"}, {{"y", kF32}}, {"bbody"});
  batch["output_property"]["y"]["static_shape"] = {1, 3};
  const Model model = MainModel(LoopInputs(), {"y"}, json::array({batch}), {{"bbody", body}});
  RtGraph g;
  Prepare(g, model);
  BatchInputs in;
  for (int i = 0; i < 12; ++i) in.x.f()[i] = static_cast<float>(i) + 0.5f;
  for (int run = 0; run < 2; ++run) {
    CallerMem y(256);
    RtLayerIO io;
    in.Set(io);
    io.SetIO("y", y.Tensor({}, 256));
    RtGraphRunInfo info;
    ASSERT_EQ(g.Run(io, info), HX_SUCCESS) << run;
    EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{4, 3}));
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(y.f()[i], static_cast<float>(i) + 0.5f) << run << " element " << i;
  }
}

TEST_F(SubgraphTest, HandedOnInputsThatCannotRunAreRefusedAtLoad) {
  // A loop body that hands input w on as the output carried into v (and v
  // into w): the swap is refused, naming the body and the output.
  json swap_body = Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}, {"w", kF32}},
                          {"m", "c", "s", "t", "w", "v"}, json::array());
  json swap_loop = Control(1, 244, {"max", "cond", "start", "step", "x", "x"},
                           {{"l1_m", kI64}, {"l1_c", kBool}, {"l1_s", kI64}, {"l1_t", kI64}, {"y", kF32}, {"yw", kF32}},
                           {"swap"});
  const Model swap = MainModel(LoopInputs(), {"y", "yw"}, json::array({swap_loop}), {{"swap", swap_body}});
  // A batch body that hands its loop bound on.
  json bound_body = Nested({{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}, {"v", kF32}}, {"m"}, json::array());
  json batch = Control(1, 272, {"max", "cond", "start", "step", "x"}, {{"y", kI64}}, {"bbody"});
  const Model bound = MainModel(LoopInputs(), {"y"}, json::array({batch}), {{"bbody", bound_body}});
  struct Case {
    const char* what;
    const Model* model;
    const char* line;
  };
  const Case cases[] = {
      {"a loop body that swaps two inputs", &swap,
       " op index 1: nested graph swap hands its input w (input 5) on as its output 4 (y): a loop body hands an "
       "input on unchanged only as the output at its own position!"},
      {"a batch body that hands a control on", &bound,
       " op index 1: nested graph bbody hands its input m (control 0) on as its output 0 (y): a batch loop's "
       "passes bind no value to the controls of its nested graph!"},
  };
  int n = 0;
  for (const auto& c : cases) {
    RtGraph g;
    zn_test::LogFile file("./hand_on_logs_" + std::to_string(n++));
    const HX_ErrorCode code = Load(g, *c.model);
    const std::string log = file.Close();
    EXPECT_EQ(code, HX_MODEL_GRAPH_ATTR_ERROR) << c.what;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log.substr(0, 2000);
    EXPECT_NE(log.find("model graph cannot run: "), std::string::npos) << c.what;
  }
}

// ---- the pass budget a caller sets ---------------------------------------------------------

TEST_F(SubgraphTest, LoopPassBudgetIsTheGraphsSetting) {
  const Model one = MainModel(LoopInputs(), {"y"},
                              json::array({LoopLayer(1, "x", "yl", "empty"), Cpu(2, "Maximum", {"yl", "yl"}, "y", Prop(kF32))}),
                              {{"empty", EmptyBody()}});
  const int64_t kDefault = static_cast<int64_t>(kMaxRunLoopPasses);
  struct Case {
    const char* what;
    uint64_t budget;  // 0: none set
    int64_t loop_max;
    HX_ErrorCode code;
    const char* line;
  };
  const Case cases[] = {
      {"a budget of 5 passes runs 5", 5, 5, HX_SUCCESS, ""},
      {"and ends the sixth", 5, 6, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "Loop layer 1 of graph model (body empty) ends the run after 5 of its passes: the run's loops have made 5 "
       "passes, the most a run makes!"},
      {"a budget of 1", 1, 2, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY, "after 1 of its passes"},
      {"a raised budget runs past the default", uint64_t{1} << 21, kDefault + 1, HX_SUCCESS, ""},
      {"none set: the default", 0, kDefault + 1, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
       "the run's loops have made 1048576 passes"},
  };
  for (const auto& c : cases) {
    RtGraph g;
    Prepare(g, one);
    if (c.budget != 0) g.SetMaxLoopPasses(c.budget);
    // A clone shares the loaded graph's setting, also one made before it.
    std::unique_ptr<RtGraph> clone(g.Clone());
    ASSERT_EQ(clone->SetRunSource(pool_), HX_SUCCESS);
    for (RtGraph* runner : {&g, clone.get()}) {
      BudgetCaller io(c.loop_max, 3);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(runner->impl()->Run(io.io, info, text), c.code) << c.what << ": " << text;
      if (c.code != HX_SUCCESS) {
        EXPECT_NE(text.find(c.line), std::string::npos) << c.what << ": " << text;
      }
    }
  }
}

// ---- a nested graph's value and its place in the caller's output --------------------------

// The value a nested graph gives for the op output, by size against its place:
// smaller, equal or larger; handed on (one of its inputs) or computed (x + 1),
// the computed one with its shape fixed in the file or left to the run.
enum class Fit { kSmaller, kEqual, kLarger };
enum class Value { kHandedOn, kDeclared, kOpen };

const char* FitName(Fit f) { return f == Fit::kSmaller ? "smaller" : f == Fit::kEqual ? "equal" : "larger"; }
const char* ValueName(Value v) {
  return v == Value::kHandedOn ? "handed on" : v == Value::kDeclared ? "computed, declared" : "computed, open";
}

// Rows of each data tensor by fit: the place holds 3 floats per row (a batch
// loop's slice [1, 3], the other layers' y [3]); the smaller value has 1, the
// larger 6.
int64_t Width(Fit f) { return f == Fit::kSmaller ? 1 : f == Fit::kEqual ? 3 : 6; }
const char* Suffix(Fit f) { return f == Fit::kSmaller ? "s" : f == Fit::kEqual ? "" : "l"; }

// The nested graph's data inputs p, ps, pl (bound to a, as, al) after the
// given leading inputs, and its chosen output; the computed one is r = in + 1.
json PlaceBody(std::vector<std::pair<std::string, int>> inputs, std::vector<std::string> outputs, Fit fit, Value v,
               bool batch) {
  for (Fit f : {Fit::kEqual, Fit::kSmaller, Fit::kLarger}) inputs.push_back({std::string("p") + Suffix(f), kF32});
  const std::string in = std::string("p") + Suffix(fit);
  json layers = json::array();
  std::string out = in;
  if (v != Value::kHandedOn) {
    json prop = Prop(kF32);
    if (v == Value::kDeclared) {
      prop["static_shape"] = batch ? std::vector<int64_t>{1, Width(fit)} : std::vector<int64_t>{Width(fit)};
    }
    layers = json::array({Const(10, "one", {1}), Cpu(1, "Add", {in, "one"}, "r", prop)});
    out = "r";
  }
  outputs.push_back(out);
  return Nested(inputs, outputs, layers);
}

// The caller's blocks: loop controls (one pass per row: loop_max the largest
// value, start 0, step 1; a loop makes 2 passes), a, as, al of 4 rows of 3, 1
// and 6 floats (value k + 0.5 at element k), and y filled with 0xA5.
struct PlaceCaller {
  CallerMem max{64}, cond{64}, start{64}, step{64}, y{256};
  std::map<Fit, std::unique_ptr<CallerMem>> data;
  RtLayerIO io;
  PlaceCaller(int64_t loop_max, bool batch) {
    *static_cast<int64_t*>(max.vir) = loop_max;
    *static_cast<uint8_t*>(cond.vir) = 1;
    *static_cast<int64_t*>(step.vir) = 1;
    io.SetIO("max", max.Tensor(kI64, {1}, 8));
    io.SetIO("cond", cond.Tensor(kBool, {1}, 1));
    io.SetIO("start", start.Tensor(kI64, {1}, 8));
    io.SetIO("step", step.Tensor(kI64, {1}, 8));
    io.SetIO("flag", cond.Tensor(kU8, {1}, 1));
    for (Fit f : {Fit::kEqual, Fit::kSmaller, Fit::kLarger}) {
      data[f] = std::make_unique<CallerMem>(256);
      const int64_t rows = batch ? 4 : 1;
      for (int64_t k = 0; k < rows * Width(f); ++k) data[f]->f()[k] = static_cast<float>(k) + 0.5f;
      std::vector<int64_t> shape = batch ? std::vector<int64_t>{4, Width(f)} : std::vector<int64_t>{Width(f)};
      io.SetIO(std::string("a") + Suffix(f), data[f]->Tensor(shape, rows * Width(f) * 4));
    }
    std::memset(y.vir, 0xA5, y.size);
    io.SetIO("y", y.Tensor({}, 256));
  }
};

// The graph of one row: y is the op output whose place holds 3 floats (a
// batch loop's output [4, 3] in slices of [1, 3], another layer's y [3]). A
// loop and a subgraph bind a, as and al; a condition takes the flag first.
// A loop hands ps and pl on at their own positions.
Model PlaceModel(int op, Fit fit, Value v) {
  const std::vector<std::string> data = {"a", "as", "al"};
  const std::vector<std::pair<std::string, int>> controls = {{"m", kI64}, {"c", kBool}, {"s", kI64}, {"t", kI64}};
  std::vector<std::pair<std::string, int>> main_inputs = {{"max", kI64}, {"cond", kBool}, {"start", kI64},
                                                          {"step", kI64}, {"flag", kU8}};
  for (const auto& d : data) main_inputs.push_back({d, kF32});
  std::vector<std::string> in;
  std::vector<std::pair<std::string, int>> out;
  json body;
  if (op == 272) {
    in = {"max", "cond", "start", "step", "a", "as", "al"};
    out = {{"y", kF32}};
    body = PlaceBody(controls, {}, fit, v, true);
  } else if (op == 244) {
    // The loop's op input 4 is the one of the row's fit when the body hands
    // its input on, a (of the place's size) when it computes.
    in = {"max", "cond", "start", "step", v == Value::kHandedOn ? std::string("a") + Suffix(fit) : "a", "as", "al"};
    out = {{"lm", kI64}, {"lc", kBool}, {"ls", kI64}, {"lt", kI64}, {"y", kF32}, {"ys", kF32}, {"yl", kF32}};
    json b = PlaceBody(controls, {}, v == Value::kHandedOn ? Fit::kEqual : fit, v, false);
    b["output_names"] = {"m", "c", "s", "t", b["output_names"][0], "ps", "pl"};
    body = b;
  } else {
    in = op == 246 ? std::vector<std::string>{"flag", "a", "as", "al"} : data;
    out = {{"y", kF32}};
    body = PlaceBody({}, {}, fit, v, false);
  }
  json layer = Control(1, op, in, out, op == 246 ? std::vector<std::string>{"body", "body"}
                                                 : std::vector<std::string>{"body"});
  layer["output_property"]["y"]["static_shape"] = op == 272 ? std::vector<int64_t>{4, 3} : std::vector<int64_t>{3};
  return MainModel(main_inputs, {"y"}, json::array({layer}), {{"body", body}});
}

TEST_F(SubgraphTest, NestedValueFillsExactlyItsPlaceInTheCallersOutput) {
  // The caller's block of y is 0xA5 before each run: a run that succeeds has
  // written every byte of y's place; a value of another size than its place
  // is refused at load where the file fixes both shapes, and fails the run
  // where the value's shape is the run's.
  struct Case {
    int op;
    Fit fit;
    Value value;
    HX_ErrorCode want;  // of the load when refused there, else of the run
    const char* line;
  };
  const HX_ErrorCode kLoad = HX_MODEL_GRAPH_ATTR_ERROR;
  const HX_ErrorCode kSlice = HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
  const HX_ErrorCode kPlace = HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR;
  const char* kSliceLine = "a pass's value must fill its slice exactly!";
  const char* kPlaceLine = "a nested graph's value must fill its place in the caller's output exactly!";
  std::vector<Case> cases;
  for (int op : {272, 244, 245, 246}) {
    const bool batch = op == 272;
    for (Value v : {Value::kHandedOn, Value::kDeclared, Value::kOpen}) {
      for (Fit f : {Fit::kSmaller, Fit::kEqual, Fit::kLarger}) {
        HX_ErrorCode want = HX_SUCCESS;
        const char* line = "";
        if (f != Fit::kEqual) {
          want = v == Value::kDeclared ? kLoad : batch ? kSlice : kPlace;
          line = v == Value::kDeclared ? kPlaceLine : batch ? kSliceLine : kPlaceLine;
        }
        cases.push_back({op, f, v, want, line});
      }
    }
  }
  int n = 0;
  for (const auto& c : cases) {
    const bool batch = c.op == 272;
    const std::string what = fmt::format("op {}, value {} than its place, {}", c.op, FitName(c.fit),
                                         ValueName(c.value));
    SCOPED_TRACE(what);
    zn_test::LogFile file("./place_logs_" + std::to_string(n++));
    RtGraph g;
    const HX_ErrorCode loaded = Load(g, PlaceModel(c.op, c.fit, c.value));
    HX_ErrorCode code = loaded;
    PlaceCaller io(batch ? kMax64 : 2, batch);
    std::string text;
    if (loaded == HX_SUCCESS) {
      ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
      RtGraphRunInfo info;
      code = g.impl()->Run(io.io, info, text);
    }
    const std::string log = file.Close();
    if (c.want == kLoad) {
      EXPECT_EQ(loaded, kLoad) << log.substr(0, 3000);
    } else {
      EXPECT_EQ(loaded, HX_SUCCESS) << log.substr(0, 3000);
      EXPECT_EQ(code, c.want) << text << "\n" << log.substr(0, 3000);
    }
    if (*c.line != '\0') {
      EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(0, 3000);
    }
    if (code != HX_SUCCESS) continue;
    // Every element of the place is the value's: the input's, plus one where
    // computed (a loop adds one in each of its two passes).
    const int rows = batch ? 4 : 1;
    const float add = c.value == Value::kHandedOn ? 0.0f : c.op == 244 ? 2.0f : 1.0f;
    for (int k = 0; k < rows * 3; ++k) {
      EXPECT_FLOAT_EQ(io.y.f()[k], static_cast<float>(k) + 0.5f + add) << "element " << k;
    }
  }
}

TEST_F(SubgraphTest, BatchLoopStaticOutputIsWrittenWhole) {
  // y lies in the static pool with the shape of its file, [10, 3]; z = max(y,
  // y) reads all of it. 5 passes of 2 rows write every row; 4 passes of 2 rows
  // (10 rows in steps of 3) would leave rows 8 and 9 as the pool held them.
  Model m = BatchModel({10, 3});
  m.layers["layer_list"][0]["output_property"]["y"] = {{"data_type", kF32},   {"is_static_data", true},
                                                       {"static_offset", 0},  {"static_bytes", 120},
                                                       {"static_shape", {10, 3}}};
  struct Case {
    int64_t step;
    HX_ErrorCode want;
  };
  const Case cases[] = {{2, HX_SUCCESS}, {3, HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    RtGraph g;
    Prepare(g, m);
    // The pool's bytes of y from an earlier use.
    std::memset(g.impl()->static_mem_pool_vir_start_ptr, 0xA5, 120);
    CallerMem max(64), cond(64), start(64), step(64), x(256), z(256);
    *static_cast<int64_t*>(max.vir) = 10;
    *static_cast<uint8_t*>(cond.vir) = 1;
    *static_cast<int64_t*>(step.vir) = c.step;
    for (int i = 0; i < 30; ++i) x.f()[i] = static_cast<float>(i) + 0.5f;
    std::memset(z.vir, 0xA5, z.size);
    RtLayerIO io;
    io.SetIO("max", max.Tensor(kI64, {1}, 8));
    io.SetIO("cond", cond.Tensor(kBool, {1}, 1));
    io.SetIO("start", start.Tensor(kI64, {1}, 8));
    io.SetIO("step", step.Tensor(kI64, {1}, 8));
    io.SetIO("x", x.Tensor({10, 3}, 120));
    io.SetIO("z", z.Tensor({}, 256));
    zn_test::LogFile file("./static_batch_logs_" + std::to_string(n++));
    RtGraphRunInfo info;
    std::string text;
    const HX_ErrorCode code = g.impl()->Run(io, info, text);
    const std::string log = file.Close();
    ASSERT_EQ(code, c.want) << text << "\n" << log.substr(0, 3000);
    if (code != HX_SUCCESS) {
      EXPECT_NE(log.find("Batch loop: output y of the shape [10, 3] takes 4 passes of 2 rows: rows 8 to 9 would stay "
                         "unwritten!"),
                std::string::npos)
          << log.substr(0, 3000);
      continue;
    }
    for (int i = 0; i < 30; ++i) EXPECT_FLOAT_EQ(z.f()[i], 2.0f * x.f()[i]) << "element " << i;
  }
}

}  // namespace
