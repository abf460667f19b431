// GridSampler_float through the registry, the way the graph runtime calls
// it: created and configured once, then every iteration derives the output
// shape and runs. Cases: bilinear and bicubic sampling with zeros padding of
// a float32 [4, 128, 128, 32] channel-last input at a [4, 128, 128, 2] grid.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

const std::vector<long> kInput = {4, 128, 128, 32};
const std::vector<long> kGrid = {4, 128, 128, 2};

long Count(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

void RunCase(benchmark::State& state, const std::string& mode) {
  std::vector<float> in(static_cast<size_t>(Count(kInput))), grid(static_cast<size_t>(Count(kGrid)));
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), point(-1.1f, 1.1f);
  for (float& v : in) v = value(rng);
  for (float& v : grid) v = point(rng);
  const std::vector<Tensor> inputs = {Tensor(in.data(), kInput, HX_Float32, 0), Tensor(grid.data(), kGrid, HX_Float32, 0)};
  std::vector<float> out(static_cast<size_t>(kGrid[0] * kGrid[1] * kGrid[2] * kInput[3]));
  RunOpLoop(state, "GridSampler_float", "S:mode=" + mode + ";S:padding_mode=zeros;B:align_corners=false", inputs,
            out.data(), HX_Float32, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* mode : {"bilinear", "bicubic"}) {
    const std::string m = mode;
    benchmark::RegisterBenchmark(("GridSampler_float/" + m).c_str(), [m](benchmark::State& s) { RunCase(s, m); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return zn_bench::RunBenchmarkMain(argc, argv);
}
