// Reading, checking and planning model descriptions, and writing the model
// file with the project's container writer.
#include "model_desc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace zno_build {

using nlohmann::json;

namespace {

// The graph document's op codes of the layers written here.
constexpr int32_t kOpReshape = 69;
constexpr int32_t kOpCpuOperator = 238;
constexpr int32_t kOpConst = 248;
constexpr int32_t kOpLoop = 244;
constexpr int32_t kOpSubgraph = 245;
constexpr int32_t kOpCondition = 246;
constexpr int32_t kOpBatchLoop = 272;
constexpr int32_t kOpHardware = 270;
// Addresses of the compiler's space that the runtime rebases (every region
// but the constants).
constexpr uint64_t kHwAddrBase = 0x20000000;
// Largest output of a copy layer: its coverage is checked byte by byte.
constexpr int64_t kMaxCopyOutputBytes = int64_t{1} << 24;
constexpr uint64_t kScratchPadBytes = 0x800000;


const ElementType kTypes[] = {
    {"bool", 0, 1},    {"uint8", 1, 1},   {"uint16", 2, 2},   {"float32", 3, 4}, {"uint32", 4, 4}, {"uint64", 8, 8},
    {"int8", 33, 1},   {"int16", 34, 2},  {"float64", 35, 8}, {"int32", 36, 4},  {"int64", 40, 8},
};

// How an operator's output element type follows from its inputs.
enum class OutType { kSame, kBool };
// Which element types an operator takes.
enum class InTypes { kAny, kNoBool, kBoolOnly };

struct OpInfo {
  const char* name;
  OutType out;
  InTypes in;
};

// The broadcasting binary operators of the operator library: two inputs of
// one element type, one output of the broadcast shape.
const OpInfo kBinaryOps[] = {
    {"Add", OutType::kSame, InTypes::kNoBool},     {"Sub", OutType::kSame, InTypes::kNoBool},
    {"Mul", OutType::kSame, InTypes::kNoBool},     {"RealDiv", OutType::kSame, InTypes::kNoBool},
    {"RealMod", OutType::kSame, InTypes::kNoBool}, {"TruncDiv", OutType::kSame, InTypes::kNoBool},
    {"Maximum", OutType::kSame, InTypes::kAny},    {"Minimum", OutType::kSame, InTypes::kAny},
    {"EQ", OutType::kBool, InTypes::kAny},         {"GT", OutType::kBool, InTypes::kAny},
    {"LT", OutType::kBool, InTypes::kAny},         {"And", OutType::kSame, InTypes::kBoolOnly},
};

const OpInfo* FindBinaryOp(const std::string& name) {
  for (const auto& op : kBinaryOps)
    if (name == op.name) return &op;
  return nullptr;
}

[[noreturn]] void Fail(const std::string& message) { throw DescriptionError(message); }

std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

int64_t ElementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;  // bounded by the checks of ReadShape
  return n;
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Members of `object` outside `allowed` are errors: a misspelt key would
// otherwise be dropped without a word.
void CheckKeys(const json& object, std::initializer_list<const char*> allowed, const std::string& where) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* k : allowed) known = known || it.key() == k;
    if (!known) Fail(where + ": unknown key " + Quoted(it.key()));
  }
}

const json& Member(const json& object, const char* key, const std::string& where) {
  if (!object.contains(key)) Fail(where + ": missing " + Quoted(key));
  return object.at(key);
}

std::string ReadName(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where + ": a tensor name must be a string");
  const std::string name = v.get<std::string>();
  if (name.empty()) Fail(where + ": empty tensor name");
  return name;
}

std::vector<std::string> ReadNames(const json& v, const std::string& where) {
  if (!v.is_array()) Fail(where + ": expected an array of tensor names");
  std::vector<std::string> names;
  for (const auto& e : v) names.push_back(ReadName(e, where));
  return names;
}

const ElementType* ReadType(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where + ": \"dtype\" must be a string");
  const ElementType* t = FindElementType(v.get<std::string>());
  if (t == nullptr) {
    Fail(where + ": unknown element type " + Quoted(v.get<std::string>()) + " (known: " + ElementTypeNames() + ")");
  }
  return t;
}

// Whether a shape may hold no element: a graph input's (and so an output
// the description declares) may be empty, and its readers then give empty
// values too; a constant or a hardware layer's output holds bytes.
enum class Zero { kRefused, kAllowed };

// A shape of positive dimensions (or of dimensions of at least 0 where the
// shape may be empty) whose byte size stays below kMaxTensorBytes.
std::vector<int64_t> ReadShape(const json& v, const ElementType& type, const std::string& where,
                               Zero zero = Zero::kRefused) {
  if (!v.is_array()) Fail(where + ": \"shape\" must be an array of dimensions");
  if (v.size() > kMaxRank) Fail(where + ": rank " + std::to_string(v.size()) + " above " + std::to_string(kMaxRank));
  const int64_t least = zero == Zero::kAllowed ? 0 : 1;
  std::vector<int64_t> shape;
  // The bound counts a zero dimension as 1: an empty shape's other
  // dimensions stay as small as a tensor's, so that the shapes made from it
  // (broadcasts, gathers) are counted without overflow too.
  int64_t bytes = type.size;
  for (const auto& d : v) {
    if (!d.is_number_integer() || d.get<int64_t>() < least) {
      Fail(where + (zero == Zero::kAllowed ? ": dimensions must be integers of at least 0"
                                           : ": dimensions must be integers of at least 1"));
    }
    const int64_t dim = d.get<int64_t>();
    const int64_t counted = std::max<int64_t>(dim, 1);
    if (counted > kMaxTensorBytes / bytes) Fail(where + ": tensor larger than " + std::to_string(kMaxTensorBytes) + " bytes");
    bytes *= counted;
    shape.push_back(dim);
  }
  return shape;
}

// Bytes of a shape made by an operator from bounded shapes, or a failure
// when they pass kMaxTensorBytes (a zero dimension counted as 1 for the
// bound, as in ReadShape).
int64_t MadeShapeBytes(const std::vector<int64_t>& shape, int64_t element, const std::string& where) {
  int64_t bound = element;
  bool empty = false;
  for (int64_t d : shape) {
    const int64_t counted = std::max<int64_t>(d, 1);
    if (counted > kMaxTensorBytes / bound) Fail(where + ": output larger than " + std::to_string(kMaxTensorBytes) + " bytes");
    bound *= counted;
    empty = empty || d == 0;
  }
  return empty ? 0 : bound;
}

// numpy broadcasting of two shapes.
bool Broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b, std::vector<int64_t>& out) {
  const size_t rank = std::max(a.size(), b.size());
  out.assign(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    out[i] = da == 1 ? db : da;
  }
  return true;
}

// ---- constant values ------------------------------------------------------------

void FlattenValues(const json& v, std::vector<const json*>& out) {
  if (v.is_array()) {
    for (const auto& e : v) FlattenValues(e, out);
  } else {
    out.push_back(&v);
  }
}

template <typename T>
void Append(std::string& data, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the die is little-endian, as the hosts are
  data.append(bytes, sizeof(T));
}

// One element of a constant: JSON numbers (integers only for integer
// types, exactly representable in the type), true/false for bool, and
// "nan", "inf", "-inf" for floats.
void AppendValue(std::string& data, const ElementType& type, const json& v, const std::string& where) {
  const std::string code_name = type.name;
  if (type.code == 3 || type.code == 35) {
    double d = 0;
    if (v.is_number()) {
      d = v.get<double>();
    } else if (v.is_string() && (v == "nan" || v == "inf" || v == "-inf")) {
      const std::string s = v.get<std::string>();
      d = s == "nan" ? std::numeric_limits<double>::quiet_NaN()
                     : (s == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    } else {
      Fail(where + ": " + v.dump() + " is no " + code_name + " value");
    }
    if (type.code == 3) {
      // Finite values beyond the float range have no float32 value.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
        Fail(where + ": " + v.dump() + " is out of range for float32");
      }
      Append(data, static_cast<float>(d));
    } else {
      Append(data, d);
    }
    return;
  }
  if (type.code == 0) {
    if (v.is_boolean()) {
      Append<uint8_t>(data, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) {
      Append<uint8_t>(data, static_cast<uint8_t>(v.get<int64_t>()));
    } else {
      Fail(where + ": " + v.dump() + " is no bool value (true, false, 0 or 1)");
    }
    return;
  }
  if (!v.is_number_integer()) Fail(where + ": " + v.dump() + " is no " + code_name + " value");
  const bool is_unsigned = v.is_number_unsigned();
  const uint64_t u = is_unsigned ? v.get<uint64_t>() : 0;
  const int64_t s = is_unsigned ? 0 : v.get<int64_t>();
  auto in_range = [&](int64_t lo, uint64_t hi) {
    if (is_unsigned) return u <= hi;
    return s >= lo && (s < 0 || static_cast<uint64_t>(s) <= hi);
  };
  bool ok = false;
  switch (type.code) {
    case 1: ok = in_range(0, UINT8_MAX); if (ok) Append<uint8_t>(data, static_cast<uint8_t>(is_unsigned ? u : s)); break;
    case 2: ok = in_range(0, UINT16_MAX); if (ok) Append<uint16_t>(data, static_cast<uint16_t>(is_unsigned ? u : s)); break;
    case 4: ok = in_range(0, UINT32_MAX); if (ok) Append<uint32_t>(data, static_cast<uint32_t>(is_unsigned ? u : s)); break;
    case 8: ok = in_range(0, UINT64_MAX); if (ok) Append<uint64_t>(data, is_unsigned ? u : static_cast<uint64_t>(s)); break;
    case 33: ok = in_range(INT8_MIN, INT8_MAX); if (ok) Append<int8_t>(data, static_cast<int8_t>(is_unsigned ? u : s)); break;
    case 34: ok = in_range(INT16_MIN, INT16_MAX); if (ok) Append<int16_t>(data, static_cast<int16_t>(is_unsigned ? u : s)); break;
    case 36: ok = in_range(INT32_MIN, INT32_MAX); if (ok) Append<int32_t>(data, static_cast<int32_t>(is_unsigned ? u : s)); break;
    case 40: ok = in_range(INT64_MIN, INT64_MAX); if (ok) Append<int64_t>(data, is_unsigned ? static_cast<int64_t>(u) : s); break;
    default: break;
  }
  if (!ok) Fail(where + ": " + v.dump() + " is out of range for " + code_name);
}

// The bytes of a constant from "values" (flat or nested, exactly one value
// per element) or "fill" ({"value": v} or {"start": s, "step": d}).
std::string ConstantData(const json& c, const Tensor& t, const std::string& where) {
  const bool has_values = c.contains("values");
  const bool has_fill = c.contains("fill");
  if (has_values == has_fill) Fail(where + ": give exactly one of \"values\" and \"fill\"");
  const int64_t count = ElementCount(t.shape);
  std::string data;
  data.reserve(static_cast<size_t>(t.bytes));
  if (has_values) {
    std::vector<const json*> flat;
    FlattenValues(c.at("values"), flat);
    if (static_cast<int64_t>(flat.size()) != count) {
      Fail(where + ": " + std::to_string(flat.size()) + " values for shape " + ShapeText(t.shape) + " (" +
           std::to_string(count) + " elements)");
    }
    for (const json* v : flat) AppendValue(data, *t.type, *v, where);
    return data;
  }
  const json& fill = c.at("fill");
  if (!fill.is_object()) Fail(where + ": \"fill\" must be an object");
  CheckKeys(fill, {"value", "start", "step"}, where + " fill");
  if (fill.contains("value")) {
    if (fill.contains("start") || fill.contains("step")) Fail(where + ": fill has either \"value\" or \"start\"/\"step\"");
    std::string one;
    AppendValue(one, *t.type, fill.at("value"), where);
    for (int64_t i = 0; i < count; ++i) data += one;
    return data;
  }
  if (!fill.contains("start") || !fill.contains("step")) Fail(where + ": fill needs \"value\" or \"start\" and \"step\"");
  const json& start = fill.at("start");
  const json& step = fill.at("step");
  const bool is_float = t.type->code == 3 || t.type->code == 35;
  if (is_float) {
    if (!start.is_number() || !step.is_number()) Fail(where + ": fill start and step must be numbers");
    // start + i * step in double, then rounded to the element type.
    for (int64_t i = 0; i < count; ++i) {
      const double v = start.get<double>() + static_cast<double>(i) * step.get<double>();
      AppendValue(data, *t.type, json(v), where);
    }
    return data;
  }
  if (t.type->code == 0) Fail(where + ": a bool constant is filled with \"value\" or given \"values\"");
  if (!start.is_number_integer() || !step.is_number_integer()) {
    Fail(where + ": fill start and step of an integer constant must be integers");
  }
  const int64_t s0 = start.get<int64_t>();
  const int64_t d = step.get<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    int64_t prod = 0, v = 0;
    if (__builtin_mul_overflow(i, d, &prod) || __builtin_add_overflow(s0, prod, &v)) {
      Fail(where + ": fill leaves the 64-bit range");
    }
    AppendValue(data, *t.type, json(v), where);
  }
  return data;
}

// ---- attributes ------------------------------------------------------------------

// Attribute names and text values end up in the operator's attribute text,
// whose separators they must not contain.
bool PlainText(const std::string& s, bool name) {
  for (char ch : s) {
    if (ch == ';' || ch == '"' || (name && (ch == ':' || ch == '=' || ch == '[' || ch == ']'))) return false;
  }
  return !name || !s.empty();
}

// The operator attribute text of a description's "attributes" object:
// integers "I:", floats "F:", booleans "B:", strings "S:", integer lists "A:".
std::string AttributeString(const json& attrs, const std::set<std::string>& allowed, const std::string& where) {
  if (!attrs.is_object()) Fail(where + ": \"attributes\" must be an object");
  std::string text;
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    const std::string& name = it.key();
    if (allowed.count(name) == 0) Fail(where + ": unknown attribute " + Quoted(name));
    if (!PlainText(name, true)) Fail(where + ": attribute name " + Quoted(name) + " holds a separator");
    const json& v = it.value();
    std::string item;
    if (v.is_boolean()) {
      item = "B:" + name + "=" + (v.get<bool>() ? "true" : "false");
    } else if (v.is_number_integer()) {
      item = "I:" + name + "=" + v.dump();
    } else if (v.is_number_float()) {
      item = "F:" + name + "=" + v.dump();
    } else if (v.is_string()) {
      if (!PlainText(v.get<std::string>(), false)) Fail(where + ": attribute " + Quoted(name) + " holds a separator");
      item = "S:" + name + "=\"" + v.get<std::string>() + "\"";
    } else if (v.is_array()) {
      item = "A:" + name + "=[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_number_integer()) Fail(where + ": list attribute " + Quoted(name) + " takes integers only");
        item += (i ? "," : "") + v[i].dump();
      }
      item += "]";
    } else {
      Fail(where + ": attribute " + Quoted(name) + " has no usable value");
    }
    text += (text.empty() ? "" : ";") + item;
  }
  return text;
}

// ---- description ------------------------------------------------------------------

class Parser {
 public:
  // depth 0 reads a whole description, deeper levels the nested graphs of
  // loops and conditions. Nested graphs read the main graph's constant data
  // and hardware temporary memory (the runtime gives them no areas of their
  // own), so their hardware layers place constants in `root`'s data.
  explicit Parser(int depth = 0, Model* root = nullptr) : depth_(depth), root_(root) {
    model_.nested = depth > 0;
  }

  Model Run(const json& d) {
    if (!d.is_object()) Fail("the description must be a JSON object");
    if (depth_ > 0) {
      CheckKeys(d, {"comment", "inputs", "outputs", "constants", "layers"}, "description");
    } else {
      CheckKeys(d, {"name", "comment", "inputs", "outputs", "constants", "layers"}, "description");
    }
    if (d.contains("name")) {
      if (!d.at("name").is_string()) Fail("description: \"name\" must be a string");
      model_.name = d.at("name").get<std::string>();
    }
    ReadInputs(Member(d, "inputs", "description"));
    if (d.contains("constants")) ReadConstants(d.at("constants"));
    ReadLayers(Member(d, "layers", "description"));
    ReadOutputs(Member(d, "outputs", "description"));
    Plan();
    return std::move(model_);
  }

 private:
  void AddTensor(Tensor t, const std::string& where) {
    if (model_.tensors.count(t.name) != 0) Fail(where + ": duplicate tensor name " + Quoted(t.name));
    t.root = t.name;
    model_.tensors.emplace(t.name, std::move(t));
  }

  const Tensor& Find(const std::string& name, const std::string& where) const {
    auto it = model_.tensors.find(name);
    if (it == model_.tensors.end()) Fail(where + ": unknown tensor " + Quoted(name));
    if (it->second.hands_on_input) {
      Fail(where + ": " + Quoted(name) + " is an input its nested graph hands on; use that input instead");
    }
    return it->second;
  }

  void ReadInputs(const json& inputs) {
    if (!inputs.is_array() || inputs.empty()) Fail("description: \"inputs\" must be a non-empty array");
    for (size_t i = 0; i < inputs.size(); ++i) {
      const json& in = inputs[i];
      std::string where = "input " + std::to_string(i);
      if (!in.is_object()) Fail(where + ": expected an object");
      Tensor t;
      t.name = ReadName(Member(in, "name", where), where);
      where = "input " + Quoted(t.name);
      CheckKeys(in, {"name", "dtype", "shape"}, where);
      t.kind = TensorKind::kInput;
      t.type = ReadType(Member(in, "dtype", where), where);
      t.shape = ReadShape(Member(in, "shape", where), *t.type, where, Zero::kAllowed);
      t.bytes = ElementCount(t.shape) * t.type->size;
      model_.input_names.push_back(t.name);
      AddTensor(std::move(t), where);
    }
  }

  void ReadConstants(const json& constants) {
    if (!constants.is_array()) Fail("description: \"constants\" must be an array");
    for (size_t i = 0; i < constants.size(); ++i) {
      const json& c = constants[i];
      std::string where = "constant " + std::to_string(i);
      if (!c.is_object()) Fail(where + ": expected an object");
      Tensor t;
      t.name = ReadName(Member(c, "name", where), where);
      where = "constant " + Quoted(t.name);
      CheckKeys(c, {"name", "dtype", "shape", "values", "fill"}, where);
      t.kind = TensorKind::kConstant;
      t.type = ReadType(Member(c, "dtype", where), where);
      t.shape = ReadShape(Member(c, "shape", where), *t.type, where);
      t.bytes = ElementCount(t.shape) * t.type->size;
      t.data = ConstantData(c, t, where);
      if (static_cast<int64_t>(t.data.size()) != t.bytes) Fail(where + ": data size differs from its shape");
      model_.constant_names.push_back(t.name);
      AddTensor(std::move(t), where);
    }
  }

  void ReadLayers(const json& layers) {
    if (!layers.is_array() || layers.empty()) Fail("description: \"layers\" must be a non-empty array");
    for (size_t i = 0; i < layers.size(); ++i) {
      const json& l = layers[i];
      std::string where = "layer " + std::to_string(i);
      if (!l.is_object()) Fail(where + ": expected an object");
      const json& op = Member(l, "op", where);
      if (!op.is_string()) Fail(where + ": \"op\" must be a string");
      Layer layer;
      layer.op = op.get<std::string>();
      where += " (" + layer.op + ")";
      layer.inputs = ReadNames(Member(l, "inputs", where), where);
      layer.outputs = ReadNames(Member(l, "outputs", where), where);
      if (layer.op == "Loop") {
        CheckKeys(l, {"op", "inputs", "outputs", "body", "comment"}, where);
        ReadLoop(l, layer, where);
        model_.layers.push_back(std::move(layer));
        continue;
      }
      if (layer.op == "Condition") {
        CheckKeys(l, {"op", "inputs", "outputs", "then", "else", "comment"}, where);
        ReadCondition(l, layer, where);
        model_.layers.push_back(std::move(layer));
        continue;
      }
      if (layer.op == "BatchLoop") {
        CheckKeys(l, {"op", "inputs", "outputs", "body", "comment"}, where);
        ReadBatchLoop(l, layer, where);
        model_.layers.push_back(std::move(layer));
        continue;
      }
      if (layer.op == "Subgraph") {
        CheckKeys(l, {"op", "inputs", "outputs", "body", "comment"}, where);
        ReadSubgraph(l, layer, where);
        model_.layers.push_back(std::move(layer));
        continue;
      }
      if (layer.outputs.size() != 1) Fail(where + ": takes exactly one output");
      if (layer.op == "M2M" || layer.op == "TE" || layer.op == "VE") {
        CheckKeys(l, {"op", "inputs", "outputs", "dtype", "shape", "engine", "copies", "blocks", "comment"}, where);
        ReadHardware(l, layer, where);
      } else if (layer.op == "Reshape") {
        CheckKeys(l, {"op", "inputs", "outputs", "shape", "comment"}, where);
        ReadReshape(l, layer, where);
      } else if (layer.op == "Gather") {
        CheckKeys(l, {"op", "inputs", "outputs", "attributes", "comment"}, where);
        ReadGather(l, layer, where);
      } else if (layer.op == "Transpose") {
        CheckKeys(l, {"op", "inputs", "outputs", "attributes", "comment"}, where);
        ReadTranspose(l, layer, where);
      } else if (layer.op == "Concat") {
        CheckKeys(l, {"op", "inputs", "outputs", "attributes", "comment"}, where);
        ReadConcat(l, layer, where);
      } else if (const OpInfo* info = FindBinaryOp(layer.op)) {
        CheckKeys(l, {"op", "inputs", "outputs", "attributes", "comment"}, where);
        ReadBinary(l, *info, layer, where);
      } else {
        Fail(where + ": unknown op " + Quoted(layer.op) + " (known: " + OperatorNames() + ")");
      }
      model_.layers.push_back(std::move(layer));
    }
  }

  // ---- Hardware layers --------------------------------------------------------------

  // The model whose constant data the graph's hardware layers read.
  Model& Root() { return root_ != nullptr ? *root_ : model_; }

  // Offset of a constant in the main graph's constant data, placed on first
  // use (names are this graph's).
  uint64_t ConstOffset(const Tensor& c) {
    auto it = model_.const_offset.find(c.name);
    if (it != model_.const_offset.end()) return it->second;
    std::string& blob = Root().const_blob;
    const uint64_t offset = AlignUp(blob.size(), kStaticAlignment);
    blob.resize(offset, '\0');
    blob += c.data;
    model_.const_offset[c.name] = offset;
    return offset;
  }

  static uint64_t Count(const json& v, const char* key, uint64_t fallback, uint64_t max, const std::string& where) {
    if (!v.contains(key)) return fallback;
    const json& n = v.at(key);
    if (!n.is_number_integer() || n.get<int64_t>() < 0 || static_cast<uint64_t>(n.get<int64_t>()) > max) {
      Fail(where + ": " + Quoted(key) + " must be an integer from 0 to " + std::to_string(max));
    }
    return static_cast<uint64_t>(n.get<int64_t>());
  }

  // A descriptor of the graph document: rows of row_bytes every pitch bytes.
  static json Descriptor(int flag, uint64_t addr, uint64_t row_bytes, uint64_t rows, uint64_t pitch) {
    return json{{"valid_", true}, {"addr_", addr}, {"len_", row_bytes}, {"loop_", rows - 1},
                {"stride_", rows > 1 ? pitch : 0}, {"data_flag", flag}};
  }

  // A descriptor over a tensor, constant or region of the layer, with its
  // binding name ("" for regions). Bytes [offset, offset + extent) of the
  // region must exist.
  json RegionDescriptor(const Layer& layer, const json& spec, const Tensor& out, uint64_t offset, uint64_t row_bytes,
                        uint64_t rows, uint64_t pitch, std::string* name, const std::string& where) {
    if (row_bytes == 0 || rows == 0) Fail(where + ": a transfer moves at least one row of one byte");
    if (rows > 1 && pitch < row_bytes) Fail(where + ": rows overlap (pitch below the row bytes)");
    const uint64_t extent = offset + (rows - 1) * (rows > 1 ? pitch : 0) + row_bytes;
    auto check = [&](uint64_t bytes, const std::string& what) {
      if (extent > bytes) {
        Fail(where + ": reaches byte " + std::to_string(extent) + " of " + what + " of " + std::to_string(bytes) +
             " bytes");
      }
    };
    name->clear();
    if (spec.contains("tensor") || spec.contains("constant")) {
      const bool constant = spec.contains("constant");
      const std::string n = ReadName(spec.at(constant ? "constant" : "tensor"), where);
      if (n == out.name) {
        if (constant) Fail(where + ": the layer's output is no constant");
        check(static_cast<uint64_t>(out.bytes), Quoted(n));
        *name = n;
        return Descriptor(4, kHwAddrBase + offset, row_bytes, rows, pitch);
      }
      if (std::find(layer.inputs.begin(), layer.inputs.end(), n) == layer.inputs.end()) {
        Fail(where + ": " + Quoted(n) + " is not an input of the layer");
      }
      const Tensor& t = Find(n, where);
      check(static_cast<uint64_t>(t.bytes), Quoted(n));
      *name = n;
      if (t.kind == TensorKind::kConstant) return Descriptor(1, ConstOffset(t) + offset, row_bytes, rows, pitch);
      if (constant) Fail(where + ": " + Quoted(n) + " is not a constant");
      return Descriptor(3, kHwAddrBase + offset, row_bytes, rows, pitch);
    }
    if (spec.contains("temp")) {
      const uint64_t base = Count(spec, "temp", 0, uint64_t{1} << 30, where);
      Root().hw_temp_bytes = std::max(Root().hw_temp_bytes, base + extent);
      return Descriptor(2, kHwAddrBase + base + offset, row_bytes, rows, pitch);
    }
    if (spec.contains("scratch")) {
      const uint64_t base = Count(spec, "scratch", 0, kScratchPadBytes, where);
      check(kScratchPadBytes - base, "the scratch pad");
      return Descriptor(5, kHwAddrBase + base + offset, row_bytes, rows, pitch);
    }
    Fail(where + ": a transfer names a \"tensor\", \"constant\", \"temp\" or \"scratch\" region");
  }

  // M2M: copies of rows from the layer's inputs or constants into its one
  // output, which they must cover exactly once. TE and VE: engine blocks
  // whose slots name tensors, constants or temporary memory (the engines
  // compute nothing here; only their records are checked).
  void ReadHardware(const json& l, Layer& layer, const std::string& where) {
    for (const auto& in : layer.inputs) Find(in, where);
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = ReadType(Member(l, "dtype", where), where);
    out.shape = ReadShape(Member(l, "shape", where), *out.type, where);
    out.bytes = ElementCount(out.shape) * out.type->size;
    if (layer.op == "M2M") {
      ReadCopies(l, layer, out, where);
    } else {
      ReadBlocks(l, layer, out, where);
    }
    AddLayerOutput(std::move(out), layer, where);
  }

  void ReadCopies(const json& l, Layer& layer, const Tensor& out, const std::string& where) {
    if (l.contains("blocks")) Fail(where + ": a copy layer has \"copies\", not \"blocks\"");
    if (out.bytes > kMaxCopyOutputBytes) Fail(where + ": copy output above " + std::to_string(kMaxCopyOutputBytes));
    int engine = 2;
    if (l.contains("engine")) {
      const json& e = l.at("engine");
      if (e != "tensor" && e != "vector") Fail(where + ": \"engine\" is \"tensor\" or \"vector\"");
      engine = e == "tensor" ? 1 : 2;
    }
    const json& copies = Member(l, "copies", where);
    if (!copies.is_array() || copies.empty()) Fail(where + ": \"copies\" must be a non-empty array");
    std::vector<bool> written(static_cast<size_t>(out.bytes), false);
    json records = json::array();
    const uint64_t max = static_cast<uint64_t>(kMaxTensorBytes);
    for (size_t i = 0; i < copies.size(); ++i) {
      const json& c = copies[i];
      const std::string at = where + " copy " + std::to_string(i);
      if (!c.is_object()) Fail(at + ": expected an object");
      CheckKeys(c, {"from", "offset", "row_bytes", "rows", "pitch", "to_offset", "to_pitch"}, at);
      const uint64_t row = Count(c, "row_bytes", 0, max, at), rows = Count(c, "rows", 1, max, at);
      const uint64_t pitch = Count(c, "pitch", row, max, at), to_pitch = Count(c, "to_pitch", row, max, at);
      const uint64_t offset = Count(c, "offset", 0, max, at), to_offset = Count(c, "to_offset", 0, max, at);
      const json& from = Member(c, "from", at);
      const std::string source = ReadName(from, at);
      json src_spec = {{Find(source, at).kind == TensorKind::kConstant ? "constant" : "tensor", source}};
      std::string in_name, out_name;
      json in = RegionDescriptor(layer, src_spec, out, offset, row, rows, pitch, &in_name, at);
      json o = RegionDescriptor(layer, json{{"tensor", out.name}}, out, to_offset, row, rows, to_pitch, &out_name, at);
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t b = 0; b < row; ++b) {
          const uint64_t k = to_offset + r * to_pitch + b;
          if (written[k]) Fail(at + ": writes output byte " + std::to_string(k) + " twice");
          written[k] = true;
        }
      }
      records.push_back({{"input_info_", in}, {"output_info_", o}, {"input_tensor_name_", in_name},
                         {"output_tensor_name_", out_name}});
    }
    if (std::find(written.begin(), written.end(), false) != written.end()) {
      Fail(where + ": the copies leave bytes of the output unwritten");
    }
    layer.hw_node = {{"type_", 5},
                     {"m2m_param_", {{"type_", engine}, {"m2m_params_", records}}}};
  }

  void ReadBlocks(const json& l, Layer& layer, const Tensor& out, const std::string& where) {
    if (l.contains("copies") || l.contains("engine")) Fail(where + ": engine blocks take \"blocks\" only");
    const bool te = layer.op == "TE";
    // Slot key, document field and the name field a tensor slot binds under.
    struct Slot {
      const char* key;
      const char* field;
      const char* name_field;  // null: the slot cannot name a tensor
    };
    static const Slot kTe[] = {{"input", "input_info_", "input_tensor_name_"},
                               {"coeff", "coeff_info_", "coeff_tensor_name_"},
                               {"bias", "bias_info_", "bias_tensor_name_"},
                               {"output", "output_info_", "output_tensor_name_"},
                               {"elmw", "elmw_info_", "elmw_tensor_name_"},
                               {"sreg", "sreg_info_", nullptr},
                               {"freg", "freg_info_", nullptr},
                               {"extra_input", "extra_input_info_", nullptr},
                               {"third_input", "third_input_info_", nullptr},
                               {"lut", "lut_info_", nullptr}};
    static const Slot kVe[] = {{"input", "input_info_", "input_tensor_name_"},
                               {"coeff", "coeff_info_", "coeff_tensor_name_"},
                               {"extra_coeff", "extra_coeff_info_", "coeff_tensor_name_"},
                               {"output", "output_info_", "output_tensor_name_"},
                               {"sreg", "sreg_info_", nullptr},
                               {"extra_input", "extra_input_info_", "elmw_tensor_name_"}};
    static const char* kFlags[] = {"last_block_preloaded", "preload_next_block", "coeff_too_large", "elmw_too_large",
                                   "is_bilinear", "load_coef_repeated", "load_input_first", "output_at_last"};
    const json& blocks = Member(l, "blocks", where);
    if (!blocks.is_array() || blocks.empty()) Fail(where + ": \"blocks\" must be a non-empty array");
    json params = json::array();
    for (size_t i = 0; i < blocks.size(); ++i) {
      const json& b = blocks[i];
      const std::string at = where + " block " + std::to_string(i);
      if (!b.is_object()) Fail(at + ": expected an object");
      CheckKeys(b, {"layer", "block", "module_en", "flags", "slots"}, at);
      json p = {{"layer_num_", Count(b, "layer", 0, 0xFFFFFFFF, at)},
                {"block_num_", Count(b, "block", i, 0xFFFFFFFF, at)},
                {"module_en_", Count(b, "module_en", 0, 0xFFFFFFFF, at)}};
      if (b.contains("flags")) {
        if (!te) Fail(at + ": vector-engine blocks have no flags");
        for (const auto& f : b.at("flags")) {
          const auto* known = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* k) { return f == k; });
          if (known == std::end(kFlags)) Fail(at + ": unknown flag " + f.dump());
          p[std::string(*known) + "_"] = true;
        }
      }
      const json& slots = Member(b, "slots", at);
      if (!slots.is_object() || slots.empty()) Fail(at + ": \"slots\" must be a non-empty object");
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        const Slot* slot = nullptr;
        const Slot* first = te ? std::begin(kTe) : std::begin(kVe);
        const Slot* last = te ? std::end(kTe) : std::end(kVe);
        for (const Slot* s = first; s != last; ++s) {
          if (it.key() == s->key) slot = s;
        }
        const std::string sat = at + " slot " + Quoted(it.key());
        if (slot == nullptr) Fail(sat + ": unknown slot");
        const json& spec = it.value();
        if (!spec.is_object()) Fail(sat + ": expected an object");
        CheckKeys(spec, {"tensor", "constant", "temp", "scratch", "offset", "row_bytes", "rows", "pitch"}, sat);
        uint64_t whole = 0;
        if (spec.contains("tensor") || spec.contains("constant")) {
          const std::string n = ReadName(spec.contains("tensor") ? spec.at("tensor") : spec.at("constant"), sat);
          whole = static_cast<uint64_t>(n == out.name ? out.bytes : Find(n, sat).bytes);
        }
        const uint64_t max = static_cast<uint64_t>(kMaxTensorBytes);
        const uint64_t row = Count(spec, "row_bytes", whole, max, sat), rows = Count(spec, "rows", 1, max, sat);
        std::string name;
        json d = RegionDescriptor(layer, spec, out, Count(spec, "offset", 0, max, sat), row, rows,
                                  Count(spec, "pitch", row, max, sat), &name, sat);
        const int flag = d.at("data_flag").get<int>();
        if (flag == 3 || flag == 4) {
          if (slot->name_field == nullptr) Fail(sat + ": this slot cannot read or write a tensor of the run");
          if (p.contains(slot->name_field) && p.at(slot->name_field) != name) {
            Fail(sat + ": its tensor differs from the other slot binding under " + slot->name_field);
          }
          p[slot->name_field] = name;
        }
        p[slot->field] = d;
      }
      params.push_back(std::move(p));
    }
    layer.hw_node = {{"type_", te ? 1 : 2}, {te ? "te_params_" : "ve_params_", params}};
  }

  // A nested graph of a control-flow layer, checked as a description of its
  // own.
  std::shared_ptr<Model> ReadBody(const json& body, const std::string& where) {
    if (depth_ + 1 > kMaxNesting) Fail(where + ": nested graphs deeper than " + std::to_string(kMaxNesting));
    try {
      return std::make_shared<Model>(Parser(depth_ + 1, &Root()).Run(body));
    } catch (const DescriptionError& e) {
      Fail(where + ": " + e.what());
    }
  }

  static bool IsInteger(const ElementType* t) { return t->code != 3 && t->code != 35 && t->code != 0; }

  // True when a layer of the graph reads the tensor.
  static bool Reads(const Model& m, const std::string& name) {
    for (const auto& l : m.layers)
      for (const auto& in : l.inputs)
        if (in == name) return true;
    return false;
  }

  // The op's outputs: element types and shapes of the first nested graph's
  // outputs; they take that graph's memory when the layer runs.
  void AddControlOutputs(Layer& layer, const Model& body, const std::string& where) {
    layer.index = static_cast<int32_t>(model_.layers.size() + 1);  // renumbered in Plan
    for (size_t k = 0; k < layer.outputs.size(); ++k) {
      const Tensor& b = body.tensors.at(body.output_names[k]);
      Tensor out;
      out.name = layer.outputs[k];
      out.kind = TensorKind::kLayerOutput;
      out.type = b.type;
      out.shape = b.shape;
      out.bytes = b.bytes;
      out.producer = layer.index;
      out.from_control = true;
      for (const auto& m : layer.bodies) {
        out.hands_on_input = out.hands_on_input || m->tensors.at(m->output_names[k]).kind == TensorKind::kInput;
      }
      AddTensor(std::move(out), where);
    }
  }

  // Loop: inputs loop_max, condition, start index, step (integers; the
  // condition may be bool) and the carried data; the body takes and gives
  // them all, data with unchanged types and shapes.
  void ReadLoop(const json& l, Layer& layer, const std::string& where) {
    const size_t n = layer.inputs.size();
    if (n < 5) Fail(where + ": takes loop_max, condition, start, step and at least one data input");
    if (layer.outputs.size() != n) Fail(where + ": gives one output per input");
    std::vector<const Tensor*> in;
    for (const auto& name : layer.inputs) in.push_back(&Find(name, where));
    for (size_t k : {0, 2, 3}) {
      if (!IsInteger(in[k]->type)) Fail(where + ": control " + Quoted(in[k]->name) + " must be an integer tensor");
    }
    if (!IsInteger(in[1]->type) && in[1]->type->code != 0) {
      Fail(where + ": condition " + Quoted(in[1]->name) + " must be an integer or bool tensor");
    }
    auto body = ReadBody(Member(l, "body", where), where + " body");
    const std::string bw = where + " body";
    if (body->input_names.size() != n || body->output_names.size() != n) {
      Fail(bw + ": takes and gives " + std::to_string(n) + " tensors, as the loop");
    }
    for (size_t k = 0; k < n; ++k) {
      const Tensor& bin = body->tensors.at(body->input_names[k]);
      const Tensor& bout = body->tensors.at(body->output_names[k]);
      if (bin.type != in[k]->type || bin.shape != in[k]->shape) {
        Fail(bw + ": input " + Quoted(bin.name) + " differs in type or shape from " + Quoted(in[k]->name));
      }
      if (bout.type != bin.type) Fail(bw + ": output " + Quoted(bout.name) + " differs in type from input " + Quoted(bin.name));
      // The next pass sees each output as the input of its position; only
      // the condition may change its shape, when no layer reads it.
      if (bout.shape != bin.shape && (k != 1 || Reads(*body, bin.name))) {
        Fail(bw + ": output " + Quoted(bout.name) + " differs in shape from input " + Quoted(bin.name));
      }
    }
    layer.bodies.push_back(body);
    layer.body_names.push_back(layer.outputs.back() + ".body");
    AddControlOutputs(layer, *body, where);
  }

  // Condition: the flag (integer or bool, element 0 decides) and the inputs
  // of both branches, which give outputs of the same types and shapes.
  void ReadCondition(const json& l, Layer& layer, const std::string& where) {
    const size_t n = layer.inputs.size();
    if (n < 2) Fail(where + ": takes the flag and at least one input");
    if (layer.outputs.empty()) Fail(where + ": gives at least one output");
    const Tensor& flag = Find(layer.inputs[0], where);
    if (!IsInteger(flag.type) && flag.type->code != 0) Fail(where + ": flag must be an integer or bool tensor");
    std::shared_ptr<Model> branches[2];
    const char* keys[2] = {"then", "else"};
    for (int b = 0; b < 2; ++b) {
      const std::string bw = where + " " + keys[b];
      branches[b] = ReadBody(Member(l, keys[b], where), bw);
      const Model& m = *branches[b];
      if (m.input_names.size() != n - 1 || m.output_names.size() != layer.outputs.size()) {
        Fail(bw + ": takes " + std::to_string(n - 1) + " inputs and gives " + std::to_string(layer.outputs.size()) +
             " outputs, as the condition");
      }
      for (size_t k = 1; k < n; ++k) {
        const Tensor& outer = Find(layer.inputs[k], where);
        const Tensor& inner = m.tensors.at(m.input_names[k - 1]);
        if (inner.type != outer.type || inner.shape != outer.shape) {
          Fail(bw + ": input " + Quoted(inner.name) + " differs in type or shape from " + Quoted(outer.name));
        }
      }
    }
    for (size_t k = 0; k < layer.outputs.size(); ++k) {
      const Tensor& a = branches[0]->tensors.at(branches[0]->output_names[k]);
      const Tensor& b = branches[1]->tensors.at(branches[1]->output_names[k]);
      if (a.type != b.type || a.shape != b.shape) {
        Fail(where + ": output " + std::to_string(k) + " differs in type or shape between then and else");
      }
    }
    for (int b = 0; b < 2; ++b) {
      layer.bodies.push_back(branches[b]);
      layer.body_names.push_back(layer.outputs.back() + "." + keys[b]);
    }
    AddControlOutputs(layer, *branches[0], where);
  }

  // Element 0 of an integer or bool constant, as the runtime reads a
  // control.
  static int64_t FirstElement(const Tensor& t) {
    const auto* b = reinterpret_cast<const unsigned char*>(t.data.data());
    uint64_t raw = 0;
    for (int64_t i = t.type->size - 1; i >= 0; --i) raw = raw << 8 | b[i];
    const bool is_signed = t.type->code >= 33;
    const int bits = static_cast<int>(t.type->size * 8);
    if (is_signed && bits < 64 && (raw >> (bits - 1)) != 0) raw |= ~uint64_t{0} << bits;
    return static_cast<int64_t>(raw);
  }

  // Batch loop: the controls loop_max, condition, start and step (integer
  // constants; the condition may be bool) and the batched inputs. The
  // controls are read once, so they fix the pass count P that sizes the
  // outputs: they must be constants. Pass j gives the body rows
  // [j*s, (j+1)*s) of each batched input (s = its first dimension / P) and
  // writes row j of each output, so every body output has first dimension 1
  // and the layer's output is the passes' outputs concatenated: [P, ...].
  void ReadBatchLoop(const json& l, Layer& layer, const std::string& where) {
    const size_t n = layer.inputs.size();
    if (n < 5) Fail(where + ": takes loop_max, condition, start, step and at least one batched input");
    if (layer.outputs.empty()) Fail(where + ": gives at least one output");
    std::vector<const Tensor*> in;
    for (const auto& name : layer.inputs) in.push_back(&Find(name, where));
    int64_t c[4];
    for (size_t k = 0; k < 4; ++k) {
      const bool integer = IsInteger(in[k]->type) || (k == 1 && in[k]->type->code == 0);
      if (!integer || in[k]->kind != TensorKind::kConstant) {
        Fail(where + ": control " + Quoted(in[k]->name) + " must be an integer constant" +
             (k == 1 ? " (or bool)" : "") + ": the controls fix the pass count");
      }
      c[k] = FirstElement(*in[k]);
    }
    int64_t loop_max = c[0];
    const int64_t condition = c[1], start = c[2], step = c[3];
    if (in[4]->shape.empty()) Fail(where + ": batched input " + Quoted(in[4]->name) + " has no first dimension");
    // The largest value stands for the first dimension of the first batched input.
    if (loop_max == std::numeric_limits<int64_t>::max()) loop_max = in[4]->shape[0];
    if (condition == 0 || start < 0 || step <= 0 || start >= loop_max) {
      Fail(where + ": controls loop_max " + std::to_string(c[0]) + ", condition " + std::to_string(condition) +
           ", start " + std::to_string(start) + ", step " + std::to_string(step) + " run no pass");
    }
    const int64_t passes = (loop_max - start - 1) / step + 1;  // no overflow: loop_max - start >= 1
    auto body = ReadBody(Member(l, "body", where), where + " body");
    const std::string bw = where + " body";
    if (body->input_names.size() != n || body->output_names.size() != layer.outputs.size()) {
      Fail(bw + ": takes " + std::to_string(n) + " inputs and gives " + std::to_string(layer.outputs.size()) +
           " outputs, as the batch loop");
    }
    for (size_t k = 0; k < n; ++k) {
      const Tensor& bin = body->tensors.at(body->input_names[k]);
      std::vector<int64_t> want = in[k]->shape;
      if (k >= 4) {
        if (want.empty() || want[0] < passes) {
          Fail(where + ": batched input " + Quoted(in[k]->name) + " has fewer rows than the " +
               std::to_string(passes) + " passes");
        }
        want[0] /= passes;
      } else if (Reads(*body, bin.name)) {
        // The runtime binds only the batched inputs of the body.
        Fail(bw + ": control input " + Quoted(bin.name) + " is never given to the body; no layer may read it");
      }
      if (bin.type != in[k]->type || bin.shape != want) {
        Fail(bw + ": input " + Quoted(bin.name) + " must be " + in[k]->type->name + " " + ShapeText(want) +
             (k >= 4 ? " (one pass's slice of " + Quoted(in[k]->name) + ")" : " (as " + Quoted(in[k]->name) + ")"));
      }
    }
    for (size_t k = 0; k < layer.outputs.size(); ++k) {
      const Tensor& bout = body->tensors.at(body->output_names[k]);
      if (bout.kind != TensorKind::kLayerOutput || bout.from_control) {
        Fail(bw + ": output " + Quoted(bout.name) + " must be made by an operator of the body");
      }
      if (bout.shape.empty() || bout.shape[0] != 1) {
        Fail(bw + ": output " + Quoted(bout.name) + " must have first dimension 1 (each pass writes one row of " +
             Quoted(layer.outputs[k]) + ")");
      }
    }
    layer.bodies.push_back(body);
    layer.body_names.push_back(layer.outputs.back() + ".body");
    AddControlOutputs(layer, *body, where);
    for (const auto& name : layer.outputs) {
      Tensor& t = model_.tensors.at(name);
      t.shape[0] = passes;
      t.bytes = ElementCount(t.shape) * t.type->size;
    }
  }

  // Subgraph: the body takes the layer's inputs by position and its outputs
  // are the layer's.
  void ReadSubgraph(const json& l, Layer& layer, const std::string& where) {
    const size_t n = layer.inputs.size();
    if (n < 1) Fail(where + ": takes at least one input");
    if (layer.outputs.empty()) Fail(where + ": gives at least one output");
    auto body = ReadBody(Member(l, "body", where), where + " body");
    const std::string bw = where + " body";
    if (body->input_names.size() != n || body->output_names.size() != layer.outputs.size()) {
      Fail(bw + ": takes " + std::to_string(n) + " inputs and gives " + std::to_string(layer.outputs.size()) +
           " outputs, as the subgraph");
    }
    for (size_t k = 0; k < n; ++k) {
      const Tensor& outer = Find(layer.inputs[k], where);
      const Tensor& inner = body->tensors.at(body->input_names[k]);
      if (inner.type != outer.type || inner.shape != outer.shape) {
        Fail(bw + ": input " + Quoted(inner.name) + " differs in type or shape from " + Quoted(outer.name));
      }
    }
    layer.bodies.push_back(body);
    layer.body_names.push_back(layer.outputs.back() + ".body");
    AddControlOutputs(layer, *body, where);
  }

  void ReadBinary(const json& l, const OpInfo& info, Layer& layer, const std::string& where) {
    if (layer.inputs.size() != 2) Fail(where + ": takes exactly two inputs");
    const Tensor& a = Find(layer.inputs[0], where);
    const Tensor& b = Find(layer.inputs[1], where);
    if (a.type != b.type) {
      Fail(where + ": inputs " + Quoted(a.name) + " (" + a.type->name + ") and " + Quoted(b.name) + " (" +
           b.type->name + ") differ in element type");
    }
    if (info.in == InTypes::kNoBool && a.type->code == 0) Fail(where + ": does not take bool tensors");
    if (info.in == InTypes::kBoolOnly && a.type->code != 0) Fail(where + ": takes bool tensors only");
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = info.out == OutType::kBool ? FindElementType("bool") : a.type;
    if (!Broadcast(a.shape, b.shape, out.shape)) {
      Fail(where + ": shapes " + ShapeText(a.shape) + " of " + Quoted(a.name) + " and " + ShapeText(b.shape) + " of " +
           Quoted(b.name) + " do not broadcast");
    }
    // Each input is bounded, their broadcast is not: multiply with a check.
    out.bytes = MadeShapeBytes(out.shape, out.type->size, where);
    if (l.contains("attributes")) layer.attr_string = AttributeString(l.at("attributes"), {}, where);
    AddLayerOutput(std::move(out), layer, where);
  }

  // Gather: whole slices of the data along "axis" (default 0, negative
  // counts from the end) picked by an int32 or int64 index tensor, whose
  // shape takes the axis's place in the output.
  void ReadGather(const json& l, Layer& layer, const std::string& where) {
    if (layer.inputs.size() != 2) Fail(where + ": takes exactly two inputs (data, indices)");
    const Tensor& data = Find(layer.inputs[0], where);
    const Tensor& indices = Find(layer.inputs[1], where);
    if (indices.type->code != 36 && indices.type->code != 40) Fail(where + ": indices must be int32 or int64");
    const int64_t rank = static_cast<int64_t>(data.shape.size());
    int64_t axis = 0;
    json attrs = l.contains("attributes") ? l.at("attributes") : json::object();
    if (!attrs.is_object()) Fail(where + ": \"attributes\" must be an object");
    if (attrs.contains("axis")) {
      if (!attrs.at("axis").is_number_integer()) Fail(where + ": \"axis\" must be an integer");
      axis = attrs.at("axis").get<int64_t>();
    }
    if (axis < -rank || axis >= rank) Fail(where + ": axis " + std::to_string(axis) + " outside the data's rank");
    if (axis < 0) axis += rank;
    attrs["axis"] = axis;
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = data.type;
    out.shape.assign(data.shape.begin(), data.shape.begin() + axis);
    out.shape.insert(out.shape.end(), indices.shape.begin(), indices.shape.end());
    out.shape.insert(out.shape.end(), data.shape.begin() + axis + 1, data.shape.end());
    if (out.shape.size() > kMaxRank) Fail(where + ": output rank above " + std::to_string(kMaxRank));
    out.bytes = MadeShapeBytes(out.shape, out.type->size, where);
    layer.attr_string = AttributeString(attrs, {"axis"}, where);
    AddLayerOutput(std::move(out), layer, where);
  }

  // The element types an operator family of the registry has kernels for;
  // another type would be refused when the model loads.
  static void CheckKernelType(const Tensor& t, bool wide_unsigned, const std::string& where) {
    const int32_t c = t.type->code;
    if (c == 0 || (!wide_unsigned && (c == 4 || c == 8))) {
      Fail(where + ": " + Quoted(t.name) + " is " + t.type->name + ", which the operator does not take");
    }
  }

  // Transpose: the axes of one tensor reordered by "perm" (output axis k is
  // input axis perm[k]; default: the axes reversed, as numpy's).
  void ReadTranspose(const json& l, Layer& layer, const std::string& where) {
    if (layer.inputs.size() != 1) Fail(where + ": takes exactly one input");
    const Tensor& data = Find(layer.inputs[0], where);
    CheckKernelType(data, false, where);
    const size_t rank = data.shape.size();
    if (rank == 0) Fail(where + ": input " + Quoted(data.name) + " has no axes");
    json attrs = l.contains("attributes") ? l.at("attributes") : json::object();
    if (!attrs.is_object()) Fail(where + ": \"attributes\" must be an object");
    std::vector<int64_t> perm;
    if (attrs.contains("perm")) {
      const json& p = attrs.at("perm");
      if (!p.is_array()) Fail(where + ": \"perm\" must be an array of axes");
      for (const json& a : p) {
        if (!a.is_number_integer()) Fail(where + ": \"perm\" must be an array of axes");
        perm.push_back(a.get<int64_t>());
      }
    } else {
      for (size_t k = rank; k > 0; --k) perm.push_back(static_cast<int64_t>(k - 1));
    }
    std::vector<bool> seen(rank, false);
    bool ok = perm.size() == rank;
    for (size_t k = 0; ok && k < perm.size(); ++k) {
      ok = perm[k] >= 0 && perm[k] < static_cast<int64_t>(rank) && !seen[static_cast<size_t>(perm[k])];
      if (ok) seen[static_cast<size_t>(perm[k])] = true;
    }
    if (!ok) Fail(where + ": \"perm\" must order the " + std::to_string(rank) + " axes of the input, each once");
    attrs["perm"] = perm;
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = data.type;
    for (int64_t a : perm) out.shape.push_back(data.shape[static_cast<size_t>(a)]);
    out.bytes = MadeShapeBytes(out.shape, out.type->size, where);
    layer.attr_string = AttributeString(attrs, {"perm"}, where);
    AddLayerOutput(std::move(out), layer, where);
  }

  // Concat: two or more tensors of one type and rank joined along "axis"
  // (default 0, negative counts from the end); every other dimension agrees.
  void ReadConcat(const json& l, Layer& layer, const std::string& where) {
    if (layer.inputs.size() < 2) Fail(where + ": takes two inputs or more");
    const Tensor& first = Find(layer.inputs[0], where);
    CheckKernelType(first, true, where);
    const int64_t rank = static_cast<int64_t>(first.shape.size());
    if (rank == 0) Fail(where + ": input " + Quoted(first.name) + " has no axes");
    json attrs = l.contains("attributes") ? l.at("attributes") : json::object();
    if (!attrs.is_object()) Fail(where + ": \"attributes\" must be an object");
    int64_t axis = 0;
    if (attrs.contains("axis")) {
      if (!attrs.at("axis").is_number_integer()) Fail(where + ": \"axis\" must be an integer");
      axis = attrs.at("axis").get<int64_t>();
    }
    if (axis < -rank || axis >= rank) Fail(where + ": axis " + std::to_string(axis) + " outside the inputs' rank");
    if (axis < 0) axis += rank;
    attrs["axis"] = axis;
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = first.type;
    out.shape = first.shape;
    for (size_t i = 1; i < layer.inputs.size(); ++i) {
      const Tensor& t = Find(layer.inputs[i], where);
      if (t.type != first.type) Fail(where + ": " + Quoted(t.name) + " is not of the type of " + Quoted(first.name));
      bool fits = t.shape.size() == first.shape.size();
      for (int64_t k = 0; fits && k < rank; ++k) fits = k == axis || t.shape[k] == first.shape[k];
      if (!fits) Fail(where + ": " + Quoted(t.name) + " does not fit " + Quoted(first.name) + " but along the axis");
      out.shape[axis] += t.shape[axis];
    }
    out.bytes = MadeShapeBytes(out.shape, out.type->size, where);
    layer.attr_string = AttributeString(attrs, {"axis"}, where);
    AddLayerOutput(std::move(out), layer, where);
  }

  void ReadReshape(const json& l, Layer& layer, const std::string& where) {
    if (layer.inputs.size() != 1) Fail(where + ": takes exactly one input");
    const Tensor& in = Find(layer.inputs[0], where);
    const Tensor& root = model_.tensors.at(in.root);
    if (root.kind == TensorKind::kConstant) {
      Fail(where + ": input " + Quoted(in.name) + " is a constant; give the constant its final shape instead");
    }
    if (root.from_control) {
      Fail(where + ": input " + Quoted(in.name) + " is an output of a control-flow layer; reshape inside its graph");
    }
    const json& s = Member(l, "shape", where);
    if (!s.is_array() || s.size() > kMaxRank) Fail(where + ": \"shape\" must be an array of at most 8 dimensions");
    std::vector<int64_t> target;
    int wildcard = -1;
    int64_t known = 1;
    for (size_t i = 0; i < s.size(); ++i) {
      if (!s[i].is_number_integer()) Fail(where + ": dimensions must be integers");
      const int64_t d = s[i].get<int64_t>();
      if (d == -1 && wildcard < 0) {
        wildcard = static_cast<int>(i);
      } else if (d < 1) {
        Fail(where + ": dimensions must be at least 1 (one may be -1)");
      } else {
        if (d > kMaxTensorBytes / known) Fail(where + ": target shape too large");
        known *= d;
      }
      target.push_back(d);
    }
    const int64_t count = ElementCount(in.shape);
    if (wildcard >= 0) {
      if (count % known != 0) Fail(where + ": cannot reshape " + ShapeText(in.shape) + " to " + s.dump());
      target[static_cast<size_t>(wildcard)] = count / known;
    }
    if (ElementCount(target) != count) {
      Fail(where + ": cannot reshape " + ShapeText(in.shape) + " (" + std::to_string(count) + " elements) to " +
           ShapeText(target) + " (" + std::to_string(ElementCount(target)) + " elements)");
    }
    layer.target_shape = target;
    Tensor out;
    out.name = layer.outputs[0];
    out.kind = TensorKind::kLayerOutput;
    out.type = in.type;
    out.shape = target;
    out.bytes = in.bytes;
    const std::string root_name = in.root;
    AddLayerOutput(std::move(out), layer, where);
    model_.tensors.at(layer.outputs[0]).root = root_name;
  }

  void AddLayerOutput(Tensor out, Layer& layer, const std::string& where) {
    layer.index = static_cast<int32_t>(model_.layers.size() + 1);  // renumbered in Plan
    out.producer = layer.index;
    AddTensor(std::move(out), where);
  }

  void ReadOutputs(const json& outputs) {
    if (!outputs.is_array() || outputs.empty()) Fail("description: \"outputs\" must be a non-empty array");
    std::set<std::string> roots;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const json& o = outputs[i];
      std::string where = "output " + std::to_string(i);
      std::string name;
      if (o.is_object()) {
        name = ReadName(Member(o, "name", where), where);
        where = "output " + Quoted(name);
        CheckKeys(o, {"name", "dtype", "shape"}, where);
      } else {
        name = ReadName(o, where);
        where = "output " + Quoted(name);
      }
      const Tensor& t = Find(name, where);
      if (std::find(model_.output_names.begin(), model_.output_names.end(), name) != model_.output_names.end()) {
        Fail(where + ": listed twice");
      }
      // A nested graph may hand an input straight on; its loop or condition
      // passes the memory on by address.
      if (model_.nested && t.kind == TensorKind::kInput) {
        model_.output_names.push_back(name);
        continue;
      }
      if (t.kind != TensorKind::kLayerOutput) Fail(where + ": a graph output must be made by a layer");
      const Tensor& root = model_.tensors.at(t.root);
      if (root.kind != TensorKind::kLayerOutput) {
        Fail(where + ": is a reshape of graph input " + Quoted(root.name) + "; no layer writes it");
      }
      if (!roots.insert(t.root).second) Fail(where + ": shares its memory with another graph output");
      if (o.is_object() && o.contains("dtype") && ReadType(o.at("dtype"), where) != t.type) {
        Fail(where + ": declared " + o.at("dtype").dump() + ", the graph makes " + t.type->name);
      }
      if (o.is_object() && o.contains("shape") && ReadShape(o.at("shape"), *t.type, where, Zero::kAllowed) != t.shape) {
        Fail(where + ": declared shape " + o.at("shape").dump() + ", the graph makes " + ShapeText(t.shape));
      }
      model_.output_names.push_back(name);
    }
  }

  // Layer indexes (constants first, from 1: the sliced runs of the runtime
  // take indexes of at least 1) and static-pool slots. Every CPU-operator
  // output gets an aligned slot that is free from its layer to the last
  // layer reading it (through reshapes too; graph outputs to the end of the
  // run), placed first-fit among the slots live at that layer; a reshape
  // lies on its input's memory. Layers run one after another within a run,
  // so slots whose lifetimes do not meet may share bytes.
  void Plan() {
    int32_t index = 1;
    for (const auto& name : model_.constant_names) model_.constant_layer[name] = index++;
    for (auto& layer : model_.layers) layer.index = index++;

    // Last layer position reading each memory owner.
    const size_t end_of_run = model_.layers.size();
    std::map<std::string, size_t> last_use;
    for (size_t i = 0; i < model_.layers.size(); ++i) {
      for (const auto& name : model_.layers[i].inputs) last_use[model_.tensors.at(name).root] = i;
    }
    for (const auto& name : model_.output_names) last_use[model_.tensors.at(name).root] = end_of_run;

    struct Slot {
      uint64_t begin, end;  // bytes [begin, end) of the static pool
      size_t last;          // last layer position using it
    };
    std::vector<Slot> live;
    uint64_t pool_end = 0;
    for (size_t i = 0; i < model_.layers.size(); ++i) {
      Layer& layer = model_.layers[i];
      for (const auto& name : layer.outputs) model_.tensors.at(name).producer = layer.index;
      if (!layer.bodies.empty()) continue;  // outputs in the nested graphs' memory
      Tensor& out = model_.tensors.at(layer.outputs[0]);
      if (layer.op == "Reshape") {
        const Tensor& root = model_.tensors.at(out.root);
        out.is_static = root.is_static;
        out.static_offset = root.static_offset;
        continue;
      }
      // Slots whose last reader ran before this layer are free; the inputs
      // of this layer stay live while it writes its output.
      live.erase(std::remove_if(live.begin(), live.end(), [i](const Slot& sl) { return sl.last < i; }), live.end());
      const uint64_t size = static_cast<uint64_t>(out.bytes);
      uint64_t offset = 0;
      for (bool moved = true; moved;) {
        moved = false;
        for (const Slot& sl : live) {
          if (offset < sl.end && sl.begin < offset + size) {
            offset = AlignUp(sl.end, kStaticAlignment);
            moved = true;
          }
        }
      }
      auto use = last_use.find(out.name);
      live.push_back({offset, offset + size, use == last_use.end() ? i : use->second});
      out.is_static = true;
      out.static_offset = offset;
      pool_end = std::max(pool_end, offset + size);
    }
    // Each nested graph gets a region of its own after this graph's slots:
    // its outputs are read by address after its layer ran, and a loop's
    // passes rewrite its slots.
    uint64_t end = AlignUp(pool_end, kStaticAlignment);
    for (auto& layer : model_.layers) {
      for (auto& body : layer.bodies) {
        Shift(*body, end);
        end = AlignUp(end + body->static_pool_size, kStaticAlignment);
      }
    }
    // The runtime places static slots at addresses in the pool it takes for
    // this size, so a graph whose slots are all empty (0 bytes) still gets
    // a pool to place them in.
    if (depth_ == 0) end = std::max<uint64_t>(end, kStaticAlignment);
    model_.static_pool_size = end;
  }

  static void Shift(Model& m, uint64_t base) {
    for (auto& [name, t] : m.tensors)
      if (t.is_static) t.static_offset += base;
    for (auto& layer : m.layers)
      for (auto& body : layer.bodies) Shift(*body, base);
  }

  int depth_ = 0;
  Model* root_ = nullptr;
  Model model_;
};

json Property(const Tensor& t) {
  json p = {{"data_type", t.type->code}};
  if (t.kind == TensorKind::kInput) return p;
  p["static_shape"] = t.shape;
  p["static_bytes"] = t.bytes;
  if (t.kind == TensorKind::kConstant) {
    p["is_const_data"] = true;
    return p;
  }
  if (t.from_control) return p;
  if (t.root != t.name) {
    p["has_mem_reuse"] = true;
    p["reuse_name"] = t.root;
  }
  if (t.is_static) {
    p["is_static_data"] = true;
    p["static_offset"] = t.static_offset;
    p["data_offset"] = 0;
  }
  return p;
}

}  // namespace

const ElementType* FindElementType(const std::string& name) {
  for (const auto& t : kTypes)
    if (name == t.name) return &t;
  return nullptr;
}

const ElementType* FindElementType(int32_t code) {
  for (const auto& t : kTypes)
    if (code == t.code) return &t;
  return nullptr;
}

std::string ElementTypeNames() {
  std::string s;
  for (const auto& t : kTypes) s += (s.empty() ? "" : ", ") + std::string(t.name);
  return s;
}

std::string OperatorNames() {
  std::string s;
  for (const auto& op : kBinaryOps) s += (s.empty() ? "" : ", ") + std::string(op.name);
  return s + ", Gather, Transpose, Concat, Reshape, Loop, Condition, BatchLoop, Subgraph, M2M, TE, VE";
}

Model ParseDescription(const json& description) { return Parser().Run(description); }

json GraphDocument(const Model& model, bool nested) {
  json doc;
  json order = json::array();
  json layers = json::array();
  for (const auto& name : model.constant_names) {
    const Tensor& t = model.tensors.at(name);
    const int32_t index = model.constant_layer.at(name);
    order.push_back(index);
    layers.push_back({{"layer_index", index},
                      {"op_type", kOpConst},
                      {"output_names", {name}},
                      {"output_property", {{name, Property(t)}}},
                      {"attr", {{"name", name}, {"data", t.data}}}});
  }
  for (const auto& layer : model.layers) {
    order.push_back(layer.index);
    json props = json::object();
    for (const auto& name : layer.outputs) props[name] = Property(model.tensors.at(name));
    json l = {{"layer_index", layer.index},
              {"input_names", layer.inputs},
              {"output_names", layer.outputs},
              {"output_property", props}};
    if (!layer.bodies.empty()) {
      l["op_type"] = layer.op == "Loop"        ? kOpLoop
                     : layer.op == "BatchLoop" ? kOpBatchLoop
                     : layer.op == "Subgraph"  ? kOpSubgraph
                                               : kOpCondition;
      l["attr"] = json::object();
      l["sub_graphname_list"] = layer.body_names;
      for (size_t b = 0; b < layer.bodies.size(); ++b) {
        doc["sub_graph_map"][layer.body_names[b]] = GraphDocument(*layer.bodies[b], true);
      }
    } else if (!layer.hw_node.is_null()) {
      l["op_type"] = kOpHardware;
      json node = layer.hw_node;
      // Copies report under the layer's own number.
      if (node.contains("m2m_param_")) node["m2m_param_"]["layer_number_"] = layer.index;
      l["attr"] = {{"src_attr", {{"object_class", "HXHardwareAttr"}, {"device_node_", node}}}};
    } else if (layer.op == "Reshape") {
      l["op_type"] = kOpReshape;
      l["attr"] = {{"target_shape", layer.target_shape},
                   {"src_attr", {{"object_class", "HXReshapeAttr"}, {"targetShape_", layer.target_shape}}}};
    } else {
      l["op_type"] = kOpCpuOperator;
      l["attr"] = {{"func_name", layer.op}, {"lib_name", layer.attr_string}};
    }
    layers.push_back(std::move(l));
  }
  json inputs = json::object();
  for (const auto& name : model.input_names) {
    inputs[name] = Property(model.tensors.at(name));
    // The main graph's inputs are the caller's: the document says their
    // shapes, which the configuration must agree with. A nested graph's
    // inputs take the shapes of the tensors its layer binds (a batch loop's
    // slices).
    if (!nested) inputs[name]["static_shape"] = model.tensors.at(name).shape;
  }
  doc["order_list"] = order;
  doc["model_version_info_map"] = {{"static_mem_pool_size", std::to_string(model.static_pool_size)},
                                   {"Size_DATA", std::to_string(AlignUp(model.hw_temp_bytes, kStaticAlignment))},
                                   {"hw_params_need_tcm_memory_size", "0"}};
  doc["const_data_len"] = model.const_blob.size();
  doc["input_names"] = model.input_names;
  doc["output_names"] = model.output_names;
  doc["input_property"] = inputs;
  doc["layer_list"] = layers;
  return doc;
}

json GraphConfig(const Model& model) {
  json io = json::object();
  for (const auto* names : {&model.input_names, &model.output_names}) {
    for (const auto& name : *names) {
      const Tensor& t = model.tensors.at(name);
      io[name] = {{"data_type", t.type->code}, {"shape", t.shape}, {"bytes", t.bytes}};
    }
  }
  return {{"const_data_len", model.const_blob.size()},
          {"static_mem_pool_size", model.static_pool_size},
          {"Size_DATA", AlignUp(model.hw_temp_bytes, kStaticAlignment)},
          {"hw_params_need_tcm_memory_size", 0},
          {"input_names", model.input_names},
          {"output_names", model.output_names},
          {"graph_io", io}};
}

std::string ModelFileBytes(const Model& model) {
  zn::serialize::ZNOConfig config;
  config.mode = zn::serialize::kExecModeGraphOnly;
  config.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  std::string config_text;
  zn::serialize::EncodeConfig(&config_text, config);
  const std::vector<uint8_t> graph = json::to_msgpack(GraphDocument(model));
  const std::string graph_config = GraphConfig(model).dump(4);

  // The archive is built in memory: the container writer ends the process
  // on a failed write, so the file itself is written here, with checks.
  std::string bytes;
  {
    zn::serialize::StreamWriter writer([&bytes](const void* data, size_t n) {
      bytes.append(static_cast<const char*>(data), n);
      return n;
    });
    writer.writeRecord("config", config_text.data(), config_text.size());
    writer.writeRecord("bins/main_graph", graph.data(), graph.size());
    writer.writeRecord("bins/main_graph_config", graph_config.data(), graph_config.size());
    writer.writeRecord("bins/main_graph_const", model.const_blob.data(), model.const_blob.size());
    writer.writeEndOfFile();
  }
  return bytes;
}

void WriteModelFile(const Model& model, const std::string& path) {
  const std::string bytes = ModelFileBytes(model);
  // The platform's writer: the bytes go to a new unnamed file beside path
  // (mode 0644, an ordinary readable model file) that is put in place whole,
  // so a kill or a full disk midway leaves the old model file as it was and
  // no part of the new one, and a link at path is replaced, never followed.
  zn::platform::PrivateFileWriter file(path, 0644);
  if (!file.ok()) Fail("cannot create " + path + ": " + std::strerror(file.error()));
  if (!file.Write(bytes.data(), bytes.size())) Fail("cannot write " + path + ": " + std::strerror(file.error()));
  if (file.Commit() != 0) Fail("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace zno_build
