// The timed loop every operator benchmark shares: the operator created by key
// as the graph runtime creates it, then derived and run once per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opregister/registry.h"
#include "opregister/tensor.h"

// Runs key (configured with attr) on inputs once per iteration, its one output
// written to out with elements of dtype; bytes_per_run (what one run reads and
// writes) feeds the throughput column. A missing operator or a failed
// derivation or run ends the case with SkipWithError.
inline void RunOpLoop(benchmark::State& state, const std::string& key, const std::string& attr,
                      const std::vector<Tensor>& inputs, void* out, HX_DataType dtype, int64_t bytes_per_run) {
  std::shared_ptr<OpPlugin> op = CreateOpPlugin(key);
  if (!op || !op->ParserConfig({key, attr})) {
    state.SkipWithError("operator not available");
    return;
  }
  std::vector<std::vector<long>> shapes;
  for (auto _ : state) {
    if (!op->DynamicShapeDerived(inputs, shapes)) {
      state.SkipWithError("DynamicShapeDerived failed");
      return;
    }
    std::vector<Tensor> outputs = {Tensor(out, shapes[0], dtype, 0)};
    if (!op->Run(inputs, outputs)) {
      state.SkipWithError("Run failed");
      return;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  if (bytes_per_run > 0) state.SetBytesProcessed(state.iterations() * bytes_per_run);
}
