// The runner's performance accumulator: the per-op cost table rows, the
// summary line, the table files and the merging of nested graphs.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "rtgraph/rt_debug.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

std::mutex g_csv_path_mutex;
std::string g_save_csv_file_path = "./";

void EmptyTable(std::stringstream& table) {
  table.str(std::string());
  table.clear();
}

// Removes every occurrence of row from text.
std::string WithoutRow(std::string text, const std::string& row) {
  for (size_t pos = text.find(row); pos != std::string::npos; pos = text.find(row, pos)) text.erase(pos, row.size());
  return text;
}

}  // namespace

std::string PerformanceStats::SaveCsvFilePath() {
  std::lock_guard<std::mutex> lock(g_csv_path_mutex);
  return g_save_csv_file_path;
}

void PerformanceStats::SetSaveCsvFilePath(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_csv_path_mutex);
  g_save_csv_file_path = prefix;
}

void RecordOpPerfCostTimeInfo(int op_index, std::string& name, long long start_ns, long long end_ns,
                              const float& cost_ms, std::stringstream& table, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs) {
  std::string in_list, out_list;
  for (const auto& n : inputs) in_list += n + ";";
  for (const auto& n : outputs) out_list += n + ";";
  if (TableIsEmpty(table)) table << g_toRemoveOsCostTimeTitile;
  table << op_index << "," << CsvField(name) << ", " << CsvField(in_list) << ", " << CsvField(out_list) << ", "
        << start_ns / 1000 << ", " << end_ns / 1000 << ", " << cost_ms << "\n";
  table.flush();
}

std::string CounterInputDescription(const std::vector<std::string>& inputs, const RtIOMap& io) {
  std::string text;
  for (const auto& name : inputs) {
    auto it = io.find(name);
    if (it == io.end()) continue;
    text += name + " ([ ";
    for (auto d : it->second.shape) text += std::to_string(d) + " ";
    text += "]; type: " + SimDataTypeToStringName(it->second.dtype) + ") ;";
  }
  return text.empty() ? "-" : text;
}

void DumpOpLayersPerfStat(int op_index, const std::string& name, const std::vector<std::vector<perf_stat>>& groups,
                          std::unordered_map<unsigned int, std::string>& layer_names, std::stringstream& table,
                          const std::vector<std::string>& inputs, const RtIOMap& io) {
  if (TableIsEmpty(table)) table << g_toRemoveCounterTitle;
  auto reading = [&](const perf_stat& r) {
    // A layer number the op's table does not name leaves the name empty.
    auto it = layer_names.find(r.layer_num);
    const std::string layer = it == layer_names.end() ? std::string() : it->second;
    table << CsvField(layer) << "," << r.layer_num << "," << r.count << "\n";
  };
  table << ",," << op_index << "," << CsvField(name) << "," << CsvField(CounterInputDescription(inputs, io)) << ",";
  if (groups.empty()) {
    table << ",\n";
    return;
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (group.empty()) {
      table << ",\n";
    } else {
      reading(group.front());
      for (size_t i = 1; i < group.size(); ++i) {
        table << ",,,,,";
        reading(group[i]);
      }
    }
    // The first reading of the next group sits in columns 6 to 8.
    if (g + 1 < groups.size()) table << ",,,,,";
  }
  table.flush();
}

void PerformanceStats::Clear() {
  ce_counter.store(0);
  ppe_counter.store(0);
  ce_cost = ce_engine_time = ppe_cost = ppe_engine_time = sw_cost = graph_sum = other_cost = 0.0;
  EmptyTable(op_cost_stream);
  EmptyTable(op_counter_stream);
}

void PerformanceStats::SetSaveCsvPath(const std::string& path) {
  const std::string prefix = path + "/";
  SetSaveCsvFilePath(prefix);
  std::error_code ec;
  if (std::filesystem::exists(prefix, ec)) return;
  std::filesystem::create_directories(prefix, ec);
  if (ec) cerror("Failed to create directory: %s, so cannot save csv file!", prefix.c_str());
}

bool PerformanceStats::DumpStatData() {
  const std::string prefix = SaveCsvFilePath() + SafeFileName(model_name);
  const std::string cost = op_cost_stream.str();
  WriteFileAtomically(prefix + "_op_cost.csv", cost.data(), cost.size());
  EmptyTable(op_cost_stream);
  if (hw_perf_stat) {
    const std::string counter = op_counter_stream.str();
    WriteFileAtomically(prefix + "_op_counter.csv", counter.data(), counter.size());
  }
  EmptyTable(op_counter_stream);
  return true;
}

void PerformanceStats::PrintHePerfStat() {
  if (hw_perf_stat) {
    const double ce_ms = static_cast<double>(ce_counter.load()) / kEngineCyclesPerMs;
    const double ppe_ms = static_cast<double>(ppe_counter.load()) / kEngineCyclesPerMs;
    if (runtime::GetEnv<int>({"rt_basic", "perf_debug"}).value_or(0) == 1) {
      std::printf("**** [%s] graph sum: %3lf ms, ce counter: %3lf ms, ce mailbox: %3lf ms, ce cost: %3lf ms, ppe "
                  "counter: %3lf ms, ppe mailbox: %3lf ms, ppe cost: %3lf ms, sw cost: %3lf ms, other: %3lf ms ****\n",
                  model_name.c_str(), graph_sum, ce_ms, ce_engine_time - ce_ms, ce_cost, ppe_ms,
                  ppe_engine_time - ppe_ms, ppe_cost, sw_cost, other_cost);
    } else {
      std::printf("**** [%s] graph sum: %3lf ms, ce counter: %3lf ms, ppe counter: %3lf ms, sw cost: %3lf ms, other: "
                  "%3lf ms ****\n",
                  model_name.c_str(), graph_sum, ce_ms, ppe_ms, sw_cost, graph_sum - ce_ms - ppe_ms - sw_cost);
    }
    std::fflush(stdout);
  }
  ce_counter.store(0);
  ppe_counter.store(0);
  ce_cost = ce_engine_time = ppe_cost = ppe_engine_time = sw_cost = graph_sum = other_cost = 0.0;
}

void StatiscSubgraphPerfStat(PerformanceStats& parent, PerformanceStats& child) {
  parent.ce_counter.fetch_add(child.ce_counter.load());
  parent.ppe_counter.fetch_add(child.ppe_counter.load());
  parent.ce_cost += child.ce_cost;
  parent.ce_engine_time += child.ce_engine_time;
  parent.ppe_cost += child.ppe_cost;
  parent.ppe_engine_time += child.ppe_engine_time;
  parent.sw_cost += child.sw_cost;
  // The rows keep a header at the top of the parent's table also when they
  // are the parent's first.
  auto merge = [](std::stringstream& to, std::stringstream& from, const std::string& header) {
    const std::string rows = WithoutRow(from.str(), header);
    if (rows.empty()) return;
    if (TableIsEmpty(to)) to << header;
    to << rows;
  };
  merge(parent.op_cost_stream, child.op_cost_stream, g_toRemoveOsCostTimeTitile);
  merge(parent.op_counter_stream, child.op_counter_stream, g_toRemoveCounterTitle);
  child.Clear();
}

}  // namespace rt_graph
