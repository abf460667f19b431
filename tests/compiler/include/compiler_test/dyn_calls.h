// Compiler-entry calls shared by the tests and the benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "compiler_test/host_layers.h"
#include "talvo_common/engine_records.h"
#include "tavcompiler/dyn_front.h"

namespace compiler_test {

constexpr uint64_t kCallInput = 0x10000000;
constexpr uint64_t kCallOutput = 0x40000000;

struct DynCall {
  zndriver::VORDADynamicParam param;
  vorda::backend::LayerList inputs;
  vorda::backend::LayerList outputs;
};

// Window attributes of a 3x3 convolution or pooling, stride 1, padding 1,
// constants for weights, bias and function registers.
inline void Window3(zndriver::ShapeDeriveData& d) {
  d.kh = d.kw = 3;
  d.sh = d.sw = 1;
  d.dh = d.dw = 1;
  d.pt = d.pb = d.pl = d.pr = 1;
  d.group_ = 1;
  d.const0_addr_ = 0x100000;
  d.const0_len_ = 64 * 64 * 9;
  d.const1_addr_ = 0x200000;
  d.const1_len_ = 128;
  d.const2_addr_ = 0x300000;
  d.const2_len_ = 256;
}

// A 3x3 convolution (stride 1, padding 1, layer 7) of 64 one-byte channels
// on a rows x 64 plane, weights, bias and function registers given as
// constants. 128 input rows fit one bank: 300 rows tile into 3 blocks, 2016
// into 16.
inline DynCall ConvCall(int32_t rows) {
  DynCall c;
  c.param.type_ = 1;
  c.param.shape_derive_type_ = 13;
  auto& d = c.param.shape_derive_data_;
  d.layer = 7;
  Window3(d);
  c.inputs = {MakeHostLayer("x", {1, rows, 64, 64}, zndriver::SIM_UNSIGNED_CHAR, kCallInput)};
  c.outputs = {MakeHostLayer("y", {1, rows, 64, 64}, zndriver::SIM_UNSIGNED_CHAR, kCallOutput)};
  return c;
}

// Releases the register images a node's tensor-engine records own.
inline void FreeImages(zndriver::VORDADeviceNode& node) {
  for (auto& r : node.te_params_) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(r.sreg_info_.addr_)));
  node.te_params_.clear();
}

}  // namespace compiler_test
