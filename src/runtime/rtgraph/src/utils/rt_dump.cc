// Tensor and I/O dumps, the layer line, the console printers and the
// accounting of engine calls.
#include "rtgraph/rt_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/logging.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "platform/files.h"
#include "rtgraph/param_common.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Serialises the appends to the info tables, so that rows of runners on
// different threads never interleave inside a row.
std::mutex g_info_row_mutex;

void AppendInfoRow(const std::string& path, const std::string& row) {
  std::lock_guard<std::mutex> lock(g_info_row_mutex);
  // The table's name is the runtime's own: appended to only as the
  // program's own regular file, never through a link, into a FIFO or into a
  // file another user planted there (platform/files.h, OpenAppendFile).
  const int fd = zn::platform::OpenAppendFile(path);
  if (fd < 0) {
    cerror("Dump table not written: %s", zn::platform::UserFileError(path, errno).c_str());
    return;
  }
  // One write per row: O_APPEND places it whole at the end, also against
  // other processes appending to the same table.
  (void)zn::platform::WriteAll(fd, row.data(), row.size());
  ::close(fd);
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// ---- Dumps ---------------------------------------------------------------------------

void DumpTensorToFile(const std::string& name, const RtIOTensor& tensor, int index, bool is_main_graph,
                      const std::string& prefix, const std::string& suffix) {
  const std::string dir = GetDumpSaveDir();
  if (tensor.data && tensor.data->vir_address != nullptr && tensor.bytes > 0) {
    const std::string file = prefix + SafeFileName(name) + suffix + ".bin";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) cerror("Failed to create directory: %s, so save op output iotensor data is error!", dir.c_str());
    }
    const auto* bytes = static_cast<const uint8_t*>(tensor.data->vir_address) + tensor.data_offset;
    WriteFileAtomically(dir + "/" + file, bytes, static_cast<size_t>(tensor.bytes));
  }
  const std::string row = std::to_string(index) + "," + CsvField(name) + "," + std::to_string(tensor.bytes) + "," +
                          SimDataTypeToStringName(tensor.dtype) + "\n";
  AppendInfoRow(dir + "/" + LayerInfoTableName(is_main_graph ? 0 : 1), row);
}

void DumpGraphInputToFile(const std::vector<std::string>& input_names, const RtIOMap& io, int index,
                          bool is_main_graph, const std::string& prefix, const std::string& suffix) {
  for (const auto& name : input_names) {
    auto it = io.find(name);
    if (it == io.end()) continue;
    DumpTensorToFile(name, it->second, index, is_main_graph, prefix, suffix);
  }
}

void DumpLayerOutputCheck(void* pool_handle, int op_type, RtLayer* layer, RtIOMap& io) {
  if (op_type != static_cast<int>(HXOpType::OP_RUN_VORDA) || layer == nullptr) return;
  for (const auto& name : layer->GetOutputNames()) {
    auto it = io.find(name);
    if (it == io.end()) continue;
    const RtIOTensor& t = it->second;
    if (!t.data || t.data->phy_address == 0 || t.data->vir_address == nullptr || t.bytes == 0) continue;
    HXDevMemInvalidBlockPartFlush(Addr(t.data->phy_address + t.data_offset),
                                  static_cast<uint8_t*>(t.data->vir_address) + t.data_offset,
                                  static_cast<unsigned long>(t.bytes), pool_handle);
  }
}

void DumpLayerOutputToFile(const std::set<uint64_t>& caller_outputs, znmem_resource_struct& resource, RtLayer* layer,
                           const RtIOMap& io, int index, bool is_main_graph, const std::string& prefix,
                           const std::string& suffix) {
  if (layer == nullptr) return;
  for (const auto& name : layer->GetOutputNames()) {
    auto it = io.find(name);
    if (it == io.end()) continue;
    const RtIOTensor& t = it->second;
    if (!t.data || caller_outputs.count(t.data->phy_address) == 0) {
      DumpTensorToFile(name, t, index, is_main_graph, prefix, suffix);
      continue;
    }
    // The caller's buffer: a mapping of its own, for this write only.
    const uint64_t phy = t.data->phy_address;
    const unsigned long len = static_cast<unsigned long>(t.data_offset + static_cast<uint64_t>(t.bytes));
    void* vir = nullptr;
    if (HXDevAddrMapInDifferProcess(Addr(phy), len, &vir, 0, &resource) != 0 || vir == nullptr) {
      cerror("graph output %s share no cache map error, phy: 0x%lx!", name.c_str(), static_cast<unsigned long>(phy));
      continue;
    }
    RtIOTensor view = t;
    view.data = std::make_shared<RtIOData>(*t.data);
    view.data->vir_address = vir;
    DumpTensorToFile(name, view, index, is_main_graph, prefix, suffix);
    if (HXDevAddrUnmapInDifferProcess(Addr(phy), vir, len, &resource) != 0) {
      cerror("Rpc const data DDR memory block unmap fail!");
    }
  }
}

// ---- Printing -----------------------------------------------------------------------------

std::string GenerateOpIoPrintInfo(const std::vector<std::string>& names, const RtIOMap& io) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ",";
    auto it = io.find(name);
    if (it == io.end()) {
      out += name + "(NULL)";
      continue;
    }
    const RtIOTensor& t = it->second;
    std::string shape;
    for (size_t i = 0; i < t.shape.size(); ++i) {
      if (i) shape += ",";
      shape += std::to_string(t.shape[i]);
    }
    std::string addr;
    if (t.data) {
      std::ostringstream s;
      s << ", PhyAddr: 0x" << std::hex << t.data->phy_address << ", VirAddr: " << t.data->vir_address
        << ", data_offset: 0x" << t.data_offset << ", DataSize: 0x" << t.bytes;
      addr = s.str();
    }
    out += name + "([ " + shape + " ], type: " + SimDataTypeToStringName(t.dtype) + addr + ")";
  }
  return out;
}

void PrintLayerIOInfo(int op_index, int op_type, RtLayer* layer, const RtIOMap& io) {
  if (layer == nullptr) return;
  const std::string inputs = GenerateOpIoPrintInfo(layer->GetInputNames(), io);
  const std::string outputs = GenerateOpIoPrintInfo(layer->GetOutputNames(), io);
  cinfo("\nlayer_index : %d; layer_type : %s; input_layer_list: %s; output_layer_list: %s;", op_index,
        HXOpTypeToStringName(op_type).c_str(), inputs.c_str(), outputs.c_str());
}

void PrintRtIOInfoProValue(const RtIOInfo& info) {
  std::printf("    data_type: %d \n", info.data_type);
  std::printf("    need_flush: %s \n", Bool(info.need_flush));
  std::printf("    need_invalid: %s \n", Bool(info.need_invalid));
  std::printf("    has_mem_reuse: %s \n", Bool(info.has_mem_reuse));
  std::printf("    reuse_tensor_name: %s \n", info.reuse_tensor_name.c_str());
  std::printf("    is_static_data: %s \n", Bool(info.is_static_data));
  std::printf("    is_const_data: %s \n", Bool(info.is_const_data));
  std::printf("    static_offset: 0x%lx \n", static_cast<unsigned long>(info.static_offset));
  std::printf("    static_bytes: 0x%lx \n", static_cast<unsigned long>(info.static_bytes));
  std::printf("    static_shape: [ ");
  for (auto d : info.static_shape) std::printf(" %ld", static_cast<long>(d));
  std::printf(" ] \n");
  std::printf("    is_graph_input_io: %s \n", Bool(info.is_graph_input_io));
  std::printf("    is_graph_output_io: %s \n", Bool(info.is_graph_output_io));
}

void DumpIoTensorInfo(const std::string& name, const RtIOTensor& tensor) {
  std::printf("--------------- start -------------- \n");
  std::printf("iotensor name: %s \n", name.c_str());
  std::printf("iotensor dtype: %d \n", tensor.dtype);
  std::printf("iotensor bytes: 0x%lx \n", static_cast<unsigned long>(tensor.bytes));
  std::printf("iotensor shape: [");
  for (auto d : tensor.shape) std::printf(" %ld", static_cast<long>(d));
  std::printf(" ] \n");
  if (tensor.data) {
    std::printf("iotensor data.phy_address: 0x%lx \n", static_cast<unsigned long>(tensor.data->phy_address));
    std::printf("iotensor data.vir_address: %p \n", tensor.data->vir_address);
  }
  std::printf("iotensor data_offset: 0x%lx \n", static_cast<unsigned long>(tensor.data_offset));
  std::printf("--------------- end ---------------- \n");
}

void PrintGraphConstPropertyValues(std::shared_ptr<RtGraphConstProperty>& property) {
  if (!property) {
    cerror("Graph Impl don't have const property pro!");
    return;
  }
  const RtGraphConstProperty& p = *property;
  std::printf("dev_id: %d \n", p.dev_id);
  std::printf("const_data_dev_mem address: 0x%lx \n", static_cast<unsigned long>(p.const_data_dev_mem.phy_address));
  std::printf("order list: [ ");
  for (int32_t i : p.order_list) std::printf("%d, ", i);
  std::printf(" ] \n");
  std::printf("graph input names: [ ");
  for (const auto& n : p.graph_input_names) std::printf("%s, ", n.c_str());
  std::printf(" ] \n");
  std::printf("graph output names: [ ");
  for (const auto& n : p.graph_output_names) std::printf("%s, ", n.c_str());
  std::printf(" ] \n");
  std::printf("layers_io_property: \n");
  for (const auto& [name, info] : p.layers_io_property) {
    std::printf("    name: %s \n", name.c_str());
    PrintRtIOInfoProValue(info);
    std::printf("\n");
  }
  std::printf("origin_layer_map: \n");
  for (const auto& [index, layer] : p.origin_layer_map) {
    std::printf("    op_index: %d, RtLayer address: %p \n", index, static_cast<void*>(layer.get()));
  }
  std::printf("origin_layer_type_map: \n");
  for (const auto& [index, type] : p.origin_layer_type_map) std::printf("    op_index: %d, op_type: %d \n", index, type);
  std::printf("is_main_graph: %s \n", Bool(p.is_main_graph));
  std::printf("static_mem_pool_size: 0x%lx \n", static_cast<unsigned long>(p.static_mem_pool_size));
  std::printf("hw_in_out_mem_size: 0x%lx \n", static_cast<unsigned long>(p.hw_in_out_mem_size));
}

void PrintGraphProValues(std::shared_ptr<RtGraph::RtGraphImpl>& runner) {
  if (!runner) {
    cerror("Runner Graph impl is null!");
    return;
  }
  const RtGraph::RtGraphImpl& r = *runner;
  std::printf("static_mem_pool_phy_start_ptr: 0x%lx \n", static_cast<unsigned long>(r.static_mem_pool_phy_start_ptr));
  std::printf("static_mem_pool_vir_start_ptr: %p \n", r.static_mem_pool_vir_start_ptr);
  std::printf("hw_in_out_statr_addr: 0x%lx \n", static_cast<unsigned long>(r.hw_in_out_statr_addr));
  std::printf("run_mem_pool_: %p \n", static_cast<void*>(r.run_mem_pool_.get()));
  std::printf("run_order_list_: [ ");
  for (int32_t i : r.run_order_list_) std::printf("%d ", i);
  std::printf(" ] \n");
  std::printf("run_layer_map_: \n");
  for (const auto& [index, layer] : r.run_layer_map_) {
    std::printf("op_index: %d, RtLayer: %p \n", index, static_cast<void*>(layer.get()));
  }
  std::printf("run_layers_io_: \n");
  for (const auto& [name, tensor] : r.run_layers_io_) {
    std::printf("iotensor name: %s \n", name.c_str());
    DumpIoTensorInfo(name, tensor);
    std::printf("\n");
  }
}

// ---- Engine calls ---------------------------------------------------------------------------

void AddHwTiming(RtLayerOwner* owner, const RtLayer* layer, PerfEngine engine, int64_t start_ns, int64_t end_ns,
                 const EngineCallRecord& record, std::unordered_map<unsigned int, std::string>& layer_names,
                 const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, const RtIOMap& io) {
  if (owner == nullptr) return;
  PerformanceStats& perf = owner->Perf();
  const bool ce = engine == PerfEngine::kTensorEngine;
  const double cost = static_cast<double>(end_ns - start_ns) / 1000000.0;
  (ce ? perf.ce_cost : perf.ppe_cost) += cost;
  if (hw_perf_stat) {
    std::atomic<uint64_t>& counter = ce ? perf.ce_counter : perf.ppe_counter;
    for (const auto& group : record.perf_stats) {
      for (const auto& r : group) counter.fetch_add(r.count, std::memory_order_relaxed);
    }
    double& engine_time = ce ? perf.ce_engine_time : perf.ppe_engine_time;
    for (double t : record.engine_time_ms) engine_time += t;
  }
  if (!g_dump_perf_info_enable) return;
  int index = 0;
  if (!owner->FindOpIndex(layer, index)) return;
  std::string name = HXOpTypeToStringName(static_cast<int>(HXOpType::OP_RUN_VORDA)) + (ce ? "(CE)" : "(PPE)");
  const float cost_ms = static_cast<float>(cost);
  RecordOpPerfCostTimeInfo(index, name, start_ns, end_ns, cost_ms, perf.op_cost_stream, inputs, outputs);
  if (hw_perf_stat) {
    DumpOpLayersPerfStat(index, name, record.perf_stats, layer_names, perf.op_counter_stream, inputs, io);
  }
}

}  // namespace rt_graph
