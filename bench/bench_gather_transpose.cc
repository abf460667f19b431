// Transpose of float32 [64, 256, 1024] by [0, 2, 1] and of [8, 128, 128, 64]
// by [0, 3, 1, 2], and Gather of 4,096 int64-indexed rows from a float32
// [50000, 512] table along axis 0, through the registry the way the graph
// runtime calls them: the plugin is created and configured once, then every
// iteration derives the output shape from the inputs and runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

// Pool blocks of the runtime are 128-byte aligned; so are these buffers.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t bytes) : data(std::aligned_alloc(128, (bytes + 127) / 128 * 128)) {}
  ~AlignedBuffer() { std::free(data); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  void* data;
};

long Elements(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

// Derive and run key on the inputs, once per iteration; bytes: what one run
// reads and writes, for the throughput column.
void RunOp(benchmark::State& state, const std::string& key, const std::string& attr, const std::vector<Tensor>& inputs,
           void* out, int64_t bytes) {
  RunOpLoop(state, key, attr, inputs, out, HX_Float32, bytes);
}

void Transpose(benchmark::State& state, const std::vector<long>& shape, const std::string& perm) {
  const long n = Elements(shape);
  AlignedBuffer in(static_cast<size_t>(n) * sizeof(float));
  AlignedBuffer out(static_cast<size_t>(n) * sizeof(float));
  float* x = static_cast<float*>(in.data);
  for (long i = 0; i < n; ++i) x[i] = static_cast<float>(i % 251) * 0.25f;
  RunOp(state, "Transpose_float", "A:perm=" + perm, {Tensor(in.data, shape, HX_Float32, 0)}, out.data,
        2 * n * static_cast<int64_t>(sizeof(float)));
}

void Gather(benchmark::State& state) {
  const std::vector<long> table_shape = {50000, 512};
  const long rows = 4096;
  AlignedBuffer table(static_cast<size_t>(Elements(table_shape)) * sizeof(float));
  AlignedBuffer indices(static_cast<size_t>(rows) * sizeof(int64_t));
  AlignedBuffer out(static_cast<size_t>(rows * table_shape[1]) * sizeof(float));
  float* t = static_cast<float*>(table.data);
  for (long i = 0; i < Elements(table_shape); ++i) t[i] = static_cast<float>(i % 251) * 0.25f;
  // The same pseudo-random rows as the peer's (compare_gather.py).
  int64_t* idx = static_cast<int64_t*>(indices.data);
  for (long i = 0; i < rows; ++i) idx[i] = (i * 7919 + 13) % table_shape[0];
  RunOp(state, "Gather_float", "I:axis=0",
        {Tensor(table.data, table_shape, HX_Float32, 0), Tensor(indices.data, {rows}, HX_Int64, 0)}, out.data,
        2 * rows * table_shape[1] * static_cast<int64_t>(sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Transpose_float/64x256x1024/perm021",
                               [](benchmark::State& s) { Transpose(s, {64, 256, 1024}, "[0,2,1]"); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Transpose_float/8x128x128x64/perm0312",
                               [](benchmark::State& s) { Transpose(s, {8, 128, 128, 64}, "[0,3,1,2]"); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Gather_float/50000x512/rows4096", Gather)->UseRealTime()->Unit(benchmark::kMicrosecond);
  return zn_bench::RunBenchmarkMain(argc, argv);
}
