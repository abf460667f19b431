// What the runtime of this process reports about its loaded models, for the
// runtime server's status calls.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hx_rt/hx_rt.h"

namespace hx_rt {

struct HX_RT_API ModelRunRecord {
  std::string model_name;
  std::string model_path;
  int32_t dev_id = -1;
  uint64_t request_count = 0;  // runs started
  uint64_t reply_count = 0;    // runs finished
  double total_run_ms = 0.0;   // summed wall time of finished runs
  double last_run_ms = 0.0;
  double min_run_ms = 0.0;     // shortest finished run (0 while reply_count is 0)
  double max_run_ms = 0.0;     // longest finished run
  uint64_t mem_bytes = 0;      // device memory held by the model (constants and pools)
};

// One record per model loaded in this process and not yet released.
HX_RT_API std::vector<ModelRunRecord> GetLoadedModels();

// The utilisation of device dev's tensor engine and vector engine on the die
// (busy fraction over the last 2 s sample period): this process's own
// figures where its models started the device's engines, otherwise the
// figures that the process running them last wrote to the die's utilisation
// files. 0 for an engine whose file is missing or went unwritten for three
// periods (nothing runs it).
HX_RT_API std::pair<double, double> DieUtilizationRate(int dev);

}  // namespace hx_rt
