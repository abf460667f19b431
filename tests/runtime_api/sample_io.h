// The sample model files' tensors as the numpy reference wrote them, in
// device memory of the emulated die, for the tests and the programs they run.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/json_text.h"

namespace rtapi_samples {

using json = nlohmann::json;

inline const std::map<std::string, HX_DataType> kTypes = {
    {"bool", HX_Bool},     {"uint8", HX_Uint8},   {"uint16", HX_Uint16}, {"uint32", HX_Uint32},
    {"uint64", HX_Uint64}, {"int8", HX_Int8},     {"int16", HX_Int16},   {"int32", HX_Int32},
    {"int64", HX_Int64},   {"float32", HX_Float32}, {"float64", HX_Float64}};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Block {
  explicit Block(unsigned long n) : size(n) {
    void* p = nullptr;
    if (HXDevMemMalloc(&p, n, 0u) != 0) return;
    void* handle = nullptr;
    HXGetResource(0u, &handle);
    mem.resource = *static_cast<znmem_resource_struct*>(handle);
    mem.dev_id = 0;
    mem.phy_address = reinterpret_cast<uintptr_t>(p);
    mem.mem_size = n;
    HXDevAddrMap(p, n, &mem.vir_address, 0, 0u);
  }
  ~Block() {
    if (mem.phy_address == 0) return;
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address));
    HXDevAddrUnmap(p, mem.vir_address, size, 0u);
    HXDevMemFree(p, 0u);
  }
  unsigned long size;
  HX_DeviceMem mem{};
};

// Inputs filled from the reference's files, outputs zeroed, expected bytes.
struct SampleIO {
  explicit SampleIO(const std::string& name) {
    const std::string dir = std::string(ZN_EXAMPLES_DIR) + "/" + name + ".io/";
    const json index = zn_test::ParseJson(ReadFile(dir + "io.json"));
    for (const char* kind : {"inputs", "outputs"}) {
      for (const auto& e : index.at(kind)) {
        const std::string bytes = ReadFile(dir + e.at("file").get<std::string>());
        auto block = std::make_unique<Block>(bytes.size() + 128);
        const hx_rt::Tensor t(block->mem, e.at("shape").get<std::vector<int64_t>>(),
                              kTypes.at(e.at("dtype").get<std::string>()));
        if (std::string(kind) == "inputs") {
          std::memcpy(block->mem.vir_address, bytes.data(), bytes.size());
          inputs.push_back(t);
        } else {
          std::memset(block->mem.vir_address, 0, bytes.size());
          outputs.push_back(t);
          expected.push_back(bytes);
        }
        blocks.push_back(std::move(block));
      }
    }
  }
  std::string Output(size_t i) const {
    return std::string(static_cast<const char*>(outputs[i].DeviceMem().vir_address), expected[i].size());
  }
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<hx_rt::Tensor> inputs, outputs;
  std::vector<std::string> expected;
};

// The emulated engines' firmware images, found in the working folder by the
// local runtime service that the samples with hardware layers start.
inline void WriteFirmware() {
  for (const char* name : {"tensor_engine.bin", "vector_engine.bin"}) {
    std::ofstream(name, std::ios::binary) << std::string(256, 'Z');
  }
}

}  // namespace rtapi_samples
