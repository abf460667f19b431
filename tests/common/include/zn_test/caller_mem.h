// Caller device memory for graph runtime tests: one block of the emulated
// die with a process view, zeroed, and run tensors over it. Needs
// znrt_rt_graph and GoogleTest.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rtgraph/rt_io.h"
#include "tools/ARM/HXDevMem.h"

namespace zn_test {

struct CallerMem {
  explicit CallerMem(unsigned long n) : size(n) {
    void* p = nullptr;
    EXPECT_EQ(HXDevMemMalloc(&p, n, 0u), 0);
    phy = reinterpret_cast<uintptr_t>(p);
    if (p != nullptr) {
      EXPECT_EQ(HXDevAddrMap(p, n, &vir, 0, 0u), 0);
    }
    if (vir != nullptr) std::memset(vir, 0, n);
  }
  ~CallerMem() {
    if (vir != nullptr) HXDevAddrUnmap(reinterpret_cast<void*>(phy), vir, size, 0u);
    if (phy != 0) HXDevMemFree(reinterpret_cast<void*>(phy), 0u);
  }
  CallerMem(const CallerMem&) = delete;
  CallerMem& operator=(const CallerMem&) = delete;
  float* f() { return static_cast<float*>(vir); }
  // A float32 tensor of the caller over the block.
  rt_graph::RtIOTensor Tensor(std::vector<int64_t> shape, int64_t bytes) const {
    return Tensor(3, std::move(shape), bytes);
  }
  // A tensor of the caller over the block, of the graph document's type code.
  rt_graph::RtIOTensor Tensor(int dtype, std::vector<int64_t> shape, int64_t bytes) const {
    rt_graph::RtIOTensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    t.bytes = bytes;
    t.data = std::make_shared<rt_graph::RtIOData>();
    t.data->phy_address = phy;
    return t;
  }
  unsigned long size;
  uint64_t phy = 0;
  void* vir = nullptr;
};

}  // namespace zn_test
