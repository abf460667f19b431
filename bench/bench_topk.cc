// TopK (k = 100, largest, sorted, int64 indices) of float32 data along the
// last axis of [1024, 4096] and along axis 0 of [4096, 1024], through the
// registry the way the graph runtime calls it (compare_topk.py, or
// compare_numpy.py --topk, puts torch.topk beside it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "op_bench.h"

namespace {

constexpr long kK = 100;

struct Case {
  const char* name;
  std::vector<long> shape;
  long axis;
};

const Case kCases[] = {
    {"TopK_float/1024x4096/axis1/k100", {1024, 4096}, 1},
    {"TopK_float/4096x1024/axis0/k100", {4096, 1024}, 0},
};

// The values torch gets too: a fixed scramble of 0 .. n-1 scaled, so that
// every slice holds distinct values in no particular order.
std::vector<float> Data(long n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) v[i] = static_cast<float>((i * 2654435761L) % 1000003) * 0.25f;
  return v;
}

void RunCase(benchmark::State& state, const Case& c) {
  const long n = c.shape[0] * c.shape[1];
  std::vector<float> in = Data(n);
  std::vector<long> out_shape = c.shape;
  out_shape[static_cast<size_t>(c.axis)] = kK;
  const long out_n = out_shape[0] * out_shape[1];
  std::vector<float> values(static_cast<size_t>(out_n));
  std::vector<int64_t> indices(static_cast<size_t>(out_n));
  const std::string attr = "I:axis=" + std::to_string(c.axis) + ";I:k=" + std::to_string(kK) +
                           ";B:largest=true;B:sorted=true;T:idx_type=i64";
  RunOpLoop(state, "TopK_float", attr, {Tensor(in.data(), c.shape, HX_Float32, 0)},
            {{values.data(), HX_Float32}, {indices.data(), HX_Int64}},
            n * static_cast<int64_t>(sizeof(float)) + out_n * static_cast<int64_t>(sizeof(float) + sizeof(int64_t)));
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    const Case* cp = &c;
    benchmark::RegisterBenchmark(c.name, [cp](benchmark::State& s) { RunCase(s, *cp); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return zn_bench::RunBenchmarkMain(argc, argv);
}
