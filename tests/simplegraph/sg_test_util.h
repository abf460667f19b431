// Helpers of the simple graph tests: caller device memory and the block of
// three values with markers that show what a call wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hx_rt/hx_rt.h"
#include "tools/ARM/HXDevMem.h"

namespace sgtest {

using hx_rt::Value;

constexpr const char* kUntouched = "untouched";

// One block of device 0 with a process view; tensors over it share it.
class Block {
 public:
  explicit Block(unsigned long size) : size_(size) {
    void* phy = nullptr;
    EXPECT_EQ(HXDevMemMalloc(&phy, size, 0u), 0);
    phy_ = reinterpret_cast<uint64_t>(phy);
    EXPECT_EQ(HXDevAddrMap(phy, size, &vir_, 0, 0u), 0);
    if (vir_ != nullptr) std::memset(vir_, 0, size);
  }
  ~Block() {
    HXDevAddrUnmap(reinterpret_cast<void*>(phy_), vir_, size_, 0u);
    HXDevMemFree(reinterpret_cast<void*>(phy_), 0u);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  float* f() const { return static_cast<float*>(vir_); }
  unsigned char* bytes() const { return static_cast<unsigned char*>(vir_); }
  hx_rt::Tensor Tensor(const std::vector<int64_t>& shape, HX_DataType dtype = HX_Float32) const {
    HX_DeviceMem mem{};
    void* handle = nullptr;
    if (HXGetResource(0u, &handle) == 0 && handle != nullptr) {
      mem.resource = *static_cast<znmem_resource_struct*>(handle);
    }
    mem.dev_id = 0;
    mem.phy_address = phy_;
    mem.vir_address = vir_;
    mem.mem_size = size_;
    return hx_rt::Tensor(mem, shape, dtype);
  }

 private:
  unsigned long size_;
  uint64_t phy_ = 0;
  void* vir_ = nullptr;
};

inline Value Array(std::vector<Value> items) {
  Value v;
  v.SetArray(std::move(items));
  return v;
}

inline std::string Text(const Value& v) { return v.IsString() ? v.String() : "<no text>"; }

// A block whose result and error elements hold markers, to see what is written.
inline hx_rt::Params Block3(Value args) {
  hx_rt::Params p;
  p.args = std::move(args);
  p.result = kUntouched;
  p.extra = kUntouched;
  return p;
}

inline Value IntValue(int64_t n) {
  Value v;
  v.SetInt(n);
  return v;
}

}  // namespace sgtest
