// Attribute strings, input-count and input/output checks, axis normalisation.
#include "cpu_op/run_helper.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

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

// The value of one item whose tag is A, B, F, I, S or T. A bad number (and a
// list text too short for its brackets) throws std::invalid_argument or
// std::out_of_range.
Value ParseValue(char tag, const std::string& text) {
  Value value;
  switch (tag) {
    case 'A': {
      // The form is '[...]': a text without room for both brackets is refused.
      if (text.size() < 2) throw std::invalid_argument("list without brackets");
      std::vector<long> list;
      for (const std::string& element : SplitString(text.substr(1, text.size() - 2), ',')) {
        if (element.empty()) continue;
        list.push_back(std::stol(element));
      }
      value = std::move(list);
      break;
    }
    case 'B':
      value = (text == "true");
      break;
    case 'F':
      value = std::stod(text);
      break;
    case 'I':
      value = std::stol(text);
      break;
    case 'S': {
      std::string s = text;
      if (!s.empty() && s.back() == '"') s.pop_back();
      if (!s.empty() && s.front() == '"') s.erase(0, 1);
      value = std::move(s);
      break;
    }
    case 'T': {
      static const std::unordered_map<std::string, long> kTypes = {{"i64", 5}, {"i32", 4}, {"i16", 3},
                                                                   {"i8", 2},  {"f32", 11}, {"f64", 12}};
      const auto it = kTypes.find(text);
      if (it != kTypes.end()) value = it->second;
      break;
    }
  }
  return value;
}

}  // namespace

bool ParserConfigStr(const std::string& config, std::unordered_map<std::string, Value>& attrs) {
  if (config.empty()) return true;
  for (const std::string& item : SplitString(config, ';')) {
    const std::vector<std::string> parts = SplitString(item, ':');
    if (parts.size() < 2) continue;
    if (parts[0].empty()) {
      ReportInvalid(item);
      return false;
    }
    const char tag = parts[0][0];
    if (tag == 'E') {
      ReportInvalid(item);
      continue;
    }
    if (tag != 'A' && tag != 'B' && tag != 'F' && tag != 'I' && tag != 'S' && tag != 'T') {
      ReportInvalid(item);
      return false;
    }
    const std::vector<std::string> assignment = SplitString(parts[1], '=');
    if (assignment.size() < 2) {
      // No value text to read: the item is reported and skipped.
      ReportInvalid(item);
      continue;
    }
    const std::string& name = assignment[0];
    const std::string& text = assignment[1];
    Value value;
    // A number that does not parse or does not fit refuses the string like
    // an unknown tag: reported, parsing ends with false, earlier items stay.
    try {
      value = ParseValue(tag, text);
    } catch (const std::logic_error&) {
      ReportInvalid(item);
      return false;
    }
    attrs[name] = std::move(value);
  }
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
// find, never operator[]: reading must not add the name to the map. A value
// of another kind makes the conversion throw; nothing is converted.
template <typename V>
bool ReadAttributeAs(const std::unordered_map<std::string, Value>& attrs, const std::string& name, V* out) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return false;
  try {
    *out = static_cast<V>(it->second);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}
}  // namespace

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

std::string ShapeText(const std::vector<long>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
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
