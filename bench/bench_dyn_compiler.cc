// The compiler entry on a convolution that tiles into 16 blocks: a 3x3
// convolution (stride 1, padding 1) of 64 one-byte channels on a 2016 x 64
// plane, weights, bias and function registers given as constants. Each
// iteration compiles the op and releases the records' register images.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tavcompiler/dyn_compiler.h"

namespace {

std::shared_ptr<zndriver::HXLayer> Layer(const char* name, std::vector<int32_t> shape, uint64_t addr) {
  auto layer = std::make_shared<zndriver::HXLayer>();
  layer->name_ = name;
  layer->tensor_.shape_ = std::move(shape);
  layer->tensor_.dataType_ = zndriver::SIM_UNSIGNED_CHAR;
  layer->deviceAddr_ = addr;
  return layer;
}

void BM_DynCompilerConvolution(benchmark::State& state) {
  const int32_t rows = 2016;
  zndriver::VORDADynamicParam param;
  param.type_ = 1;
  param.shape_derive_type_ = 13;
  auto& d = param.shape_derive_data_;
  d.layer = 1;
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
  const std::vector<std::shared_ptr<zndriver::HXLayer>> inputs{Layer("x", {1, rows, 64, 64}, 0x10000000)};
  const std::vector<std::shared_ptr<zndriver::HXLayer>> outputs{Layer("y", {1, rows, 64, 64}, 0x40000000)};
  size_t blocks = 0;
  for (auto _ : state) {
    zndriver::VORDADeviceNode node = DynCompiler(param, inputs, outputs);
    blocks = node.te_params_.size();
    for (auto& r : node.te_params_) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(r.sreg_info_.addr_)));
    benchmark::DoNotOptimize(node);
  }
  if (blocks == 0) state.SkipWithError("the convolution did not compile");
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_DynCompilerConvolution)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
