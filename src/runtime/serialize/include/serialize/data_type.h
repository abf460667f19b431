// Element type of host arrays: a type code, a lane width in bits and a lane
// count, held in 4 bytes (code + bits * 256 + lanes * 65536 little-endian).
#pragma once

#include <cstdint>
#include <string>

namespace zn {
namespace serialize {

enum ZNTypeCode : int {
  kZNInt = 0,
  kZNUInt = 1,
  kZNFloat = 2,
  kZNStr = 10,
  kZNDLTensor = 12,
  kZNPackedFunc = 13,
  kZNOpaqueHandle = 99,
  kZNNullptr = 100,
};

struct DataType {
  uint8_t code = 0;
  uint8_t bits = 0;
  uint16_t lanes = 0;

  DataType() = default;
  DataType(uint8_t code_in, uint8_t bits_in, uint16_t lanes_in) : code(code_in), bits(bits_in), lanes(lanes_in) {}
  // Parses "int8", "uint", "float16", "bool" and the like. A malformed width
  // throws std::invalid_argument / std::out_of_range ("stoi"); any other
  // unrecognised name is a fatal report.
  explicit DataType(const std::string& name);

  // "data type = " followed by the code.
  std::string ToString() const;

  bool operator==(const DataType& o) const { return code == o.code && bits == o.bits && lanes == o.lanes; }
  bool operator!=(const DataType& o) const { return !(*this == o); }
};
static_assert(sizeof(DataType) == 4, "DataType is stored in its 4-byte form");

}  // namespace serialize
}  // namespace zn
