// Element-type codes of the tensors that cross the operator boundary. The
// numbers are part of the graph document and of the runtime's data-type
// helpers; never renumber them.
#pragma once

enum HX_DataType : int {
  HX_Unknown = 0,
  HX_Bool = 1,
  HX_Int8 = 2,
  HX_Int16 = 3,
  HX_Int32 = 4,
  HX_Int64 = 5,
  HX_Uint8 = 6,
  HX_Uint16 = 7,
  HX_Uint32 = 8,
  HX_Uint64 = 9,
  HX_Float16 = 10,
  HX_Float32 = 11,
  HX_Float64 = 12,
  HX_String = 13,
  HX_Bytes = 14,
};

// Element-type codes are unsigned 32-bit numbers wherever they cross an
// interface; the enumerator-name helpers of the logging headers print codes
// outside the enumeration that way (the all-ones code as 4294967295).
constexpr bool RtLogEnumIsUnsigned(const HX_DataType*) { return true; }

// Bytes of one element of `dtype`; 0 for a type the operators do not support
// (HX_Unknown, HX_Float16, HX_String, HX_Bytes). The one table of element sizes
// on the operator side.
long HXDataTypeSize(HX_DataType dtype);
