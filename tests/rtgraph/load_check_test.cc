// Graphs that cannot run correctly are refused when their loading finishes:
// the order list, the writer of every tensor and graph output, outputs placed
// in another tensor's memory, and documents nested too deep or building more
// values than their bytes allow. Each case is the
// sample graph (y = reshape(a + c, [3, 2]) + b) with one change.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_depth.h"
#include "emulator/emu.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/log_file.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;
using zn_test::ConstMem;

std::stringstream Pack(const json& doc) { return std::stringstream(zn_test::Msgpack(doc)); }

using Doc = zn_test::SampleDoc;

// A layer appended to the sample: op type, inputs, output and its property.
json Layer(int index, int op_type, std::vector<std::string> inputs, const std::string& output, json property) {
  json l = {{"layer_index", index}, {"op_type", op_type}, {"input_names", inputs}, {"output_names", {output}},
            {"output_property", {{output, property}}}};
  if (op_type == 238) l["attr"] = {{"func_name", "Add"}, {"lib_name", ""}};
  if (op_type == 69) l["attr"] = {{"target_shape", {6}}, {"src_attr", {{"object_class", "HXReshapeAttr"}}}};
  return l;
}

class LoadCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { zn::emu::ClearFaults(); }

  // The code LoadConstData gives; the graph's SetRunSource gives the same.
  HX_ErrorCode Load(RtGraph& g, const Doc& d) {
    if (g.LoadGraph(Pack(d.main), ConstMem(0), 0, "m") != HX_SUCCESS) return HX_MODEL_LOAD_ERROR;
    if (g.LoadGraphLayers(0, Pack(d.chunk), 1) != HX_SUCCESS) return HX_MODEL_CREATE_OP_ERROR;
    const HX_ErrorCode loaded = g.LoadConstData(nullptr, 0);
    EXPECT_EQ(g.SetRunSource(pool_), loaded == HX_SUCCESS ? HX_SUCCESS : loaded) << "a refused graph never runs";
    return loaded;
  }

  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

struct Case {
  const char* what;
  std::function<void(Doc&)> change;
  HX_ErrorCode want;
};

TEST_F(LoadCheckTest, GraphsThatCannotProduceTheirOutputsAreRefusedAtLoad) {
  const json static_s = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 0}, {"static_bytes", 24}};
  auto static_r = [](uint64_t offset, uint64_t bytes, int type = 3) {
    return json{{"data_type", type},        {"is_static_data", true}, {"has_mem_reuse", true},
                {"reuse_name", "s"},         {"data_offset", offset},  {"static_bytes", bytes}};
  };
  const std::vector<Case> cases = {
      {"the sample", [](Doc&) {}, HX_SUCCESS},
      // Order list.
      {"order names an unknown index", [](Doc& d) { d.main["order_list"].push_back(9); }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"order names an index twice", [](Doc& d) { d.main["order_list"] = {0, 1, 2, 3, 3}; }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"order leaves a layer out", [](Doc& d) { d.main["order_list"] = {0, 1, 3}; }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"empty order with an output", [](Doc& d) { d.main["order_list"] = json::array(); }, HX_MODEL_GRAPH_ATTR_ERROR},
      // What the layers read and write.
      {"a layer reads its own output", [](Doc& d) { d.layer(1)["input_names"] = {"a", "s"}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a layer reads a tensor before it is written", [](Doc& d) { d.main["order_list"] = {0, 2, 1, 3}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a constant may come anywhere in the order", [](Doc& d) { d.main["order_list"] = {1, 2, 3, 0}; }, HX_SUCCESS},
      {"a layer reads a tensor nobody writes",
       [](Doc& d) {
         d.main["input_property"]["ghost"] = {{"data_type", 3}};
         d.layer(3)["input_names"] = {"r", "ghost"};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a layer writes a graph input",
       [](Doc& d) {
         d.main["order_list"].push_back(4);
         d.chunk["layer_list"].push_back(Layer(4, 238, {"r", "b"}, "a", {{"data_type", 3}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"two layers write one tensor",
       [](Doc& d) {
         d.main["order_list"].push_back(4);
         d.chunk["layer_list"].push_back(Layer(4, 238, {"r", "b"}, "s", {{"data_type", 3}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // Graph outputs.
      {"a graph output nobody writes",
       [](Doc& d) {
         d.main["output_names"].push_back("nowhere");
         d.main["input_property"]["nowhere"] = {{"data_type", 3}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a graph output that is a constant", [](Doc& d) { d.main["output_names"] = {"y", "c"}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // The caller's input and output are two blocks, and no layer writes the
      // output's: it would come back as it was given.
      {"a graph output that is a graph input", [](Doc& d) { d.main["output_names"] = {"y", "a"}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a graph output through a reshape of a CPU output", [](Doc& d) { d.main["output_names"] = {"y", "r"}; },
       HX_SUCCESS},
      {"a graph output written only by a reshape that reuses nothing",
       [](Doc& d) {
         d.main["output_names"] = {"y", "r"};
         d.out(2, "r") = {{"data_type", 3}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a graph output reshaped from a graph input",
       [](Doc& d) {
         d.main["output_names"] = {"y", "v"};
         d.main["order_list"].push_back(4);
         d.chunk["layer_list"].push_back(
             Layer(4, 69, {"a"}, "v", {{"data_type", 3}, {"has_mem_reuse", true}, {"reuse_name", "a"}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"two graph outputs in one memory", [](Doc& d) { d.main["output_names"] = {"y", "r", "s"}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // Memory reuse.
      {"reuse of no tensor", [](Doc& d) { d.out(2, "r")["reuse_name"] = "ghost"; }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"reuse of itself", [](Doc& d) { d.out(2, "r")["reuse_name"] = "r"; }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"a static slot that splits an element",
       [](Doc& d) { d.out(3, "y") = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 1},
                                     {"static_bytes", 24}}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"static reuse inside a static target",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = static_r(0, 24);
       },
       HX_SUCCESS},
      {"static reuse past a static target's end",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = static_r(8, 24);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"static reuse at an offset past every address",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = static_r(UINT64_MAX - 7, 24);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"static reuse at an offset that splits an element",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = static_r(2, 20);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a reshape that changes the element type",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = static_r(0, 24, 36);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a 256-byte bool output in a 24-byte constant",
       [](Doc& d) {
         d.out(1, "s") = {{"data_type", 0}, {"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "c"},
                          {"static_bytes", 256}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a CPU output inside a constant's bytes",
       [](Doc& d) {
         d.out(1, "s") = {{"data_type", 3}, {"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "c"},
                          {"static_bytes", 24}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a reshape past a constant's bytes",
       [](Doc& d) {
         d.main["order_list"] = {0, 1, 2, 3, 4, 5};
         d.main["output_names"] = {"y", "z"};
         d.chunk["layer_list"].push_back(
             Layer(4, 69, {"c"}, "k",
                   {{"data_type", 3}, {"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "c"},
                    {"data_offset", 16}, {"static_bytes", 24}}));
         d.chunk["layer_list"].push_back(Layer(5, 238, {"k", "a"}, "z", {{"data_type", 3}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a CPU output outside the static pool in a graph input's memory",
       [](Doc& d) { d.out(1, "s") = {{"data_type", 3}, {"has_mem_reuse", true}, {"reuse_name", "a"}}; },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a reuse chain",
       [](Doc& d) {
         d.main["order_list"].push_back(4);
         d.chunk["layer_list"].push_back(
             Layer(4, 69, {"r"}, "t", {{"data_type", 3}, {"has_mem_reuse", true}, {"reuse_name", "r"}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
  };
  for (const auto& c : cases) {
    Doc d;
    c.change(d);
    RtGraph g;
    EXPECT_EQ(Load(g, d), c.want) << c.what;
  }
}

// A CPU layer's attribute string is read whole or the layer is refused at
// load: each row below ran with part of its attributes or none (Squeeze with
// a lib_name of another type squeezed every unit dimension). The sample's
// first Add takes no attributes, so a well-formed string still loads.
TEST_F(LoadCheckTest, AttributeStringsThatDoNotReadWholeAreRefusedAtLoad) {
  auto lib = [](json value) { return [value](Doc& d) { d.layer(1)["attr"]["lib_name"] = value; }; };
  const std::vector<Case> cases = {
      {"an empty string", lib(""), HX_SUCCESS},
      {"one well-formed attribute", lib("I:axis=1"), HX_SUCCESS},
      {"every tag, well formed", lib("I:a=1;A:b=[1,2];B:c=true;S:d=\"x\";F:e=0.5;T:f=i32"), HX_SUCCESS},
      {"no lib_name", [](Doc& d) { d.layer(1)["attr"].erase("lib_name"); }, HX_SUCCESS},
      {"the last item unreadable", lib("I:axis=1;I:axis=99999999999999999999"), HX_MODEL_CREATE_OP_ERROR},
      {"trailing text", lib("I:axis=0x"), HX_MODEL_CREATE_OP_ERROR},
      {"an unknown tag", lib("X:axis=1"), HX_MODEL_CREATE_OP_ERROR},
      {"an empty tag", lib(":axis=1"), HX_MODEL_CREATE_OP_ERROR},
      {"round_mode under the skipped tag", lib("E:round_mode=1"), HX_MODEL_CREATE_OP_ERROR},
      {"an attribute given twice", lib("I:axis=1;I:axis=2"), HX_MODEL_CREATE_OP_ERROR},
      {"an empty item", lib("I:axis=1;"), HX_MODEL_CREATE_OP_ERROR},
      {"lib_name as bin", lib(json::binary({'I', ':', 'a', '=', '1'})), HX_MODEL_CREATE_OP_ERROR},
      {"lib_name as a list", lib(json::array({"I:axis=1"})), HX_MODEL_CREATE_OP_ERROR},
      {"lib_name as an int", lib(1), HX_MODEL_CREATE_OP_ERROR},
      {"lib_name as nil", lib(nullptr), HX_MODEL_CREATE_OP_ERROR},
      {"lib_name as a map", lib(json{{"axis", 1}}), HX_MODEL_CREATE_OP_ERROR},
      {"func_name as an int", [](Doc& d) { d.layer(1)["attr"]["func_name"] = 7; }, HX_MODEL_CREATE_OP_ERROR},
  };
  int n = 0;
  for (const auto& c : cases) {
    Doc d;
    c.change(d);
    RtGraph g;
    zn_test::LogFile logged("./attr_logs_" + std::to_string(n++));
    EXPECT_EQ(Load(g, d), c.want) << c.what;
    const std::string log = logged.Close();
    if (c.want != HX_SUCCESS) {
      // The line names the layer by its output.
      EXPECT_NE(log.find("of output s"), std::string::npos) << c.what << "\n" << log;
    }
  }
}

using zn_test::CallerMem;

// A graph of one CPU layer over graph inputs of declared shapes into the
// graph output y, as a model writer lays it out.
struct OneOp {
  struct Io {
    std::string name;
    int code;
    std::vector<int64_t> shape;
  };
  const char* func;
  std::vector<Io> inputs;
  Io output;
  std::string lib_name;

  static int64_t Bytes(const Io& t) {
    int64_t n = t.code == 35 || t.code == 40 ? 8 : t.code == 3 || t.code == 36 ? 4 : 1;
    for (int64_t d : t.shape) n *= d;
    return n;
  }
  Doc Make(const std::string& lib) const {
    Doc d;
    d.main["order_list"] = {1};
    d.main["const_data_len"] = 0;
    d.main["input_names"] = json::array();
    d.main["input_property"] = json::object();
    std::vector<std::string> names;
    for (const Io& t : inputs) {
      d.main["input_names"].push_back(t.name);
      d.main["input_property"][t.name] = {{"data_type", t.code}, {"static_shape", t.shape}};
      names.push_back(t.name);
    }
    d.main["output_names"] = {output.name};
    json l = {{"layer_index", 1}, {"op_type", 238}, {"input_names", names}, {"output_names", {output.name}},
              {"output_property", {{output.name, {{"data_type", output.code}, {"static_shape", output.shape}}}}},
              {"attr", {{"func_name", func}, {"lib_name", lib}}}};
    d.chunk = {{"layer_list", json::array({l})}};
    return d;
  }
};

// The items of a well-formed attribute string, each split into its tag and
// the rest ("I", "axis=1").
std::vector<std::pair<char, std::string>> Items(const std::string& lib) {
  std::vector<std::pair<char, std::string>> items;
  size_t at = 0;
  while (at < lib.size()) {
    const size_t end = std::min(lib.find(';', at), lib.size());
    items.emplace_back(lib[at], lib.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return items;
}

// An attribute of a CPU layer given under another kind than its operator
// reads it was found only by the first run, which failed (or ran with the
// operator's default): the load refuses it, naming the layer by its output,
// the attribute and both kinds. Each row's string as written loads and
// runs; then each of its attributes in turn is given under every other tag
// (a value of that tag's own kind), and each such string is refused. T
// gives an integer as I does, so it is another spelling of I, not another
// kind.
TEST_F(LoadCheckTest, AttributesOfAnotherKindThanTheirOperatorReadsAreRefusedAtLoad) {
  constexpr int kFloat = 3, kInt32 = 36, kInt64 = 40;
  const std::vector<OneOp> rows = {
      // round_mode an integer; the pooling geometry lists of integers.
      {"MaxPoolMask", {{"x", kFloat, {1, 4, 4, 1}}}, {"y", kInt32, {1, 2, 2, 1}},
       "A:kernel_size=[2,2];A:pad_size=[0,0,0,0];A:stride=[2,2];I:round_mode=0"},
      // An axis read as an integer.
      {"Gather", {{"x", kFloat, {5, 4}}, {"cols", kInt64, {2}}}, {"y", kFloat, {5, 2}}, "I:axis=1"},
      {"Concat", {{"x", kFloat, {2, 3}}, {"x2", kFloat, {2, 1}}}, {"y", kFloat, {2, 4}}, "I:axis=1"},
      // Axes as a list of integers; a bool.
      {"Squeeze", {{"x", kFloat, {1, 3, 1}}}, {"y", kFloat, {3}}, "A:axis=[0,2]"},
      {"Sum", {{"x", kFloat, {2, 3}}}, {"y", kFloat, {2}}, "A:axis=[1];B:keepdims=false"},
      // Attributes that only the run reads: a string and bools, lists, a
      // number, integers.
      {"Upsample", {{"x", kFloat, {1, 2, 2, 1}}}, {"y", kFloat, {1, 4, 4, 1}},
       "A:output_shape=[4,4];S:method=\"nearestneighbor\";B:align_corners=false;B:half_pixel_center=false"},
      {"GridSampler", {{"x", kFloat, {1, 2, 2, 1}}, {"grid", kFloat, {1, 2, 2, 2}}}, {"y", kFloat, {1, 2, 2, 1}},
       "S:mode=\"bilinear\";S:padding_mode=\"zeros\";B:align_corners=false"},
      {"Flip", {{"x", kFloat, {2, 3}}}, {"y", kFloat, {2, 3}}, "A:axes=[1]"},
      {"Roll", {{"x", kFloat, {2, 3}}}, {"y", kFloat, {2, 3}}, "A:shifts=[1];A:dims=[1]"},
      {"InstanceNorm", {{"x", kFloat, {1, 2, 3}}, {"scale", kFloat, {3}}, {"bias", kFloat, {3}}},
       {"y", kFloat, {1, 2, 3}}, "F:eps=0.001"},
      {"Dim", {{"x", kFloat, {2, 3}}}, {"y", kInt64, {}}, "I:axis=1"},
      {"CumSum", {{"x", kFloat, {2, 3}}}, {"y", kFloat, {2, 3}}, "I:axis=1"},
  };
  // A value of each tag, and the words the refusal gives its kind in.
  const std::vector<std::pair<char, const char*>> tags = {
      {'A', "[1]"}, {'B', "true"}, {'F', "1.5"}, {'I', "1"}, {'S', "\"x\""}};
  auto kind = [](char tag) -> std::string {
    switch (tag) {
      case 'A': return "A (a list of integers)";
      case 'B': return "B (a bool)";
      case 'F': return "F (a number)";
      case 'I': return "I (an integer)";
      default: return "S (a string)";
    }
  };
  int n = 0;
  for (const OneOp& row : rows) {
    SCOPED_TRACE(row.func);
    {
      RtGraph g;
      zn_test::LogFile logged("./kind_logs_" + std::to_string(n++));
      ASSERT_EQ(Load(g, row.Make(row.lib_name)), HX_SUCCESS) << logged.Close();
      std::vector<std::unique_ptr<CallerMem>> blocks;
      RtLayerIO io;
      for (const auto& t : row.inputs) {
        blocks.push_back(std::make_unique<CallerMem>(4096));
        io.SetIO(t.name, blocks.back()->Tensor(t.code, t.shape, OneOp::Bytes(t)));
      }
      blocks.push_back(std::make_unique<CallerMem>(4096));
      io.SetIO(row.output.name, blocks.back()->Tensor(row.output.code, {}, 4096));
      RtGraphRunInfo info;
      std::string text;
      EXPECT_EQ(g.impl()->Run(io, info, text), HX_SUCCESS) << text;
    }
    const auto items = Items(row.lib_name);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string name = items[i].second.substr(0, items[i].second.find('='));
      for (const auto& [tag, value] : tags) {
        if (tag == items[i].first) continue;
        std::string lib;
        for (size_t j = 0; j < items.size(); ++j) {
          const std::string item = j == i ? std::string(1, tag) + ":" + name + "=" + value
                                          : std::string(1, items[j].first) + ":" + items[j].second;
          lib += (j ? ";" : "") + item;
        }
        SCOPED_TRACE(lib);
        RtGraph g;
        zn_test::LogFile logged("./kind_logs_" + std::to_string(n++));
        EXPECT_EQ(Load(g, row.Make(lib)), HX_MODEL_GRAPH_ATTR_ERROR);
        const std::string log = logged.Close();
        const std::string line = "of output y (op index 1): its attribute " + name + " is given as " + kind(tag) +
                                 ", but its operator reads it as " + kind(items[i].first) + "!";
        EXPECT_NE(log.find(line), std::string::npos) << log;
      }
    }
  }
}

// One set of rules for every output placed in another tensor's memory: what
// a damaged model file must not get to run (each would run with success and
// wrong outputs, or write memory it does not own), and the reuses a correct
// memory plan makes, which load and compute y = reshape(a + c) + b.
TEST_F(LoadCheckTest, ReusesThatWouldRunWrongAreRefusedAndPlannedOnesRun) {
  auto in = [](const char* target, uint64_t offset = 0, uint64_t bytes = 24) {
    return json{{"data_type", 3},          {"is_static_data", true}, {"has_mem_reuse", true},
                {"reuse_name", target},    {"data_offset", offset},  {"static_bytes", bytes}};
  };
  const json static_s = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 0}, {"static_bytes", 24}};
  // z = a + c after the sample's layers, a second graph output.
  auto reads_a_again = [](Doc& d) {
    d.main["order_list"].push_back(4);
    d.main["output_names"].push_back("z");
    d.chunk["layer_list"].push_back(Layer(4, 238, {"a", "c"}, "z", {{"data_type", 3}}));
  };
  auto write_between = [&](Doc& d, uint64_t sum_at, uint64_t w_at) {
    d.out(1, "s") = static_s;
    d.out(1, "s")["static_offset"] = sum_at;
    d.out(2, "r") = in("s");
    d.out(2, "r")["static_shape"] = {3, 2};
    d.main["order_list"] = {0, 1, 2, 4, 3};
    d.chunk["layer_list"].push_back(Layer(4, 238, {"a", "c"}, "w", static_s));
    d.out(4, "w")["static_offset"] = w_at;
  };
  const std::vector<Case> cases = {
      // Controls: the plan's own reuses.
      {"the sample (a reshape over the sum's memory)", [](Doc&) {}, HX_SUCCESS},
      {"the sum in place over the graph input a, which no later layer reads",
       [&](Doc& d) {
         d.out(1, "s") = in("a");
         d.out(2, "r") = in("a");
         d.out(2, "r")["static_shape"] = {3, 2};
       },
       HX_SUCCESS},
      {"y in place over the static sum its layer reads through the reshape",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = in("s");
         d.out(2, "r")["static_shape"] = {3, 2};
         d.out(3, "y") = in("s");
       },
       HX_SUCCESS},
      // In place only for operators that compute each element from the
      // input elements at the same place.
      {"y in place over the static sum by a Gather, which moves elements",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = in("s");
         d.out(2, "r")["static_shape"] = {3, 2};
         d.out(3, "y") = in("s");
         d.layer(3)["attr"]["func_name"] = "Gather";
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"y in place over a static sum of other elements than its own",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(1, "s")["static_shape"] = {1, 3};
         d.out(2, "r") = in("s");
         d.out(2, "r")["static_shape"] = {3};
         d.out(3, "y") = in("s");
         d.out(3, "y")["static_shape"] = {3, 2};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // A later layer still reads the memory an output was written into.
      {"the sum over a, which a later layer reads",
       [&](Doc& d) {
         reads_a_again(d);
         d.out(1, "s") = in("a");
         d.out(2, "r") = in("a");
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"y over the static sum, whose reshape a later layer reads",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = in("s");
         d.out(3, "y") = in("s");
         d.main["order_list"].push_back(4);
         d.main["output_names"].push_back("z");
         d.chunk["layer_list"].push_back(Layer(4, 238, {"r", "b"}, "z", {{"data_type", 3}}));
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"y over a graph input that is also a graph output",
       [&](Doc& d) {
         d.main["output_names"] = {"y", "b"};
         d.out(3, "y") = in("b");
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"an output over an input it reads at another offset",
       [&](Doc& d) {
         d.out(1, "s") = in("a", 4);
         d.out(2, "r") = in("a", 4);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a bool output over the float input it reads",
       [&](Doc& d) {
         d.out(1, "s") = in("a", 0, 6);
         d.out(1, "s")["data_type"] = 0;
         d.chunk["layer_list"][1]["attr"]["func_name"] = "GT";
         d.out(3, "y")["data_type"] = 0;
         d.layer(3)["attr"]["func_name"] = "And";
         d.layer(3)["input_names"] = {"s", "s"};
         d.chunk["layer_list"].erase(2);  // no reshape
         d.main["order_list"] = {0, 1, 3};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // w = a + c between the static sum's layer and its reader, in a static
      // slot of its own at the given offset: bytes the reader still needs
      // are written over from the slot's start, or from inside it.
      {"a static output just past the static sum a later layer reads",
       [&](Doc& d) { write_between(d, 8, 32); }, HX_SUCCESS},
      {"a static output over the first bytes of the static sum a later layer reads",
       [&](Doc& d) { write_between(d, 8, 0); }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"a static output over the last bytes of the static sum a later layer reads",
       [&](Doc& d) { write_between(d, 0, 8); }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"a static output over all of the static sum a later layer reads",
       [&](Doc& d) { write_between(d, 8, 8); }, HX_MODEL_GRAPH_ATTR_ERROR},
      // A reshape names no memory of its own: it lies where its input lies.
      {"a reshape in the memory of a tensor that is not its input's",
       [](Doc& d) { d.out(2, "r")["reuse_name"] = "a"; }, HX_MODEL_GRAPH_ATTR_ERROR},
      {"a static reshape at another offset than its input",
       [&](Doc& d) {
         d.out(1, "s") = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 0}, {"static_bytes", 48}};
         d.out(2, "r") = in("s", 8);
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // Constants point their outputs at their own bytes, static or not.
      {"a constant in a graph input's memory, not static",
       [](Doc& d) { d.out(0, "c").update({{"has_mem_reuse", true}, {"reuse_name", "a"}}); },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a constant in a graph input's memory, static",
       [&](Doc& d) { d.out(0, "c").update(in("a")); }, HX_MODEL_GRAPH_ATTR_ERROR},
      // A reshape moves no bytes: in a static slot of its own (naming no
      // memory) its readers would find bytes nothing wrote there. No other
      // rule sees these; each ran with success and y = b + whatever the
      // slot held.
      {"a static reshape in a slot of its own",
       [](Doc& d) {
         d.out(2, "r") = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 64}, {"static_bytes", 24}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      {"a static reshape in a slot of its own, its input static too",
       [&](Doc& d) {
         d.out(1, "s") = static_s;
         d.out(2, "r") = {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 64}, {"static_bytes", 24},
                          {"static_shape", {3, 2}}};
       },
       HX_MODEL_GRAPH_ATTR_ERROR},
      // Layers that cannot be set up fail the load.
      {"a constant turned into a reshape without its attribute",
       [](Doc& d) { d.layer(0)["op_type"] = 69; }, HX_MODEL_CREATE_OP_ERROR},
      {"a CPU layer of no operator",
       [](Doc& d) { d.layer(1)["attr"]["func_name"] = "NoSuchOperator"; }, HX_MODEL_CREATE_OP_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Doc d;
    c.change(d);
    RtGraph g;
    ASSERT_EQ(Load(g, d), c.want);
    if (c.want != HX_SUCCESS) continue;
    CallerMem a(4096), b(4096), y(4096);
    for (int i = 0; i < 6; ++i) {
      a.f()[i] = static_cast<float>(i + 1);
      b.f()[i] = 100.0f * static_cast<float>(i + 1);
    }
    RtLayerIO io;
    io.SetIO("a", a.Tensor({2, 3}, 24));
    io.SetIO("b", b.Tensor({3, 2}, 24));
    io.SetIO("y", y.Tensor({}, 4096));
    for (int round = 0; round < 2; ++round) {
      a.f()[0] = 1.0f;  // a run in place leaves the sum there
      for (int i = 1; i < 6; ++i) a.f()[i] = static_cast<float>(i + 1);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(g.impl()->Run(io, info, text), HX_SUCCESS) << text;
      for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y.f()[i], 111.0f * (i + 1)) << i;
    }
  }
}


// An output placed in a graph input's memory is bounded by the caller's
// bytes, known only when the run binds them: inside them the run computes in
// place, past them it fails before the layer writes anything. A layer that
// writes over an input it reads must do so in place (the same offset); the
// last layer writes into the input at an offset, as no layer reads it after.
TEST_F(LoadCheckTest, OutputInAGraphInputIsBoundedByTheCallersBytes) {
  struct Row {
    uint64_t offset;
    int layer;  // 1: s = a + c over a, 3: y = r + b over a
    HX_ErrorCode load;
    HX_ErrorCode run;
  };
  const Row rows[] = {{0, 1, HX_SUCCESS, HX_SUCCESS},
                      {4, 1, HX_MODEL_GRAPH_ATTR_ERROR, HX_SUCCESS},
                      {4, 3, HX_SUCCESS, HX_INFER_SW_OP_RUN_ERROR},
                      {4096, 3, HX_SUCCESS, HX_INFER_SW_OP_RUN_ERROR}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + " layer " + std::to_string(row.layer));
    Doc d;
    const json in_a = {{"data_type", 3},       {"is_static_data", true},      {"has_mem_reuse", true},
                       {"reuse_name", "a"},    {"data_offset", row.offset},   {"static_bytes", 24}};
    const char* output = row.layer == 1 ? "s" : "y";
    d.out(row.layer, output) = in_a;
    // Memory is named by its owner; the reshape lies where its input lies.
    if (row.layer == 1) {
      d.out(2, "r") = in_a;
      d.out(2, "r")["static_shape"] = {3, 2};
    }
    RtGraph g;
    ASSERT_EQ(Load(g, d), row.load) << "the input's size is not known at load";
    if (row.load != HX_SUCCESS) continue;
    CallerMem a(8192), b(4096), y(4096);
    for (int i = 0; i < 6; ++i) {
      a.f()[i] = static_cast<float>(i + 1);
      b.f()[i] = 100.0f * static_cast<float>(i + 1);
    }
    std::memset(static_cast<uint8_t*>(a.vir) + 24, 0x5a, 8192 - 24);
    RtLayerIO io;
    io.SetIO("a", a.Tensor({2, 3}, 24));
    io.SetIO("b", b.Tensor({3, 2}, 24));
    io.SetIO("y", y.Tensor({}, 4096));
    RtGraphRunInfo info;
    std::string text;
    EXPECT_EQ(g.impl()->Run(io, info, text), row.run) << text;
    for (int i = 24; i < 8192; ++i) {
      ASSERT_EQ(static_cast<uint8_t*>(a.vir)[i], 0x5a) << "byte " << i << " past the caller's input was written";
    }
    if (row.run == HX_SUCCESS) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(a.f()[i], (i + 1) + 10.0f * (i + 1)) << "s = a + c in a's memory";
        EXPECT_FLOAT_EQ(y.f()[i], (i + 1) + 10.0f * (i + 1) + 100.0f * (i + 1));
      }
    } else {
      EXPECT_NE(text.find(std::string("Sw op output(") + output + ") needs 24 bytes, its static slot holds"),
                std::string::npos)
          << text;
      EXPECT_EQ(y.f()[0], 0.0f);
    }
  }
}

// A MessagePack or JSON record of deeply nested arrays is refused while it
// is read, in the main document and in layer chunks; the stack is never at
// risk.
TEST_F(LoadCheckTest, DeeplyNestedDocumentsAreRefusedWhileRead) {
  auto nested = [](size_t depth) {
    std::string bytes(depth, '\x91');  // a one-element array, depth times
    bytes.push_back('\xc0');
    return bytes;
  };
  const std::string deep_pack = nested(120000);
  const std::string deep_text = std::string(120000, '[') + std::string(120000, ']');
  {
    RtGraph g;
    EXPECT_EQ(g.LoadGraph(std::stringstream(deep_pack), ConstMem(0), 0, "m"), HX_MODEL_PARSER_GRAPH_ERROR);
  }
  for (const auto& [bytes, format] : {std::pair{deep_pack, 1}, std::pair{deep_text, 0}}) {
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(zn_test::SampleMainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
    EXPECT_EQ(g.LoadGraphLayers(0, std::stringstream(bytes), format), HX_MODEL_PARSER_GRAPH_ERROR) << format;
  }
  // The bound itself: a layer whose attribute nests down to the last level
  // allowed loads; one level more is refused.
  for (const size_t extra : {0, 1}) {
    json chunk = zn_test::SampleLayerChunk();
    json value = nullptr;
    // chunk object, layer list, layer, attr: four levels above the value.
    for (size_t i = 0; i + 4 < zn::kMaxDocumentDepth + extra; ++i) value = json::array({value});
    chunk["layer_list"][1]["attr"]["deep"] = value;
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(zn_test::SampleMainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
    EXPECT_EQ(g.LoadGraphLayers(0, Pack(chunk), 1), extra ? HX_MODEL_PARSER_GRAPH_ERROR : HX_SUCCESS) << extra;
  }
}

// A document that builds more values than its bytes allow (here 2^18 empty
// maps in 256 KiB, past the smallest budget of 2^20 units) is refused while
// it is read, as the main document and as a layer chunk in either format,
// with the parse error's code and a line that says why.
TEST_F(LoadCheckTest, DocumentsPastTheirValueBudgetAreRefusedWhileRead) {
  constexpr size_t n = size_t{1} << 18;
  std::string maps("\xdd\x00\x04\x00\x00", 5);
  maps.append(n, '\x80');
  std::string objects = "[{}";
  for (size_t i = 1; i < n; ++i) objects += ",{}";
  objects += "]";
  const std::string why = "bytes builds more than 1048576 units of values (1 a value, 5 an array or map, a string or binary 1 more "
      "per 16 bytes it takes)";
  {
    zn_test::LogFile logged("./budget_logs_main");
    RtGraph g;
    EXPECT_EQ(g.LoadGraph(std::stringstream(maps), ConstMem(0), 0, "m"), HX_MODEL_PARSER_GRAPH_ERROR);
    const std::string log = logged.Close();
    EXPECT_NE(log.find("Illegal data format! document of 262149 " + why), std::string::npos) << log;
    EXPECT_NE(log.find("m parser graph error!"), std::string::npos) << log;
  }
  int n_case = 0;
  for (const auto& [bytes, format] : {std::pair{maps, 1}, std::pair{objects, 0}}) {
    zn_test::LogFile logged("./budget_logs_" + std::to_string(n_case++));
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(zn_test::SampleMainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
    EXPECT_EQ(g.LoadGraphLayers(0, std::stringstream(bytes), format), HX_MODEL_PARSER_GRAPH_ERROR) << format;
    const std::string log = logged.Close();
    EXPECT_NE(log.find("Illegal data format! document of " + std::to_string(bytes.size()) + " " + why),
              std::string::npos)
        << log;
  }
}

// A layer of the given inputs and outputs that never runs.
class NamesLayer : public RtLayer {
 public:
  NamesLayer(std::vector<std::string> inputs, std::vector<std::string> outputs)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
  std::shared_ptr<RtLayer> Clone(void*) override { return nullptr; }
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator>) override {}
  HX_ErrorCode Run(RtIOMap&) override { return HX_UNKNOWN_ERROR; }
  const std::vector<std::string>& GetInputNames() const override { return inputs_; }
  const std::vector<std::string>& GetOutputNames() const override { return outputs_; }
  std::string ErrorMsg() override { return ""; }
  std::string DebugMsg() override { return ""; }

 private:
  std::vector<std::string> inputs_, outputs_;
};

// The tensor that delivers each graph output: the end of its chain of
// reshapes (op 69, 233), whatever else the layers are, asked in any order and
// more than once; a ring of reshapes (which the load check refuses) ends.
TEST(DeliveringTensorsTest, ChainsOfReshapesEndAtTheTensorTheyStandFor) {
  struct Layer {
    int32_t op_type;
    std::vector<std::string> inputs, outputs;
  };
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::vector<std::pair<std::string, std::string>> want;  // output, delivering tensor, in the order asked
  };
  const Case cases[] = {
      {"written by a CPU operator", {{238, {"x"}, {"y"}}}, {{"y", "y"}, {"x", "x"}}},
      {"a chain of reshapes",
       {{238, {"x"}, {"t"}}, {69, {"t"}, {"r1"}}, {233, {"r1", "x"}, {"r2"}}, {69, {"r2"}, {"r3"}}},
       {{"r3", "t"}, {"r2", "t"}, {"r1", "t"}, {"r3", "t"}, {"t", "t"}}},
      {"asked from the start of the chain first",
       {{238, {"x"}, {"t"}}, {69, {"t"}, {"r1"}}, {69, {"r1"}, {"r2"}}},
       {{"r1", "t"}, {"r2", "t"}}},
      {"a reshape of a graph input", {{69, {"x"}, {"r"}}}, {{"r", "x"}}},
      {"a reshape without inputs", {{69, {}, {"r"}}}, {{"r", "r"}}},
      {"a reshape of a control-flow output", {{244, {"x"}, {"l"}}, {69, {"l"}, {"r"}}}, {{"r", "l"}}},
      {"a ring of reshapes", {{69, {"b"}, {"a"}}, {69, {"a"}, {"b"}}}, {{"a", "a"}, {"b", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtGraphConstProperty p;
    int32_t index = 1;
    for (const Layer& l : c.layers) {
      p.origin_layer_map[index] = std::make_shared<NamesLayer>(l.inputs, l.outputs);
      p.origin_layer_type_map[index] = l.op_type;
      ++index;
    }
    DeliveringTensors delivering(p);
    for (const auto& [output, tensor] : c.want) EXPECT_EQ(delivering.Of(output), tensor) << output;
  }
}

}  // namespace
