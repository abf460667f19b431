// Small model files written with the container writer for the runtime API
// tests: y = reshape(a + c, [3, 2]) + b with the constant c = 10, 20, ..., 60,
// a of shape [2, 3], b and y of shape [3, 2], all float32.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace rtapi_test {

using json = nlohmann::json;

inline std::string FloatBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

inline json GraphDocument() {
  json doc = json::parse(R"({
    "order_list": [0, 1, 2, 3],
    "model_version_info_map": {"static_mem_pool_size": "4096"},
    "const_data_len": 24,
    "input_names": ["a", "b"], "output_names": ["y"],
    "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
  json c = json::parse(R"({"layer_index": 0, "op_type": 248, "output_names": ["c"],
    "output_property": {"c": {"data_type": 3, "is_const_data": true, "static_bytes": 24, "static_shape": [2, 3]}},
    "attr": {"name": "c"}})");
  c["attr"]["data"] = FloatBytes({10, 20, 30, 40, 50, 60});
  doc["layer_list"] = json::array({c, json::parse(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["a", "c"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})"), json::parse(R"({"layer_index": 2, "op_type": 69,
    "input_names": ["s"], "output_names": ["r"],
    "output_property": {"r": {"data_type": 3, "has_mem_reuse": true, "reuse_name": "s"}},
    "attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}}})"),
    json::parse(R"({"layer_index": 3, "op_type": 238, "input_names": ["r", "b"], "output_names": ["y"],
    "output_property": {"y": {"data_type": 3}}, "attr": {"func_name": "Add", "lib_name": ""}})")});
  return doc;
}

inline std::string Pack(const json& doc) {
  const auto bytes = json::to_msgpack(doc);
  return std::string(bytes.begin(), bytes.end());
}

inline json GraphConfigJson() {
  return json::parse(R"({"const_data_len": 24, "static_mem_pool_size": 4096, "Size_DATA": 0,
    "input_names": ["a", "b"], "output_names": ["y"],
    "graph_io": {"a": {"data_type": 3, "shape": [2, 3], "bytes": 24},
                 "b": {"data_type": 3, "shape": [3, 2], "bytes": 24},
                 "y": {"data_type": 3, "shape": [3, 2], "bytes": 24}}})");
}

struct ModelRecords {
  std::string config;
  std::string document = Pack(GraphDocument());
  std::string graph_config = GraphConfigJson().dump();
  std::string const_data = FloatBytes({10, 20, 30, 40, 50, 60});
  bool with_config = true;
  bool with_graph_config = true;
  zn::serialize::ExecMode mode = zn::serialize::kExecModeGraphOnly;
  std::vector<zn::serialize::EntryPoint> entrypoints;

  ModelRecords() {
    zn::serialize::ZNOConfig c;
    c.mode = zn::serialize::kExecModeGraphOnly;
    c.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
    zn::serialize::EncodeConfig(&config, c);
  }
  void Write(const std::string& path) const {
    zn::serialize::StreamWriter w(path);
    if (with_config) w.writeRecord("config", config.data(), config.size());
    w.writeRecord("bins/main_graph", document.data(), document.size());
    if (with_graph_config) w.writeRecord("bins/main_graph_config", graph_config.data(), graph_config.size());
    w.writeRecord("bins/main_graph_const", const_data.data(), const_data.size());
    w.writeEndOfFile();
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

// One caller block of device memory with a process view.
struct Block {
  Block(unsigned long n, int dev = 0) {
    void* p = nullptr;
    if (HXDevMemMalloc(&p, n, static_cast<unsigned int>(dev)) != 0) return;
    void* handle = nullptr;
    HXGetResource(static_cast<unsigned int>(dev), &handle);
    mem.resource = *static_cast<znmem_resource_struct*>(handle);
    mem.dev_id = dev;
    mem.phy_address = reinterpret_cast<uintptr_t>(p);
    mem.mem_size = n;
    if (HXDevAddrMap(p, n, &mem.vir_address, 0, static_cast<unsigned int>(dev)) == 0) {
      std::memset(mem.vir_address, 0, n);
    }
  }
  ~Block() {
    if (mem.phy_address == 0) return;
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address));
    HXDevAddrUnmap(p, mem.vir_address, mem.mem_size, static_cast<unsigned int>(mem.dev_id));
    HXDevMemFree(p, static_cast<unsigned int>(mem.dev_id));
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  float* f() { return static_cast<float*>(mem.vir_address); }
  HX_DeviceMem mem{};
};

// Inputs a = scale * (1..6), b = 100..600 and an output block for one group.
struct Group {
  explicit Group(float scale = 1.0f, int dev = 0) : a(24, dev), b(24, dev), y(24, dev), scale(scale) {
    for (int i = 0; i < 6; ++i) {
      a.f()[i] = static_cast<float>(i + 1) * scale;
      b.f()[i] = 100.0f * static_cast<float>(i + 1);
    }
  }
  std::vector<hx_rt::Tensor> Inputs() {
    return {hx_rt::Tensor(a.mem, {2, 3}, HX_Float32), hx_rt::Tensor(b.mem, {3, 2}, HX_Float32)};
  }
  std::vector<hx_rt::Tensor> Outputs() { return {hx_rt::Tensor(y.mem, {3, 2}, HX_Float32)}; }
  // Expected y[i] = a[i] + c[i] + b[i].
  bool Correct() {
    for (int i = 0; i < 6; ++i) {
      const float want = static_cast<float>(i + 1) * scale + 10.0f * (i + 1) + 100.0f * (i + 1);
      if (y.f()[i] != want) return false;
    }
    return true;
  }
  Block a, b, y;
  float scale;
};

}  // namespace rtapi_test
