// Tensor and I/O dumps of graph runs, the layer line, the console printers of
// tensors, IO properties, loaded graphs and runners, and the accounting of
// engine calls into a runner's statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtgraph/rt_graph_impl.h"

namespace rt_graph {

// ---- Dumps (bit 2) ----------------------------------------------------------------------
// Tensor files are dump_dir + "/" + prefix + SafeFileName(name) + suffix +
// ".bin", holding exactly the tensor's bytes, written through a temporary
// file and a rename. Info rows ("index,name,bytes,type") are appended one
// whole row at a time under a process-wide mutex to "maingraph_layer_info.csv"
// (main graph) or "subgraph_layer_info.csv" in the dump directory.

// Writes one tensor file (when the tensor has data) and one info row.
void DumpTensorToFile(const std::string& name, const RtIOTensor& tensor, int index, bool is_main_graph,
                      const std::string& prefix, const std::string& suffix);
// Dumps every graph input, all rows under index.
void DumpGraphInputToFile(const std::vector<std::string>& input_names, const RtIOMap& io, int index,
                          bool is_main_graph, const std::string& prefix, const std::string& suffix);
// For a hardware layer (op type 270) invalidates the CPU cache over its
// outputs so that the dump reads what the engine wrote.
void DumpLayerOutputCheck(void* pool_handle, int op_type, RtLayer* layer, RtIOMap& io);
// Dumps every output of one layer; outputs in the caller's memory
// (caller_outputs holds their physical addresses) are read through a mapping
// of their own.
void DumpLayerOutputToFile(const std::set<uint64_t>& caller_outputs, znmem_resource_struct& resource, RtLayer* layer,
                           const RtIOMap& io, int index, bool is_main_graph, const std::string& prefix,
                           const std::string& suffix);

// ---- Printing (bit 1 and debugging) ------------------------------------------------------

// "x([ 1,3 ], type: HXSimType::SIM_FLOAT, PhyAddr: 0x..., ...)" per name, joined by ",".
std::string GenerateOpIoPrintInfo(const std::vector<std::string>& names, const RtIOMap& io);
// The layer line at info level.
void PrintLayerIOInfo(int op_index, int op_type, RtLayer* layer, const RtIOMap& io);
// Console printers (standard output).
void PrintRtIOInfoProValue(const RtIOInfo& info);
void DumpIoTensorInfo(const std::string& name, const RtIOTensor& tensor);
void PrintGraphConstPropertyValues(std::shared_ptr<RtGraphConstProperty>& property);
void PrintGraphProValues(std::shared_ptr<RtGraph::RtGraphImpl>& runner);

// ---- Engine calls ----------------------------------------------------------------------

enum class PerfEngine { kTensorEngine, kVectorEngine };

// What one successful engine call reports: its readings grouped per engine
// run and the engine time of each run in milliseconds.
struct EngineCallRecord {
  std::vector<std::vector<perf_stat>> perf_stats;
  std::vector<double> engine_time_ms;
};

// The accounting after a successful engine call of a hardware layer: the
// engine's cost += wall time; with bit 0 the readings go into the engine's
// counter and the engine times into its engine time; with bit 3 a cost row
// "HXOpType::OP_RUN_VORDA(CE)" or "(PPE)", with bits 3 and 0 its counter rows.
void AddHwTiming(RtLayerOwner* owner, const RtLayer* layer, PerfEngine engine, int64_t start_ns, int64_t end_ns,
                 const EngineCallRecord& record, std::unordered_map<unsigned int, std::string>& layer_names,
                 const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, const RtIOMap& io);

}  // namespace rt_graph
