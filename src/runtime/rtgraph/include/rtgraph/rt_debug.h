// Diagnostic switches of the graph runtime, read once from the configuration
// when the library loads, the op-type and element-type name tables, the
// per-runner timing accumulator and the text helpers of the CSV tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtgraph/op_types.h"

namespace rt_graph {

// Bits 0 to 3 of "rt_basic/znrt_hw_perf_stat". Only ever switched on after
// load, read without locks from runner threads.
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
std::string OpTypeToStringName(int op_type);

// Directory of tensor dumps and layer tables, and the tables' file names
// ([0] main graph, [1] subgraphs).
std::string GetDumpSaveDir();
void SetDumpSaveDir(const std::string& dir);
const std::string& LayerInfoTableName(int index);

// Per-runner timing: the software-op total of a request (milliseconds) and
// the per-op cost table written as "_op_cost.csv".
struct PerformanceStats {
  std::string model_name = "unknown_model";  // the graph name, in the summary line and the CSV file names
  double ce_cost_ms = 0.0;   // tensor engine
  double ppe_cost_ms = 0.0;  // vector engine
  double sw_op_cost_total_ms = 0.0;
  double graph_sum_ms = 0.0;
  double other_ms = 0.0;
  std::stringstream op_cost_table;
  // Prints the run's summary line when hw_perf_stat is on, then zeroes the
  // run's figures.
  void PrintHePerfStat();
  // Writes the per-op table to save_csv_file_path + name + "_op_cost.csv".
  void DumpStatData();
  // Directory of the CSV files, with its trailing "/".
  static std::string save_csv_file_path;
};

// Appends one row (and first the header) of the per-op cost table. Names that
// hold a comma, quote or line break are quoted as CSV fields.
void RecordOpPerfCostTimeInfo(int op_index, std::string& name, long long start_ns, long long end_ns,
                              const float& cost_ms, std::stringstream& table, std::vector<std::string>& inputs,
                              std::vector<std::string>& outputs);

// A CSV field: unchanged, or in double quotes with quotes doubled when it
// holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);
// A file name made from a graph or tensor name: "/" becomes "_", and "", "."
// and ".." become "_", so the name never leaves its directory.
std::string SafeFileName(const std::string& name);

}  // namespace rt_graph
