// The compiler entry on a convolution that tiles into 16 blocks (the tests'
// 3x3 convolution on a 2016 x 64 x 64 one-byte input). Each iteration
// compiles the op and releases the records' register images.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "bench_main.h"
#include "compiler_test/dyn_calls.h"
#include "tavcompiler/dyn_compiler.h"

namespace {

void BM_DynCompilerConvolution(benchmark::State& state) {
  const compiler_test::DynCall call = compiler_test::ConvCall(2016);
  const auto& param = call.param;
  const auto& inputs = call.inputs;
  const auto& outputs = call.outputs;
  size_t blocks = 0;
  for (auto _ : state) {
    zndriver::VORDADeviceNode node = DynCompiler(param, inputs, outputs);
    blocks = node.te_params_.size();
    benchmark::DoNotOptimize(node);
    compiler_test::FreeImages(node);
  }
  if (blocks == 0) state.SkipWithError("the convolution did not compile");
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_DynCompilerConvolution)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zn_bench::RunBenchmarkMain(argc, argv); }
