// Element types of CPU layers checked at load against the operator their key
// names. An operator reads and writes raw bytes as the element type of its
// key: the graph document's type of a tensor decides nothing else, so a
// tensor declared with another type of the same size is silently read as
// other numbers, and a graph output reaches the caller typed as numbers the
// layer never wrote.
#include "rtgraph/rt_element_types.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "cpu_op/run_helper.h"
#include "opregister/registry.h"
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
  kAny,      // only the tensor's shape is read (Shape, Dim, ExpandAs's target)
  kT,        // the key's element type; every such tensor of a layer shares one declared type
  kBool,     // one byte per element, any non-zero byte true: bool or uint8 (made: 0 or 1)
  kSrc,      // a cast's source type
  kDst,      // a cast's destination type
  kUint8,    // bytes of packed records: uint8, never bool
  kInt32,
  kInt64,
  kFloat32,
  kFloating,  // float32 or float64 (ROIAlign's boxes, read in their own precision)
  kIndex,     // int32 or int64 (index tensors, read in their own width)
  kInteger,   // int16, int32 or int64 (shapes, counts, widths read as integers)
  kLikeIn1,   // input 1's declared type (SelectShape's positions are its indices' width)
  kByAttr,    // the rule's attribute decides between two types
};

// What an operator makes of a bool tensor that its uint8 key reads. Moving,
// selecting and comparing bytes keeps booleans booleans; arithmetic makes
// other numbers (1 + 1 is the byte 2, 0 - 1 the byte 255), so a tensor typed
// bool is refused there, as the model-building tool refuses it.
enum class Bools { kKept, kRefused };

// The output type an attribute selects: `if_equal` when the integer
// attribute `name` holds `value`, else `otherwise` (an absent attribute
// fails the run, so the load may judge by `otherwise`).
struct AttrChoice {
  const char* name = nullptr;
  long value = 0;
  HX_DataType if_equal = HX_Unknown, otherwise = HX_Unknown;
};

struct Rule {
  const char* op;
  std::vector<Arg> inputs;
  Arg more_inputs;  // inputs past the listed ones
  std::vector<Arg> outputs;
  Arg more_outputs;  // outputs past the listed ones
  Bools bools;
  AttrChoice attr = {};
};

// One rule per operator of the operator library: what each input may be and
// what each output is. The element type T and the types an operator takes
// come from the keys it registers (a layer's key names T; an operator that
// registers only its bare key takes any T); a rule says where T, and the
// operator's own index, shape and parameter types, stand. Every operator the
// registry holds must have a rule: a layer of one without is refused.
const std::vector<Rule>& Rules() {
  using A = Arg;
  constexpr Bools kKept = Bools::kKept, kRefused = Bools::kRefused;
  static const std::vector<Rule> rules = {
      // Broadcasting arithmetic: both operands and the result in T.
      {"Add", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Sub", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Mul", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"RealDiv", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"RealMod", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"TruncDiv", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Maximum", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Minimum", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      // Comparisons: operands in T, one bool byte per element.
      {"EQ", {A::kT, A::kT}, A::kAny, {A::kBool}, A::kAny, kKept},
      {"GT", {A::kT, A::kT}, A::kAny, {A::kBool}, A::kAny, kKept},
      {"LT", {A::kT, A::kT}, A::kAny, {A::kBool}, A::kAny, kKept},
      {"And", {A::kBool, A::kBool}, A::kAny, {A::kBool}, A::kAny, kKept},
      // Elementwise functions of one operand.
      {"Abs", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Neg", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Atan", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Ceil", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Cos", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Floor", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Log", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Log2", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Sin", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Relu", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Not", {A::kBool}, A::kAny, {A::kBool}, A::kAny, kKept},
      // Reductions keep the element type.
      {"Sum", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Prod", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"Max", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Min", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Mean", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"All", {A::kBool}, A::kAny, {A::kBool}, A::kAny, kKept},
      // A cast reads a bool's 0 or 1 exactly, but makes any uint8 it converts.
      {"Cast", {A::kSrc}, A::kAny, {A::kDst}, A::kAny, kRefused},
      // Data movement: the data operand and the result in T; index and
      // parameter operands of their own types.
      {"Concat", {}, A::kT, {A::kT}, A::kAny, kKept},
      {"Split", {A::kT}, A::kAny, {}, A::kT, kKept},
      {"Chunk", {A::kT}, A::kAny, {}, A::kT, kKept},
      {"Transpose", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"StrideSlice", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynStrideSlice", {A::kT, A::kInteger, A::kInteger}, A::kInteger, {A::kT}, A::kAny, kKept},
      {"Crop", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Flip", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Roll", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Gather", {A::kT, A::kIndex}, A::kAny, {A::kT}, A::kAny, kKept},
      {"GatherNd", {A::kT, A::kIndex}, A::kAny, {A::kT}, A::kAny, kKept},
      {"GatherElements", {A::kT, A::kIndex}, A::kAny, {A::kT}, A::kAny, kKept},
      {"ScatterNd", {A::kT, A::kIndex, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Select", {A::kBool, A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Where", {A::kBool}, A::kAny, {A::kInt32}, A::kAny, kKept},
      {"AllReduce", {A::kT}, A::kAny, {A::kT, A::kT}, A::kAny, kKept},
      // Broadcasts, repeats and padding: the pad value is the bits of one T.
      {"Tile", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynTile", {A::kT, A::kInteger}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Expand", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynExpand", {A::kT, A::kInteger}, A::kAny, {A::kT}, A::kAny, kKept},
      {"ExpandAs", {A::kT, A::kAny}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynRepeat", {A::kT, A::kInteger}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Pad", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynPad", {A::kT, A::kT, A::kInteger}, A::kAny, {A::kT}, A::kAny, kKept},
      {"CeilPad", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      // Shapes: the bytes of input 0 under another shape, or its dimensions.
      {"Squeeze", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"ExpandDims", {A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynReshape", {A::kT, A::kInteger}, A::kAny, {A::kT}, A::kAny, kKept},
      {"Shape", {A::kAny}, A::kAny, {A::kByAttr}, A::kAny, kKept, {"dtype", HX_Int64, HX_Int64, HX_Int32}},
      {"Dim", {A::kAny}, A::kAny, {A::kInt64}, A::kAny, kKept},
      {"SelectShape", {A::kAny, A::kIndex}, A::kAny, {A::kLikeIn1}, A::kAny, kKept},
      // Generators: a shape and one value of T, or start, delta and limit in T.
      {"Fill", {A::kInteger, A::kT}, A::kAny, {A::kT}, A::kAny, kKept},
      {"DynRange", {A::kT, A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      // Positions, running sums and the k best.
      {"ArgMax", {A::kT}, A::kAny, {A::kInt32}, A::kAny, kKept},
      {"CumSum", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"TopK", {A::kT}, A::kAny, {A::kT, A::kByAttr}, A::kAny, kKept, {"idx_type", HX_Int64, HX_Int64, HX_Int32}},
      {"DynTopK", {A::kT, A::kInteger}, A::kAny, {A::kT, A::kByAttr}, A::kAny, kKept,
       {"idx_type", HX_Int64, HX_Int64, HX_Int32}},
      // Conversions: a table of T looked up by indices of T; engine records.
      {"toFix32", {A::kT}, A::kAny, {A::kInt32}, A::kAny, kRefused},
      {"LUT", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"GenBiasCPU", {A::kT}, A::kAny, {A::kByAttr}, A::kAny, kRefused, {"dtype", 2, HX_Uint8, HX_Uint16}},
      {"RearrangeCoefBias", {A::kT, A::kInt64}, A::kAny, {A::kT, A::kUint8}, A::kAny, kRefused},
      // Images: channel-last data in T; pooling positions in int32; an
      // output plane from two int64 values.
      {"Upsample", {A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"GridSampler", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"MaxPoolMask", {A::kT}, A::kAny, {A::kInt32}, A::kAny, kKept},
      {"MaxUnpool", {A::kT, A::kInt32, A::kInt64}, A::kAny, {A::kT}, A::kAny, kKept},
      {"IndexMaxUnPool2D", {A::kT, A::kT, A::kInt64}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"InstanceNorm", {A::kT, A::kFloat32, A::kFloat32}, A::kAny, {A::kT}, A::kAny, kRefused},
      // Detection: boxes and scores in T (thresholds float32, a count int64).
      {"NMS", {A::kT, A::kT}, A::kAny, {A::kInt32}, A::kAny, kRefused},
      {"AllNMS", {A::kT, A::kT, A::kFloat32, A::kFloat32, A::kInt64}, A::kAny, {A::kInt64}, A::kAny, kRefused},
      {"NMSRotated", {A::kT, A::kT}, A::kAny, {A::kInt64}, A::kAny, kRefused},
      {"ROIAlign", {A::kT, A::kFloating}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"ROIAlignRotated", {A::kT, A::kT}, A::kAny, {A::kT}, A::kAny, kRefused},
      {"RoiBilinearCoefGen", {A::kFloat32}, A::kFloat32, {A::kFloat32}, A::kAny, kRefused},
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

// The element type whose key creates the same operator class as the bare
// key `op`, as the registry holds them; float32 when none does (a bare key
// creates the float instance unless its family says otherwise), HX_Unknown
// for an operator that registers its bare key alone and so takes any type.
HX_DataType BareKeyType(const std::string& op) {
  static std::mutex mutex;
  static std::map<std::string, HX_DataType> known;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = known.find(op);
  if (it != known.end()) return it->second;
  HX_DataType type = HX_Unknown;
  const std::shared_ptr<OpPlugin> bare = CreateOpPlugin(op);
  for (const KeyType& k : kKeyTypes) {
    const std::shared_ptr<OpPlugin> typed = CreateOpPlugin(op + "_" + k.name);
    if (typed == nullptr) continue;
    if (type == HX_Unknown) type = HX_Float32;
    if (bare == nullptr) continue;
    const OpPlugin& typed_plugin = *typed;
    const OpPlugin& bare_plugin = *bare;
    if (typeid(typed_plugin) == typeid(bare_plugin)) {
      type = k.type;
      break;
    }
  }
  known.emplace(op, type);
  return type;
}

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
  out->t = BareKeyType(out->op);
  out->typed = out->t != HX_Unknown;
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

// The type an operator wants, as a refusal line names it: a uint8 that an
// operator computes is no bool.
std::string WantName(HX_DataType t, bool refuses_bool, int32_t code) {
  if (t != HX_Uint8 || !refuses_bool) return OperatorTypeName(t);
  return code == 0 ? "uint8 (arithmetic refuses bool)" : "uint8";
}

// What one layer's tensors are judged against: its key, its rule, the type
// its attributes select and the declared types met so far.
struct LayerTypes {
  const KeyTypes& key;
  const Rule& rule;
  HX_DataType by_attr;
  const std::string* t_name = nullptr;  // the first tensor in T, and its declared type
  int32_t t_code = -1;
  int32_t in1_code = -1;  // input 1's declared type; -1 when it has none
};

// Empty when code suits arg; else what the operator wants there.
std::string Mismatch(Arg arg, LayerTypes& lt, const std::string& name, int32_t code) {
  HX_DataType want = HX_Unknown;
  HX_DataType have = HX_Unknown;
  const bool known = OperatorTypeOf(code, &have);
  const bool refuses_bool = lt.rule.bools == Bools::kRefused;
  switch (arg) {
    case Arg::kAny: return std::string();
    case Arg::kBool: return code == 0 || code == 1 ? std::string() : "bool";
    case Arg::kT:
      if (lt.key.typed && !(known && have == lt.key.t && !(refuses_bool && code == 0))) {
        return WantName(lt.key.t, refuses_bool, code);
      }
      if (lt.t_name == nullptr) {
        lt.t_name = &name;
        lt.t_code = code;
        return known ? std::string() : "a known element type";
      }
      // One T per layer: a bool beside a uint8 would make bytes other than 0 and 1 typed bool.
      return code == lt.t_code ? std::string() : ElementTypeName(lt.t_code) + " (the type of " + *lt.t_name + ")";
    case Arg::kSrc: want = lt.key.src; break;
    case Arg::kDst: want = lt.key.dst; break;
    case Arg::kUint8: return code == 1 ? std::string() : "uint8";
    case Arg::kInt32: want = HX_Int32; break;
    case Arg::kInt64: want = HX_Int64; break;
    case Arg::kFloat32: want = HX_Float32; break;
    case Arg::kFloating: return code == 3 || code == 35 ? std::string() : "float32 or float64";
    case Arg::kIndex: return code == 36 || code == 40 ? std::string() : "int32 or int64";
    case Arg::kInteger: return code == 34 || code == 36 || code == 40 ? std::string() : "int16, int32 or int64";
    case Arg::kLikeIn1:
      if (lt.in1_code < 0 || code == lt.in1_code) return std::string();
      return ElementTypeName(lt.in1_code) + " (the type of its input 1)";
    case Arg::kByAttr: want = lt.by_attr; break;
  }
  // A cast's source may be a bool: its 0 or 1 converts exactly.
  const bool bool_refused = refuses_bool && arg != Arg::kSrc && code == 0;
  if (known && have == want && !bool_refused) return std::string();
  return WantName(want, bool_refused || (refuses_bool && arg != Arg::kSrc), code);
}

// The output type the rule's attribute selects from the layer's attribute
// string, read by the operators' own parser.
HX_DataType ChosenByAttr(const AttrChoice& choice, const RtRUDo& layer) {
  if (choice.name == nullptr) return HX_Unknown;
  std::string name;
  std::unordered_map<std::string, Value> attrs;
  long value = 0;
  if (ParseOpConfig({layer.attr().func_name, layer.attr().lib_name}, name, attrs) &&
      attrs.find(choice.name) != attrs.end() && cpu_op::ReadAttribute(attrs, choice.name, &value) &&
      value == choice.value) {
    return choice.if_equal;
  }
  return choice.otherwise;
}

bool CheckLayer(const RtGraphConstProperty& g, int32_t index, const RtRUDo& layer, const std::string& graph_name,
                const std::string& in) {
  KeyTypes key;
  if (!ParseKey(layer.Key(), &key)) return true;
  const Rule* rule = RuleOf(key.op);
  if (rule == nullptr) {
    cerror("%s graph cannot run: op index %d%s runs operator %s, which has no element-type rule!", graph_name.c_str(),
           index, in.c_str(), layer.Key().c_str());
    return false;
  }
  LayerTypes lt{key, *rule, ChosenByAttr(rule->attr, layer)};
  const std::vector<std::string>& inputs = layer.GetInputNames();
  if (inputs.size() > 1) {
    auto it = g.layers_io_property.find(inputs[1]);
    if (it != g.layers_io_property.end()) lt.in1_code = it->second.data_type;
  }
  auto check = [&](const std::vector<std::string>& names, const std::vector<Arg>& args, Arg more,
                   const char* what) {
    for (size_t i = 0; i < names.size(); ++i) {
      const Arg arg = i < args.size() ? args[i] : more;
      auto it = g.layers_io_property.find(names[i]);
      if (arg == Arg::kAny || it == g.layers_io_property.end()) continue;
      const int32_t code = it->second.data_type;
      const std::string want = Mismatch(arg, lt, names[i], code);
      if (want.empty()) continue;
      cerror("%s graph cannot run: %s %s of op index %d%s is declared %s, but its operator %s %s %s!",
             graph_name.c_str(), what, names[i].c_str(), index, in.c_str(), ElementTypeName(code).c_str(),
             layer.Key().c_str(), std::strcmp(what, "input") == 0 ? "takes" : "makes", want.c_str());
      return false;
    }
    return true;
  };
  return check(inputs, rule->inputs, rule->more_inputs, "input") &&
         check(layer.GetOutputNames(), rule->outputs, rule->more_outputs, "output");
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
  return CheckGraphAndNested(property, [&graph_name](const RtGraphConstProperty& g, const std::string& in) {
    return CheckElementTypesOf(g, graph_name, in);
  });
}

}  // namespace rt_graph
