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
    switch (tag) {
      case 'A': {
        // The form is '[...]': a text without room for both brackets is refused.
        if (text.size() < 2) {
          ReportInvalid(item);
          return false;
        }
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
    attrs[name] = std::move(value);
  }
  return true;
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

bool NormalizeAxis(long axis, long rank, const std::string& name, long* normalized) {
  const long a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) {
    std::printf("%s : axis %ld is out of range for rank %ld!\n", name.c_str(), axis, rank);
    return false;
  }
  *normalized = a;
  return true;
}

}  // namespace cpu_op
