// Load-time diagnostic switches, the name tables of messages and tables, and
// the text and file helpers of the dumps and tables.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/logging.h"
#include "platform/files.h"
#include "rtgraph/rt_debug.h"

namespace rt_graph {

std::atomic<bool> hw_perf_stat{false};
std::atomic<bool> g_print_op_layer_info_enable{false};
std::atomic<bool> g_dump_io_data_enable{false};
std::atomic<bool> g_dump_perf_info_enable{false};
int32_t znrt_hw_perf_value = 0;

namespace {

std::mutex g_dir_mutex;
std::string dump_save_dir = "./sim/simdata_new/";
const std::string path_list[2] = {"maingraph_layer_info.csv", "subgraph_layer_info.csv"};

const std::unordered_map<int, std::string> SimDataTypeStringName = {
    {0, "HXSimType::SIM_BOOLEAN"},        {1, "HXSimType::SIM_UNSIGNED_CHAR"}, {2, "HXSimType::SIM_UNSIGNED_SHORT"},
    {3, "HXSimType::SIM_FLOAT"},          {4, "HXSimType::SIM_UNSIGNED_INT"},  {8, "HXSimType::SIM_UNSIGNED_LONG"},
    {33, "HXSimType::SIM_CHAR"},          {34, "HXSimType::SIM_SHORT"},        {35, "HXSimType::SIM_DOUBLE"},
    {36, "HXSimType::SIM_INT"},           {40, "HXSimType::SIM_LONG"}};

std::unordered_map<HXOpType, std::string> BuildOpTypeNames() {
  std::unordered_map<HXOpType, std::string> names;
  for (int code = 2; code <= 293; ++code) {
    const auto type = static_cast<HXOpType>(code);
    names.emplace(type, "HXOpType::" + runtime::log::detail::get_enum_name(type, true));
  }
  return names;
}

struct LoadSwitches {
  LoadSwitches() {
    const auto path = runtime::detail::SplitStr("znrt_hw_perf_stat", '/');
    const auto value = runtime::GetEnv<int>(path);
    if (value) {
      const auto v = static_cast<uint32_t>(*value);
      hw_perf_stat = (v & 1u) != 0;
      g_print_op_layer_info_enable = ((v >> 1) & 1u) != 0;
      g_dump_io_data_enable = ((v >> 2) & 1u) != 0;
      g_dump_perf_info_enable = ((v >> 3) & 1u) != 0;
      znrt_hw_perf_value = *value;
    }
  }
};

}  // namespace

const std::unordered_map<HXOpType, std::string> HXOpTypeStringName = BuildOpTypeNames();

const std::string g_toRemoveOsCostTimeTitile =
    "op_index,op_type,input_layer_list,output_layer_list,start_time_point(us),end_time_point(us),cost_time(ms)\n";
const std::string g_toRemoveCounterTitle =
    "model_name,input_data,op_index,op_type,input_layer,output_layer,layer_num,count\n";

namespace {
const LoadSwitches g_load_switches;
}

std::string SimDataTypeToStringName(int sim_type) {
  auto it = SimDataTypeStringName.find(sim_type);
  return it == SimDataTypeStringName.end() ? std::string() : it->second;
}

std::string HXOpTypeToStringName(int op_type) {
  auto it = HXOpTypeStringName.find(static_cast<HXOpType>(op_type));
  return it == HXOpTypeStringName.end() ? std::string() : it->second;
}

std::string OpTypeToStringName(int op_type) { return HXOpTypeToStringName(op_type); }

std::string HXDataTypeName(HX_DataType type) {
  return runtime::log::detail::get_enum_name<HX_DataType, 0, 512>(type, true);
}

std::string GetDumpSaveDir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return dump_save_dir;
}

void SetDumpSaveDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  dump_save_dir = dir;
}

const std::string& LayerInfoTableName(int index) { return path_list[index == 1 ? 1 : 0]; }

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  // The platform's writer: a new file beside path renamed over it, so a
  // reader never meets half a dump and a link at path is replaced. Mode 0600:
  // the dumps and tables hold the run's data, for the user who ran it alone.
  zn::platform::PrivateFileWriter file(path, 0600);
  return file.Write(data, size) && file.Commit() == 0;
}

std::string SafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out = name;
  for (char& c : out)
    if (c == '/') c = '_';
  return out;
}

}  // namespace rt_graph
