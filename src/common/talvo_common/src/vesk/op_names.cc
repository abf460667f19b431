// Op and element type name tables and tensor sizes.
#include "vesk/op_names.h"

#include <cstdint>
#include <iostream>

namespace zndriver {
namespace {

struct SimTypeRow {
  int code;
  const char* name;
  int size;
};

constexpr SimTypeRow kSimTypes[] = {
    {SIM_BOOLEAN, "SIM_BOOLEAN", 1},
    {SIM_UNSIGNED_CHAR, "SIM_UNSIGNED_CHAR", 1},
    {SIM_UNSIGNED_SHORT, "SIM_UNSIGNED_SHORT", 2},
    {SIM_FLOAT, "SIM_FLOAT", 4},
    {SIM_UNSIGNED_INT, "SIM_UNSIGNED_INT", 4},
    {SIM_UNSIGNED_LONG, "SIM_UNSIGNED_LONG", 8},
    {SIM_CHAR, "SIM_CHAR", 1},
    {SIM_SHORT, "SIM_SHORT", 2},
    {SIM_DOUBLE, "SIM_DOUBLE", 8},
    {SIM_INT, "SIM_INT", 4},
    {SIM_LONG, "SIM_LONG", 8},
};

struct OpTypeRow {
  int code;
  const char* name;
};

constexpr OpTypeRow kOpTypes[] = {
    {OP_RESHAPE, "OP_RESHAPE"},       {OP_RESHAPE_LIKE, "OP_RESHAPE_LIKE"},
    {CUSTOM_OPERATOR, "CUSTOM_OPERATOR"}, {OP_LOOP, "OP_LOOP"},
    {OP_SUBGRAPH, "OP_SUBGRAPH"},     {OP_CONDITION, "OP_CONDITION"},
    {OP_CONST, "OP_CONST"},           {OP_NULL, "OP_NULL"},
    {OP_RUN_VORDA, "OP_RUN_VORDA"},   {OP_DATA_CPY, "OP_DATA_CPY"},
    {OP_BATCHLOOP, "OP_BATCHLOOP"},
};

const SimTypeRow* FindSimType(int code) {
  for (const auto& row : kSimTypes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

const char* HXOpTypeName(int op_type) {
  for (const auto& row : kOpTypes) {
    if (row.code == op_type) return row.name;
  }
  return nullptr;
}

std::string TransHXOpTypeToStr(int op_type) {
  if (const char* name = HXOpTypeName(op_type)) return name;
  std::cout << "optype: " << op_type << " not exist !";
  return "";
}

std::string TransHXSimTypeToStr(HXSimType type) {
  const SimTypeRow* row = FindSimType(type);
  return row ? row->name : "SIM_UNKOWN_DATA_TYPE";
}

std::string TransSimDataTypeToStr(int type) {
  const SimTypeRow* row = FindSimType(type);
  if (row) return row->name;
  std::cout << " This data type:" << type << " is not supported !";
  return "";
}

int getShapeSize(std::vector<int> const& shape) {
  // Unsigned 64-bit arithmetic wraps without undefined behaviour; the low 32
  // bits are what a 32-bit product would give.
  uint64_t n = 1;
  for (int d : shape) n *= static_cast<uint64_t>(static_cast<int64_t>(d));
  return static_cast<int32_t>(static_cast<uint32_t>(n));
}

int getDataSize(HXTensor const& tensor) {
  const int elements = getShapeSize(tensor.shape_);
  const SimTypeRow* row = FindSimType(tensor.dataType_);
  if (row) {
    const uint64_t bytes = static_cast<uint64_t>(static_cast<int64_t>(elements)) * static_cast<uint64_t>(row->size);
    return static_cast<int32_t>(static_cast<uint32_t>(bytes));
  }
  std::cout << "This data type: ";
  std::string name = TransSimDataTypeToStr(tensor.dataType_);
  std::cout << name << " is not supported !";
  return 0;
}

}  // namespace zndriver
