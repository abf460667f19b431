// Attribute strings, input-count and input/output checks, axis normalisation.
#include "cpu_op/run_helper.h"

#include "cpu_op/op_checks.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <type_traits>

namespace {

// Pieces between the separators, empty pieces included: k separators give
// k + 1 pieces.
std::vector<std::string> SplitString(std::string text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

void ReportInvalid(const std::string& item) { std::printf("Invalid rudo attribute(%s)!\n", item.c_str()); }

// A whole base-10 integer: an optional sign and digits only, nothing before
// or after them (no white space, no "0x", no trailing text), within long.
bool ReadWholeLong(const std::string& text, long* out) {
  const size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (text.size() == digits) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// A whole finite number that fits a double: the standard conversion must take
// every character, and the text must not start with white space. A value
// too small for a normal double reads as the nearest one (the writer may
// print such a value); one too large, "inf" and "nan" are refused.
bool ReadWholeDouble(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The value of one item whose tag is A, B, F, I, S or T, read whole: false
// when any character of the text is not part of a value of that tag.
bool ParseValue(char tag, const std::string& text, Value* value) {
  switch (tag) {
    case 'A': {
      // '[1,2,3]' or '[]': both brackets, integers between single commas.
      if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
      std::vector<long> list;
      const std::string inner = text.substr(1, text.size() - 2);
      if (!inner.empty()) {
        for (const std::string& element : SplitString(inner, ',')) {
          long v = 0;
          if (!ReadWholeLong(element, &v)) return false;
          list.push_back(v);
        }
      }
      *value = std::move(list);
      return true;
    }
    case 'B':
      if (text != "true" && text != "false") return false;
      *value = (text == "true");
      return true;
    case 'F': {
      double v = 0;
      if (!ReadWholeDouble(text, &v)) return false;
      *value = v;
      return true;
    }
    case 'I': {
      long v = 0;
      if (!ReadWholeLong(text, &v)) return false;
      *value = v;
      return true;
    }
    case 'S': {
      // Quoted ('"nearest"') or bare ('nearest'); a quote anywhere else
      // (one-sided, or inside) leaves the text's end unknown.
      const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
      const std::string s = quoted ? text.substr(1, text.size() - 2) : text;
      if (s.find('"') != std::string::npos) return false;
      *value = s;
      return true;
    }
    case 'T': {
      static const std::unordered_map<std::string, long> kTypes = {{"i64", 5}, {"i32", 4}, {"i16", 3},
                                                                   {"i8", 2},  {"f32", 11}, {"f64", 12}};
      const auto it = kTypes.find(text);
      if (it == kTypes.end()) return false;
      *value = it->second;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParserConfigStr(const std::string& config, std::unordered_map<std::string, Value>& attrs) {
  if (config.empty()) return true;
  // Read into a map of its own: a refused string leaves attrs as it was, so
  // no operator ever runs with the items before the one that failed.
  std::unordered_map<std::string, Value> read;
  for (const std::string& item : SplitString(config, ';')) {
    // Exactly 'T:name=value': one tag character, one ':' and one '='.
    const std::vector<std::string> parts = SplitString(item, ':');
    const std::vector<std::string> assignment =
        parts.size() == 2 ? SplitString(parts[1], '=') : std::vector<std::string>{};
    const bool known_tag = parts.size() == 2 && parts[0].size() == 1 &&
                           std::string("ABFIST").find(parts[0][0]) != std::string::npos;
    Value value;
    if (!known_tag || assignment.size() != 2 || assignment[0].empty() || read.count(assignment[0]) != 0 ||
        !ParseValue(parts[0][0], assignment[1], &value)) {
      ReportInvalid(item);
      return false;
    }
    read.emplace(assignment[0], std::move(value));
  }
  for (auto& [name, value] : read) attrs[name] = std::move(value);
  return true;
}

bool ParseOpConfig(const std::vector<std::string>& config, std::string& name,
                   std::unordered_map<std::string, Value>& attrs) {
  if (config.empty()) return false;
  name = config[0];
  if (config.size() < 2) return false;
  return ParserConfigStr(config[1], attrs);
}

bool CheckTensorCount(const std::vector<Tensor>& inputs, int n, const std::string& name, CompareMode mode) {
  const unsigned long k = inputs.size();
  // A negative n compares as a very large count, as the unsigned widening does.
  const unsigned long want = static_cast<unsigned long>(static_cast<long>(n));
  bool ok = false;
  const char* words = "";
  switch (mode) {
    case EXACTLY:
      ok = k == want;
      words = "exactly";
      break;
    case AT_LEAST:
      ok = k >= want;
      words = "at least";
      break;
    case GREATER_THAN:
      ok = k > want;
      words = "greater than";
      break;
    case AT_MOST:
      ok = k <= want;
      words = "at most";
      break;
    case LESS_THAN:
      ok = k < want;
      words = "less than";
      break;
  }
  if (ok) return true;
  std::cout << name << " should take " << words << " " << n << " input tensors! The current input is " << k
            << " tensors" << std::endl;
  return false;
}

namespace cpu_op {

namespace {

// The kinds a value of an attribute string may hold, in the tags' words.
enum class AttrKind { kBool, kInteger, kFloat, kString, kIntegerList, kOther };

template <typename V>
constexpr AttrKind KindOf() {
  if constexpr (std::is_same<V, bool>::value) return AttrKind::kBool;
  if constexpr (std::is_same<V, long>::value) return AttrKind::kInteger;
  if constexpr (std::is_same<V, double>::value) return AttrKind::kFloat;
  if constexpr (std::is_same<V, std::string>::value) return AttrKind::kString;
  if constexpr (std::is_same<V, std::vector<long>>::value) return AttrKind::kIntegerList;
  return AttrKind::kOther;
}

template <typename V>
bool Holds(const Value& value) {
  try {
    static_cast<void>(static_cast<V>(value));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Asked only after a read of another kind failed: the value says no kind of
// its own, so each is tried.
AttrKind HeldKind(const Value& value) {
  if (Holds<bool>(value)) return AttrKind::kBool;
  if (Holds<long>(value)) return AttrKind::kInteger;
  if (Holds<double>(value)) return AttrKind::kFloat;
  if (Holds<std::string>(value)) return AttrKind::kString;
  if (Holds<std::vector<long>>(value)) return AttrKind::kIntegerList;
  return AttrKind::kOther;
}

const char* KindText(AttrKind kind) {
  switch (kind) {
    case AttrKind::kBool: return "B (a bool)";
    case AttrKind::kInteger: return "I (an integer)";
    case AttrKind::kFloat: return "F (a number)";
    case AttrKind::kString: return "S (a string)";
    case AttrKind::kIntegerList: return "A (a list of integers)";
    case AttrKind::kOther: break;
  }
  return "another kind";
}

}  // namespace

// What the reads under one AttributeReads found, per attribute name present
// in the map.
struct AttributeReads::Log {
  struct Reads {
    bool read_whole = false;  // some read found the kind the value holds
    AttrKind given = AttrKind::kOther;
    AttrKind first_read = AttrKind::kOther;  // of the reads that failed
    bool missed = false;
  };
  std::unordered_map<std::string, Reads> names;
  bool probe = false;  // the load's kind probe, which asks shape rules that may refuse
};

namespace {

using KindLog = AttributeReads::Log;

// Set only while an AttributeReads lives on this thread: the operators' own
// reads on other threads, and every read outside one, note nothing.
thread_local KindLog* t_kind_log = nullptr;

// find, never operator[]: reading must not add the name to the map. A value
// of another kind makes the conversion throw; nothing is converted.
template <typename V>
bool ReadAttributeAs(const std::unordered_map<std::string, Value>& attrs, const std::string& name, V* out) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return false;
  bool read = true;
  try {
    *out = static_cast<V>(it->second);
  } catch (const std::exception&) {
    read = false;
  }
  if (t_kind_log != nullptr) {
    KindLog::Reads& r = t_kind_log->names[name];
    if (read) {
      r.read_whole = true;
    } else if (!r.missed) {
      r.missed = true;
      r.first_read = KindOf<V>();
      r.given = HeldKind(it->second);
    }
  }
  return read;
}

}  // namespace

AttributeReads::AttributeReads() : log_(std::make_unique<Log>()), previous_(t_kind_log) { t_kind_log = log_.get(); }

// The scope ends however the reads under it leave (an operator may throw).
AttributeReads::~AttributeReads() { t_kind_log = previous_; }

std::vector<std::string> AttributeReads::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : log_->names) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<AttributeKindMismatch> AttributeReads::Mismatches() const {
  std::vector<AttributeKindMismatch> found;
  for (const auto& [name, r] : log_->names) {
    if (r.missed && !r.read_whole) found.push_back({name, KindText(r.given), KindText(r.first_read)});
  }
  std::sort(found.begin(), found.end(),
            [](const AttributeKindMismatch& a, const AttributeKindMismatch& b) { return a.name < b.name; });
  return found;
}

void PrintNoStaticShapeRule(const char* line) {
  if (t_kind_log == nullptr || !t_kind_log->probe) std::printf("%s\n", line);
}

std::vector<AttributeKindMismatch> ProbeAttributeKinds(OpPlugin& plugin, const std::vector<std::vector<long>>& input_shapes,
                                                       std::vector<std::string>* read) {
  const AttributeReads reads;
  reads.log_->probe = true;
  std::vector<std::vector<long>> output_shapes;
  try {
    static_cast<void>(plugin.ShapeDerived(input_shapes, output_shapes));
    if (const auto* attributed = dynamic_cast<const AttributedOpPlugin*>(&plugin)) attributed->ReadRunAttributes();
  } catch (const std::exception&) {
    // What the rule says of the shapes is not the probe's question.
  }
  if (read != nullptr) *read = reads.Names();
  return reads.Mismatches();
}

bool CheckInputsOutputs(const std::vector<Tensor>& inputs, int inputs_wanted, CompareMode mode,
                        const std::vector<Tensor>& outputs, int outputs_wanted, const std::string& name) {
  if (!CheckTensorCount(inputs, inputs_wanted, name, mode)) return false;
  if (outputs.size() < static_cast<size_t>(outputs_wanted < 0 ? 0 : outputs_wanted)) {
    std::printf("%s should take at least %d output tensors! The current output is %zu tensors\n", name.c_str(),
                outputs_wanted, outputs.size());
    return false;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].Size() > 0 && inputs[i].VirPtr() == nullptr) {
      std::printf("%s : input %zu has no data!\n", name.c_str(), i);
      return false;
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].Size() > 0 && outputs[i].VirPtr() == nullptr) {
      std::printf("%s : output %zu has no data!\n", name.c_str(), i);
      return false;
    }
  }
  return true;
}

bool CheckElementSize(const Tensor& tensor, long elem_size) {
  if (tensor.Size() == 0 || tensor.ElemSize() == elem_size) return true;
  std::printf("type checking fail. bytes = %ld, size = %ld, sizeof(T) = %ld!\n", tensor.Bytes(), tensor.Size(),
              elem_size);
  return false;
}

SingleInputStep CheckSingleInputRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                    const std::string& name, long in_size, long out_size, bool run_empty,
                                    long out_elems) {
  if (!CheckTensorCount(inputs, 1, name, EXACTLY)) return SingleInputStep::kFail;
  const Tensor& in = inputs[0];
  if (in.Size() == 0 && !run_empty) return SingleInputStep::kNothing;
  if (in.Size() > 0 && in.VirPtr() == nullptr) return SingleInputStep::kFail;
  if (!CheckElementSize(in, in_size)) return SingleInputStep::kFail;
  if (outputs.empty()) {
    std::printf("%s should take at least 1 output tensors! The current output is 0 tensors\n", name.c_str());
    return SingleInputStep::kFail;
  }
  const Tensor& out = outputs[0];
  const long wanted = out_elems < 0 ? in.Size() : out_elems;
  if (!CheckElementSize(out, out_size)) return SingleInputStep::kFail;
  if (out.Size() < wanted || (wanted > 0 && out.ElemSize() != out_size)) {
    std::printf("%s : output holds %ld elements of %ld bytes, %ld of %ld bytes are needed!\n", name.c_str(),
                out.Size(), out.ElemSize(), wanted, out_size);
    return SingleInputStep::kFail;
  }
  if (wanted > 0 && out.VirPtr() == nullptr) {
    std::printf("%s : output 0 has no data!\n", name.c_str());
    return SingleInputStep::kFail;
  }
  return SingleInputStep::kRun;
}

bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, bool* out) {
  return ReadAttributeAs(attrs, name, out);
}
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, long* out) {
  return ReadAttributeAs(attrs, name, out);
}
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, double* out) {
  return ReadAttributeAs(attrs, name, out);
}
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name,
                   std::string* out) {
  return ReadAttributeAs(attrs, name, out);
}
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name,
                   std::vector<long>* out) {
  return ReadAttributeAs(attrs, name, out);
}

bool NormalizeAxis(long axis, long rank, const std::string& name, long* normalized) {
  const long a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) {
    std::printf("%s : axis %ld is out of range for rank %ld!\n", name.c_str(), axis, rank);
    return false;
  }
  *normalized = a;
  return true;
}

bool CheckOutputShape(const Tensor& out, const std::vector<long>& shape, long elem_size, const std::string& name,
                      size_t index) {
  if (out.Shape() != shape) {
    std::printf("%s : output %zu has shape %s, %s was derived!\n", name.c_str(), index, ShapeText(out.Shape()).c_str(),
                ShapeText(shape).c_str());
    return false;
  }
  if (!CheckElementSize(out, elem_size)) return false;
  if (out.Size() > 0 && out.VirPtr() == nullptr) {
    std::printf("%s : output %zu has no data!\n", name.c_str(), index);
    return false;
  }
  return true;
}

bool CheckOutputShape(const std::vector<Tensor>& outputs, size_t index, const std::vector<long>& shape,
                      long elem_size, const std::string& name) {
  if (outputs.size() <= index) {
    std::printf("%s should take at least %zu output tensors! The current output is %zu tensors\n", name.c_str(),
                index + 1, outputs.size());
    return false;
  }
  return CheckOutputShape(outputs[index], shape, elem_size, name, index);
}

}  // namespace cpu_op
