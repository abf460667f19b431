// Preparing a runner (run source and memory assignment), the synchronous full
// run, the layer walk, the sliced run, asynchronous runs and destruction.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logging.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/infer_thread_pool.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_bindings.h"
#include "rtgraph/rt_dump.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_stop.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

double MsSince(int64_t start_ns) { return static_cast<double>(NowNs() - start_ns) / 1000000.0; }

// Decrements the in-flight count on every way out of a full run.
struct CountGuard {
  std::atomic<int32_t>& count;
  explicit CountGuard(std::atomic<int32_t>& c) : count(c) { ++count; }
  ~CountGuard() { --count; }
};

// [offset, offset + bytes) inside a pool of size bytes, without wrapping.
bool InsidePool(uint64_t offset, uint64_t bytes, uint64_t size) { return offset <= size && bytes <= size - offset; }

// Smallest graph output that a CPU layer computes in the caller's memory.
// Binding the caller's memory takes three memory-manager requests (map, and
// the two of the unmap after the run) where the copy path takes two (cache
// clean, device copy) plus the copy itself: below this size the copy is the
// cheaper of the two.
constexpr uint64_t kMinInPlaceOutputBytes = 64 * 1024;


}  // namespace

// ---- Handle ------------------------------------------------------------------------

HX_ErrorCode RtGraph::SetRunSource(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  return impl_->SetRunSource(std::move(pool));
}

HX_ErrorCode RtGraph::Run(RtLayerIO& io, RtGraphRunInfo& info) {
  std::string text;
  return impl_->Run(io, info, text);
}

HX_ErrorCode RtGraph::Run(int start, int end, RtLayerIO& io, RtGraphRunInfo& info) {
  return impl_->Run(start, end, io, info);
}

HX_ErrorCode RtGraph::AsyncRun(RtLayerIO& io, RtGraphRunInfo& info) { return impl_->AsyncRun(io, info); }

HX_ErrorCode RtGraph::Wait(RtLayerIO& io, std::string& message) {
  RtLayerErrInfo result = RtLayerIO::RtLayerIOImpl::Wait(io);
  message = result.message;
  return result.code;
}

bool RtGraph::IsRunning() { return impl_->infering_count.load() != 0; }
int RtGraph::InferingCount() { return impl_->infering_count.load(); }

// ---- Destruction ---------------------------------------------------------------------

RtGraph::RtGraphImpl::~RtGraphImpl() {
  if (run_mem_pool_ && owns_pool_) {
    mem_status_idx_after_run = run_mem_pool_->GetCurrentMemStautsIdx();
    // Only what this runner took since it was given the pool goes back;
    // a pool shared with nested runners is rolled back by its owner only.
    if (mem_status_idx_after_run > pool_idx_before_init_) run_mem_pool_->ClearMemPool(pool_idx_before_init_);
  }
  run_mem_pool_.reset();
}

// ---- Preparation -----------------------------------------------------------------------

HX_ErrorCode RtGraph::RtGraphImpl::SetRunSource(PoolPtr pool) {
  if (!const_property) {
    cerror("Graph not loaded!");
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  if (!pool) {
    cerror("DDR memory pool is empty!");
    return HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY;
  }
  // A graph whose load was refused never runs; one whose load was not
  // finished with LoadConstData is checked here.
  const HX_ErrorCode check = !const_property->is_main_graph ? HX_SUCCESS
                             : const_property->load_checked ? const_property->load_check
                                                            : CheckGraphForRun(*const_property, graph_name);
  if (check != HX_SUCCESS) return check;
  const int pool_dev = static_cast<int>(pool->GetDeviceId());
  if (pool_dev != const_property->dev_id) {
    cerror("DDR memory pool(dev_id=%d) and graph(dev_id=%d) device ID are inconsistent!", pool_dev,
           const_property->dev_id);
    return HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR;
  }
  // A runner given a new source first returns what it took from the old one.
  if (run_mem_pool_ && owns_pool_ && run_mem_pool_->GetCurrentMemStautsIdx() > pool_idx_before_init_) {
    run_mem_pool_->ClearMemPool(pool_idx_before_init_);
  }
  run_mem_pool_ = std::move(pool);
  owns_pool_ = true;
  pool_idx_before_init_ = std::max(0, run_mem_pool_->GetCurrentMemStautsIdx());
  return InitGraph();
}

HX_ErrorCode RtGraph::RtGraphImpl::InitGraph() {
  if (!const_property) {
    cerror("Graph not loaded!");
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  const RtGraphConstProperty& p = *const_property;
  // Preparation starts from nothing, so a runner prepared again does not run
  // or list its layers twice.
  run_order_list_.clear();
  run_layer_map_.clear();
  walk_steps_.clear();
  op_index_of_.clear();
  first_output_of_name_.clear();
  input_records_.clear();
  run_layers_io_.clear();

  for (const auto& name : p.graph_input_names) {
    auto it = p.layers_io_property.find(name);
    if (it == p.layers_io_property.end()) {
      cerror("%s Graph input(%s) property is empty!", graph_name.c_str(), name.c_str());
      return HX_RUNNER_OP_IO_PROPERTY_IS_EMPTY;
    }
    RtIOTensor t;
    t.dtype = it->second.data_type;
    t.data = std::make_shared<RtIOData>();
    run_layers_io_[name] = std::move(t);
  }
  for (const auto& name : p.graph_input_names) input_records_.push_back(&run_layers_io_.at(name));

  if (p.is_main_graph) {
    if (!run_mem_pool_) {
      cerror("DDR memory pool is empty!");
      return HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY;
    }
    if (p.static_mem_pool_size != 0) {
      unsigned long phy = 0;
      void* vir = nullptr;
      if (run_mem_pool_->NoLockMalloc(p.static_mem_pool_size, phy, &vir) != 1) {
        cerror("%s static mem pool malloc fail!", graph_name.c_str());
        return HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR;
      }
      static_mem_pool_phy_start_ptr = phy;
      static_mem_pool_vir_start_ptr = vir;
    }
    if (p.hw_in_out_mem_size != 0) {
      unsigned long phy = 0;
      void* vir = nullptr;
      if (run_mem_pool_->NoLockMalloc(p.hw_in_out_mem_size, phy, &vir) != 1) {
        cerror("%s hw temp io mem malloc fail!", graph_name.c_str());
        return HX_RUNNER_DDR_HW_TEMP_IO_MALLOC_ERROR;
      }
      hw_in_out_statr_addr = phy;
    }
    if (p.hw_params_need_tcm_memory_size != 0) {
      unsigned long phy = 0;
      void* vir = nullptr;
      if (run_mem_pool_->NoLockMalloc(p.hw_params_need_tcm_memory_size, phy, &vir) != 1) {
        cerror("%s hw params need tcm ddr memory malloc fail!", graph_name.c_str());
        return HX_RUNNER_DDR_HW_PARAMS_NEED_TCM_DDR_MALLOC_ERROR;
      }
      hw_params_tcm_phy_addr = phy;
      hw_params_tcm_vir_addr = vir;
    }
  }
  if (p.order_list.empty()) return HX_SUCCESS;

  std::vector<int32_t> run_types;  // op type of each layer of run_order_list_
  for (const int32_t index : p.order_list) {
    auto layer_it = p.origin_layer_map.find(index);
    if (layer_it == p.origin_layer_map.end()) {
      cerror("%s op(op index: %d) is empty! Confirm that the graph has been successfully loaded!",
             graph_name.c_str(), index);
      return HX_RUNNER_OP_IS_EMPTY;
    }
    auto type_it = p.origin_layer_type_map.find(index);
    if (type_it == p.origin_layer_type_map.end()) {
      cerror("%s op(op index: %d) type isn empty!", graph_name.c_str(), index);
      return HX_RUNNER_OP_TYPE_IS_EMPTY;
    }
    const std::shared_ptr<RtLayer>& layer = layer_it->second;
    if (!layer) {
      cerror("%s origin op(op index: %d) is empty!", graph_name.c_str(), index);
      return HX_RUNNER_OP_IS_EMPTY;
    }
    const int32_t op_type = type_it->second;

    for (const auto& name : layer->GetOutputNames()) {
      auto prop_it = p.layers_io_property.find(name);
      if (prop_it == p.layers_io_property.end()) {
        cerror("%s Op output(%s) property is empty!", graph_name.c_str(), name.c_str());
        return HX_RUNNER_OP_IO_PROPERTY_IS_EMPTY;
      }
      const RtIOInfo& info = prop_it->second;
      std::shared_ptr<RtIOData> data;
      auto existing = run_layers_io_.find(name);
      if (existing != run_layers_io_.end() && existing->second.data) {
        data = existing->second.data;
      } else if (info.has_mem_reuse) {
        RtIOTensor& target = run_layers_io_[info.reuse_tensor_name];
        if (!target.data) target.data = std::make_shared<RtIOData>();
        data = target.data;
      } else {
        data = std::make_shared<RtIOData>();
      }
      RtIOTensor t;
      t.data = std::move(data);
      t.dtype = info.data_type;
      t.shape = info.static_shape;
      t.bytes = (info.is_static_data || info.is_const_data) ? static_cast<int64_t>(info.static_bytes) : 0;
      run_layers_io_[name] = std::move(t);
    }

    if (op_type == 248) {
      layer->Run(run_layers_io_);
      continue;
    }

    bool dynamic_output = false;
    for (const auto& name : layer->GetOutputNames()) {
      const RtIOInfo& info = p.layers_io_property.at(name);
      RtIOTensor& t = run_layers_io_[name];
      if (!info.is_static_data) {
        dynamic_output = true;
        continue;
      }
      if (info.has_mem_reuse) {
        // The shared record belongs to the reuse target; the output lies at
        // its data_offset inside the target's memory.
        auto target = p.layers_io_property.find(info.reuse_tensor_name);
        if (target != p.layers_io_property.end() && target->second.is_static_data &&
            (info.data_offset > std::numeric_limits<uint64_t>::max() - target->second.static_offset ||
             !InsidePool(target->second.static_offset + info.data_offset, info.static_bytes,
                         p.static_mem_pool_size))) {
          cerror("%s Op output(%s) at data offset %lu (%lu bytes) lies outside the static pool of %lu bytes!",
                 graph_name.c_str(), name.c_str(), static_cast<unsigned long>(info.data_offset),
                 static_cast<unsigned long>(info.static_bytes), static_cast<unsigned long>(p.static_mem_pool_size));
          return HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR;
        }
        t.data_offset = info.data_offset;
      } else {
        if (!p.is_main_graph && static_mem_pool_vir_start_ptr == nullptr) {
          cerror("%s Op output(%s) is static but the runner has no static pool!", graph_name.c_str(), name.c_str());
          return HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR;
        }
        // Nested graphs place their static data in the main graph's pool,
        // whose size they share.
        if (!InsidePool(info.static_offset, info.static_bytes, p.static_mem_pool_size)) {
          cerror("%s Op output(%s) at static offset %lu (%lu bytes) lies outside the static pool of %lu bytes!",
                 graph_name.c_str(), name.c_str(), static_cast<unsigned long>(info.static_offset),
                 static_cast<unsigned long>(info.static_bytes), static_cast<unsigned long>(p.static_mem_pool_size));
          return HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR;
        }
        t.data->phy_address = static_mem_pool_phy_start_ptr + info.static_offset;
        t.data->vir_address = static_cast<uint8_t*>(static_mem_pool_vir_start_ptr) + info.static_offset;
      }
    }

    if ((op_type == 69 || op_type == 233) && !dynamic_output) continue;
    auto clone = layer->Clone(static_cast<RtLayerOwner*>(this));
    if (!clone) {
      cerror("%s origin op(op index: %d) is empty!", graph_name.c_str(), index);
      return HX_RUNNER_OP_IS_EMPTY;
    }
    clone->SetMemPool(run_mem_pool_);
    op_index_of_[clone.get()] = index;
    run_layer_map_[index] = std::move(clone);
    run_order_list_.push_back(index);
    run_types.push_back(op_type);
  }
  walk_steps_.reserve(run_order_list_.size());
  for (size_t k = 0; k < run_order_list_.size(); ++k) {
    const int32_t index = run_order_list_[k];
    const std::shared_ptr<RtLayer>* layer = &run_layer_map_.find(index)->second;
    walk_steps_.push_back({index, run_types[k], layer, nullptr, dynamic_cast<RtRUDo*>(layer->get())});
  }
  LinkElementwiseChains();
  return HX_SUCCESS;
}

void RtGraph::RtGraphImpl::LinkElementwiseChains() {
  const RtGraphConstProperty& p = *const_property;
  // How many layers read each tensor; tensors whose memory is shared.
  std::unordered_map<std::string, int> readers;
  for (const auto& [index, layer] : run_layer_map_) {
    if (!layer) continue;
    for (const auto& name : layer->GetInputNames()) ++readers[name];
  }
  std::set<std::string> shared;
  for (const auto& [name, info] : p.layers_io_property) {
    if (!info.has_mem_reuse) continue;
    shared.insert(name);
    shared.insert(info.reuse_tensor_name);
  }
  for (const auto& [output, tensor] : p.output_reuse_name_map) {
    shared.insert(output);
    shared.insert(tensor);
  }
  const std::set<std::string> graph_outputs(p.graph_output_names.begin(), p.graph_output_names.end());
  for (size_t k = 0; k + 1 < walk_steps_.size(); ++k) {
    auto* first = dynamic_cast<RtRUDo*>(walk_steps_[k].layer->get());
    auto* next = dynamic_cast<RtRUDo*>(walk_steps_[k + 1].layer->get());
    if (first == nullptr || next == nullptr || first->GetOutputNames().size() != 1) continue;
    const std::string& t = first->GetOutputNames()[0];
    auto info = p.layers_io_property.find(t);
    if (readers[t] != 1 || shared.count(t) != 0 || graph_outputs.count(t) != 0 ||
        info == p.layers_io_property.end() || info->second.is_graph_output_io || info->second.need_flush) {
      continue;
    }
    if (RtRUDo::LinkChain(*first, *next)) {
      walk_steps_[k].chain_first = first;
      ++k;  // a layer is in one chain at most
    }
  }
}

// ---- Layer owner -------------------------------------------------------------------------

int RtGraph::RtGraphImpl::DeviceId() { return const_property ? const_property->dev_id : 0; }

void* RtGraph::RtGraphImpl::DeviceResourceHandle() {
  return const_property ? const_property->device_resource_handle : nullptr;
}

const std::unordered_map<std::string, RtIOInfo>& RtGraph::RtGraphImpl::LayersIOProperty() {
  static const std::unordered_map<std::string, RtIOInfo> kNone;
  return const_property ? const_property->layers_io_property : kNone;
}

bool RtGraph::RtGraphImpl::FindCallerOutput(const std::string& name, uint64_t& phy, uint64_t& bytes) {
  auto it = user_output_phy_map.find(name);
  if (it == user_output_phy_map.end()) return false;
  phy = it->second;
  auto b = user_output_bytes_.find(name);
  bytes = b == user_output_bytes_.end() ? 0 : b->second;
  return true;
}

bool RtGraph::RtGraphImpl::IsCallerOutputAddress(uint64_t phy) { return user_output_phy_set.count(phy) != 0; }

void RtGraph::RtGraphImpl::RecordMappedCallerAddress(uint64_t phy, void* vir, uint64_t bytes) {
  share_mapped_output_phys.emplace(phy, std::make_pair(vir, bytes));
}

bool RtGraph::RtGraphImpl::MapCallerMemory(uint64_t phy, uint64_t bytes, void*& vir) {
  vir = nullptr;
  if (phy == 0 || bytes == 0) return false;
  auto [from, to] = share_mapped_output_phys.equal_range(phy);
  for (auto it = from; it != to; ++it) {
    if (it->second.first != nullptr && it->second.second >= bytes) {
      vir = it->second.first;
      return true;
    }
  }
  void* mapped = nullptr;
  if (HXDevAddrMapInDifferProcess(Addr(phy), static_cast<unsigned long>(bytes), &mapped, 0,
                                  DeviceResourceHandle()) != 0 ||
      mapped == nullptr) {
    return false;
  }
  RecordMappedCallerAddress(phy, mapped, bytes);
  vir = mapped;
  return true;
}

namespace {

// The first block at or after phy in a list sorted by address.
template <typename It>
It BlockAtOrAfter(It begin, It end, uint64_t phy) {
  return std::lower_bound(begin, end, phy, [](const std::pair<uint64_t, uint64_t>& b, uint64_t p) {
    return b.first < p;
  });
}

}  // namespace

void RtGraph::RtGraphImpl::NoteRequestBlock(uint64_t phy, uint64_t bytes) {
  auto it = BlockAtOrAfter(request_blocks_.begin(), request_blocks_.end(), phy);
  if (it != request_blocks_.end() && it->first == phy) {
    it->second = bytes;
  } else {
    request_blocks_.insert(it, {phy, bytes});
  }
}

uint64_t RtGraph::RtGraphImpl::RequestBlockBytes(uint64_t phy) const {
  auto it = BlockAtOrAfter(request_blocks_.begin(), request_blocks_.end(), phy);
  return it != request_blocks_.end() && it->first == phy ? it->second : 0;
}

bool RtGraph::RtGraphImpl::TakeRequestBlock(uint64_t phy) {
  auto it = BlockAtOrAfter(request_blocks_.begin(), request_blocks_.end(), phy);
  if (it == request_blocks_.end() || it->first != phy) return false;
  request_blocks_.erase(it);
  return true;
}

bool RtGraph::RtGraphImpl::InCallerInputs(uint64_t phy, uint64_t bytes) {
  if (phy == 0 || !const_property) return false;
  if (!caller_input_ranges_made_) {
    caller_input_ranges_.clear();
    for (size_t i = 0; i < const_property->graph_input_names.size(); ++i) {
      const RtIOTensor* t = GraphInputRecord(i, false);
      if (t == nullptr || !t->data || t->data->phy_address == 0 || t->bytes <= 0) continue;
      const uint64_t start = t->data->phy_address;
      caller_input_ranges_.push_back({start, start + static_cast<uint64_t>(t->bytes)});
    }
    std::sort(caller_input_ranges_.begin(), caller_input_ranges_.end());
    // Overlapping inputs (two views of one block) become one range, so the
    // range before phy is the only one that can hold it.
    size_t kept = 0;
    for (const auto& r : caller_input_ranges_) {
      if (kept > 0 && r.first <= caller_input_ranges_[kept - 1].second) {
        caller_input_ranges_[kept - 1].second = std::max(caller_input_ranges_[kept - 1].second, r.second);
      } else {
        caller_input_ranges_[kept++] = r;
      }
    }
    caller_input_ranges_.resize(kept);
    caller_input_ranges_made_ = true;
  }
  auto after = std::upper_bound(caller_input_ranges_.begin(), caller_input_ranges_.end(), phy,
                                [](uint64_t p, const std::pair<uint64_t, uint64_t>& r) { return p < r.first; });
  if (after == caller_input_ranges_.begin()) return false;
  const auto& r = *(after - 1);
  return phy < r.second && bytes <= r.second - phy;
}

RtIOTensor* RtGraph::RtGraphImpl::GraphInputRecord(size_t i, bool create) {
  if (i < input_records_.size()) return input_records_[i];
  const std::string& name = const_property->graph_input_names[i];
  if (create) return &run_layers_io_[name];
  auto it = run_layers_io_.find(name);
  return it == run_layers_io_.end() ? nullptr : &it->second;
}

bool RtGraph::RtGraphImpl::FindOpIndex(const RtLayer* layer, int& index) {
  auto known = op_index_of_.find(layer);
  if (known != op_index_of_.end()) {
    auto entry = run_layer_map_.find(known->second);
    if (entry != run_layer_map_.end() && entry->second.get() == layer) {
      index = known->second;
      return true;
    }
  }
  // A layer put in the map after preparation.
  for (const auto& [i, l] : run_layer_map_) {
    if (l.get() == layer) {
      index = i;
      return true;
    }
  }
  return false;
}

std::string RtGraph::RtGraphImpl::NestedGraphName() {
  return const_property && !const_property->is_main_graph ? graph_name : std::string();
}

// ---- Binding the caller's memory --------------------------------------------------------

void RtGraph::RtGraphImpl::UnmapBoundInputs() {
  void* handle = DeviceResourceHandle();
  for (size_t i = 0; i < const_property->graph_input_names.size(); ++i) {
    RtIOTensor* t = GraphInputRecord(i, false);
    if (t == nullptr || !t->data || t->data->vir_address == nullptr) continue;
    RtIOData& d = *t->data;
    HXDevAddrUnmapInDifferProcess(Addr(d.phy_address), d.vir_address, static_cast<unsigned long>(t->bytes), handle);
    d.vir_address = nullptr;
  }
}

HX_ErrorCode RtGraph::RtGraphImpl::SetRefuseUserInputMem(RtIOMap& io) {
  void* handle = DeviceResourceHandle();
  caller_input_ranges_made_ = false;
  for (size_t i = 0; i < const_property->graph_input_names.size(); ++i) {
    const std::string& name = const_property->graph_input_names[i];
    auto user = io.find(name);
    if (user == io.end()) {
      cerror("%s Graph input(%s) not set!", graph_name.c_str(), name.c_str());
      UnmapBoundInputs();
      return HX_INFER_INPUT_IS_EMPTY;
    }
    const RtIOTensor& u = user->second;
    const uint64_t phy = u.data ? u.data->phy_address : 0;
    if (!u.data || (phy == 0 && u.data->vir_address == nullptr)) {
      cerror("%s Graph input(%s) DDR is empty!", graph_name.c_str(), name.c_str());
      UnmapBoundInputs();
      return HX_INFER_DDR_INPUT_IS_EMPTY;
    }
    RtIOTensor& t = *GraphInputRecord(i, true);
    if (!t.data) t.data = std::make_shared<RtIOData>();
    t.shape = u.shape;
    t.bytes = u.bytes;
    t.data->phy_address = phy;
    t.data->vir_address = nullptr;
    // An empty input (a shape of no element) has no bytes to map: it runs
    // through the graph as an empty value, which its readers hand on empty.
    if (u.bytes <= 0 && IsEmptyValue(u)) {
      t.bytes = 0;
      continue;
    }
    void* vir = nullptr;
    if (u.bytes <= 0 ||
        HXDevAddrMapInDifferProcess(Addr(phy), static_cast<unsigned long>(u.bytes), &vir, 0, handle) != 0 ||
        vir == nullptr) {
      cerror("%s Input %s cache map error, phy: %ld!", graph_name.c_str(), name.c_str(), static_cast<long>(phy));
      UnmapBoundInputs();
      return HX_INFER_DDR_INPUT_MAP_ERROR;
    }
    t.data->vir_address = vir;
  }
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::RtGraphImpl::SetRefuseUserOutputMem(RtIOMap& io) {
  in_place_run_ = false;
  const RtGraphConstProperty& p = *const_property;
  // The caller's memory of every output is checked first; the maps are then
  // set from it (only the outputs before a failing one on a failure).
  caller_outputs_.clear();
  HX_ErrorCode failed = HX_SUCCESS;
  for (const auto& name : p.graph_output_names) {
    auto user = io.find(name);
    if (user == io.end()) {
      cerror("%s Graph output(%s) not set!", graph_name.c_str(), name.c_str());
      failed = HX_INFER_OUTPUT_IS_EMPTY;
      break;
    }
    const RtIOTensor& u = user->second;
    if (!u.data || (u.data->phy_address == 0 && u.data->vir_address == nullptr)) {
      cerror("%s Graph output(%s) DDR is empty!", graph_name.c_str(), name.c_str());
      failed = HX_INFER_DDR_OUTPUT_IS_EMPTY;
      break;
    }
    const uint64_t phy = u.data->phy_address;
    const uint64_t bytes = u.bytes > 0 ? static_cast<uint64_t>(u.bytes) : 0;
    // The one place caller addresses enter: hardware layers hand them to the
    // engines' DMA as they are, so [phy, phy + bytes) must lie in a block the
    // caller owns or may share. The memory manager answers from its block
    // table; nothing is mapped for the check.
    if (phy != 0) {
      const unsigned long span = bytes > 0 ? static_cast<unsigned long>(bytes) : 1ul;
      if (HXCheckPhyRangeInBlock(Addr(phy), span, DeviceResourceHandle()) != 1) {
        cerror("%s Graph output(%s) at phy 0x%lx (%lu bytes) lies in no block of the caller!", graph_name.c_str(),
               name.c_str(), static_cast<unsigned long>(phy), span);
        failed = HX_INFER_DDR_OUTPUT_MAP_ERROR;
        break;
      }
    }
    caller_outputs_.push_back({phy, bytes});
  }

  const size_t count = p.graph_output_names.size();
  if (failed == HX_SUCCESS && caller_output_entries_.size() == count) {
    // Same names as the last run: only the values change.
    for (size_t i = 0; i < count; ++i) {
      const CallerOutputEntry& e = caller_output_entries_[i];
      *e.phy = caller_outputs_[i].first;
      *e.bytes = caller_outputs_[i].second;
      if (e.reuse_phy != nullptr) {
        *e.reuse_phy = caller_outputs_[i].first;
        *e.reuse_bytes = caller_outputs_[i].second;
      }
    }
    bool same_phys = caller_output_phys_.size() == count;
    for (size_t i = 0; same_phys && i < count; ++i) same_phys = caller_output_phys_[i] == caller_outputs_[i].first;
    if (!same_phys) {
      user_output_phy_set.clear();
      caller_output_phys_.clear();
      for (const auto& [phy, bytes] : caller_outputs_) {
        user_output_phy_set.insert(phy);
        caller_output_phys_.push_back(phy);
      }
    }
  } else {
    // Built from nothing, as a failed run leaves them: the outputs that
    // passed, in order.
    user_output_phy_set.clear();
    user_output_phy_map.clear();
    user_output_bytes_.clear();
    caller_output_entries_.clear();
    caller_output_phys_.clear();
    for (size_t i = 0; i < caller_outputs_.size(); ++i) {
      const std::string& name = p.graph_output_names[i];
      const auto [phy, bytes] = caller_outputs_[i];
      user_output_phy_map[name] = phy;
      user_output_bytes_[name] = bytes;
      auto reuse = p.output_reuse_name_map.find(name);
      if (reuse != p.output_reuse_name_map.end()) {
        user_output_phy_map[reuse->second] = phy;
        user_output_bytes_[reuse->second] = bytes;
      }
      user_output_phy_set.insert(phy);
      caller_output_phys_.push_back(phy);
    }
    if (failed != HX_SUCCESS) {
      caller_output_phys_.clear();
      return failed;
    }
    for (const auto& name : p.graph_output_names) {
      CallerOutputEntry e;
      e.phy = &user_output_phy_map.at(name);
      e.bytes = &user_output_bytes_.at(name);
      auto reuse = p.output_reuse_name_map.find(name);
      if (reuse != p.output_reuse_name_map.end()) {
        e.reuse_phy = &user_output_phy_map.at(reuse->second);
        e.reuse_bytes = &user_output_bytes_.at(reuse->second);
      }
      caller_output_entries_.push_back(e);
    }
  }
  FindInPlaceOutputs();
  in_place_run_ = true;
  return HX_SUCCESS;
}

// A graph output may be computed in the caller's memory when that cannot be
// told from computing it elsewhere and copying it at the end of its layer:
// no layer of the graph reads it (a later layer would read the caller's
// memory, and an engine layer reads beyond a tensor's bytes), it takes no
// other tensor's memory and no other tensor takes its memory, and its caller
// memory shares no byte with a caller input or another caller output (a layer
// writing there would change what the rest of the run reads).
void RtGraph::RtGraphImpl::FindInPlaceOutputs() {
  const RtGraphConstProperty& p = *const_property;
  const size_t count = p.graph_output_names.size();
  // The flags of this run; the set is rebuilt only when they change.
  bool changed = in_place_flags_.size() != count;
  in_place_flags_.resize(count, 0);
  auto set_flag = [&](size_t k, char now) {
    if (in_place_flags_[k] != now) changed = true;
    in_place_flags_[k] = now;
  };
  // The diagnostics show each layer's output in the runner's own memory.
  if (!g_dump_io_data_enable && !g_print_op_layer_info_enable) {
    if (!shared_names_known_) {
      for (const auto& [index, layer] : run_layer_map_) {
        if (layer) shared_tensor_names_.insert(layer->GetInputNames().begin(), layer->GetInputNames().end());
      }
      for (const auto& [name, info] : p.layers_io_property) {
        if (!info.has_mem_reuse) continue;
        shared_tensor_names_.insert(name);
        shared_tensor_names_.insert(info.reuse_tensor_name);
      }
      for (const auto& [output, tensor] : p.output_reuse_name_map) {
        shared_tensor_names_.insert(output);
        shared_tensor_names_.insert(tensor);
      }
      shared_names_known_ = true;
    }
    if (first_output_of_name_.size() != count) {
      std::unordered_map<std::string, size_t> first;
      first_output_of_name_.clear();
      for (size_t k = 0; k < count; ++k) {
        first_output_of_name_.push_back(first.emplace(p.graph_output_names[k], k).first->second);
      }
    }
    // What the maps hold for each output (a later output's reused tensor may
    // share its name); outputs of one name share one entry, so one caller
    // memory.
    auto phy_of = [&](size_t i) { return *caller_output_entries_[i].phy; };
    auto bytes_of = [&](size_t i) { return *caller_output_entries_[i].bytes; };
    // Caller memory smaller than the least an output computed in place
    // writes never takes one (BindCallerOutputInPlace).
    std::vector<size_t> candidates;
    std::vector<char> alone(count, 0);
    for (size_t k = 0; k < count; ++k) {
      if (first_output_of_name_[k] != k || phy_of(k) == 0 || bytes_of(k) < kMinInPlaceOutputBytes ||
          shared_tensor_names_.count(p.graph_output_names[k]) != 0) {
        continue;
      }
      candidates.push_back(k);
    }
    if (!candidates.empty()) {
      // An output is alone when its bytes meet no caller input's and no
      // other name's output's: the ranges sorted by start, a range meets an
      // earlier one when the farthest end before it lies past its start, and
      // a later one when the next range starts before its end.
      struct Range {
        uint64_t begin, end;
        size_t output;  // count for an input
      };
      auto end_of = [](uint64_t at, uint64_t bytes) {
        uint64_t end = 0;
        return __builtin_add_overflow(at, bytes, &end) ? std::numeric_limits<uint64_t>::max() : end;
      };
      std::vector<Range> ranges;
      for (size_t i = 0; i < p.graph_input_names.size(); ++i) {
        const RtIOTensor* t = GraphInputRecord(i, false);
        if (t == nullptr || !t->data || t->bytes <= 0) continue;
        const uint64_t at = t->data->phy_address;
        ranges.push_back({at, end_of(at, static_cast<uint64_t>(t->bytes)), count});
      }
      for (size_t k = 0; k < count; ++k) {
        if (first_output_of_name_[k] != k || bytes_of(k) == 0) continue;
        ranges.push_back({phy_of(k), end_of(phy_of(k), bytes_of(k)), k});
      }
      std::sort(ranges.begin(), ranges.end(),
                [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
      std::vector<char> meets(count + 1, 0);
      uint64_t farthest = 0;
      for (size_t r = 0; r < ranges.size(); ++r) {
        const Range& range = ranges[r];
        if ((r > 0 && farthest > range.begin) || (r + 1 < ranges.size() && ranges[r + 1].begin < range.end)) {
          meets[range.output] = 1;
        }
        farthest = std::max(farthest, range.end);
      }
      for (const size_t k : candidates) alone[k] = meets[k] ? 0 : 1;
    }
    for (size_t k = 0; k < count; ++k) set_flag(k, alone[first_output_of_name_[k]]);
  } else {
    for (size_t k = 0; k < count; ++k) set_flag(k, 0);
  }
  if (!changed) return;
  in_place_outputs_.clear();
  for (size_t k = 0; k < count; ++k) {
    if (in_place_flags_[k] != 0) in_place_outputs_.insert(p.graph_output_names[k]);
  }
}

bool RtGraph::RtGraphImpl::BindCallerOutputInPlace(const std::string& name, uint64_t bytes, uint64_t& phy,
                                                   void*& vir) {
  // bytes is what the layer may write: the output's size, or its static
  // slot's when it has one.
  if (!in_place_run_ || bytes < kMinInPlaceOutputBytes || in_place_outputs_.count(name) == 0) return false;
  uint64_t caller = 0, caller_bytes = 0;
  if (!FindCallerOutput(name, caller, caller_bytes) || caller == 0 || caller_bytes < bytes ||
      share_mapped_output_phys.count(caller) != 0) {
    return false;
  }
  void* mapped = nullptr;
  if (!MapCallerMemory(caller, bytes, mapped)) {
    return false;  // the layer computes it in a pool block and copies it, as for any other output
  }
  phy = caller;
  vir = mapped;
  return true;
}

HX_ErrorCode RtGraph::RtGraphImpl::UnmapGraphInput(RtIOMap&) {
  void* handle = DeviceResourceHandle();
  for (size_t i = 0; i < const_property->graph_input_names.size(); ++i) {
    RtIOTensor* t = GraphInputRecord(i, false);
    if (t == nullptr || !t->data || t->data->vir_address == nullptr) continue;
    RtIOData& d = *t->data;
    if (HXDevAddrUnmapInDifferProcess(Addr(d.phy_address), d.vir_address, static_cast<unsigned long>(t->bytes),
                                      handle) != 0) {
      cerror("%s rpc const data DDR memory block unmap fail!", graph_name.c_str());
      return HX_MODEL_DDR_CONST_DATA_UNMAP_ERROR;
    }
    d.vir_address = nullptr;
  }
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::RtGraphImpl::UpdateUserOutputShape(RtIOMap& io) {
  HX_ErrorCode result = HX_SUCCESS;
  for (const auto& name : const_property->graph_output_names) {
    auto user = io.find(name);
    if (user == io.end()) {
      cerror("%s Graph output(%s) not set!", graph_name.c_str(), name.c_str());
      if (result == HX_SUCCESS) result = HX_INFER_OUTPUT_IS_EMPTY;
      continue;
    }
    auto mine = run_layers_io_.find(name);
    if (mine != run_layers_io_.end()) user->second.shape = mine->second.shape;
  }
  // Every mapping of caller memory made during the run goes, whatever failed
  // before, so the next run maps afresh.
  const HX_ErrorCode unmapped = UnmapCallerMemory();
  if (result == HX_SUCCESS) result = unmapped;
  in_place_run_ = false;
  return result;
}

HX_ErrorCode RtGraph::RtGraphImpl::UnmapCallerMemory() {
  HX_ErrorCode result = HX_SUCCESS;
  if (share_mapped_output_phys.empty()) return result;
  void* handle = DeviceResourceHandle();
  // The mappings undone, (physical, process address); the records pointing
  // there are then found in one pass over the tensors.
  std::set<std::pair<uint64_t, void*>> unmapped;
  for (const auto& [phy, mapping] : share_mapped_output_phys) {
    if (mapping.first == nullptr) {
      cwarn("Current user output(%lx) is alread share map, but it's vir_address is(nullptr).!",
            static_cast<unsigned long>(phy));
      continue;
    }
    if (HXDevAddrUnmapInDifferProcess(Addr(phy), mapping.first, static_cast<unsigned long>(mapping.second), handle) !=
        0) {
      cerror("%s User output phy_address: 0x%lx  share unmap is fail.!", graph_name.c_str(),
             static_cast<unsigned long>(phy));
      if (result == HX_SUCCESS) result = HX_INFER_DDR_OUTPUT_UNMAP_ERROR;
    }
    unmapped.emplace(phy, mapping.first);
  }
  for (auto& [n, t] : run_layers_io_) {
    if (t.data && t.data->vir_address != nullptr && unmapped.count({t.data->phy_address, t.data->vir_address}) != 0) {
      t.data->vir_address = nullptr;
    }
  }
  share_mapped_output_phys.clear();
  return result;
}

// ---- Runs --------------------------------------------------------------------------------

HX_ErrorCode RtGraph::RtGraphImpl::Run(RtIOMap& io, std::string& error_text) {
  // A nested walk is a request of its own for the blocks its layers free.
  if (const_property && !const_property->is_main_graph) request_blocks_.clear();
  return Walk(0, walk_steps_.size(), io, error_text);
}

void RtGraph::RtGraphImpl::PrefetchAhead(size_t k, size_t to) const {
  // Steps ahead of the running layer at which the step's holder and each
  // stage of RtRUDo::PrefetchRun are asked for: far enough that memory has
  // answered by the time a stage's pointers are read or the layer runs.
  constexpr size_t kHolderAhead = 12;
  constexpr size_t kStageAhead[RtRUDo::kPrefetchStages] = {8, 4};
  if (k + kHolderAhead < to) __builtin_prefetch(walk_steps_[k + kHolderAhead].layer, 0, 3);
  for (int stage = 0; stage < RtRUDo::kPrefetchStages; ++stage) {
    const size_t ahead = k + kStageAhead[stage];
    if (ahead >= to) continue;
    const WalkStep& step = walk_steps_[ahead];
    if (step.cpu != nullptr && step.layer->get() == step.cpu) step.cpu->PrefetchRun(stage);
  }
}

HX_ErrorCode RtGraph::RtGraphImpl::Walk(size_t from, size_t to, RtIOMap& io, std::string& error_text) {
  RtGraphConstProperty& p = *const_property;
  // Dump names of the main graph carry no prefix or suffix; every walk of a
  // nested graph takes the next number of the process, dumping or not.
  static std::atomic<uint64_t> subgraph_loop_idx{0};
  const uint64_t walk_number = p.is_main_graph ? 0 : subgraph_loop_idx.fetch_add(1, std::memory_order_relaxed);
  to = std::min(to, walk_steps_.size());
  if (from >= to) return HX_SUCCESS;
  // The switch is read once per walk so that a walk dumps all or nothing.
  const bool dump = g_dump_io_data_enable;
  // The names are text only a dump reads: a loop pass does not build them.
  std::string prefix, suffix;
  if (dump && !p.is_main_graph) {
    prefix = "subgraph_@";
    suffix = "_loop_idx_" + std::to_string(walk_number);
  }
  if (dump) DumpGraphInputToFile(p.graph_input_names, io, walk_steps_[from].index, p.is_main_graph, prefix, suffix);
  // Chains apply when nothing looks at a layer's output or cost on its own
  // (dumps, layer listings, the per-op cost table) and the second layer runs
  // right after the first in this walk (a sliced run may end between them).
  // A chain's second layer is the next step: the chain applies unless the
  // walk ends between the two.
  const bool chains = !dump && !g_print_op_layer_info_enable && !g_dump_perf_info_enable;
  // The end time of the CPU layer that ran in the previous step, handed on
  // as the next CPU layer's start; 0: none (another kind of layer, a
  // failure, or the per-op cost table, whose rows keep their own times).
  const bool hand_on_times = !g_dump_perf_info_enable;
  int64_t handed_time = 0;
  for (size_t k = from; k < to; ++k) {
    PrefetchAhead(k, to);
    const WalkStep& step = walk_steps_[k];
    const int32_t index = step.index;
    if (RunStopRequested()) {
      error_text = kRunStoppedText;
      need_reset = true;
      return HX_UNKNOWN_ERROR;
    }
    RtLayer* const ran = step.layer->get();
    if (ran == nullptr) {
      error_text = fmt::format("op index {} has no layer", index);
      need_reset = true;
      return HX_RUNNER_OP_IS_EMPTY;
    }
    // The chain was tied to the layer prepared there, not to one put in its
    // place since.
    if (step.chain_first != nullptr && static_cast<RtLayer*>(step.chain_first) == ran) {
      step.chain_first->SetDeferToNext(chains && k + 1 < to);
    }
    RtLayer& layer = *ran;
    const int op_type = step.op_type;
    RtRUDo* const cpu = step.cpu == ran ? step.cpu : nullptr;
    if (cpu != nullptr && handed_time != 0) cpu->SetStartTime(handed_time);
    const HX_ErrorCode code = layer.Run(io);
    handed_time = cpu != nullptr && hand_on_times ? cpu->LastEndTime() : 0;
    // A layer skipped for an empty input has empty outputs, or the run fails.
    std::string unwritten;
    const bool skipped = (code == HX_INFER_INPUT_IS_EMPTY || code == HX_INFER_SUBGRAPH_INPUT_IS_EMPTY) &&
                         MarkSkippedOutputsEmpty(layer, p, io, unwritten);
    if (code == HX_SUCCESS || skipped) {
      if (g_print_op_layer_info_enable) PrintLayerIOInfo(index, op_type, &layer, io);
      if (dump) {
        DumpLayerOutputCheck(run_mem_pool_ ? run_mem_pool_->GetDevMemResourceHandle() : nullptr, op_type, &layer, io);
        DumpLayerOutputToFile(user_output_phy_set, p.device_resource, &layer, io, index, p.is_main_graph, prefix,
                              suffix);
      }
      continue;
    }
    need_reset = true;
    if (code == HX_INFER_SW_OP_OUTPUT_IS_EMPTY) return code;
    PrintLayerIOInfo(index, op_type, &layer, io);
    error_text =
        fmt::format("{} : {}", HXOpTypeToStringName(op_type), unwritten.empty() ? layer.ErrorMsg() : unwritten);
    return code;
  }
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::RtGraphImpl::Run(RtLayerIO& io, RtGraphRunInfo& info, std::string& error_text) {
  return RunFull(0, std::numeric_limits<size_t>::max(), io, info, error_text);
}

HX_ErrorCode RtGraph::RtGraphImpl::RunFull(size_t from, size_t to, RtLayerIO& io, RtGraphRunInfo& info,
                                          std::string& error_text) {
  CountGuard count(infering_count);
  std::lock_guard<std::mutex> lock(run_mutex);
  // One for the whole run: the loops of its nested graphs take from it too.
  const RunPassBudget budget(const_property ? const_property->max_loop_passes.load(std::memory_order_relaxed) : 0);
  const int64_t start = NowNs();
  if (!const_property || !run_mem_pool_) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  if (need_reset) {
    if (ResetStatus() != HX_SUCCESS) {
      cdebug("Reset status error!");
      return HX_INFER_RESET_STATUS_ERROR;
    }
    need_reset = false;
  }
  RtIOMap& user = io.GetAllIO();
  request_blocks_.clear();
  HX_ErrorCode code = SetRefuseUserInputMem(user);
  if (code != HX_SUCCESS) {
    cerror("%s Set graph input io is faild!", graph_name.c_str());
    return code;
  }
  code = SetRefuseUserOutputMem(user);
  if (code != HX_SUCCESS) {
    UnmapGraphInput(user);
    cerror("%s Set graph output io is faild!", graph_name.c_str());
    return code;
  }
  mem_status_idx_before_run = run_mem_pool_->GetCurrentMemStautsIdx();
  const int64_t walk_start = NowNs();
  const HX_ErrorCode walk = Walk(from, to, run_layers_io_, error_text);
  perf_stats.graph_sum += MsSince(walk_start);
  mem_status_idx_after_run = run_mem_pool_->GetCurrentMemStautsIdx();
  if (mem_status_idx_after_run != mem_status_idx_before_run) run_mem_pool_->ClearMemPool(mem_status_idx_before_run);
  request_blocks_.clear();

  code = UnmapGraphInput(user);
  if (code != HX_SUCCESS) {
    UpdateUserOutputShape(user);
    cerror("%s unmap or share unmap user input phy memory is error!", graph_name.c_str());
    return code;
  }
  code = UpdateUserOutputShape(user);
  if (code != HX_SUCCESS) {
    cerror("%s unmap or share unmap user output phy memory is error!", graph_name.c_str());
    return code;
  }
  if (walk != HX_SUCCESS) return walk;
  // A slice of the order need not reach the graph outputs.
  if (from == 0 && to >= run_order_list_.size() && const_property->is_main_graph) {
    code = CheckDeliveredOutputShapes(*const_property, run_layers_io_, graph_name, error_text);
    if (code != HX_SUCCESS) return code;
  }
  perf_stats.other_cost = MsSince(start) - perf_stats.ce_cost - perf_stats.ppe_cost - perf_stats.sw_cost;
  info.ce_cost = perf_stats.ce_cost;
  info.ppe_cost = perf_stats.ppe_cost;
  info.sw_cost = perf_stats.sw_cost;
  perf_stats.PrintHePerfStat();
  if (g_dump_perf_info_enable) perf_stats.DumpStatData();
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::RtGraphImpl::Run(int start, int end, RtLayerIO& io, RtGraphRunInfo& info) {
  if (start < 1 || end < 1) {
    cerror("%s Input params is invalid or empty!", graph_name.c_str());
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  if (!const_property || !run_mem_pool_) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  // The slice [slice_from, slice_to) of the run order.
  size_t slice_from = 0, slice_to = 0;
  {
    // The full order is read under the runner's mutex; the runner's order
    // is never changed by a run.
    std::lock_guard<std::mutex> lock(run_mutex);
    auto from = std::find(run_order_list_.begin(), run_order_list_.end(), start);
    if (from != run_order_list_.end()) {
      auto to = std::find(from, run_order_list_.end(), end);
      slice_from = static_cast<size_t>(from - run_order_list_.begin());
      slice_to = to == run_order_list_.end() ? run_order_list_.size()
                                             : static_cast<size_t>(to - run_order_list_.begin()) + 1;
    }
  }
  if (slice_from >= slice_to) {
    cwarn("run order list is empty!");
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  if (slice_from == 0) {
    std::string text;
    return RunFull(slice_from, slice_to, io, info, text);
  }

  // Bind the caller's tensors directly for the walk.
  caller_input_ranges_made_ = false;
  const RtGraphConstProperty& p = *const_property;
  void* handle = DeviceResourceHandle();
  void* pool_handle = run_mem_pool_->GetDevMemResourceHandle();
  std::vector<std::pair<RtIOData*, std::pair<void*, uint64_t>>> walk_mappings;
  auto release = [&]() {
    for (auto& [d, m] : walk_mappings) {
      HXDevAddrUnmapInDifferProcess(Addr(d->phy_address), m.first, static_cast<unsigned long>(m.second), handle);
      d->vir_address = nullptr;
    }
    walk_mappings.clear();
  };
  for (auto& [name, u] : io.GetAllIO()) {
    auto mine = run_layers_io_.find(name);
    auto prop = p.layers_io_property.find(name);
    if (name.empty() || mine == run_layers_io_.end() || prop == p.layers_io_property.end()) {
      cerror("%s User set sub part graph input dont exsit in graph!", graph_name.c_str());
      release();
      return HX_UNKNOWN_ERROR;
    }
    RtIOTensor& t = mine->second;
    const uint64_t phy = u.data ? u.data->phy_address : 0;
    if (phy == 0) {
      cerror("%s Graph user malloc input(%s) DDR memory is empty!", graph_name.c_str(), name.c_str());
      release();
      return HX_INFER_DDR_INPUT_IS_EMPTY;
    }
    if (!t.data) t.data = std::make_shared<RtIOData>();
    // An empty value has no byte to copy or map: the slice's layers see it
    // empty, as the graph's inputs are seen.
    if (u.bytes <= 0 && IsEmptyValue(u)) {
      t.dtype = u.dtype;
      t.shape = u.shape;
      t.bytes = 0;
      if (!prop->second.is_static_data) {
        t.data->resource = u.data->resource;
        t.data->phy_address = phy;
        t.data->vir_address = nullptr;
      }
      continue;
    }
    if (u.bytes <= 0) {
      cerror("%s User malloc Input %s cache map error, phy: %ld!", graph_name.c_str(), name.c_str(),
             static_cast<long>(phy));
      release();
      return HX_INFER_DDR_INPUT_MAP_ERROR;
    }
    if (prop->second.is_static_data) {
      // The caller's bytes are copied into the tensor's static slot, which
      // holds static_bytes.
      if (static_cast<uint64_t>(u.bytes) > prop->second.static_bytes || t.data->vir_address == nullptr) {
        cerror("%s sub part graph input(%s) of %ld bytes does not fit its static slot of %lu bytes!",
               graph_name.c_str(), name.c_str(), static_cast<long>(u.bytes),
               static_cast<unsigned long>(prop->second.static_bytes));
        release();
        return HX_UNKNOWN_ERROR;
      }
      t.dtype = u.dtype;
      t.shape = u.shape;
      t.bytes = u.bytes;
      void* src = nullptr;
      if (HXDevAddrMap(Addr(phy), static_cast<unsigned long>(u.bytes), &src, 1, handle) != 0 || src == nullptr) {
        cerror("%s User malloc Input %s cache map error, phy: %ld!", graph_name.c_str(), name.c_str(),
               static_cast<long>(phy));
        release();
        return HX_INFER_DDR_INPUT_MAP_ERROR;
      }
      uint8_t* dst = static_cast<uint8_t*>(t.data->vir_address) + t.data_offset;
      std::memcpy(dst, src, static_cast<size_t>(u.bytes));
      const int flushed = HXDevMemBlockPartFlush(Addr(t.data->phy_address + t.data_offset), dst,
                                                 static_cast<unsigned long>(u.bytes), pool_handle);
      HXDevAddrUnmap(Addr(phy), src, static_cast<unsigned long>(u.bytes), handle);
      if (flushed != 0) {
        cerror("%s output: %s , it's phy addr: 0x%lx flush part is error!", graph_name.c_str(), name.c_str(),
               static_cast<unsigned long>(phy));
        release();
        return HX_INFER_DDR_INPUT_FLUSH_ERROR;
      }
    } else {
      t.dtype = u.dtype;
      t.shape = u.shape;
      t.bytes = u.bytes;
      t.data->resource = u.data->resource;
      t.data->phy_address = phy;
      // The CPU layers read through a process address: the caller's memory
      // stays mapped for the walk and is released after it.
      void* vir = nullptr;
      if (HXDevAddrMapInDifferProcess(Addr(phy), static_cast<unsigned long>(u.bytes), &vir, 0, handle) != 0 ||
          vir == nullptr) {
        cerror("%s User malloc Input %s cache map error, phy: %ld!", graph_name.c_str(), name.c_str(),
               static_cast<long>(phy));
        release();
        return HX_INFER_DDR_INPUT_MAP_ERROR;
      }
      t.data->vir_address = vir;
      walk_mappings.push_back({t.data.get(), {vir, static_cast<uint64_t>(u.bytes)}});
    }
  }
  const int64_t walk_start = NowNs();
  std::string scratch;
  const RunPassBudget budget(const_property->max_loop_passes.load(std::memory_order_relaxed));
  const HX_ErrorCode code = Walk(slice_from, slice_to, run_layers_io_, scratch);
  cinfo("Exec part graph cost time is: %3lf ms ", MsSince(walk_start));
  release();
  // Caller memory a layer of the slice mapped is not kept past the call.
  UnmapCallerMemory();
  return code;
}

// ---- Asynchronous runs -----------------------------------------------------------------

HX_ErrorCode RtGraph::RtGraphImpl::AsyncRun(RtLayerIO& io, RtGraphRunInfo& info) {
  if (!const_property) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  const int dev_id = const_property->dev_id;
  InferThreadPool* pool = InferThreadPoolManager::GetInstance().GetInferThreadPool(dev_id);
  if (pool == nullptr) {
    ccritical(LogFmt<Level::critical>("Device id: %d.", HX_INFER_GET_THREAD_POOL_ERROR), dev_id);
    return HX_INFER_GET_THREAD_POOL_ERROR;
  }
  // A run still pending on this run object reads its tensors: it finishes
  // before they can be refilled for the next one.
  RtLayerIO::RtLayerIOImpl::WaitPending(io);
  std::weak_ptr<RtGraphImpl> weak = weak_from_this();
  auto task = std::make_shared<std::packaged_task<RtLayerErrInfo()>>([weak, &io, &info]() {
    RtLayerErrInfo result;
    auto runner = weak.lock();
    if (!runner) {
      result.code = HX_INPUT_PARAMS_IS_EMPTY;
      return result;
    }
    result.code = runner->Run(io, info, result.message);
    return result;
  });
  RtLayerIO::RtLayerIOImpl::SetRunStatus(io, task->get_future());
  pool->Enqueue({[task]() { (*task)(); }});
  return HX_SUCCESS;
}

// ---- CSV path ------------------------------------------------------------------------------

HX_ErrorCode SetDumpCsvFilePathInner(const std::string& path) {
  hw_perf_stat = true;
  if (path.empty()) return HX_SUCCESS;
  g_dump_perf_info_enable = true;
  PerformanceStats::SetSaveCsvFilePath(path + "/");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(path, ec);
    if (ec) cerror("Failed to create directory: %s, cannot save csv file!", path.c_str());
  }
  return HX_SUCCESS;
}

HX_ErrorCode SetDumpCsvFilePath(const std::string& path) { return SetDumpCsvFilePathInner(path); }

}  // namespace rt_graph
