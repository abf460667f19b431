// The inputs and reference outputs that the sample-model build writes next to
// each sample (<name>.io/io.json and one raw file per tensor), shared by the
// sample tests and the model benchmark.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "zn_test/json_text.h"

namespace zn_test {

// The whole file, or "" when it cannot be read.
inline std::string ReadSampleFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The element type of a numpy dtype name; HX_Unknown for a name the samples
// never write.
inline HX_DataType SampleDtype(const std::string& name) {
  static const std::map<std::string, HX_DataType> kTypes = {
      {"bool", HX_Bool},     {"int8", HX_Int8},     {"int16", HX_Int16},     {"int32", HX_Int32},
      {"int64", HX_Int64},   {"uint8", HX_Uint8},   {"uint16", HX_Uint16},   {"uint32", HX_Uint32},
      {"uint64", HX_Uint64}, {"float32", HX_Float32}, {"float64", HX_Float64}};
  const auto it = kTypes.find(name);
  return it == kTypes.end() ? HX_Unknown : it->second;
}

// One tensor of a sample's io.json with its reference bytes.
struct IoTensor {
  std::string name;
  HX_DataType dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

struct SampleIo {
  std::vector<IoTensor> inputs, outputs;
};

// Reads <dir>/io.json and the files it names; throws on a missing or
// malformed io.json.
inline SampleIo LoadSampleIo(const std::string& dir) {
  const nlohmann::json io = zn_test::ParseJson(ReadSampleFile(dir + "/io.json"));
  SampleIo out;
  for (const char* side : {"inputs", "outputs"}) {
    for (const nlohmann::json& t : io.at(side)) {
      IoTensor tensor{t.at("name").get<std::string>(), SampleDtype(t.at("dtype").get<std::string>()),
                      t.at("shape").get<std::vector<int64_t>>(),
                      ReadSampleFile(dir + "/" + t.at("file").get<std::string>())};
      (std::string(side) == "inputs" ? out.inputs : out.outputs).push_back(std::move(tensor));
    }
  }
  return out;
}

}  // namespace zn_test
