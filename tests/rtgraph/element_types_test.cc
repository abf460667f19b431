// CPU layers' element types against their operator keys, checked when
// loading finishes. Each case is the sample graph (s = a + c, r = reshape(s),
// y = r + b) with one change; the controls must keep loading. Then every
// operator of the registry, one layer each: a typing that loads, and a wrong
// type in each of its positions. Logs go to a temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "opregister/registry.h"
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

// A folder of its own under the temporary directory for the runtime's logs,
// removed with everything in it at the end: a test run from the source tree
// leaves nothing there.
class LogDir {
 public:
  LogDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zn_element_types.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~LogDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  LogDir(const LogDir&) = delete;
  LogDir& operator=(const LogDir&) = delete;
  bool ok() const { return !path_.empty(); }
  // A fresh subfolder for one load's log.
  std::string Next() { return path_ + "/" + std::to_string(count_++); }

 private:
  std::string path_;
  int count_ = 0;
};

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

constexpr int kBool = 0, kUint8 = 1, kFloat = 3, kUint32 = 4, kInt16 = 34, kDouble = 35, kInt32 = 36, kInt64 = 40;

struct Case {
  const char* what;
  std::function<void(Doc&)> change;
  // Empty: the graph loads. Otherwise the refusal line holds it.
  const char* refused;
};

TEST(ElementTypes, LayersDeclaringTypesTheirOperatorsDoNotTakeOrMakeAreRefused) {
  auto pool = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  LogDir logs;
  ASSERT_TRUE(logs.ok());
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
       }, "output s of op index 1 is declared float32, but its operator Not_uint8_t makes bool"},
      // Every input of a concatenation is its key's type.
      {"Concat of float32 and int32", [](Doc& d) { d.op(1, "Concat", {"a", "c", "b"}), d.type("b", kInt32); },
       "input b of op index 1 is declared int32, but its operator Concat_float takes float32"},
      // Booleans are one byte, 0 or 1: arithmetic over them makes other
      // bytes (1 + 1 = 2, 0 - 1 = 255) and is refused; operators that keep
      // or compare bytes keep them, all their tensors in T bool alike.
      {"Add over bool", [](Doc& d) {
         d.op(1, "Add", {"a", "a"}), d.type("a", kBool), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kBool);
       }, "input a of op index 1 is declared bool, but its operator Add_uint8_t takes uint8 (arithmetic refuses bool)"},
      {"Sub of uint8 declared bool", [](Doc& d) {
         d.op(1, "Sub", {"a", "a"}), d.type("a", kUint8), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kBool);
       }, "output s of op index 1 is declared bool, but its operator Sub_uint8_t makes uint8 (arithmetic refuses bool)"},
      {"Mul over uint8 stays allowed", [](Doc& d) {
         d.op(1, "Mul", {"a", "a"}), d.type("a", kUint8), d.type("s", kUint8), d.type("r", kUint8);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kUint8);
       }, ""},
      {"Maximum and Minimum over bool keep bool", [](Doc& d) {
         d.op(1, "Maximum", {"a", "a"}), d.type("a", kBool), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Minimum", {"r", "r"}), d.type("y", kBool);
       }, ""},
      {"Maximum of bool declared uint8", [](Doc& d) {
         d.op(1, "Maximum", {"a", "a"}), d.type("a", kBool), d.type("s", kUint8), d.type("r", kUint8);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kUint8);
       }, "output s of op index 1 is declared uint8, but its operator Maximum_uint8_t makes bool (the type of a)"},
      {"Maximum of uint8 declared bool", [](Doc& d) {
         d.op(1, "Maximum", {"a", "a"}), d.type("a", kUint8), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kBool);
       }, "output s of op index 1 is declared bool, but its operator Maximum_uint8_t makes uint8 (the type of a)"},
      {"Cast to bool makes uint8", [](Doc& d) {
         d.op(1, "Cast_float_bool", {"a"}), d.type("s", kBool), d.type("r", kBool);
         d.op(3, "Maximum", {"r", "r"}), d.type("y", kBool);
       }, "output s of op index 1 is declared bool, but its operator Cast_float_uint8_t makes uint8 (arithmetic refuses bool)"},
      {"Cast from bool reads 0 and 1", [](Doc& d) {
         d.op(1, "Cast_bool_float", {"a"}), d.type("a", kBool);
       }, ""},
      // Index, shape and count operands are of their own types.
      {"Gather with int16 indices", [](Doc& d) { d.op(1, "Gather", {"a", "b"}), d.type("b", kInt16); },
       "input b of op index 1 is declared int16, but its operator Gather_float takes int32 or int64"},
      {"Gather with float32 indices", [](Doc& d) { d.op(1, "Gather", {"a", "b"}); },
       "input b of op index 1 is declared float32, but its operator Gather_float takes int32 or int64"},
      {"DynExpand with a float32 shape", [](Doc& d) { d.op(1, "DynExpand", {"a", "b"}); },
       "input b of op index 1 is declared float32, but its operator DynExpand_float takes int16, int32 or int64"},
      {"Select with a float32 condition", [](Doc& d) { d.op(1, "Select", {"a", "c", "c"}); },
       "input a of op index 1 is declared float32, but its operator Select_float takes bool"},
      // Outputs whose type an attribute chooses.
      {"Shape of dtype 5 declared int32", [](Doc& d) {
         d.op(1, "Shape", {"a"}), d.layer(1)["attr"]["lib_name"] = "I:dtype=5", d.type("s", kInt32), d.type("r", kInt32);
       }, "output s of op index 1 is declared int32, but its operator Shape makes int64"},
      {"Shape of another dtype declared int64", [](Doc& d) {
         d.op(1, "Shape", {"a"}), d.layer(1)["attr"]["lib_name"] = "I:dtype=4", d.type("s", kInt64), d.type("r", kInt64);
       }, "output s of op index 1 is declared int64, but its operator Shape makes int32"},
      {"TopK of idx_type 5 declared int32", [](Doc& d) {
         d.op(1, "TopK", {"a"}), d.layer(1)["attr"]["lib_name"] = "I:idx_type=5;I:k=1";
         d.layer(1)["output_names"] = {"s", "k"}, d.layer(1)["output_property"]["k"] = {{"data_type", kInt32}};
       }, "output k of op index 1 is declared int32, but its operator TopK_float makes int64"},
      // Bare-only operators keep input 0's type: the reshaped bytes are its.
      {"Squeeze declaring another type", [](Doc& d) {
         d.op(1, "Squeeze", {"a"}), d.type("s", kInt32), d.type("r", kInt32);
       },
       "output s of op index 1 is declared int32, but its operator Squeeze makes float32 (the type of a)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Doc d;
    c.change(d);
    zn_test::LogFile log(logs.Next());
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

// One CPU layer running `key` over graph inputs i0 to i4 into graph outputs
// o0 and o1, each declared with its code: a layer with more tensors than any
// operator takes, so that every position of every rule is met.
struct OneLayer {
  std::string key;
  std::string attrs;
  std::map<std::string, int> codes;

  static std::vector<std::string> Inputs() { return {"i0", "i1", "i2", "i3", "i4"}; }
  static std::vector<std::string> Outputs() { return {"o0", "o1"}; }
  json Main() const {
    json m = zn_test::SampleMainDoc();
    m["order_list"] = {0};
    m["const_data_len"] = 0;
    m["input_names"] = Inputs();
    m["output_names"] = Outputs();
    m["input_property"] = json::object();
    for (const auto& n : Inputs()) m["input_property"][n] = {{"data_type", codes.at(n)}};
    return m;
  }
  json Chunk() const {
    json l = {{"layer_index", 0}, {"op_type", 238}, {"input_names", Inputs()}, {"output_names", Outputs()},
              {"attr", {{"func_name", key}, {"lib_name", attrs}}}};
    for (const auto& n : Outputs()) l["output_property"][n] = {{"data_type", codes.at(n)}};
    return json{{"layer_list", json::array({l})}};
  }
};

struct Loaded {
  bool layers = false;  // the layer was made
  HX_ErrorCode code = HX_SUCCESS;
  std::string text;
};

Loaded LoadOne(const OneLayer& one, LogDir& logs) {
  Loaded r;
  zn_test::LogFile log(logs.Next());
  RtGraph g;
  if (g.LoadGraph(Pack(one.Main()), ConstMem(0), 0, "m") == HX_SUCCESS &&
      g.LoadGraphLayers(0, Pack(one.Chunk()), 1) == HX_SUCCESS) {
    r.layers = true;
    r.code = g.LoadConstData(nullptr, 0);
  }
  r.text = log.Close();
  return r;
}

// The refusal of a tensor's type: the tensor, and the first type the
// operator names for it ("int16" of "int16, int32 or int64").
struct Refusal {
  std::string tensor;
  std::string want;
};

bool ParseRefusal(const std::string& text, const std::string& key, Refusal* out) {
  const std::string head = "m graph cannot run: ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return false;
  const std::string line = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  const std::string mid = " of op index 0 is declared ";
  if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2, mid.size(), mid) != 0) return false;
  out->tensor = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (const char* verb : {" takes ", " makes "}) {
    const std::string op = ", but its operator " + key + verb;
    const size_t o = line.find(op);
    if (o == std::string::npos) continue;
    std::string want = line.substr(o + op.size());
    want = want.substr(0, want.find_first_of(" ,!"));
    out->want = want;
    return true;
  }
  return false;
}

int CodeOfName(const std::string& name) {
  static const std::map<std::string, int> codes = {
      {"bool", 0},   {"uint8", 1},  {"uint16", 2},  {"float32", 3}, {"uint32", 4}, {"uint64", 8},
      {"int8", 33},  {"int16", 34}, {"float64", 35}, {"int32", 36}, {"int64", 40}};
  auto it = codes.find(name);
  return it == codes.end() ? -1 : it->second;
}

// A type of another element size than code's: never the same numbers.
int OtherSize(int code) { return code == 3 || code == 4 || code == 36 ? kDouble : kFloat; }

// An operator the registry holds that the element-type rules do not know.
class UnruledPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>&) override { return true; }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override { return false; }
  bool DynamicShapeDerived(const std::vector<Tensor>&, std::vector<std::vector<long>>&) override { return false; }
  bool Run(const std::vector<Tensor>&, std::vector<Tensor>&) override { return false; }
};
class UnruledCreator final : public OpCreator {
 public:
  std::shared_ptr<OpPlugin> Create() override { return std::make_shared<UnruledPlugin>(); }
};
constexpr const char* kUnruled = "ZnTestUnruled";

// The operator names of the registry's keys ("Add" of "Add_float", "Cast" of
// "Cast_float_int32_t"), each with the key its layer runs: the float key
// where there is one, else the first typed key, else the bare one.
std::map<std::string, std::string> RegisteredOperators() {
  std::map<std::string, std::vector<std::string>> keys;
  for (const std::string& k : Registry::GetRegistry()->Keys()) keys[k.substr(0, k.find('_'))].push_back(k);
  std::map<std::string, std::string> ops;
  for (const auto& [op, list] : keys) {
    std::string pick = list.front();
    for (const std::string& k : list) {
      if (k == op + "_float") {
        pick = k;
        break;
      }
      if (pick.find('_') == std::string::npos && k.find('_') != std::string::npos) pick = k;
    }
    ops[op] = pick;
  }
  return ops;
}

TEST(ElementTypes, EveryRegisteredOperatorRefusesAWrongTypeInEachPositionItChecks) {
  LogDir logs;
  ASSERT_TRUE(logs.ok());
  const auto ops = RegisteredOperators();
  // The operator library registers 83 operators; a new one must bring its rule.
  EXPECT_GE(ops.size(), 83u);
  for (const auto& [op, key] : ops) {
    if (op == kUnruled) continue;
    SCOPED_TRACE(key);
    OneLayer one{key, "", {}};
    for (const auto& n : OneLayer::Inputs()) one.codes[n] = kFloat;
    for (const auto& n : OneLayer::Outputs()) one.codes[n] = kFloat;
    // A typing that loads, learnt from the refusals: each names a tensor and
    // what the operator wants there.
    Loaded r;
    for (int step = 0; step <= 7; ++step) {
      r = LoadOne(one, logs);
      ASSERT_TRUE(r.layers) << r.text;
      if (r.code == HX_SUCCESS) break;
      Refusal refusal;
      ASSERT_TRUE(ParseRefusal(r.text, key, &refusal)) << r.text;
      ASSERT_NE(CodeOfName(refusal.want), -1) << r.text;
      one.codes[refusal.tensor] = CodeOfName(refusal.want);
    }
    ASSERT_EQ(r.code, HX_SUCCESS) << "no typing of " << key << " loads: " << r.text;
    // One wrong type at a time; every operator checks what its first output
    // is, and one with typed keys what its first input is too.
    std::set<std::string> refused;
    for (const auto& [tensor, good] : std::map<std::string, int>(one.codes)) {
      OneLayer wrong = one;
      wrong.codes[tensor] = OtherSize(good);
      const Loaded w = LoadOne(wrong, logs);
      ASSERT_TRUE(w.layers) << w.text;
      if (w.code == HX_SUCCESS) continue;
      EXPECT_EQ(w.code, HX_MODEL_GRAPH_ATTR_ERROR);
      Refusal refusal;
      ASSERT_TRUE(ParseRefusal(w.text, key, &refusal)) << w.text;
      // The changed tensor is named, or, where its type is the layer's T, a
      // tensor that now differs from it.
      if (refusal.tensor == tensor) {
        const std::string declared = "is declared " + ElementTypeName(OtherSize(good)) + ", but";
        EXPECT_NE(w.text.find(declared), std::string::npos) << w.text;
      } else {
        EXPECT_NE(w.text.find("(the type of " + tensor + ")!"), std::string::npos) << w.text;
      }
      refused.insert(tensor);
    }
    EXPECT_EQ(refused.count("o0"), 1u) << "output o0 of " << key << " is not checked";
    if (key.find('_') != std::string::npos) {
      EXPECT_EQ(refused.count("i0"), 1u) << "input i0 of " << key << " is not checked";
    }
  }
}

TEST(ElementTypes, ALayerOfAnOperatorWithoutARuleIsRefused) {
  // A layer's key takes its input 0's type: the float key is the one it runs.
  const std::string key = std::string(kUnruled) + "_float";
  for (const std::string& k : {std::string(kUnruled), key}) {
    if (Registry::GetRegistry()->GetCreator(k) == nullptr) {
      ASSERT_TRUE(Registry::GetRegistry()->AddCreator(k, std::make_shared<UnruledCreator>()));
    }
  }
  LogDir logs;
  ASSERT_TRUE(logs.ok());
  OneLayer one{kUnruled, "", {}};
  for (const auto& n : OneLayer::Inputs()) one.codes[n] = kFloat;
  for (const auto& n : OneLayer::Outputs()) one.codes[n] = kFloat;
  const Loaded r = LoadOne(one, logs);
  ASSERT_TRUE(r.layers) << r.text;
  EXPECT_EQ(r.code, HX_MODEL_GRAPH_ATTR_ERROR);
  EXPECT_NE(r.text.find("m graph cannot run: op index 0 runs operator " + key + ", which has no element-type rule!"),
            std::string::npos)
      << r.text;
}

TEST(ElementTypes, NamesOfTheDocumentsCodes) {
  const std::vector<std::pair<int, const char*>> names = {
      {0, "bool"},    {1, "uint8"},   {2, "uint16"}, {3, "float32"}, {4, "uint32"}, {8, "uint64"},
      {33, "int8"},   {34, "int16"},  {35, "float64"}, {36, "int32"}, {40, "int64"}, {5, "code 5"},
      {-1, "code -1"}};
  for (const auto& [code, name] : names) EXPECT_EQ(ElementTypeName(code), name) << code;
}

}  // namespace
