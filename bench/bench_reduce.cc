// Sum, Max and Mean of a float32 [64, 256, 1024] tensor over axis 0, 1, 2
// and all axes, through the registry the way the graph runtime calls them:
// the plugin is created and configured once, then every iteration derives
// the output shape from the input and runs.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

const std::vector<long> kShape = {64, 256, 1024};

struct Case {
  const char* name;  // the axis part of the benchmark name
  const char* attr;
};

const Case kCases[] = {
    {"axis0", "A:axis=[0];B:keepdims=false"},
    {"axis1", "A:axis=[1];B:keepdims=false"},
    {"axis2", "A:axis=[2];B:keepdims=false"},
    {"all", "B:keepdims=false"},
};

// Pool blocks of the runtime are 128-byte aligned; so are these buffers.
// With ZN_BENCH_HUGE_PAGES=1 they are also advised onto huge pages, as numpy
// does for its own large arrays (the peers' input): a comparison on the same
// kind of pages.
float* AlignedFloats(long n) {
  const size_t bytes = (static_cast<size_t>(n) * sizeof(float) + 127) / 128 * 128;
  const char* huge = std::getenv("ZN_BENCH_HUGE_PAGES");
  if (huge == nullptr || std::strcmp(huge, "1") != 0) return static_cast<float*>(std::aligned_alloc(128, bytes));
  const size_t page = size_t{2} << 20;
  void* p = std::aligned_alloc(page, (bytes + page - 1) / page * page);
  if (p != nullptr) madvise(p, (bytes + page - 1) / page * page, MADV_HUGEPAGE);
  return static_cast<float*>(p);
}

void RunCase(benchmark::State& state, const std::string& key, const Case& c) {
  long n = 1;
  for (long d : kShape) n *= d;
  std::unique_ptr<float, decltype(&std::free)> in(AlignedFloats(n), &std::free);
  std::unique_ptr<float, decltype(&std::free)> out(AlignedFloats(n), &std::free);
  for (long i = 0; i < n; ++i) in.get()[i] = static_cast<float>(i % 251) * 0.25f;
  RunOpLoop(state, key, c.attr, {Tensor(in.get(), kShape, HX_Float32, 0)}, out.get(), HX_Float32,
            n * static_cast<int64_t>(sizeof(float)));
}

void RegisterAll() {
  for (const char* op : {"Sum", "Max", "Mean"}) {
    for (const auto& c : kCases) {
      const std::string key = std::string(op) + "_float";
      const Case* cp = &c;
      benchmark::RegisterBenchmark((key + "/" + c.name).c_str(),
                                   [key, cp](benchmark::State& s) { RunCase(s, key, *cp); })
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  return zn_bench::RunBenchmarkMain(argc, argv);
}
