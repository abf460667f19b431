// Concat of four float32 [8, 64, 128, 128] tensors along axis 1 and along
// axis 3, through the registry the way the graph runtime calls it: the
// plugin is created and configured once, then every iteration derives the
// output shape from the inputs and runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

const std::vector<long> kShape = {8, 64, 128, 128};
constexpr int kInputs = 4;

// Pool blocks of the runtime are 128-byte aligned; so are these buffers.
float* AlignedFloats(long n) {
  return static_cast<float*>(std::aligned_alloc(128, (static_cast<size_t>(n) * sizeof(float) + 127) / 128 * 128));
}

void RunCase(benchmark::State& state, int axis) {
  long n = 1;
  for (long d : kShape) n *= d;
  std::vector<std::unique_ptr<float, decltype(&std::free)>> buffers;
  std::vector<Tensor> inputs;
  for (int i = 0; i < kInputs; ++i) {
    buffers.emplace_back(AlignedFloats(n), &std::free);
    for (long k = 0; k < n; ++k) buffers.back().get()[k] = static_cast<float>((k + i) % 251);
    inputs.emplace_back(buffers.back().get(), kShape, HX_Float32, 0);
  }
  std::unique_ptr<float, decltype(&std::free)> out(AlignedFloats(n * kInputs), &std::free);
  // The runtime's pool blocks are mapped once and reused: fault the output's
  // pages in before timing, as the peers' preallocated outputs are.
  std::memset(out.get(), 0, static_cast<size_t>(n * kInputs) * sizeof(float));
  // Every element is read once and written once.
  RunOpLoop(state, "Concat_float", "I:axis=" + std::to_string(axis), inputs, out.get(), HX_Float32,
            2 * kInputs * n * static_cast<int64_t>(sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  for (int axis : {1, 3}) {
    benchmark::RegisterBenchmark(("Concat_float/axis" + std::to_string(axis)).c_str(),
                                 [axis](benchmark::State& s) { RunCase(s, axis); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return zn_bench::RunBenchmarkMain(argc, argv);
}
