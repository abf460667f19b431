// Reading and writing .npy files (format versions 1 to 3, little-endian,
// C order) for the operator test driver and the benchmarks. Every size read
// from a file is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opregister/data_type.h"

struct NpyArray {
  HX_DataType dtype = HX_Unknown;
  std::vector<long> shape;
  std::vector<uint8_t> data;  // shape's element count times the element size
};

// The numpy type text ("<f4", "|u1", ...) of an element type, or "" when
// .npy has none for it.
std::string NpyDescr(HX_DataType dtype);
// Element type of a numpy name ("float32", "uint8", "bool", ...), HX_Unknown
// when unknown.
HX_DataType NpyTypeFromName(const std::string& name);
long NpyElementSize(HX_DataType dtype);

// False with a reason in *error for anything but a well-formed file.
bool ReadNpy(const std::string& path, NpyArray* array, std::string* error);
bool WriteNpy(const std::string& path, HX_DataType dtype, const std::vector<long>& shape, const void* data,
              std::string* error);
