// The per-op cost table rows and the directory of the CSV files.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtgraph/rt_debug.h"

namespace rt_graph {

std::string PerformanceStats::save_csv_file_path = "./";

void RecordOpPerfCostTimeInfo(int op_index, std::string& name, long long start_ns, long long end_ns,
                              const float& cost_ms, std::stringstream& table, std::vector<std::string>& inputs,
                              std::vector<std::string>& outputs) {
  if (table.rdbuf()->in_avail() == 0 && table.tellp() <= 0) {
    table << "op_index,op_type,input_layer_list,output_layer_list,start_time_point(us),end_time_point(us),"
             "cost_time(ms)\n";
  }
  std::string in_list, out_list;
  for (const auto& n : inputs) in_list += n + ";";
  for (const auto& n : outputs) out_list += n + ";";
  table << op_index << "," << CsvField(name) << ", " << CsvField(in_list) << ", " << CsvField(out_list) << ", "
        << start_ns / 1000 << ", " << end_ns / 1000 << ", " << cost_ms << "\n";
}

void PerformanceStats::PrintHePerfStat() {
  if (hw_perf_stat) {
    std::printf("**** [%s] graph sum: %3lf ms, ce counter: %3lf ms, ppe counter: %3lf ms, sw cost: %3lf ms, other: "
                "%3lf ms ****\n",
                model_name.c_str(), graph_sum_ms, ce_cost_ms, ppe_cost_ms, sw_op_cost_total_ms, other_ms);
  }
  ce_cost_ms = ppe_cost_ms = sw_op_cost_total_ms = graph_sum_ms = other_ms = 0.0;
}

void PerformanceStats::DumpStatData() {
  const std::string table = op_cost_table.str();
  if (table.empty()) return;
  std::ofstream out(save_csv_file_path + SafeFileName(model_name) + "_op_cost.csv", std::ios::trunc);
  out << table;
}

}  // namespace rt_graph
