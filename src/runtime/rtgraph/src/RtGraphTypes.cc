// Element types of CPU layers checked at load against the operator their key
// names. An operator reads and writes raw bytes as the element type of its
// key: the graph document's type of a tensor decides nothing else, so a
// tensor declared with another type of the same size is silently read as
// other numbers, and a graph output reaches the caller typed as numbers the
// layer never wrote.
#include "rtgraph/rt_element_types.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

// The element-type names of operator keys and the element type each selects.
struct KeyType {
  const char* name;
  HX_DataType type;
};
constexpr KeyType kKeyTypes[] = {
    {"uint8_t", HX_Uint8},   {"int8_t", HX_Int8},   {"uint16_t", HX_Uint16}, {"int16_t", HX_Int16},
    {"uint32_t", HX_Uint32}, {"int32_t", HX_Int32}, {"uint64_t", HX_Uint64}, {"int64_t", HX_Int64},
    {"float", HX_Float32},   {"double", HX_Float64},
};

bool KeyTypeOf(const std::string& name, HX_DataType* type) {
  for (const KeyType& k : kKeyTypes) {
    if (name == k.name) {
      *type = k.type;
      return true;
    }
  }
  return false;
}

// What an operator takes or makes at one position.
enum class Arg {
  kAny,   // not checked (index, shape and count tensors of their own types)
  kT,     // the key's element type
  kBool,  // one byte holding 0 or 1: bool or uint8
  kSrc,   // a cast's source type
  kDst,   // a cast's destination type
  kInt32,
};

struct Rule {
  const char* op;
  std::vector<Arg> inputs;
  Arg more_inputs;  // inputs past the listed ones
  std::vector<Arg> outputs;
};

// The operators whose type rules are known; the others are not checked.
// Rules come from what each family's plugin reads and writes for its key.
const std::vector<Rule>& Rules() {
  using A = Arg;
  static const std::vector<Rule> rules = {
      // Broadcasting arithmetic: both operands and the result in T.
      {"Add", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"Sub", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"Mul", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"RealDiv", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"RealMod", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"TruncDiv", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"Maximum", {A::kT, A::kT}, A::kAny, {A::kT}},
      {"Minimum", {A::kT, A::kT}, A::kAny, {A::kT}},
      // Comparisons: operands in T, one bool byte per element.
      {"EQ", {A::kT, A::kT}, A::kAny, {A::kBool}},
      {"GT", {A::kT, A::kT}, A::kAny, {A::kBool}},
      {"LT", {A::kT, A::kT}, A::kAny, {A::kBool}},
      {"And", {A::kBool, A::kBool}, A::kAny, {A::kBool}},
      // Elementwise functions of one operand.
      {"Abs", {A::kT}, A::kAny, {A::kT}},
      {"Neg", {A::kT}, A::kAny, {A::kT}},
      {"Atan", {A::kT}, A::kAny, {A::kT}},
      {"Ceil", {A::kT}, A::kAny, {A::kT}},
      {"Cos", {A::kT}, A::kAny, {A::kT}},
      {"Floor", {A::kT}, A::kAny, {A::kT}},
      {"Log", {A::kT}, A::kAny, {A::kT}},
      {"Log2", {A::kT}, A::kAny, {A::kT}},
      {"Sin", {A::kT}, A::kAny, {A::kT}},
      {"Relu", {A::kT}, A::kAny, {A::kT}},
      {"Not", {A::kT}, A::kAny, {A::kT}},
      // Reductions keep the element type.
      {"Sum", {A::kT}, A::kAny, {A::kT}},
      {"Prod", {A::kT}, A::kAny, {A::kT}},
      {"Max", {A::kT}, A::kAny, {A::kT}},
      {"Min", {A::kT}, A::kAny, {A::kT}},
      {"Mean", {A::kT}, A::kAny, {A::kT}},
      {"All", {A::kT}, A::kAny, {A::kT}},
      {"Cast", {A::kSrc}, A::kAny, {A::kDst}},
      // Data movement: the data operand and the result in T; index and
      // parameter operands keep their own types.
      {"Concat", {}, A::kT, {A::kT}},
      {"Transpose", {A::kT}, A::kAny, {A::kT}},
      {"StrideSlice", {A::kT}, A::kAny, {A::kT}},
      {"Crop", {A::kT}, A::kAny, {A::kT}},
      {"Flip", {A::kT}, A::kAny, {A::kT}},
      {"Roll", {A::kT}, A::kAny, {A::kT}},
      {"Gather", {A::kT}, A::kAny, {A::kT}},
      {"GatherNd", {A::kT}, A::kAny, {A::kT}},
      {"GatherElements", {A::kT}, A::kAny, {A::kT}},
      {"CumSum", {A::kT}, A::kAny, {A::kT}},
      // Index results.
      {"ArgMax", {A::kT}, A::kAny, {A::kInt32}},
      {"toFix32", {A::kT}, A::kAny, {A::kInt32}},
  };
  return rules;
}

const Rule* RuleOf(const std::string& op) {
  for (const Rule& r : Rules()) {
    if (op == r.op) return &r;
  }
  return nullptr;
}

// A key taken apart: its operator, and the element types it selects.
struct KeyTypes {
  std::string op;
  bool typed = false;  // t (and src, dst for casts) hold the key's types
  HX_DataType t = HX_Unknown, src = HX_Unknown, dst = HX_Unknown;
};

// False for a key whose types cannot be told (an unknown suffix): such a
// layer has no operator anyway and is refused when it is made.
bool ParseKey(const std::string& key, KeyTypes* out) {
  const size_t us = key.find('_');
  out->op = key.substr(0, us);
  const std::string rest = us == std::string::npos ? std::string() : key.substr(us + 1);
  if (out->op == "Cast") {
    if (us == std::string::npos) {
      // The bare key is the float-to-float cast.
      out->src = out->dst = HX_Float32;
      out->typed = true;
      return true;
    }
    for (const KeyType& k : kKeyTypes) {
      const size_t n = std::strlen(k.name);
      if (rest.size() > n && rest.compare(0, n, k.name) == 0 && rest[n] == '_' &&
          KeyTypeOf(rest.substr(n + 1), &out->dst)) {
        out->src = k.type;
        out->typed = true;
        return true;
      }
    }
    return false;
  }
  if (us != std::string::npos) {
    out->typed = KeyTypeOf(rest, &out->t);
    return out->typed;
  }
  // Bare keys create the float instance, but for the one-byte families.
  static const char* const kOneByte[] = {"LUT", "MaxUnpool", "RearrangeCoefBias", "Not", "All"};
  out->t = HX_Float32;
  for (const char* name : kOneByte) {
    if (out->op == name) out->t = HX_Uint8;
  }
  out->typed = true;
  return true;
}

// Element-type codes of the graph document the operators know, and the
// element type the operators see for each (booleans as one unsigned byte).
bool OperatorTypeOf(int32_t code, HX_DataType* type) {
  switch (code) {
    case 0: case 1: *type = HX_Uint8; return true;
    case 2: *type = HX_Uint16; return true;
    case 3: *type = HX_Float32; return true;
    case 4: *type = HX_Uint32; return true;
    case 8: *type = HX_Uint64; return true;
    case 33: *type = HX_Int8; return true;
    case 34: *type = HX_Int16; return true;
    case 35: *type = HX_Float64; return true;
    case 36: *type = HX_Int32; return true;
    case 40: *type = HX_Int64; return true;
    default: return false;
  }
}

std::string OperatorTypeName(HX_DataType t) {
  switch (t) {
    case HX_Uint8: return "uint8 (or bool)";
    case HX_Uint16: return "uint16";
    case HX_Float32: return "float32";
    case HX_Uint32: return "uint32";
    case HX_Uint64: return "uint64";
    case HX_Int8: return "int8";
    case HX_Int16: return "int16";
    case HX_Float64: return "float64";
    case HX_Int32: return "int32";
    case HX_Int64: return "int64";
    default: return "an unknown type";
  }
}

// Empty when code suits arg; else what the operator wants there.
std::string Mismatch(Arg arg, const KeyTypes& key, int32_t code) {
  HX_DataType want = HX_Unknown;
  switch (arg) {
    case Arg::kAny: return std::string();
    case Arg::kBool: return code == 0 || code == 1 ? std::string() : "bool";
    case Arg::kT: want = key.t; break;
    case Arg::kSrc: want = key.src; break;
    case Arg::kDst: want = key.dst; break;
    case Arg::kInt32: want = HX_Int32; break;
  }
  HX_DataType have = HX_Unknown;
  if (OperatorTypeOf(code, &have) && have == want) return std::string();
  return OperatorTypeName(want);
}

bool CheckLayer(const RtGraphConstProperty& g, int32_t index, const RtRUDo& layer, const std::string& graph_name,
                const std::string& in) {
  KeyTypes key;
  if (!ParseKey(layer.Key(), &key) || !key.typed) return true;
  const Rule* rule = RuleOf(key.op);
  if (rule == nullptr) return true;
  auto check = [&](const std::vector<std::string>& names, const std::vector<Arg>& args, Arg more,
                   const char* what) {
    for (size_t i = 0; i < names.size(); ++i) {
      const Arg arg = i < args.size() ? args[i] : more;
      auto it = g.layers_io_property.find(names[i]);
      if (arg == Arg::kAny || it == g.layers_io_property.end()) continue;
      const int32_t code = it->second.data_type;
      const std::string want = Mismatch(arg, key, code);
      if (want.empty()) continue;
      cerror("%s graph cannot run: %s %s of op index %d%s is declared %s, but its operator %s %s %s!",
             graph_name.c_str(), what, names[i].c_str(), index, in.c_str(), ElementTypeName(code).c_str(),
             layer.Key().c_str(), std::strcmp(what, "input") == 0 ? "takes" : "makes", want.c_str());
      return false;
    }
    return true;
  };
  return check(layer.GetInputNames(), rule->inputs, rule->more_inputs, "input") &&
         check(layer.GetOutputNames(), rule->outputs, Arg::kAny, "output");
}

bool CheckElementTypesOf(const RtGraphConstProperty& g, const std::string& graph_name, const std::string& in) {
  for (const auto& [index, layer] : g.origin_layer_map) {
    const auto* cpu = dynamic_cast<const RtRUDo*>(layer.get());
    if (cpu != nullptr && !CheckLayer(g, index, *cpu, graph_name, in)) return false;
  }
  return true;
}

}  // namespace

std::string ElementTypeName(int32_t sim_type) {
  switch (sim_type) {
    case 0: return "bool";
    case 1: return "uint8";
    case 2: return "uint16";
    case 3: return "float32";
    case 4: return "uint32";
    case 8: return "uint64";
    case 33: return "int8";
    case 34: return "int16";
    case 35: return "float64";
    case 36: return "int32";
    case 40: return "int64";
    default: return fmt::format("code {}", sim_type);
  }
}

HX_ErrorCode CheckElementTypes(const RtGraphConstProperty& property, const std::string& graph_name) {
  const bool fit = CheckElementTypesOf(property, graph_name, std::string()) &&
                   ForEachNestedGraph(property, [&graph_name](const RtGraph::RtGraphImpl& g) {
                     return CheckElementTypesOf(*g.const_property, graph_name, " in nested graph " + g.graph_name);
                   });
  return fit ? HX_SUCCESS : HX_MODEL_GRAPH_ATTR_ERROR;
}

}  // namespace rt_graph
