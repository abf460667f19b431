// Reading the graph document: parsing files and streams into JSON values,
// optional scalars, and the per-tensor IO properties.
#pragma once

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_integer.h"

namespace rt_graph {

using json = nlohmann::json;

// Static property of one graph tensor.
struct RtIOInfo {
  int32_t data_type = 0;  // HXSimType code
  bool need_flush = false;
  bool need_invalid = false;
  bool has_mem_reuse = false;
  std::string reuse_tensor_name;
  bool is_static_data = false;
  bool is_const_data = false;
  uint64_t static_offset = 0;  // in the runner's static memory
  uint64_t data_offset = 0;    // inside the reused tensor
  uint64_t static_bytes = 0;
  std::vector<int64_t> static_shape;
  // The document gave static_shape (an empty one is rank 0); false: no shape
  // was declared and static_shape says nothing.
  bool has_static_shape = false;
  bool is_graph_input_io = false;
  bool is_graph_output_io = false;
};

bool ParserFileToJson(const std::string& path, json& out);
// format 1: MessagePack; any other value: JSON text (strict).
bool ParserFileToJson(std::stringstream stream, json& out, int format);

// Gives freed heap pages back to the system after a large document is gone.
// Skipped in sanitizer builds: their allocators do not use the C library's
// heap, and trimming it from several loading threads crashed under TSan.
void ReleaseFreedHeap();
bool CheckJsonKey(const std::string& key, const json& doc);

template <typename T>
struct CommonType {
  static inline const T value{};
};

// Reads an optional member: absent gives the type's default, a value that does
// not convert leaves out unchanged after a line on standard error.
template <typename T>
void JsonToAttr(const std::string& key, const json& doc, T& out) {
  if (!doc.is_object() || !doc.contains(key)) {
    out = CommonType<T>::value;
    return;
  }
  try {
    const json& v = doc.at(key);
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) throw json::type_error::create(302, "type must be boolean, but is " + std::string(v.type_name()), &v);
      out = v.get<bool>();
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (!v.is_number()) throw json::type_error::create(302, "type must be number, but is " + std::string(v.type_name()), &v);
      if constexpr (std::is_integral_v<T>) {
        out = zn::JsonInteger<T>(v);
      } else {
        out = v.get<T>();
      }
    } else {
      out = v.get<T>();
    }
  } catch (const std::exception& e) {
    std::cerr << "parse(" << key << ") from json object is faild, error info: : " << e.what() << std::endl;
  }
}

// The strings of object[key] (an array, an object's values or one string)
// into list; list stays as it was when the key is absent.
void JsonListToStdVector(const std::string& key, const json& object, std::vector<std::string>& list);
// Reads doc[key] (tensor name -> property object) into properties. A wrong
// JSON kind of a property object or a shape element throws json::type_error.
bool JsonIOInfoToConstProperty(const std::string& key, const json& doc,
                               std::unordered_map<std::string, RtIOInfo>& properties);

}  // namespace rt_graph
