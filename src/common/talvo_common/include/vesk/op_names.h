// Printable names of op and element type codes, and tensor sizes in bytes.
#pragma once

#include <string>
#include <vector>

#include "vesk/desc_types.h"

namespace zndriver {

// Name of a known op code; any other code prints "optype: N not exist !" on
// standard output (no line end) and gives "".
std::string TransHXOpTypeToStr(int op_type);
// Name of a known op code, or null; silent.
const char* HXOpTypeName(int op_type);
// Name of an element type; any other code gives "SIM_UNKOWN_DATA_TYPE", silently.
std::string TransHXSimTypeToStr(HXSimType type);
// Name of an element type; any other code prints " This data type:N is not
// supported !" on standard output (no line end) and gives "".
std::string TransSimDataTypeToStr(int type);

// Element count: the product of the dimensions, 1 for an empty shape. The
// product is taken in 64 bits and kept to its low 32 bits, the width the
// archive stores (so [65536, 65536] gives 0, [2, -10] gives -20).
int getShapeSize(std::vector<int> const& shape);
// Byte size of a tensor: element count times element size, kept to 32 bits
// like getShapeSize. An element type without a size prints its message and
// gives 0.
int getDataSize(HXTensor const& tensor);

}  // namespace zndriver
