// CPU layers' element types against their operator keys, checked when
// loading finishes. Each case is the sample graph (s = a + c, r = reshape(s),
// y = r + b) with one change; the controls must keep loading.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "rtgraph/rt_element_types.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/log_file.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;
using zn_test::ConstMem;

std::stringstream Pack(const json& doc) { return std::stringstream(zn_test::Msgpack(doc)); }

struct Doc : zn_test::SampleDoc {
  // The declared type of a tensor: a graph input's or its writer's.
  void type(const std::string& name, int code) {
    if (main["input_property"].contains(name)) {
      main["input_property"][name]["data_type"] = code;
      return;
    }
    for (auto& l : chunk["layer_list"]) {
      if (l["output_property"].contains(name)) l["output_property"][name]["data_type"] = code;
    }
  }
  void op(int i, const std::string& func, std::vector<std::string> inputs = {}) {
    layer(i)["attr"]["func_name"] = func;
    if (!inputs.empty()) layer(i)["input_names"] = inputs;
  }
};

constexpr int kBool = 0, kUint8 = 1, kUint32 = 4, kDouble = 35, kInt32 = 36, kInt64 = 40;

struct Case {
  const char* what;
  std::function<void(Doc&)> change;
  // Empty: the graph loads. Otherwise the refusal line holds it.
  const char* refused;
};

TEST(ElementTypes, LayersDeclaringTypesTheirOperatorsDoNotTakeOrMakeAreRefused) {
  auto pool = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  const std::vector<Case> cases = {
      {"the sample", [](Doc&) {}, ""},
      // Operands of a broadcasting operator are all its key's type.
      {"graph input b uint32 beside float32 r", [](Doc& d) { d.type("b", kUint32); },
       "input b of op index 3 is declared uint32, but its operator Add_float takes float32"},
      {"graph input a uint32: the key follows it, c is float32", [](Doc& d) { d.type("a", kUint32); },
       "input c of op index 1 is declared float32, but its operator Add_uint32_t takes uint32"},
      {"both inputs int32", [](Doc& d) {
         d.type("a", kInt32), d.type("c", kInt32), d.type("s", kInt32), d.type("r", kInt32);
         d.type("b", kInt32), d.type("y", kInt32);
       }, ""},
      // The result is the key's type.
      {"graph output y declared int32", [](Doc& d) { d.type("y", kInt32); },
       "output y of op index 3 is declared int32, but its operator Add_float makes float32"},
      {"graph output y declared float64", [](Doc& d) { d.type("y", kDouble); },
       "output y of op index 3 is declared float64, but its operator Add_float makes float32"},
      // A typed key as the layer's operator name is taken as it is.
      {"func_name Add_float", [](Doc& d) { d.op(1, "Add_float"); }, ""},
      {"func_name Add_int32_t over float32", [](Doc& d) { d.op(1, "Add_int32_t"); },
       "input a of op index 1 is declared float32, but its operator Add_int32_t takes int32"},
      // Comparisons make one bool byte per element: bool or uint8.
      {"EQ making bool", [](Doc& d) {
         d.op(3, "EQ"), d.type("y", kBool);
       }, ""},
      {"GT making uint8", [](Doc& d) { d.op(3, "GT"), d.type("y", kUint8); }, ""},
      {"LT making float32", [](Doc& d) { d.op(3, "LT"); },
       "output y of op index 3 is declared float32, but its operator LT_float makes bool"},
      // Casts take their source type and make their destination type.
      {"Cast_float_int32_t then Cast_int32_t_float", [](Doc& d) {
         d.op(1, "Cast_float_int32_t", {"a"}), d.type("s", kInt32), d.type("r", kInt32);
         d.op(3, "Cast_int32_t_float", {"r"});
       }, ""},
      {"Cast_float_int32_t declared float32", [](Doc& d) {
         d.op(1, "Cast_float_int32_t", {"a"}), d.op(3, "Cast", {"r"});
       }, "output s of op index 1 is declared float32, but its operator Cast_float_int32_t makes int32"},
      {"Cast_int64_t_float reading float32", [](Doc& d) { d.op(1, "Cast_int64_t_float", {"a"}); },
       "input a of op index 1 is declared float32, but its operator Cast_int64_t_float takes int64"},
      {"bare Cast is float32 to float32", [](Doc& d) {
         d.op(1, "Cast", {"a"}), d.type("s", kInt64), d.type("r", kInt64);
       },
       "output s of op index 1 is declared int64, but its operator Cast makes float32"},
      // One-byte operators: bool and uint8 are one element type to them.
      {"Not over bool", [](Doc& d) {
         d.op(1, "Not", {"a"}), d.type("a", kBool), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Not", {"r"}), d.type("y", kBool);
       }, ""},
      {"Not making float32", [](Doc& d) {
         d.op(1, "Not", {"a"}), d.type("a", kUint8);
       }, "output s of op index 1 is declared float32, but its operator Not_uint8_t makes uint8 (or bool)"},
      // Every input of a concatenation is its key's type.
      {"Concat of float32 and int32", [](Doc& d) { d.op(1, "Concat", {"a", "c", "b"}), d.type("b", kInt32); },
       "input b of op index 1 is declared int32, but its operator Concat_float takes float32"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Doc d;
    c.change(d);
    zn_test::LogFile log("./logs/" + std::to_string(i));
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(d.main), ConstMem(0), 0, "m"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, Pack(d.chunk), 1), HX_SUCCESS);
    const HX_ErrorCode loaded = g.LoadConstData(nullptr, 0);
    const std::string text = log.Close();
    if (std::string(c.refused).empty()) {
      EXPECT_EQ(loaded, HX_SUCCESS) << text;
      EXPECT_EQ(g.SetRunSource(pool), HX_SUCCESS);
    } else {
      EXPECT_EQ(loaded, HX_MODEL_GRAPH_ATTR_ERROR);
      EXPECT_NE(text.find(std::string("m graph cannot run: ") + c.refused + "!"), std::string::npos) << text;
      EXPECT_EQ(g.SetRunSource(pool), HX_MODEL_GRAPH_ATTR_ERROR) << "a refused graph never runs";
    }
  }
  zn::emu::ClearFaults();
}

TEST(ElementTypes, NamesOfTheDocumentsCodes) {
  const std::vector<std::pair<int, const char*>> names = {
      {0, "bool"},    {1, "uint8"},   {2, "uint16"}, {3, "float32"}, {4, "uint32"}, {8, "uint64"},
      {33, "int8"},   {34, "int16"},  {35, "float64"}, {36, "int32"}, {40, "int64"}, {5, "code 5"},
      {-1, "code -1"}};
  for (const auto& [code, name] : names) EXPECT_EQ(ElementTypeName(code), name) << code;
}

}  // namespace
