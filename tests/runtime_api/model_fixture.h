// Small model files written with the container writer for the runtime API
// tests: y = reshape(a + c, [3, 2]) + b with the constant c = 10, 20, ..., 60,
// a of shape [2, 3], b and y of shape [3, 2], all float32.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "zn_test/sample_model_file.h"

namespace rtapi_test {

using json = nlohmann::json;

using zn_test::FloatBytes;
inline json GraphDocument() { return zn_test::SampleGraphDoc(); }
inline json GraphConfigJson() { return zn_test::SampleGraphConfigJson(); }
inline std::string Pack(const json& doc) { return zn_test::Msgpack(doc); }

// The records of the sample model file; with_config / with_graph_config
// false leave those records out.
struct ModelRecords {
  std::string config = zn_test::SampleConfigText();
  std::string document = Pack(GraphDocument());
  std::string graph_config = GraphConfigJson().dump();
  std::string const_data = zn_test::SampleConstBytes();
  bool with_config = true;
  bool with_graph_config = true;
  bool compress = false;  // every record with content deflated

  void Write(const std::string& path) const {
    zn_test::SampleModelFile file;
    file.compress = compress;
    file.config = with_config ? std::optional<std::string>(config) : std::nullopt;
    file.graph = document;
    file.graph_config = with_graph_config ? std::optional<std::string>(graph_config) : std::nullopt;
    file.const_data = const_data;
    file.Write(path);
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
