// The timed loop every operator benchmark shares: the operator created by key
// as the graph runtime creates it, then derived and run once per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opregister/registry.h"
#include "opregister/tensor.h"

// One output buffer of a benchmark run and the type of its elements.
struct BenchOutput {
  void* data;
  HX_DataType dtype;
};

// Runs key (configured with attr) on inputs once per iteration, output i
// written to outs[i]; bytes_per_run (what one run reads and writes) feeds the
// throughput column. A missing operator or a failed derivation or run ends
// the case with SkipWithError.
inline void RunOpLoop(benchmark::State& state, const std::string& key, const std::string& attr,
                      const std::vector<Tensor>& inputs, const std::vector<BenchOutput>& outs,
                      int64_t bytes_per_run) {
  std::shared_ptr<OpPlugin> op = CreateOpPlugin(key);
  if (!op || !op->ParserConfig({key, attr})) {
    state.SkipWithError("operator not available");
    return;
  }
  std::vector<std::vector<long>> shapes;
  for (auto _ : state) {
    if (!op->DynamicShapeDerived(inputs, shapes) || shapes.size() < outs.size()) {
      state.SkipWithError("DynamicShapeDerived failed");
      return;
    }
    std::vector<Tensor> outputs;
    for (size_t i = 0; i < outs.size(); ++i) outputs.emplace_back(outs[i].data, shapes[i], outs[i].dtype, 0);
    if (!op->Run(inputs, outputs)) {
      state.SkipWithError("Run failed");
      return;
    }
    for (const BenchOutput& o : outs) benchmark::DoNotOptimize(o.data);
    benchmark::ClobberMemory();
  }
  if (bytes_per_run > 0) state.SetBytesProcessed(state.iterations() * bytes_per_run);
}

// The same with one output of elements of dtype.
inline void RunOpLoop(benchmark::State& state, const std::string& key, const std::string& attr,
                      const std::vector<Tensor>& inputs, void* out, HX_DataType dtype, int64_t bytes_per_run) {
  RunOpLoop(state, key, attr, inputs, std::vector<BenchOutput>{{out, dtype}}, bytes_per_run);
}
