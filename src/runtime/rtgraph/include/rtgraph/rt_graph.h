// The public handle of one loaded graph: loading, run source, synchronous and
// asynchronous runs, clones.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/hx_error_code.h"
#include "rtgraph/rt_io.h"
#include "tools/ARM/HXDevMem.h"

namespace rts_server_front {
class HXDynamicMemAllocator;
}

namespace rt_graph {

// Engine and CPU-operator time of one run, in milliseconds.
struct RtGraphRunInfo {
  double ce_cost = 0.0;
  double ppe_cost = 0.0;
  double sw_cost = 0.0;
};

class RtGraph {
 public:
  class RtGraphImpl;

  RtGraph();
  ~RtGraph();
  RtGraph(const RtGraph&) = delete;
  RtGraph& operator=(const RtGraph&) = delete;

  HX_ErrorCode LoadGraph(std::stringstream stream, const HX_DeviceMem& const_data, int dev_id,
                         const std::string& model_name);
  // The same with the main document already decoded: the runner keeps it
  // without copying it (the stream form decodes its stream and comes here).
  HX_ErrorCode LoadGraph(nlohmann::json document, const HX_DeviceMem& const_data, int dev_id,
                         const std::string& model_name);
  HX_ErrorCode LoadGraphLayers(unsigned long key, std::stringstream stream, int format);
  // The same with the chunk already decoded: its constant layers take their
  // bytes out of it instead of copying them.
  HX_ErrorCode LoadGraphLayers(unsigned long key, nlohmann::json chunk);
  HX_ErrorCode LoadConstData(const char* data, unsigned long size);
  const std::vector<std::string>& GetInputNames() const;
  const std::vector<std::string>& GetOutputNames() const;
  HX_ErrorCode SetRunSource(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool);
  HX_ErrorCode Run(RtLayerIO& io, RtGraphRunInfo& info);
  HX_ErrorCode Run(int start, int end, RtLayerIO& io, RtGraphRunInfo& info);
  HX_ErrorCode AsyncRun(RtLayerIO& io, RtGraphRunInfo& info);
  HX_ErrorCode Wait(RtLayerIO& io, std::string& message);
  bool IsRunning();
  int InferingCount();
  // A new handle on the heap, owned by the caller, sharing the loaded graph.
  RtGraph* Clone();
  // The loop-pass budget of every run of the loaded graph's handles, clones
  // included, from the next run on (0: the process's, ProcessLoopPassBudget);
  // the caller keeps it in 1 to 2^63-1. Nothing before a graph is loaded.
  void SetMaxLoopPasses(uint64_t passes);

  // The runner behind the handle.
  const std::shared_ptr<RtGraphImpl>& impl() const { return impl_; }

 private:
  // The checks and the new main-graph property that every load starts with.
  HX_ErrorCode StartMainGraph(const HX_DeviceMem& const_data, int dev_id, const std::string& model_name);

  std::shared_ptr<RtGraphImpl> impl_;
};

HX_ErrorCode SetDumpCsvFilePath(const std::string& path);
HX_ErrorCode SetDumpCsvFilePathInner(const std::string& path);

}  // namespace rt_graph
