// Parsing and text of array element types.
#include "serialize/data_type.h"

#include "serialize/diagnosis.h"

namespace zn {
namespace serialize {

namespace {
// std::stoi rules; only the low 8 bits of the width are kept.
uint8_t WidthAt(const std::string& s, size_t pos) { return static_cast<uint8_t>(std::stoi(s.substr(pos)) & 0xFF); }
}  // namespace

DataType::DataType(const std::string& name) {
  const size_t n = name.size();
  lanes = 1;
  if (n >= 5) {
    if (name.compare(0, 5, "float") == 0) {
      code = kZNFloat;
      bits = n == 5 ? 32 : WidthAt(name, 5);
      return;
    }
    if (name.compare(0, 3, "int") == 0) {
      code = kZNInt;
      bits = WidthAt(name, 3);
      return;
    }
    if (name.compare(0, 4, "uint") == 0) {
      code = kZNUInt;
      bits = WidthAt(name, 4);
      return;
    }
  } else if (n == 3 || n == 4) {
    if (name.compare(0, 3, "int") == 0) {
      code = kZNInt;
      bits = n == 3 ? 32 : WidthAt(name, 3);
      return;
    }
    if (name == "uint") {
      code = kZNUInt;
      bits = 32;
      return;
    }
    if (name == "bool") {
      code = kZNUInt;
      bits = 1;
      return;
    }
  }
  ZNS_FATAL() << "error dtype str: " << name;
}

std::string DataType::ToString() const { return "data type = " + std::to_string(static_cast<int>(code)); }

}  // namespace serialize
}  // namespace zn
