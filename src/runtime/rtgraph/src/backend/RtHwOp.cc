// The hardware layers' runs (shared by TE, VE and M2M), the factory of op
// type 270, the process-wide local runtime service and device start-up.
#include <algorithm>
#include <mutex>

#include "common/logging.h"
#include "common/process_owner.h"
#include "rtgraph/object_transform.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_dump.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_keys.h"
#include "runtime_rts_server/rts_service.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

// Builds hardware layers from a graph's JSON, prepares their register messages and runs them on
// the device through one shared service. CreateBackendOpAttr turns a layer into attributes,
// CreateBackendOp wraps them in the matching layer class, SetMemPool must then supply the pool and
// encode what can be encoded ahead, and Run submits the message and waits for it. The three layer
// classes share the RtHwOp code and differ by the kind table handed to their constructors, which
// holds texts, error codes and a copy flag. Attributes carry state from set-up to run: the
// parameter flags, the encoded size and the register image addresses.
constexpr HwLayerKind kTeKind{
    "CE",
    HX_INFER_HW_OP_CE_SHAPE_DERIVED_ERROR,
    HX_INFER_HW_OP_CE_RUN_ERROR,
    "CE op shape derived error!",
    "CE op run error!",
    "set te hw op params faild or The input/output of the packet does not belong to the input/output of any block "
    "of the hardware operator!",
    "te op params encode size is 0!",
    "The input graph is empty! CE op can't clone!",
    "",
    false};
constexpr HwLayerKind kVeKind{
    "PPE",
    HX_INFER_HW_OP_PPE_SHAPE_DERIVED_ERROR,
    HX_INFER_HW_OP_PPE_RUN_ERROR,
    "PPE op shape derived error!",
    "PPE op run error!",
    "set ve hw op params faild or The input/output of the packet does not belong to the input/output of any block "
    "of the hardware operator!",
    "ve op params encode size is 0!",
    "The input graph is empty! PPE op can't clone!",
    "RtVeOp::DebugMsg",
    false};
// The closing true is the copies flag, which changes the run in three ways: outputs are
// invalidated before the parameter checks, an op with no blocks succeeds without being submitted,
// and a failure code from the engine is returned without a report.
constexpr HwLayerKind kM2MKind{
    "M2M",
    HX_INFER_HW_OP_M2M_SHAPE_DERIVED_ERROR,
    HX_INFER_HW_OP_M2M_RUN_ERROR,
    "M2M op shape derived error.!",
    "M2M run error.!",
    "set m2m hw op params faild or The input/output of the packet does not belong to the input/output of any block "
    "of the hardware operator!",
    "m2m op params encode size is 0!",
    "The input graph is empty! M2M op can't clone!",
    "RtM2MOp exec is success.",
    true};

// Ownership moves only after the cast has succeeded. On another attribute type the unique_ptr
// keeps its object and the layer is built with a null attribute, which Run answers with a
// parameter error and Clone with nullptr.
std::shared_ptr<RtHwOpAttr> TakeAttr(std::unique_ptr<RtOpAttr>&& attr) {
  auto* hw = dynamic_cast<RtHwOpAttr*>(attr.get());
  if (hw == nullptr) return nullptr;
  attr.release();
  return std::shared_ptr<RtHwOpAttr>(hw);
}

// Checks the op's inputs and points graph outputs at the caller's memory.
bool UpdateParamsAndCheckValid(RtHwOpAttr& attr, RtIOMap& io) {
  for (const auto& name : attr.input_names) {
    if (!CheckInputParams(name, io)) return false;
  }
  for (const auto& name : attr.output_names) {
    const RtIOInfo& info = attr.io_property.at(name);
    // Other outputs keep the address they already have; the flag was copied from the graph's
    // properties in SetMemPool.
    if (!info.is_graph_output_io) continue;
    uint64_t phy = 0, bytes = 0;
    auto it = io.find(name);
    if (attr.parent_graph == nullptr || !attr.parent_graph->FindCallerOutput(name, phy, bytes) || it == io.end()) {
      return false;
    }
    if (!it->second.data) it->second.data = std::make_shared<RtIOData>();
    it->second.data->phy_address = phy;
    // The caller's memory is known here by its physical address alone. A stale virtual address
    // would make later cache maintenance work on the wrong mapping, so it is cleared, and
    // InvalidFlushForOpOutput skips outputs without one.
    it->second.data->vir_address = nullptr;
  }
  return true;
}

// Derives the output shapes at run time and allocates the outputs that are
// not the caller's; false when an output cannot be derived or allocated.
bool HwOpShapeDerivedAndMallocMem(RtIOMap& io, RtHwOpAttr& attr) {
  for (const auto& name : attr.output_names) {
    auto it = io.find(name);
    if (it == io.end() || !it->second.data) {
      cerror("Vorda op's output iotensor don't create data object!");
      return false;
    }
    // One marked output ends the whole function: no shape is derived and no block is taken for the
    // op's other outputs either. The data pointer has to be tested first because the mark lives
    // inside it.
    if (it->second.data->loop_mark == kBatchLoopSliceMark) {
      cdebug("Vorda is the last of oplayer in batchloop subgraph!");
      return true;
    }
  }
  if (!OpShapeDerived(zndriver::HXOpType::OP_RUN_VORDA, io, attr.input_names, attr.output_names, attr.hw_attr,
                      attr.mem_pool)) {
    cerror("Shape derived is error!");
    return false;
  }
  RtGraph::RtGraphImpl* runner = attr.parent_graph;
  for (const auto& name : attr.output_names) {
    if (runner && runner->const_property) {
      auto p = runner->const_property->layers_io_property.find(name);
      // Graph outputs were pointed at the caller's memory by UpdateParamsAndCheckValid, so a pool
      // block here would replace the address the result has to land in.
      if (p != runner->const_property->layers_io_property.end() && p->second.is_graph_output_io) continue;
    }
    RtIOTensor& t = io.at(name);
    unsigned long phy = 0;
    void* vir = nullptr;
    // The block is sized for the engine's transfer and can differ from the tensor's own byte
    // count, which stays in t.bytes. A size of zero or less is refused below along with a missing
    // pool.
    const int64_t block = RtIOTensorHelper::GetDmaBlockBytes(t.bytes, t.shape, t.dtype);
    if (!attr.mem_pool || block <= 0 ||
        attr.mem_pool->NoLockMalloc(static_cast<unsigned long>(block), phy, &vir) != 1 || vir == nullptr) {
      cerror("Vorda op output(%s) of %ld bytes cannot be allocated!", name.c_str(), static_cast<long>(t.bytes));
      return false;
    }
    // The note is what lets RunChecked give the block back later: its TakeRequestBlock test
    // decides by this physical address whether the pool may free it.
    if (runner) runner->NoteRequestBlock(phy, static_cast<uint64_t>(block));
    t.data->phy_address = phy;
    t.data->vir_address = vir;
    // The tensor now starts at the head of its own block, so an offset left from an earlier
    // placement must not be added to the new address.
    t.data_offset = 0;
  }
  return true;
}

// Returns the register images of a run-time compilation, and a message block
// taken for this call only, to the pool when the run ends, whatever path it
// leaves by.
struct SregImages {
  RtHwOpAttr& attr;
  ~SregImages() {
    // The message goes back even when there is no pool, while the images need the pool to be
    // freed. Clearing the list afterwards keeps a later run from freeing the same addresses twice.
    attr.ReleaseCallMessage();
    if (!attr.mem_pool) return;
    for (uint64_t phy : attr.sreg_ddr_addrs) attr.mem_pool->NoLockFree(reinterpret_cast<void*>(phy));
    attr.sreg_ddr_addrs.clear();
  }
};

// Invalidation over an output, 0 on success (the pool answers 1 for a done
// request); edge lines shared with other data are cleaned first so that
// their dirty bytes are not dropped.
int InvalidateRange(const PoolPtr& pool, uint64_t phy, char* vir, uint64_t bytes) {
  if (bytes == 0) return 0;
  if (!pool) return -1;
  // Cache lines are 128 bytes here, so the mask rounds down to a line start. For phy 0x1010 and
  // 0x100 bytes, first is 0x1000, end is 0x1110 and last is 0x1100: the lines at 0x1000 and 0x1100
  // are cleaned, then 0x1010 to 0x1110 is invalidated.
  const uint64_t first = phy & ~uint64_t{127};
  const uint64_t end = phy + bytes;
  if (first != phy && pool->MemBlockPartFlush(first, vir - (phy - first), 128) != 1) return -1;
  const uint64_t last = end & ~uint64_t{127};
  // Both edges in one line: that line was cleaned above.
  const bool same_line = last == first && first != phy;
  if (last != end && !same_line && pool->MemBlockPartFlush(last, vir + (last - phy), 128) != 1) return -1;
  return pool->MemBlockPartInvalid(phy, vir, bytes) == 1 ? 0 : -1;
}

}  // namespace

// ---- Layers --------------------------------------------------------------------------------

RtTeOp::RtTeOp(std::unique_ptr<RtOpAttr>&& attr) : RtHwOp(TakeAttr(std::move(attr)), kTeKind) {}
RtTeOp::RtTeOp(std::shared_ptr<RtHwOpAttr> attr) : RtHwOp(std::move(attr), kTeKind) {}
// Lets the shared Clone create a layer of the same concrete class without knowing which one it is.
std::shared_ptr<RtLayer> RtTeOp::MakeLike(std::shared_ptr<RtHwOpAttr> attr) const {
  return std::make_shared<RtTeOp>(std::move(attr));
}
RtVeOp::RtVeOp(std::unique_ptr<RtOpAttr>&& attr) : RtHwOp(TakeAttr(std::move(attr)), kVeKind) {}
RtVeOp::RtVeOp(std::shared_ptr<RtHwOpAttr> attr) : RtHwOp(std::move(attr), kVeKind) {}
std::shared_ptr<RtLayer> RtVeOp::MakeLike(std::shared_ptr<RtHwOpAttr> attr) const {
  return std::make_shared<RtVeOp>(std::move(attr));
}
RtM2MOp::RtM2MOp(std::unique_ptr<RtOpAttr>&& attr) : RtHwOp(TakeAttr(std::move(attr)), kM2MKind) {}
RtM2MOp::RtM2MOp(std::shared_ptr<RtHwOpAttr> attr) : RtHwOp(std::move(attr), kM2MKind) {}
std::shared_ptr<RtLayer> RtM2MOp::MakeLike(std::shared_ptr<RtHwOpAttr> attr) const {
  return std::make_shared<RtM2MOp>(std::move(attr));
}

std::shared_ptr<RtLayer> RtHwOp::Clone(void* owner) {
  // The void pointer must have been made from an RtLayerOwner pointer, because the static_cast
  // cannot check that. The dynamic_cast then rejects owners that are not graph runners, and a null
  // owner stays null through both casts.
  auto* runner = dynamic_cast<RtGraph::RtGraphImpl*>(static_cast<RtLayerOwner*>(owner));
  if (owner == nullptr || runner == nullptr || !attr_) {
    cerror("%s", kind_.clone_message);
    return nullptr;
  }
  try {
    // The copy is bound to the new runner and has its own attribute object. A tensor name that is
    // missing there surfaces as out_of_range and becomes a null layer.
    return MakeLike(std::shared_ptr<RtHwOpAttr>(attr_->CloneFor(runner)));
  } catch (const std::out_of_range& e) {
    cerror("%s op clone: %s", kind_.engine, e.what());
    return nullptr;
  }
}

// Marks which tensors lie in the caller's memory, then prepares the message. A static op is
// encoded here once and later runs at most rewrite it; a dynamic op just reserves its message,
// since its parameters are set during the run.
void RtHwOp::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  RtHwOpAttr& a = *attr_;
  a.Init();
  a.mem_pool = std::move(pool);
  try {
    static const std::unordered_map<std::string, RtIOInfo> kNone;
    // An op without a parent graph looks its names up in an empty map, so neither loop below sets
    // a flag.
    const auto& props = a.parent_graph ? a.parent_graph->LayersIOProperty() : kNone;
    for (const auto& name : a.output_names) {
      auto it = props.find(name);
      if (it != props.end() && it->second.is_graph_output_io) {
        a.need_update_param_flag = true;
        // The loop goes on after a match because each graph output needs its own mark. A name
        // without a property throws out of at() and ends in the handler below.
        a.io_property.at(name).is_graph_output_io = true;
      }
    }
    // An input can be a graph output written by another layer, and its address then follows the
    // caller's memory too. One match is enough to ask for the rewrite, hence the break.
    for (const auto& name : a.input_names) {
      auto it = props.find(name);
      if (it != props.end() && it->second.is_graph_output_io) {
        a.need_update_param_flag = true;
        break;
      }
    }
    if (a.dynamic_hw) {
      a.ReserveDynamicMessage();
      return;
    }
    a.layer_output_names.clear();
    a.params_valid = a.SetStaticHwParams();
    // Encoding comes after the parameters have been set, as it works on the blocks they fill. A
    // size of 0 is kept as a result and refused by RunChecked, not here.
    a.encode_msg_size = a.EncodeOwnBlocks();
    a.encode_block_count = static_cast<uint32_t>(a.BlockCount());
  } catch (const std::out_of_range& e) {
    cerror("%s op set up: a tensor of the op is missing (%s)!", kind_.engine, e.what());
    // Set-up has no return value, so the failure is kept in this flag, which RunChecked tests
    // before it submits.
    a.params_valid = false;
  }
}

// Hands back the code it was given, so a failing step can report and return in one statement. The
// parameter text is passed as a callable and not as a finished string.
HX_ErrorCode RtHwOp::Report(const RtIOMap& io, HX_ErrorCode code, const char* message, SourceLoc loc) {
  const RtHwOpAttr* a = attr_.get();
  report_error(a, [a] { return a->ParamsText(); }, io, error_msg,
               LogFmt<Level::error>(message, loc.file, loc.line, loc.function));
  return code;
}

// Outer shell of the run: lookups with at() on a missing tensor throw out_of_range, and this turns
// them into an error code so that they do not leave the layer.
HX_ErrorCode RtHwOp::Run(RtIOMap& io) {
  if (!attr_) return HX_INFER_HW_OP_PARAMS_SET_FAILD;
  try {
    return RunChecked(io);
  } catch (const std::out_of_range& e) {
    return Report(io, HX_INFER_HW_OP_PARAMS_SET_FAILD, kind_.params_message);
  }
}

HX_ErrorCode RtHwOp::RunChecked(RtIOMap& io) {
  // This reference keeps the attributes alive for the whole run. It is declared before images, so
  // the destructor of images still finds them when the function returns.
  const std::shared_ptr<RtHwOpAttr> attr = attr_;
  RtHwOpAttr& a = *attr;
  if (!UpdateParamsAndCheckValid(a, io)) return HX_INFER_INPUT_IS_EMPTY;
  // Runs after the check above because derivation requires a data object on each output, and that
  // check creates missing ones for graph outputs.
  if (a.need_shape_derived_and_memory_malloc_flag && !HwOpShapeDerivedAndMallocMem(io, a)) {
    return Report(io, kind_.shape_error, kind_.shape_message);
  }
  // A tensor in memory sized at run time (a graph input, a block of the
  // run) must lie inside it: the engines read and write all of its bytes.
  RtGraph::RtGraphImpl* owner = a.parent_graph;
  for (const auto* names : {&a.input_names, &a.output_names}) {
    for (const auto& name : *names) {
      auto prop = a.io_property.find(name);
      auto it = io.find(name);
      if (prop == a.io_property.end() || it == io.end()) continue;
      // Tested after derivation, when the byte counts and offsets are those of this run. Names
      // without a property or a record are passed over.
      if (!FitsRunTimeRoom(prop->second, owner, io, it->second.data_offset, it->second.bytes)) {
        const std::string message =
            fmt::format("{} op tensor({}) of {} bytes at offset {} does not fit the memory of {}!", kind_.engine, name,
                        it->second.bytes, it->second.data_offset, prop->second.reuse_tensor_name);
        return Report(io, HX_INFER_HW_OP_PARAMS_SET_FAILD, message.c_str());
      }
    }
  }
  if (kind_.copies) {
    if (!InvalidFlushForOpOutput(io)) return HX_MEMORY_DO_INVALID_FLUSH_ERROR;
    // A copy op may legitimately have nothing to move. It ends here as a success, with its outputs
    // already invalidated and before the parameter checks, which would refuse an encoded size of
    // 0.
    if (a.BlockCount() == 0) return HX_SUCCESS;
  }
  // The caller's output memory may change from run to run: an output in it
  // needs its descriptors rewritten on this run.
  RtGraph::RtGraphImpl* runner = a.parent_graph;
  for (const auto& name : a.output_names) {
    auto it = io.find(name);
    if (it != io.end() && it->second.data && runner && runner->IsCallerOutputAddress(it->second.data->phy_address)) {
      // The flag is not cleared at the end of the run, so later runs rewrite the descriptors as
      // well.
      a.need_update_param_flag = true;
      break;
    }
  }
  // Has to exist before the dynamic parameters are set, so that the early returns below release
  // the message and images too.
  SregImages images{a};
  if (a.need_update_param_flag) {
    if (a.dynamic_hw) {
      a.layer_output_names.clear();
      a.sreg_ddr_addrs.clear();
      // A dynamic op is built from the shapes of this run, so the encoded size and block count
      // have to be taken again after it.
      if (!a.SetDynamicHwParams()) return HX_INFER_HW_OP_SET_DYNAMIC_PARAMS_ERROR;
      a.encode_msg_size = a.EncodeOwnBlocks();
      a.encode_block_count = static_cast<uint32_t>(a.BlockCount());
    } else if (a.encode_msg_size != 0) {
      // A message that could not be encoded has nothing to rewrite: the
      // size check below refuses the op.
      a.params_valid = a.UpdateStaticHwParams();
    }
  }
  if (!a.params_valid) return Report(io, HX_INFER_HW_OP_PARAMS_SET_FAILD, kind_.params_message);
  if (a.encode_msg_size == 0) return Report(io, HX_INFER_HW_OP_PARAMS_ENCODE_SIZE_IS_NULL, kind_.size_message);
  // Copy ops did this earlier. For the others it comes after the parameter checks and before
  // submission, so that cached lines of the outputs do not hide or overwrite what the engine
  // writes.
  if (!kind_.copies && !InvalidFlushForOpOutput(io)) return HX_MEMORY_DO_INVALID_FLUSH_ERROR;

  const unsigned dev = a.DeviceId();
  const int64_t start = NowNs();
  // The record lives on this stack frame and the service works on it by pointer. Once the call has
  // been accepted, the function must not return before done is set.
  rts_service::LocalCallData call;
  call.attr = attr;
  std::error_code ec(0, std::system_category());
  LocalService().InferLocalProc(dev, &call, ec);
  if (ec != rts_service::make_error_code(rts_service::RTS_SUCCESS)) {
    // Nothing was queued: nothing will complete the record.
    return Report(io, kind_.run_error, kind_.run_message);
  }
  {
    std::unique_lock<std::mutex> lock(call.mtx);
    // The predicate covers a completion that arrives before the wait starts, as well as spurious
    // wakeups.
    call.cv.wait(lock, [&call] { return call.done.load(); });
  }
  if (call.result != HX_SUCCESS) {
    const auto code = static_cast<HX_ErrorCode>(call.result);
    return kind_.copies ? code : Report(io, code, kind_.run_message);
  }
  const int64_t end = NowNs();
  // Decides under which engine the time is booked: a copy op counts as tensor engine work when its
  // m2m_engine is 1, otherwise as vector engine work unless its engine kind says tensor.
  const bool tensor_engine = a.EngineKind() == kTensorEngineNode || (kind_.copies && a.m2m_engine == 1);
  EngineCallRecord record;
  if (hw_perf_stat) {
    for (const auto& group : call.perf_stats) {
      std::vector<perf_stat> g;
      g.reserve(group.size());
      for (const auto& r : group) g.push_back(perf_stat{r.layer_num, r.count});
      record.perf_stats.push_back(std::move(g));
    }
    record.engine_time_ms = call.busy_ms;
  }
  AddHwTiming(runner, this, tensor_engine ? PerfEngine::kTensorEngine : PerfEngine::kVectorEngine, start, end, record,
              a.layer_output_names, a.input_names, a.output_names, io);

  // Frees come last, after the engine has finished and the timing record has read the tensors.
  // Static and constant data outlives the request and is skipped.
  for (const auto& name : a.free_names) {
    auto prop = a.io_property.find(name);
    if (prop != a.io_property.end() && (prop->second.is_static_data || prop->second.is_const_data)) continue;
    auto it = io.find(name);
    if (it == io.end() || !it->second.data) continue;
    // The block's base address, without data_offset, since that is the form in which it was noted
    // when it was allocated.
    const uint64_t phy = it->second.data->phy_address;
    // Only blocks taken during this request go back: a tensor may lie in
    // the caller's or the static memory.
    if (phy == 0 || !a.mem_pool || runner == nullptr || !runner->TakeRequestBlock(phy)) continue;
    a.mem_pool->NoLockFree(reinterpret_cast<void*>(phy));
  }
  return HX_SUCCESS;
}

// Drops cached lines over the outputs so that the CPU reads what the engine wrote. Outputs in the
// caller's memory, without a virtual address, without bytes or not marked need_invalid are
// skipped; the first failure stops the loop.
bool RtHwOp::InvalidFlushForOpOutput(RtIOMap& io) {
  RtHwOpAttr& a = *attr_;
  for (const auto& name : a.output_names) {
    const RtIOInfo& info = a.io_property.at(name);
    RtIOTensor& t = io.at(name);
    if (!t.data) continue;
    const uint64_t phy = t.data->phy_address;
    if ((a.parent_graph && a.parent_graph->IsCallerOutputAddress(phy)) || !info.need_invalid) continue;
    if (t.data->vir_address == nullptr || t.bytes <= 0) continue;
    // The offset is added to the physical and the virtual address alike, because both must name
    // the same byte for the edge lines to be worked out correctly.
    char* vir = static_cast<char*>(t.data->vir_address) + t.data_offset;
    if (InvalidateRange(a.mem_pool, phy + t.data_offset, vir, static_cast<uint64_t>(t.bytes)) != 0) {
      cerror("%s op output: %s , it's phy addr: 0x%lx invalid part flush is error!", kind_.engine, name.c_str(),
             static_cast<unsigned long>(phy + t.data_offset));
      return false;
    }
  }
  return true;
}

// ---- Factory -------------------------------------------------------------------------------

std::unique_ptr<RtOpAttr> CreateBackendOpAttr(int op_type, RtGraph::RtGraphImpl* runner, const json& layer) {
  // Registration must come before GetObjByName, which looks the class up by name.
  EnsureRtClassRegistered();
  if (op_type != static_cast<int>(HXOpType::OP_RUN_VORDA)) {
    cerror("Not support this optype: %s", detail::get_enum_name(static_cast<HXOpType>(op_type), true).c_str());
    return nullptr;
  }
  if (!layer.is_object() || !layer.contains(k_attr)) {
    cerror("hw op attr is empty!");
    return nullptr;
  }
  // A copy, so that the reference src handed to the parser points into local data and not into the
  // caller's layer.
  json attr = layer.at(k_attr);
  if (!attr.is_object() || !attr.contains(k_src_attr) || !attr.at(k_src_attr).is_object() ||
      !attr.at(k_src_attr).contains(k_object_class)) {
    cerror("hw op src attr or object class is empty!");
    return nullptr;
  }
  json& src = attr.at(k_src_attr);
  if (!src.at(k_object_class).is_string()) {
    cerror("hw op src attr or object class is empty!");
    return nullptr;
  }
  const std::string cls = src.at(k_object_class).get<std::string>();
  // The object comes back as a void pointer and is cast without a runtime check, so the class name
  // has to be known as an attribute class before it is created.
  if (!IsOpAttrClass(cls)) {
    cerror("hw op attr class %s is not an op attribute!", cls.c_str());
    return nullptr;
  }
  void* raw = GetObjByName(cls);
  if (raw == nullptr) return nullptr;
  // Takes ownership before parsing, so that a refused descriptor or an unsupported type frees the
  // object on return.
  std::shared_ptr<HXCommonAttr> hw(static_cast<HXCommonAttr*>(raw));
  try {
    json2object(raw, src, cls, "");
  } catch (const DescriptorRefused& e) {
    // A descriptor read other than as written would copy other bytes than
    // the file says: the layer is refused.
    const json& outs = layer.contains(k_output_names) ? layer.at(k_output_names) : json();
    cerror("hw op of outputs %s: descriptor %s!", outs.dump().c_str(), e.what());
    return nullptr;
  }
  auto* h = dynamic_cast<HXHardwareAttr*>(hw.get());
  if (h == nullptr) {
    cerror("Don't support hw node type: %d!", 0);
    return nullptr;
  }
  const VORDADeviceNode& node = h->device_node_;
  // Types 1, 2 and 5 select the static TE, VE and M2M attributes. Type 4 is the dynamic form and
  // takes its engine from dym_param_: type_ 4 with an inner type_ of 2 gives an RtVeOpAttr built
  // with 2 and the dynamic flag true.
  switch (node.type_) {
    case 1:
      return std::make_unique<RtTeOpAttr>(hw, 1, runner, false);
    case 2:
      return std::make_unique<RtVeOpAttr>(hw, 2, runner, false);
    case 5:
      return std::make_unique<RtM2MOpAttr>(hw, 5, node.m2m_param_.type_, runner, false);
    case 4:
      if (node.dym_param_.type_ == 1) return std::make_unique<RtTeOpAttr>(hw, 1, runner, true);
      if (node.dym_param_.type_ == 2) return std::make_unique<RtVeOpAttr>(hw, 2, runner, true);
      cerror("Don't support dynamic hw (excepte te / ve) node type: %s!",
             detail::get_enum_name(static_cast<DynamicType>(node.dym_param_.type_), true).c_str());
      return nullptr;
    default:
      cerror("Don't support hw node type: %d!", node.type_);
      return nullptr;
  }
}

// On an unsupported kind the attribute stays with the caller, because it is handed over only in
// the three matching branches.
std::shared_ptr<RtLayer> CreateBackendOp(std::unique_ptr<RtOpAttr>& attr) {
  if (!attr) return nullptr;
  const int kind = static_cast<int>(attr->device_node_type);
  switch (kind) {
    case 1:
      return std::make_shared<RtTeOp>(std::move(attr));
    case 2:
      return std::make_shared<RtVeOp>(std::move(attr));
    case 5:
      return std::make_shared<RtM2MOp>(std::move(attr));
    default:
      cerror("Not support hw type op(%d)", kind);
      return nullptr;
  }
}

// ---- Local service -------------------------------------------------------------------------

rts_service::RtsLocalServiceInner& LocalService() {
  // Destroyed at exit only by the process that made it: a child made with
  // fork() has none of its threads (engine pools, samplers) and leaves it
  // as it is.
  struct Holder {
    // Held as a raw pointer so that the destructor can choose to leave it alone; a smart pointer
    // would delete it in a forked child too.
    rts_service::RtsLocalServiceInner* service = new rts_service::RtsLocalServiceInner();
    runtime::ProcessOwner owner;
    ~Holder() {
      if (!owner.Inherited()) delete service;
    }
  };
  // A function-local static: the first call builds the service, and callers arriving at the same
  // time wait until it is ready.
  static Holder holder;
  rts_service::RtsLocalServiceInner& service = *holder.service;
  return service;
}

HX_ErrorCode StartUpDevice(int dev_id) {
  std::error_code ec(0, std::system_category());
  // The device number goes in as a list of one, and the outcome comes back through ec, not as an
  // exception or return value.
  LocalService().StartUp({static_cast<unsigned>(dev_id)}, ec);
  if (ec == rts_service::make_error_code(rts_service::RTS_SUCCESS)) return HX_SUCCESS;
  cerror("Start device %d fail!", dev_id);
  return HX_DEVICE_START_ERROR;
}

// The stack holds pointers into the document, so nothing is copied. Scalars are not pushed, and
// the walk stops at the first match: a layer of type 270 inside the attributes of an outer layer
// of another type still gives true.
bool HasHardwareLayers(const json& document) {
  // Nested graphs sit anywhere below the document; a bounded walk with an
  // explicit stack finds a layer of op type 270 at any depth.
  std::vector<const json*> stack{&document};
  while (!stack.empty()) {
    const json* j = stack.back();
    stack.pop_back();
    if (j->is_object()) {
      auto op = j->find(k_op_type);
      // The integer test comes before get, which would throw on a value such as a string.
      if (op != j->end() && op->is_number_integer() && op->get<int64_t>() == 270) return true;
      for (const auto& v : *j) {
        if (v.is_structured()) stack.push_back(&v);
      }
    } else if (j->is_array()) {
      for (const auto& v : *j) {
        if (v.is_structured()) stack.push_back(&v);
      }
    }
  }
  return false;
}

}  // namespace rt_graph
