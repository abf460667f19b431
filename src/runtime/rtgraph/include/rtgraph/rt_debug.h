// Diagnostic switches of the graph runtime, read once from the configuration
// when the library loads, the op-type and element-type name tables, the
// per-runner performance accumulator and the writers of the per-op tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "opregister/data_type.h"
#include "rtgraph/op_types.h"
#include "rtgraph/rt_io.h"

namespace rt_graph {

// Bits 0 to 3 of "rt_basic/znrt_hw_perf_stat": 0 engine counter sums, the
// summary line and the counter file; 1 the layer line after each layer; 2 the
// tensor dumps; 3 the per-op tables and their files. Only ever switched on
// after load, read without locks from runner threads.
extern std::atomic<bool> hw_perf_stat;
extern std::atomic<bool> g_print_op_layer_info_enable;
extern std::atomic<bool> g_dump_io_data_enable;
extern std::atomic<bool> g_dump_perf_info_enable;
// The configured value, all bits; 0 when absent or not an integer.
extern int32_t znrt_hw_perf_value;

// Op code to "HXOpType::<identifier>" for codes 2 to 293.
extern const std::unordered_map<HXOpType, std::string> HXOpTypeStringName;

// "HXSimType::SIM_FLOAT" for 3 and so on; "" for a code without a name.
std::string SimDataTypeToStringName(int sim_type);
// The row of HXOpTypeStringName for a code; "" for a code without a row.
std::string HXOpTypeToStringName(int op_type);
std::string OpTypeToStringName(int op_type);  // the same lookup
// The enumerator name of an element type ("HX_Float32" for 11),
// "(HX_DataType)N" for 15 to 511, and "HX_DataType::(N)" with the 32 bits read
// as unsigned for every other value.
std::string HXDataTypeName(HX_DataType type);

// Directory of tensor dumps and layer tables ("./sim/simdata_new/" at load;
// the text is used unchanged, "/" is put between it and a file name), and the
// tables' file names ([0] main graph, [1] nested graphs).
std::string GetDumpSaveDir();
void SetDumpSaveDir(const std::string& dir);
const std::string& LayerInfoTableName(int index);

// One engine counter reading: a hardware layer number and its counter value
// in engine clock cycles.
struct perf_stat {
  uint32_t layer_num = 0;
  uint32_t count = 0;
};
static_assert(sizeof(perf_stat) == 8, "one reading is two 32-bit words");

// Engine clock cycles per millisecond.
inline constexpr double kEngineCyclesPerMs = 500000.0;

// Header rows of the cost and counter tables, newline included.
extern const std::string g_toRemoveOsCostTimeTitile;
extern const std::string g_toRemoveCounterTitle;

// Performance accumulator of one runner: wall times in milliseconds, engine
// cycle counters and the per-op tables, written after a successful run.
struct PerformanceStats {
  std::atomic<uint64_t> ce_counter{0};   // tensor-engine cycles
  std::atomic<uint64_t> ppe_counter{0};  // vector-engine cycles
  double ce_cost = 0.0;                  // host wall time of tensor-engine calls
  double ce_engine_time = 0.0;           // engine-reported time of those calls
  double ppe_cost = 0.0;
  double ppe_engine_time = 0.0;
  double sw_cost = 0.0;     // reshape, reshape-like and CPU-operator layers
  double graph_sum = 0.0;   // layer walks of top-level runs
  double other_cost = 0.0;  // the last successful run minus the three costs
  std::stringstream op_cost_stream;
  std::stringstream op_counter_stream;
  std::string model_name = "unknown_model";  // in the summary line and the table file names

  // Counters and times 0, both tables emptied; the model name stays.
  void Clear();
  // Sets the class-wide table directory to path + "/", creating it when
  // missing.
  void SetSaveCsvPath(const std::string& path);
  // Writes the cost table (and, with bit 0, the counter table) to their files
  // and empties both tables. Each file is written under a temporary name and
  // renamed, so a reader or another runner never sees half a table.
  bool DumpStatData();
  // Prints the summary line when bit 0 is set, then zeroes counters and times.
  void PrintHePerfStat();

  // The class-wide table directory ("./" at load), under a mutex.
  static std::string SaveCsvFilePath();
  static void SetSaveCsvFilePath(const std::string& prefix);
};

// Appends one row (and first the header when the table is empty) of the
// per-op cost table. Fields that hold a comma, quote or line break are quoted.
void RecordOpPerfCostTimeInfo(int op_index, std::string& name, long long start_ns, long long end_ns,
                              const float& cost_ms, std::stringstream& table, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs);

// Appends the counter rows of one hardware op (and first the header when the
// table is empty): one line per reading, readings grouped per engine run.
void DumpOpLayersPerfStat(int op_index, const std::string& name, const std::vector<std::vector<perf_stat>>& groups,
                          std::unordered_map<unsigned int, std::string>& layer_names, std::stringstream& table,
                          const std::vector<std::string>& inputs, const RtIOMap& io);

// Adds a nested graph's counters, times (not graph_sum, not other_cost) and
// table rows (without their header rows) to its parent's, then clears it.
void StatiscSubgraphPerfStat(PerformanceStats& parent, PerformanceStats& child);

// A CSV field: unchanged, or in double quotes with quotes doubled when it
// holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);
// A file name made from a graph or tensor name: "/" becomes "_", and "", "."
// and ".." become "_", so the name never leaves its directory.
std::string SafeFileName(const std::string& name);
// Writes bytes to path whole or not at all (platform/files.h,
// PrivateFileWriter with mode 0644): a new file renamed over path, so a link
// there is replaced, never followed; false when any step fails (path is then
// as it was).
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);

// True when nothing was written into the table (whatever its read state).
inline bool TableIsEmpty(std::stringstream& table) {
  return table.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::out) <= 0;
}

// The counter table's description of an op's inputs ("-" when none is in io).
std::string CounterInputDescription(const std::vector<std::string>& inputs, const RtIOMap& io);

}  // namespace rt_graph
