// The CPU-operator layer: runs one operator plugin of the operator library
// over device memory mapped into the process.
#include <algorithm>
#include <sstream>
#include <type_traits>
#include <thread>

#include <fmt/ranges.h>

#include "common/logging.h"
#include "common/shape_text.h"
#include "cpu_op/elements_in_place.h"
#include "cpu_op/elementwise_ranges.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_keys.h"
#include "rtgraph/rt_layers.h"
#include "tools/ARM/HXDevMem.h"

namespace rt_graph {

using namespace runtime::log;

// Members of a CPU-operator layer's "attr": the operator's name and its
// attribute string (optional).
const std::string k_func_name = "func_name";
const std::string k_lib_name = "lib_name";

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

const char* TypeSuffix(int type) {
  switch (type) {
    case 0: case 1: return "_uint8_t";
    case 2: return "_uint16_t";
    case 3: return "_float";
    case 4: return "_uint32_t";
    case 8: return "_uint64_t";
    case 33: return "_int8_t";
    case 34: return "_int16_t";
    case 35: return "_double";
    case 36: return "_int32_t";
    case 40: return "_int64_t";
    default: return nullptr;
  }
}

// Dimensions of a run tensor as the operators' long: the very vector where
// the two types are the same, a copy in scratch elsewhere.
template <typename T>
const long* DimsAsLong(const std::vector<T>& shape, std::vector<long>& scratch) {
  if constexpr (std::is_same<T, long>::value) {
    return shape.data();
  } else {
    scratch.assign(shape.begin(), shape.end());
    return scratch.data();
  }
}

// The record of name in io: the kept one, else a lookup (null when absent).
RtIOTensor* FindRecord(RtIOMap& io, const std::string& name, RtIOTensor* kept) {
  if (kept != nullptr) return kept;
  auto it = io.find(name);
  return it == io.end() ? nullptr : &it->second;
}

// The layer's own IO property of a tensor; a name without one reads as a
// default property (no flags set).
const RtIOInfo& PropertyOf(const RtIOInfo* prop) {
  static const RtIOInfo kNone;
  return prop == nullptr ? kNone : *prop;
}

// The layer's first output, by which refusals name a layer.
const char* FirstOutput(const RtRUDoAttr& attr) {
  return attr.output_names.empty() ? "(none)" : attr.output_names[0].c_str();
}

}  // namespace

HX_DataType SwOpDataType(int sim_type) {
  switch (sim_type) {
    case 0: case 1: return HX_Uint8;
    case 2: return HX_Uint16;
    case 3: return HX_Float32;
    case 4: return HX_Uint32;
    case 8: return HX_Uint64;
    case 33: return HX_Int8;
    case 34: return HX_Int16;
    case 35: return HX_Float64;
    case 36: return HX_Int32;
    case 40: return HX_Int64;
    default: return HX_Float32;
  }
}

std::string GetOpRegisterName(std::string& name, zndriver::HXSimType type) {
  for (const std::string& bare : names_without_suffix)
    if (name == bare) return name;
  if (name.find("Cast") != std::string::npos) {
    std::string key = name;
    const auto pos = key.find("bool");
    if (pos != std::string::npos) key.replace(pos, 4, "uint8_t");
    return key;
  }
  const int t = static_cast<int>(type);
  if (name == "Ceil" || name == "Floor" || name == "Round") {
    if (t == 3) return name + "_float";
    if (t == 35) return name + "_double";
    cerror("%s don't support data type: %d!", name.c_str(), t);
    return "";
  }
  const char* suffix = TypeSuffix(t);
  if (suffix == nullptr) {
    cerror("%s don't support data type: %d!", name.c_str(), t);
    return "";
  }
  return name + suffix;
}

bool RtRUDo::ParseAttr(RtRUDoAttr& attr, const json& layer) {
  if (!layer.is_object() || !layer.contains(k_attr)) {
    cerror("SW op attr is empty!");
    return false;
  }
  const json& a = layer.at(k_attr);
  if (!a.is_object() || !a.contains(k_func_name) || !a.at(k_func_name).is_string()) {
    cerror("SW op of output %s: attr(%s) error, its func_name must be a string!", FirstOutput(attr),
           a.dump().c_str());
    return false;
  }
  attr.func_name = a.at(k_func_name).get<std::string>();
  if (a.contains(k_lib_name)) {
    const json& text = a.at(k_lib_name);
    if (!text.is_string()) {
      cerror("SW op(%s) of output %s: its attribute string (lib_name) is a %s, not a string!",
             attr.func_name.c_str(), FirstOutput(attr), text.type_name());
      return false;
    }
    attr.lib_name = text.get<std::string>();
  }
  return true;
}

RtRUDo::RtRUDo(RtRUDoAttr attr) : attr_(std::move(attr)) {
  if (attr_.func_name.empty()) {
    cerror("SW op name is empty, can't create op runner!");
    return;
  }
  std::string key = attr_.func_name;
  if (CheckOpPluginName(key)) {
    const bool second = attr_.func_name == "Select" || attr_.func_name == "Fill";
    const size_t index = second ? 1 : 0;
    if (attr_.input_names.size() <= index) {
      cerror("SW op(%s) needs %zu inputs to pick its element type!", attr_.func_name.c_str(), index + 1);
      return;
    }
    int type = 0;
    auto p = attr_.io_property.find(attr_.input_names[index]);
    if (p != attr_.io_property.end()) type = p->second.data_type;
    key = GetOpRegisterName(key, static_cast<zndriver::HXSimType>(type));
  }
  key_ = key;
  plugin_ = CreateOpPlugin(key);
  if (!plugin_) {
    cerror("Create sw op(%s) runner fail!", key.c_str());
    return;
  }
  // A plugin that cannot read its attribute string whole is no plugin: the
  // load refuses the layer rather than run it with part of its attributes.
  bool configured = false;
  try {
    configured = plugin_->ParserConfig({attr_.func_name, attr_.lib_name});
  } catch (const std::exception& e) {
    cerror("Sw op(%s) config(%s) error: %s", key.c_str(), attr_.lib_name.c_str(), e.what());
  }
  if (!configured) {
    cerror("Sw op(%s) of output %s: its attribute string \"%s\" does not read whole!", key.c_str(),
           FirstOutput(attr_), attr_.lib_name.c_str());
    plugin_.reset();
    return;
  }
  for (const auto& name : attr_.input_names) {
    auto p = attr_.io_property.find(name);
    input_types_.push_back(SwOpDataType(p == attr_.io_property.end() ? 0 : p->second.data_type));
  }
  ranged_ = dynamic_cast<cpu_op::RangedElementwise*>(plugin_.get());
}

bool RtRUDo::LinkChain(RtRUDo& first, RtRUDo& next) {
  if (first.ranged_ == nullptr || next.ranged_ == nullptr || &first == &next) return false;
  if (first.attr_.input_names.size() != 2 || first.attr_.output_names.size() != 1 ||
      next.attr_.input_names.size() != 2 || next.attr_.output_names.size() != 1) {
    return false;
  }
  // The graph has checked that nothing else needs first's output in memory.
  const std::string& t = first.attr_.output_names[0];
  if ((next.attr_.input_names[0] == t) == (next.attr_.input_names[1] == t)) return false;  // read once
  first.chain_next_ = &next;
  next.chain_prev_ = &first;
  if (!first.plan_) first.plan_ = std::make_shared<cpu_op::ElementwiseRanges>();
  return true;
}

RtRUDo::~RtRUDo() { plugin_.reset(); }

namespace {

inline void PrefetchLine(const void* p) {
  if (p != nullptr) __builtin_prefetch(p, 0, 3);
}

template <typename T>
void PrefetchObject(const T* p) {
  const auto* bytes = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(bytes + at, 0, 3);
}

}  // namespace

void RtRUDo::PrefetchRun(int stage) const {
  if (stage == 0) {
    PrefetchObject(this);
    return;
  }
  PrefetchLine(in_slots_.data());
  PrefetchLine(out_slots_.data());
  PrefetchLine(inputs_.data());
  PrefetchLine(outputs_.data());
  PrefetchLine(input_types_.data());
  PrefetchLine(shapes_.data());
  PrefetchLine(shape64_.data());
  PrefetchLine(dims_.data());
  PrefetchLine(capacity_.data());
  PrefetchLine(in_place_.data());
  PrefetchLine(attr_.input_names.data());
  PrefetchLine(attr_.output_names.data());
  PrefetchLine(plugin_.get());
  PrefetchLine(plan_.get());
}

bool RtRUDo::InCallerInput(const RtIOInfo& prop) const {
  if (!prop.has_mem_reuse || attr_.owner == nullptr) return false;
  const auto& graph = attr_.owner->LayersIOProperty();
  auto target = graph.find(prop.reuse_tensor_name);
  return target != graph.end() && target->second.is_graph_input_io;
}

bool RtRUDo::ElementsInPlace() const {
  return dynamic_cast<const cpu_op::ElementsInPlace*>(plugin_.get()) != nullptr;
}

std::shared_ptr<RtLayer> RtRUDo::Clone(void* owner) {
  RtRUDoAttr copy = attr_;
  copy.mem_pool.reset();
  copy.owner = static_cast<RtLayerOwner*>(owner);
  return std::make_shared<RtRUDo>(std::move(copy));
}

void RtRUDo::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  attr_.mem_pool = std::move(pool);
  if (attr_.owner == nullptr) return;
  const auto& graph = attr_.owner->LayersIOProperty();
  for (const auto& name : attr_.output_names) {
    auto g = graph.find(name);
    if (g == graph.end() || !g->second.is_graph_output_io) continue;
    auto own = attr_.io_property.find(name);
    if (own == attr_.io_property.end()) {
      cerror("SW op output(%s) has no IO property!", name.c_str());
      continue;
    }
    own->second.is_graph_output_io = true;
  }
}

HX_ErrorCode RtRUDo::Fail(const RtIOMap& io, HX_ErrorCode code, const std::string& message, SourceLoc loc) {
  // A layer of a nested graph may bear the name of a layer of another
  // graph: its line says which graph it ran in (before a closing blank of
  // the message's own format).
  const std::string nested = attr_.owner != nullptr ? attr_.owner->NestedGraphName() : std::string();
  std::string text = message;
  if (!nested.empty()) {
    const size_t end = !text.empty() && text.back() == ' ' ? text.size() - 1 : text.size();
    text.insert(end, " (in nested graph " + nested + ")");
  }
  report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>(text.c_str(), loc.file, loc.line,
                                                                             loc.function));
  return code;
}

bool RtRUDo::PrepareSlots(RtIOMap& io) {
  RtLayerOwner* owner = attr_.owner;
  auto fill = [&](const std::vector<std::string>& names, std::vector<Slot>& slots) {
    slots.assign(names.size(), Slot{});
    for (size_t i = 0; i < names.size(); ++i) {
      auto p = attr_.io_property.find(names[i]);
      if (p == attr_.io_property.end()) continue;
      slots[i].prop = &p->second;
      slots[i].room_applies = RoomApplies(p->second, owner);
    }
  };
  if (!slots_ready_) {
    fill(attr_.input_names, in_slots_);
    fill(attr_.output_names, out_slots_);
    fill(attr_.free_names, free_slots_);
    slots_ready_ = true;
  }
  const RtIOMap* stable = owner != nullptr ? owner->StableRunTensors() : nullptr;
  if (stable != &io) return false;
  if (slot_records_of_ == &io) return true;
  // Records absent now stay looked up per run: they may appear later.
  auto keep = [&](const std::vector<std::string>& names, std::vector<Slot>& slots) {
    for (size_t i = 0; i < names.size(); ++i) {
      slots[i].record = FindRecord(io, names[i], nullptr);
      if (slots[i].prop != nullptr && slots[i].room_applies) {
        slots[i].reuse_record = FindRecord(io, slots[i].prop->reuse_tensor_name, nullptr);
      }
    }
  };
  keep(attr_.input_names, in_slots_);
  keep(attr_.output_names, out_slots_);
  keep(attr_.free_names, free_slots_);
  slot_records_of_ = &io;
  return true;
}

HX_ErrorCode RtRUDo::Run(RtIOMap& io) {
  const int64_t start = start_hint_ != 0 ? start_hint_ : NowNs();
  start_hint_ = 0;
  last_end_ = 0;
  // A plan this layer left in an earlier run (whose next layer then did not
  // run) is void; the previous layer's plan of this run is taken here, so
  // that no later run sees it, whatever this run does.
  pending_ = false;
  RtRUDo* prev = chain_prev_ != nullptr && chain_prev_->pending_ ? chain_prev_ : nullptr;
  if (prev != nullptr) prev->pending_ = false;
  if (!plugin_) {
    return Fail(io, HX_INFER_SW_OP_RUNNER_IS_EMPTY, fmt::format("SW op plugin is empty, op_name: {}!", attr_.func_name));
  }
  auto* pool = attr_.mem_pool.get();
  RtLayerOwner* owner = attr_.owner;
  const int device = pool ? static_cast<int>(pool->GetDeviceId()) : 0;
  void* handle = owner ? owner->DeviceResourceHandle() : (pool ? pool->GetDevMemResourceHandle() : nullptr);
  const bool stable = PrepareSlots(io);

  // Inputs: handles straight over mapped device memory.
  const size_t input_count = attr_.input_names.size();
  inputs_.resize(input_count);
  for (size_t i = 0; i < input_count; ++i) {
    const Slot& slot = in_slots_[i];
    RtIOTensor* found = FindRecord(io, attr_.input_names[i], stable ? slot.record : nullptr);
    if (found == nullptr || !found->data) {
      return Fail(io, HX_INFER_SW_OP_INPUT_IS_EMPTY,
                  fmt::format("SW op input is empty! input({}) has no record in the run", attr_.input_names[i]));
    }
    RtIOTensor& t = *found;
    const HX_DataType type = i < input_types_.size() ? input_types_[i] : HX_Float32;
    Tensor& in = inputs_[i];
    // An empty value has nothing to read and may have no memory (an empty
    // graph input, a CPU output without elements): the operator sees it
    // without data, as an input of no element.
    if (t.data->vir_address == nullptr && IsEmptyValue(t)) {
      in.Reset(nullptr, DimsAsLong(t.shape, dims_), t.shape.size(), type, device);
      continue;
    }
    if (t.data->vir_address == nullptr && owner != nullptr && t.data->phy_address != 0 &&
        owner->IsCallerOutputAddress(t.data->phy_address)) {
      const uint64_t phy = t.data->phy_address;
      void* vir = nullptr;
      // Only memory the memory manager knows, as a whole, is mapped.
      if (t.bytes <= 0 || HXCheckPhyAddressIsInvalid(Addr(phy), static_cast<unsigned long>(t.bytes), handle) != 1 ||
          HXDevAddrMapInDifferProcess(Addr(phy), static_cast<unsigned long>(t.bytes), &vir, 0, handle) != 0 ||
          vir == nullptr) {
        return Fail(io, HX_INFER_DDR_OUTPUT_MAP_ERROR, fmt::format("Graph output cache map error, phy: {}!", phy));
      }
      t.data->vir_address = vir;
      owner->RecordMappedCallerAddress(phy, vir, static_cast<uint64_t>(t.bytes));
    }
    if (t.data->vir_address == nullptr) {
      return Fail(io, HX_INFER_SW_OP_INPUT_IS_EMPTY,
                  fmt::format("SW op input is empty! input({}) of shape {} ({} bytes) has no memory",
                              attr_.input_names[i], zn::ShapeText(t.shape), t.bytes));
    }
    in.Reset(AtOffset(t.data->vir_address, t.data_offset), DimsAsLong(t.shape, dims_), t.shape.size(), type,
             device);
    // The operator reads the whole shape: memory shorter than that (a
    // constant or static slot smaller than its declared shape) is refused
    // before any element is read.
    if (static_cast<int64_t>(in.Bytes()) > t.bytes) {
      return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                  fmt::format("Sw op input({}) needs {} bytes, its memory holds {}!", attr_.input_names[i], in.Bytes(),
                              t.bytes));
    }
    if (slot.prop != nullptr) {
      const RtIOTensor* target =
          slot.room_applies
              ? FindRecord(io, slot.prop->reuse_tensor_name, stable ? slot.reuse_record : nullptr)
              : nullptr;
      const int64_t room = RunTimeRoom(slot.room_applies, target, t.data_offset);
      if (room >= 0 && static_cast<int64_t>(in.Bytes()) > room) {
        return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                    fmt::format("Sw op input({}) needs {} bytes at offset {} of {}, which leaves {}!",
                                attr_.input_names[i], in.Bytes(), t.data_offset, slot.prop->reuse_tensor_name, room));
      }
    }
  }

  // Output shapes from the actual inputs. The list keeps the last run's
  // shapes: operators replace the whole list, and reuse its storage.
  bool derived = false;
  std::string why;
  try {
    derived = plugin_->DynamicShapeDerived(inputs_, shapes_);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (derived && shapes_.size() != attr_.output_names.size()) {
    why = fmt::format("{} shapes for {} outputs", shapes_.size(), attr_.output_names.size());
    derived = false;
  }
  if (!derived) {
    cinfo("Cur sw op input iotensor numbers: %ld", static_cast<long>(inputs_.size()));
    for (const auto& in : inputs_) {
      std::ostringstream line;
      line << "input tensor bytes: " << in.Bytes() << "," << "input tensor vir address: " << std::hex
           << reinterpret_cast<uintptr_t>(in.VirPtr()) << std::dec << "shape: [";
      for (size_t d = 0; d < in.Shape().size(); ++d) line << (d ? ", " : "") << in.Shape()[d];
      line << "]";
      cinfo("%s", line.str().c_str());
    }
    if (!why.empty()) cerror("Sw op(%s) shape derivation: %s", attr_.func_name.c_str(), why.c_str());
    return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                fmt::format("Sw op run error(shape derived error), function: {}, param: {}, {}{} ", attr_.func_name,
                            attr_.lib_name,
                            LayerShapesText(owner, this, attr_.input_names, attr_.output_names, io),
                            why.empty() ? std::string() : ": " + why));
  }

  bool empty_output = false;
  const HX_ErrorCode placed = RunOutputs(io, stable, empty_output);
  if (placed != HX_SUCCESS) return placed;
  // The operator is skipped only when it has nothing to write: an output
  // with elements beside an empty one is still the operator's to write.
  empty_output = !outputs_.empty() &&
                 std::all_of(outputs_.begin(), outputs_.end(), [](const Tensor& t) { return t.CheckEmpty(); });
  if (empty_output && std::any_of(inputs_.begin(), inputs_.end(), [](const Tensor& t) { return t.CheckEmpty(); })) {
    const std::string unwritten = FixedOutputLeftUnwritten(attr_.output_names, attr_.io_property);
    if (!unwritten.empty()) return Fail(io, HX_INFER_INPUT_IS_EMPTY, unwritten);
  }

  // The load refuses a plan that writes an output over an input unless the
  // operator works element by element; what shapes alone tell at run time
  // (a broadcast operand, a shape the load did not know) is refused here,
  // before any byte is written.
  if (!empty_output) {
    for (size_t o = 0; o < outputs_.size(); ++o) {
      const auto out = reinterpret_cast<uintptr_t>(outputs_[o].VirPtr());
      const uint64_t out_bytes = static_cast<uint64_t>(outputs_[o].Bytes());
      for (size_t i = 0; i < inputs_.size(); ++i) {
        const auto in = reinterpret_cast<uintptr_t>(inputs_[i].VirPtr());
        const uint64_t in_bytes = static_cast<uint64_t>(inputs_[i].Bytes());
        if (!BytesOverlap(out, out_bytes, in, in_bytes) || (out == in && out_bytes == in_bytes && ElementsInPlace())) continue;
        return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                    fmt::format("Sw op output({}) lies over its input({}), which only an elementwise operator "
                                "writes in place, over an input of its own size!",
                                attr_.output_names[o], attr_.input_names[i]));
      }
    }
  }
  if (empty_output && prev != nullptr) prev->plan_->RunAll();
  if (!empty_output) {
    bool ran = false;
    std::string error;
    try {
      ran = RunOperator(prev);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!ran) {
      if (!error.empty()) cerror("Sw op(%s) run: %s", attr_.func_name.c_str(), error.c_str());
      return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                  fmt::format("Sw op run error, function: {}, param: {}, {}", attr_.func_name, attr_.lib_name,
                              LayerShapesText(owner, this, attr_.input_names, attr_.output_names, io)));
    }
    for (size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i].Bytes() > capacity_[i]) {
        return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                    fmt::format("Sw op output({}) holds {} bytes beyond its {} bytes of memory!",
                                attr_.output_names[i], outputs_[i].Bytes(), capacity_[i]));
      }
    }
  }

  HX_ErrorCode result = HX_SUCCESS;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const std::string& name = attr_.output_names[i];
    RtIOTensor* kept = stable ? out_slots_[i].record : nullptr;
    RtIOTensor& t = kept != nullptr ? *kept : io[name];
    t.shape.assign(outputs_[i].Shape().begin(), outputs_[i].Shape().end());
    t.bytes = outputs_[i].Bytes();
    if (t.bytes == 0) {
      cdebug("Sw op output is empty, function: %s, param: %s", attr_.func_name.c_str(), attr_.lib_name.c_str());
      continue;
    }
    const RtIOInfo& prop = PropertyOf(out_slots_[i].prop);
    const uint64_t phy = t.data->phy_address + t.data_offset;
    void* vir = static_cast<uint8_t*>(t.data->vir_address) + t.data_offset;

    if (in_place_[i]) continue;  // an uncached mapping of the caller's memory: nothing to clean or copy
    if (((prop.need_flush && t.data->phy_address != 0) || prop.is_graph_output_io) && !InCallerInput(prop)) {
      void* flush_handle = pool ? pool->GetDevMemResourceHandle() : handle;
      if (HXDevMemBlockPartFlush(Addr(phy), vir, static_cast<unsigned long>(t.bytes), flush_handle) != 0) {
        cerror("SW output name: %s , it's phy addr: %ld flush part is error!", name.c_str(), static_cast<long>(phy));
        result = HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR;
      }
    }
    if (prop.is_graph_output_io) {
      uint64_t caller = 0, caller_bytes = 0;
      if (owner == nullptr || !owner->FindCallerOutput(name, caller, caller_bytes) || caller == 0) {
        return Fail(io, HX_INFER_DDR_OUTPUT_IS_EMPTY,
                    fmt::format("Current sw output: {} is graph output, but don't find refuse user output memory!",
                                name));
      }
      if ((caller_bytes != 0 && static_cast<uint64_t>(t.bytes) > caller_bytes) ||
          HXDevMemD2d(Addr(caller), Addr(phy), static_cast<unsigned long>(t.bytes),
                      static_cast<unsigned int>(owner->DeviceId()), handle) != 0) {
        return Fail(io, HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR, fmt::format("DMA copy output({}) fail!", name));
      }
    }
  }

  // Frees: only blocks this runner took during the request.
  for (size_t i = 0; i < attr_.free_names.size(); ++i) {
    const Slot& slot = free_slots_[i];
    if (slot.prop != nullptr && (slot.prop->is_static_data || slot.prop->is_const_data)) continue;
    const RtIOTensor* t = FindRecord(io, attr_.free_names[i], stable ? slot.record : nullptr);
    if (t == nullptr || !t->data) continue;
    const uint64_t phy = t->data->phy_address;
    if (phy == 0 || pool == nullptr || owner == nullptr || !owner->TakeRequestBlock(phy)) continue;
    pool->Free(Addr(phy));
  }

  const int64_t end = NowNs();
  if (result == HX_SUCCESS) last_end_ = end;
  // The trace events go out only when the trace log is on: the track name
  // (thread id text) is not built on a run that writes none.
  TimeItSwArgs<RtRUDoAttr, RtRUDo> args{
      start, end, TimingName([this] { return OpTypeToStringName(238) + " (" + attr_.func_name + ")"; }), &attr_, this};
  TimeItSwPerfStatToFile(args);
  if (TraceEventsEnabled()) {
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    print_time("sw" + std::to_string(device) + "_" + tid.str(), static_cast<unsigned int>(device),
               static_cast<long>(start / 1000), static_cast<long>(end / 1000));
  }
  return result;
}

bool RtRUDo::RunOperator(RtRUDo* prev) {
  // First of a chain whose next layer runs right after it: plan only.
  if (defer_ && chain_next_ != nullptr && outputs_.size() == 1 && !in_place_[0]) {
    const cpu_op::BinaryRunStep step = ranged_->PlanRanges(inputs_, outputs_, plan_.get());
    pending_ = step == cpu_op::BinaryRunStep::kWalk;
    return step != cpu_op::BinaryRunStep::kFail;
  }
  if (prev == nullptr) return plugin_->Run(inputs_, outputs_);
  // Second of a chain with the previous layer's plan pending. An output of
  // one element would be computed by the planning itself, before the
  // previous layer's elements exist.
  const cpu_op::ElementwiseRanges& before = *prev->plan_;
  cpu_op::ElementwiseRanges mine;
  if (outputs_.size() != 1 || outputs_[0].Size() <= 1 || inputs_.size() != 2) {
    before.RunAll();
    return plugin_->Run(inputs_, outputs_);
  }
  const cpu_op::BinaryRunStep step = ranged_->PlanRanges(inputs_, outputs_, &mine);
  if (step != cpu_op::BinaryRunStep::kWalk) {
    before.RunAll();
    return step != cpu_op::BinaryRunStep::kFail;
  }
  // The operand that is the previous layer's output, element for element.
  const int operand = inputs_[0].VirPtr() == before.out ? 0 : 1;
  const Tensor& other = inputs_[1 - operand];
  const Tensor& out = outputs_[0];
  const auto& operands = prev->inputs_;
  bool chained = inputs_[operand].VirPtr() == before.out && other.VirPtr() != before.out &&
                 inputs_[operand].Size() == out.Size() && mine.in_size == before.out_size && operands.size() == 2;
  // The chunks interleave reading and writing: the output must share no
  // byte with anything the pass still reads.
  for (const Tensor* t : {&other, chained ? &operands[0] : nullptr, chained ? &operands[1] : nullptr}) {
    if (t != nullptr && BytesOverlap(reinterpret_cast<uintptr_t>(out.VirPtr()), out.Bytes(),
                                     reinterpret_cast<uintptr_t>(t->VirPtr()), t->Bytes())) {
      chained = false;
    }
  }
  if (!chained) {
    before.RunAll();
    mine.RunAll();
    return true;
  }
  cpu_op::RunElementwiseChain(before, mine, operand);
  ++chained_runs_;
  return true;
}

// Outputs: static slots, the caller's memory, or fresh pool blocks.
HX_ErrorCode RtRUDo::RunOutputs(RtIOMap& io, bool stable, bool& empty_output) {
  auto* pool = attr_.mem_pool.get();
  RtLayerOwner* owner = attr_.owner;
  const size_t count = attr_.output_names.size();
  outputs_.resize(count);
  capacity_.assign(count, 0);
  // Outputs computed straight into the caller's memory: nothing to clean or copy.
  in_place_.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = attr_.output_names[i];
    const Slot& out_slot = out_slots_[i];
    RtIOTensor* kept = stable ? out_slot.record : nullptr;
    RtIOTensor& t = kept != nullptr ? *kept : io[name];
    if (!t.data) t.data = std::make_shared<RtIOData>();
    const RtIOInfo& prop = PropertyOf(out_slot.prop);
    const HX_DataType type = SwOpDataType(prop.data_type);
    const std::vector<long>& derived = shapes_[i];
    shape64_.assign(derived.begin(), derived.end());
    Tensor& out = outputs_[i];
    if (prop.is_static_data) {
      // A slot without memory (a batch loop's slice of an empty output) can
      // take an output of no element only.
      const bool no_element =
          std::any_of(derived.begin(), derived.end(), [](long d) { return d == 0; }) &&
          std::none_of(derived.begin(), derived.end(), [](long d) { return d < 0; });
      if (t.data->vir_address == nullptr && no_element) {
        out.Reset(nullptr, derived.data(), derived.size(), type, 0);
        empty_output = true;
        t.shape = shape64_;
        t.bytes = 0;
        continue;
      }
      if (t.data->vir_address == nullptr) {
        return Fail(io, HX_INFER_SW_OP_INPUT_IS_EMPTY,
                    fmt::format("SW op input is empty! output({}) of shape {} has no memory in its static slot", name,
                                zn::ShapeText(shape64_)));
      }
      out.Reset(AtOffset(t.data->vir_address, t.data_offset), derived.data(), derived.size(), type, 0);
      // The static slot was sized when the graph was compiled; a slot in
      // memory sized at run time ends where that memory ends.
      int64_t slot = prop.static_bytes > 0 ? static_cast<int64_t>(prop.static_bytes) : t.bytes;
      const RtIOTensor* target =
          out_slot.room_applies ? FindRecord(io, prop.reuse_tensor_name, stable ? out_slot.reuse_record : nullptr)
                                : nullptr;
      const int64_t room = RunTimeRoom(out_slot.room_applies, target, t.data_offset);
      if (room >= 0) slot = std::min(slot, room);
      if (out.Bytes() > slot) {
        return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                    fmt::format("Sw op output({}) needs {} bytes, its static slot holds {}!", name, out.Bytes(), slot));
      }
      if (out.CheckEmpty()) empty_output = true;
      uint64_t caller_phy = 0;
      void* caller_vir = nullptr;
      if (prop.is_graph_output_io && owner != nullptr && !out.CheckEmpty() && slot > 0 &&
          owner->BindCallerOutputInPlace(name, static_cast<uint64_t>(slot), caller_phy, caller_vir)) {
        // The layer writes the caller's memory, a slot's worth of it; the
        // static slot and the tensor's record stay as they were prepared.
        out.Reset(caller_vir, derived.data(), derived.size(), type, 0);
        in_place_[i] = 1;
      }
      capacity_[i] = slot;
    } else {
      const int64_t n = RtIOTensorHelper::GetBytes(shape64_, prop.data_type);
      if (n < 0) {
        return Fail(io, HX_INFER_SW_OP_RUN_ERROR,
                    fmt::format("Sw op output({}) of shape [{}] has more bytes than any memory!", name,
                                fmt::join(shape64_, ", ")));
      }
      if (n == 0) {
        t.data->phy_address = 0;
        t.data->vir_address = nullptr;
        out.Reset(nullptr, derived.data(), derived.size(), type, 0);
        empty_output = true;
      } else {
        uint64_t phy = 0;
        void* vir = nullptr;
        if (prop.is_graph_output_io && owner != nullptr &&
            owner->BindCallerOutputInPlace(name, static_cast<uint64_t>(n), phy, vir)) {
          in_place_[i] = 1;
        } else {
          unsigned long block_phy = 0;
          // An engine layer may read the output: its block has the slack of
          // the compiler's transfer alignment.
          const int64_t block = RtIOTensorHelper::GetDmaBlockBytes(n, shape64_, prop.data_type);
          if (pool == nullptr || pool->Malloc(static_cast<unsigned long>(block), block_phy, &vir) != 1 ||
              vir == nullptr) {
            return Fail(io, HX_INFER_SW_OP_RUN_ERROR, fmt::format("Sw op malloc output fail, function: {}, param: {}",
                                                                  attr_.func_name, attr_.lib_name));
          }
          if (owner) owner->NoteRequestBlock(block_phy, static_cast<uint64_t>(block));
          phy = block_phy;
        }
        t.data->phy_address = phy;
        t.data->vir_address = vir;
        t.data_offset = 0;
        out.Reset(vir, derived.data(), derived.size(), type, 0);
        capacity_[i] = n;
      }
    }
    t.shape = shape64_;
    t.bytes = out.Bytes();
  }
  return HX_SUCCESS;
}

}  // namespace rt_graph
