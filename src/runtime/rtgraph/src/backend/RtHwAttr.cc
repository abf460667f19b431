// Attributes of the hardware layers: binding of the node's descriptors, the
// firmware messages of the three engines' ops, the per-run rewrite of run IO
// descriptors and the run-time compilation of dynamic ops.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/logging.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_hw_layers.h"
#include "tavcompiler/dyn_compiler.h"

namespace rt_graph {

using namespace runtime::log;

// UpdateStaticHwParams asks this about each descriptor once its new address is set and before the
// address goes into the message.
bool CheckTensorExtent(const RtGraph::RtGraphImpl* runner, const std::string& name, const VORDADmaDesc& desc);

namespace {

// A cache clean of [phy, phy + bytes) widened to whole 128-byte lines; 0 on
// success (the pool answers 1 for a done clean).
int CleanLines(const PoolPtr& pool, uint64_t phy, char* vir, uint64_t bytes) {
  // Nothing to clean counts as success, even without a pool.
  if (bytes == 0) return 0;
  if (!pool) return -1;
  // Rounds the start down and the end up. For phy 0x1010 and 0x100 bytes, first is 0x1000 and end
  // is 0x1180, so 0x180 bytes are cleaned.
  const uint64_t first = phy & ~uint64_t{127};
  const uint64_t end = (phy + bytes + 127) & ~uint64_t{127};
  // The virtual address moves back by as much as the physical one, so both still name the same
  // byte. The mapping must therefore reach back to the start of that line.
  return pool->MemBlockPartFlush(first, vir - (phy - first), end - first) == 1 ? 0 : -1;
}

// Null for an empty pointer and for attributes of another kind.
HXHardwareAttr* AsHardware(const std::shared_ptr<HXCommonAttr>& attr) {
  return dynamic_cast<HXHardwareAttr*>(attr.get());
}

}  // namespace

// ---- Common part -------------------------------------------------------------------------

RtHwOpAttr::RtHwOpAttr(std::shared_ptr<HXCommonAttr>& hw, int engine_kind, RtGraph::RtGraphImpl* runner,
                       bool dynamic)
    : parent_graph(runner), hw_attr(hw), dynamic_hw(dynamic) {
  device_node_type = static_cast<DeviceNodeType>(engine_kind);
  // The node is copied out of the shared attribute, so later address rewrites change this op's own
  // descriptors. With another kind of attribute the node stays as default-constructed.
  if (HXHardwareAttr* h = AsHardware(hw)) device_node_ = h->device_node_;
}

RtHwOpAttr::~RtHwOpAttr() = default;

// Falls back to device 0 while there is no runner or the runner has no constant properties.
unsigned RtHwOpAttr::DeviceId() const {
  return parent_graph && parent_graph->const_property ? static_cast<unsigned>(parent_graph->const_property->dev_id)
                                                      : 0u;
}

uint64_t RtHwOpAttr::Init() {
  scpd_base_addr = RtScpdMgr::Instance()->Base(DeviceId());
  return scpd_base_addr;
}

// Maps tensor names to physical addresses. It is built anew on each call because the runner's IO
// can point elsewhere in the next run. Without a runner the lookup works on an empty IO map.
std::unordered_map<std::string, unsigned long> RtHwOpAttr::AddressMap() {
  static const RtIOMap kNone;
  return GetOpInAndOutLayerPhyAddr(mem_pool, parent_graph ? parent_graph->run_layers_io_ : kNone, input_names,
                                   output_names);
}

// Carries over settings and names only. Message buffers, the bind and encode lists and the
// register image addresses are left out, since they belong to the source op: the copy has to bind
// and encode for itself. A new common setting must be added here, or clones lose it.
void RtHwOpAttr::CopyCommonInto(RtHwOpAttr& fresh, RtGraph::RtGraphImpl* runner) const {
  fresh.device_node_type = device_node_type;
  fresh.is_dynamic_op = is_dynamic_op;
  fresh.need_free_input = need_free_input;
  fresh.need_update_param_flag = need_update_param_flag;
  fresh.need_shape_derived_and_memory_malloc_flag = need_shape_derived_and_memory_malloc_flag;
  fresh.encode_hw_params_size = encode_hw_params_size;
  fresh.start_encode_hw_params_data_offset_value = start_encode_hw_params_data_offset_value;
  fresh.free_names = free_names;
  fresh.input_names = input_names;
  fresh.output_names = output_names;
  fresh.io_property = io_property;
  fresh.mem_pool = mem_pool;
  fresh.tcm_size_threshold = tcm_size_threshold;
  fresh.m2m_engine = m2m_engine;
  fresh.parent_graph = runner;
}

// Picks the place of a message and returns its zeroed start, or null on failure. Small messages go
// into a host buffer. Larger ones go into the runner's parameter memory, else the op's reserved
// block, else a block from the pool. tcm_write_by_dma tells the later steps which of the two kinds
// it is.
uint8_t* RtHwOpAttr::PlaceMessage(uint32_t size, const char* engine) {
  if (size <= static_cast<uint32_t>(tcm_size_threshold)) {
    tcm_write_by_dma = false;
    // Refilling may move the buffer, so descriptor pointers taken from an earlier message end
    // here. EncodeRecords empties encode_update_list beforehand for that reason.
    params_encode_buf.assign(size, 0);
    return reinterpret_cast<uint8_t*>(params_encode_buf.data());
  }
  tcm_write_by_dma = true;
  params_encode_buf.clear();
  RtGraph::RtGraphImpl* runner = parent_graph;
  if (runner && runner->hw_params_tcm_phy_addr != 0 && runner->hw_params_tcm_vir_addr != nullptr) {
    // The runner's parameter memory holds every op's message at the op's
    // offset; a message that would run past it belongs to no one.
    const uint64_t room = runner->const_property ? runner->const_property->hw_params_need_tcm_memory_size : 0;
    // Added in 64 bits: in 32 bits an offset of 0xFFFFFF00 plus 0x200 bytes would wrap to 0x100
    // and pass. Without constant properties the room is 0 and the message is refused.
    if (uint64_t{start_encode_hw_params_data_offset_value} + size > room) {
      cerror("%s Param buffer at offset 0x%x of 0x%x bytes runs past the runner's TCM parameter memory of 0x%lx bytes!",
             engine, start_encode_hw_params_data_offset_value, size, static_cast<unsigned long>(room));
      return nullptr;
    }
    params_encode_buf_phy = runner->hw_params_tcm_phy_addr + start_encode_hw_params_data_offset_value;
    params_encode_buf_vir = static_cast<char*>(runner->hw_params_tcm_vir_addr) + start_encode_hw_params_data_offset_value;
  } else if (dynamic_hw && own_msg_vir_ != nullptr && size <= own_msg_bytes_) {
    // A run-time compiled op encodes a message on every run: its own block
    // serves every message that fits.
    params_encode_buf_phy = own_msg_phy_;
    params_encode_buf_vir = own_msg_vir_;
  } else {
    // Last resort, a block from the pool. A static op's block is not noted in call_msg_phy_, so
    // ReleaseCallMessage leaves it in place for later runs.
    unsigned long phy = 0;
    void* vir = nullptr;
    if (!mem_pool || mem_pool->NoLockMalloc(size, phy, &vir) != 1 || vir == nullptr) {
      cerror("%s Param buffer malloc DDR failed! len: %lx", engine, static_cast<unsigned long>(size));
      return nullptr;
    }
    params_encode_buf_phy = phy;
    params_encode_buf_vir = static_cast<char*>(vir);
    // A larger message of a run-time compiled op goes back to the pool once
    // its call has ended (ReleaseCallMessage), so passes of a loop do not
    // pile blocks up.
    if (dynamic_hw) call_msg_phy_ = phy;
  }
  // These blocks are reused or come from the pool with old contents. Zeroing keeps stale bytes out
  // of the room after the last record.
  std::memset(params_encode_buf_vir, 0, size);
  return reinterpret_cast<uint8_t*>(params_encode_buf_vir);
}

// Takes the block that PlaceMessage prefers for a run-time compiled op. It does nothing when the
// op already has one, when the runner's parameter memory will hold the message, or when the
// expected size fits the host buffer. mem_pool and encode_hw_params_size must be set before.
void RtHwOpAttr::ReserveDynamicMessage() {
  RtGraph::RtGraphImpl* runner = parent_graph;
  const bool runner_memory = runner && runner->hw_params_tcm_phy_addr != 0 && runner->hw_params_tcm_vir_addr != nullptr;
  if (!dynamic_hw || own_msg_vir_ != nullptr || runner_memory || !mem_pool ||
      encode_hw_params_size <= static_cast<uint32_t>(tcm_size_threshold)) {
    return;
  }
  unsigned long phy = 0;
  void* vir = nullptr;
  // Taken while the runner is set up: the block lives as long as the runner's
  // share of the pool, not just one request.
  if (mem_pool->NoLockMalloc(encode_hw_params_size, phy, &vir) != 1 || vir == nullptr) {
    // Only a warning, because PlaceMessage can still take a block from the pool for each call.
    cwarn("Dynamic op message buffer of 0x%x bytes cannot be reserved; each run takes one.", encode_hw_params_size);
    return;
  }
  own_msg_phy_ = phy;
  own_msg_vir_ = static_cast<char*>(vir);
  // The size is kept because a run may compile to a larger message than the document expected;
  // such a message does not use this block.
  own_msg_bytes_ = encode_hw_params_size;
}

// To be called once the engine is done with the message. Only one block is remembered, so this has
// to happen before the next message is placed. A second call finds 0 and does nothing.
void RtHwOpAttr::ReleaseCallMessage() {
  if (call_msg_phy_ == 0) return;
  if (mem_pool) mem_pool->NoLockFree(reinterpret_cast<void*>(call_msg_phy_));
  // Drops the current message's addresses if they name the freed block. If the message has since
  // been placed elsewhere, they stay.
  if (params_encode_buf_phy == call_msg_phy_) {
    params_encode_buf_phy = 0;
    params_encode_buf_vir = nullptr;
  }
  call_msg_phy_ = 0;
}

// Lays out count records back to back and returns the message size. Zero means either a failure or
// no content at all. record_bytes is asked twice for each record, for the sum and for the
// position, so it must answer the same both times, and write_record must stay within that many
// bytes.
template <typename Size, typename Write>
uint32_t RtHwOpAttr::EncodeRecords(size_t count, Size record_bytes, Write write_record, const char* engine) {
  // The old entries point into the previous message, which may be overwritten or freed below.
  encode_update_list.clear();
  uint64_t content = 0;
  for (size_t i = 0; i < count; ++i) content += record_bytes(i);
  // The sum is kept in 64 bits so that this check sees a total that no longer fits the 32-bit
  // message size.
  if (content > 0xFFFFFFFFu) {
    cerror("%s Param buffer of 0x%lx bytes is too large!", engine, static_cast<unsigned long>(content));
    return 0;
  }
  // The document may ask for more room than the records need, never less:
  // the records are always written whole. Run-time compiled ops take their
  // own size.
  const uint32_t size =
      dynamic_hw ? static_cast<uint32_t>(content) : std::max(encode_hw_params_size, static_cast<uint32_t>(content));
  // Reached by a layer without records. With a static op asking for 0x400 bytes and records of
  // 0x300, size is 0x400 and the last 0x100 bytes stay zero; a run-time compiled op gets 0x300.
  if (size == 0) {
    tcm_write_by_dma = false;
    params_encode_buf.clear();
    return 0;
  }
  // The place must be final before the records are written, because the writers store pointers
  // into the message in encode_update_list.
  uint8_t* base = PlaceMessage(size, engine);
  if (base == nullptr) return 0;
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    write_record(i, base + pos);
    pos += record_bytes(i);
  }
  // The engine side reads this memory directly, so the records must leave the CPU cache first. A
  // message in the host buffer needs no clean.
  if (tcm_write_by_dma && CleanLines(mem_pool, params_encode_buf_phy, params_encode_buf_vir, size) != 0) {
    std::string lower = engine;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    cerror("%s params_encode_buf_phy addr: %ld invalid part flush is error!", lower.c_str(),
           static_cast<long>(params_encode_buf_phy));
    return 0;
  }
  return size;
}

// Gives an encoded message the addresses of the current run without encoding it again.
// bind_update_list (from binding) and encode_update_list (from encoding) are walked in step: entry
// n of both must mean the same descriptor, once in the node and once in the message. On false some
// entries may already be rewritten, so the message must not be run.
bool RtHwOpAttr::UpdateStaticHwParams() {
  // With unequal lengths the pairing by position has no meaning, so nothing is rewritten.
  if (bind_update_list.size() != encode_update_list.size()) {
    cerror("Dma desc block need update param number: %ld not equal EncodeMsg need update dma block number: %ld !",
           static_cast<long>(bind_update_list.size()), static_cast<long>(encode_update_list.size()));
    return false;
  }
  auto addrs = AddressMap();
  auto b = bind_update_list.begin();
  auto e = encode_update_list.begin();
  for (; b != bind_update_list.end() && e != encode_update_list.end(); ++b, ++e) {
    if (b->first.empty() || b->second == nullptr || e->second == nullptr) return false;
    // The name must have an address in this run and must be the same in both lists. The second
    // test catches a binding order that differs from the encoding order.
    auto it = addrs.find(b->first);
    if (it == addrs.end() || b->first != e->first) {
      cerror("Dma desc block need update param block name: %s isn't same with encode msg need update params dma "
             "block: %s !",
             b->first.c_str(), e->first.c_str());
      return false;
    }
    // The address goes into the node's descriptor first, since both the extent check and the
    // rewrite of the message below read it from there.
    b->second->offset_addr_ = it->second;
    if (!CheckTensorExtent(parent_graph, b->first, *b->second)) return false;
    UpdataVordaDmaDescIoOffsetAddr(b->second, e->second);
    if (tcm_write_by_dma) {
      // The service copies the message by DMA: the changed words must reach
      // memory.
      char* at = reinterpret_cast<char*>(e->second->words);
      // The distance from the start of the message is the same in both address spaces. Words at
      // offset 0x104 of a message whose physical start is line-aligned lead to a clean of bytes
      // 0x100 to 0x17F.
      const uint64_t phy = params_encode_buf_phy + static_cast<uint64_t>(at - params_encode_buf_vir);
      if (CleanLines(mem_pool, phy, at, 8) != 0) {
        cerror("params_encode_buf_phy addr: 0x%lx rewritten words flush is error!", static_cast<unsigned long>(phy));
        return false;
      }
    }
  }
  return true;
}

// ---- Run-time compilation ----------------------------------------------------------------

namespace {

// The compiler's register images of one compilation: host images not yet
// uploaded are freed when the holder goes, whatever path leaves.
struct HostImages {
  // Released with free, so only images allocated by malloc may be put here.
  std::vector<void*> images;
  ~HostImages() {
    for (void* p : images) std::free(p);
  }
};

// Uploads each block's register image into the pool; the image addresses go
// into sreg_ddr_addrs, which the layer returns to the pool after the run.
template <typename Blocks>
bool SetDynamicSregParams(Blocks& blocks, RtHwOpAttr& attr) {
  HostImages host;
  // All images are collected before the first upload, so a failure at one block also frees the
  // images of the blocks after it. At this point addr_ holds a host pointer, not a device address.
  for (auto& b : blocks) {
    if (b.sreg_info_.valid_ && b.sreg_info_.addr_ != 0) {
      host.images.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(b.sreg_info_.addr_)));
    }
  }
  for (auto& b : blocks) {
    VORDADmaDesc& s = b.sreg_info_;
    if (!s.valid_) continue;
    unsigned long phy = 0;
    void* vir = nullptr;
    // A valid descriptor of length 0 is refused like a failed allocation.
    if (!attr.mem_pool || s.len_ == 0 || attr.mem_pool->NoLockMalloc(s.len_, phy, &vir) != 1 || phy == 0 ||
        vir == nullptr) {
      cerror("fatal error: malloc or map sreg data mmz mem is error!\n");
      return false;
    }
    // Noted before anything else can fail, so the block is returned to the pool even if the flush
    // below does not succeed.
    attr.sreg_ddr_addrs.insert(phy);
    void* image = reinterpret_cast<void*>(static_cast<uintptr_t>(s.addr_));
    if (image != nullptr) std::memcpy(vir, image, s.len_);
    if (attr.mem_pool->MemBlockPartFlush(phy, vir, s.len_) != 1) {
      std::printf("Sreg ddr mem flush, phy_addr: 0x%lx, vir_addr: %p, data_size: 0x%lx!\n", phy, vir,
                  static_cast<unsigned long>(s.len_));
      return false;
    }
    // From here on the descriptor names the uploaded copy. addr_ is cleared because the host image
    // it pointed to is freed when this function returns.
    s.offset_addr_ = phy;
    s.addr_ = 0;
  }
  return true;
}

// Run-time compilation of a dynamic op whose engine is `type` (the node's
// block list `blocks`): converts the run tensors, calls the compiler,
// uploads the register images, binds the new blocks with `bind` and takes
// them as the op's blocks. False (with the engine's message) on any failure.
template <typename Blocks, typename Bind>
bool CompileForRun(RtHwOpAttr& attr, int type, Blocks VORDADeviceNode::*blocks, const char* convert_message,
                   const char* type_message, Bind bind) {
  LayerList in_layers, out_layers;
  // The compiler works from the shapes and addresses of this run, so the runner's IO must already
  // hold the op's tensors.
  if (attr.parent_graph == nullptr ||
      !ConvertRtIoTensro2HXLayer(attr.mem_pool, attr.parent_graph->run_layers_io_, attr.input_names,
                                 attr.output_names, in_layers, out_layers, zndriver::HXOpType::OP_RUN_VORDA)) {
    cerror("%s", convert_message);
    return false;
  }
  // Each engine accepts only its own type number, because the result is read from that engine's
  // block list alone. type_message must contain exactly one %d.
  if (attr.device_node_.dym_param_.type_ != type) {
    cerror(type_message, attr.device_node_.dym_param_.type_);
    return false;
  }
  const VORDADynamicParam param = attr.device_node_.dym_param_;
  // Compiled into a separate node. The op keeps its former blocks until uploading and binding have
  // both succeeded.
  VORDADeviceNode node = DynCompiler(param, in_layers, out_layers);
  if (!SetDynamicSregParams(node.*blocks, attr)) return false;
  // Binding comes after the upload, which has by then settled the register descriptors; the bind
  // functions leave sreg_info_ out.
  if (!bind(node)) {
    cerror("set dynamic hw in and output params is faild!");
    return false;
  }
  attr.device_node_.*blocks = std::move(node.*blocks);
  attr.device_node_.type_ = type;
  return true;
}

}  // namespace

// ---- Tensor engine -----------------------------------------------------------------------

RtTeOpAttr::RtTeOpAttr(std::shared_ptr<HXCommonAttr>& hw, int kind, RtGraph::RtGraphImpl* runner, bool dynamic)
    : RtHwOpAttr(hw, kind, runner, dynamic) {}

// Binds every descriptor of every block to its memory and fills bind_update_list on the way. An op
// without blocks is refused here, whereas a memory-to-memory op may have no copies.
bool RtTeOpAttr::SetStaticHwParams() {
  auto& blocks = device_node_.te_params_;
  if (blocks.empty()) {
    cerror("CE op static param: te_params_ is empty!");
    return false;
  }
  auto addrs = AddressMap();
  // Gives a tensor without a name the name of its slot, so binding still has something to call it.
  auto or_name = [](const std::string& n, const char* slot) { return n.empty() ? std::string(slot) : n; };
  bool ok = true;
  for (auto& b : blocks) {
    // The order has to match the names in EncodeMsg, because UpdateStaticHwParams pairs the two
    // lists by position.
    const std::pair<std::string, VORDADmaDesc*> slots[] = {
        {b.input_tensor_name_, &b.input_info_},
        {or_name(b.coeff_tensor_name_, "coeff_info_"), &b.coeff_info_},
        {or_name(b.bias_tensor_name_, "bias_info_"), &b.bias_info_},
        {b.output_tensor_name_, &b.output_info_},
        {or_name(b.elmw_tensor_name_, "elmw_info_"), &b.elmw_info_},
        {"sreg_info_", &b.sreg_info_},
        {"freg_info_", &b.freg_info_},
        {"extra_input_info_", &b.extra_input_info_},
        {"third_input_info_", &b.third_input_info_},
        {"lut_info_", &b.lut_info_}};
    for (const auto& [name, desc] : slots) {
      // After the first failure nothing more is bound, but the outer loop still records the
      // remaining output names.
      if (!ok) break;
      ok = AddDataToLayerMap(parent_graph, name, desc, addrs, use_scpd, bind_update_list);
    }
    // Blocks of the same layer share one entry, and the last block's output stays.
    layer_output_names[b.layer_num_] = b.output_tensor_name_;
  }
  return ok;
}

// Records vary in length, since a descriptor that is not valid takes no room. Besides writing each
// record, this notes where its run IO descriptors landed, for UpdateStaticHwParams.
uint32_t RtTeOpAttr::EncodeMsg(std::vector<VORDATensorEngineParam>& blocks) {
  return EncodeRecords(
      blocks.size(), [&](size_t i) { return zndriver::wire::TeRecordBytes(blocks[i]); },
      [&](size_t i, uint8_t* at) {
        const VORDATensorEngineParam& b = blocks[i];
        zndriver::wire::WriteTeRecord(b, at);
        // Indexed by slot number, so the order must follow that of TeSlot.
        const std::string names[zndriver::wire::kTeSlots] = {
            b.input_tensor_name_, b.coeff_tensor_name_, b.bias_tensor_name_, b.output_tensor_name_,
            b.elmw_tensor_name_,  "sreg_info_",         "freg_info_",        "extra_input_info_",
            "third_input_info_",  "lut_info_"};
        size_t pos = zndriver::wire::kTeHeaderBytes;
        for (int s = 0; s < zndriver::wire::kTeSlots; ++s) {
          const VORDADmaDesc* d = zndriver::wire::TeSlot(b, s);
          // Skipped without moving pos. If slots 0 and 2 are valid and slot 1 is not, slot 2 lies
          // one descriptor after the header, not two.
          if (!d->valid_) continue;
          // Only flags 3 and 4 are listed for the rewrite. The pointer goes into the message
          // itself and holds until the next message is placed.
          if (d->data_flag == 3 || d->data_flag == 4) {
            encode_update_list.emplace_back(names[s], reinterpret_cast<vorda_dma_desc*>(at + pos));
          }
          pos += zndriver::wire::kDescBytes;
        }
      },
      "Te");
}

bool RtTeOpAttr::SetDynamicHwInAndOutParams(VORDADeviceNode& node) {
  if (node.te_params_.empty()) {
    cerror("CE op dynamic params: te_params_  is empty!");
    return false;
  }
  for (auto& b : node.te_params_) {
    // sreg_info_ is missing on purpose: SetDynamicSregParams has already given it the address of
    // its uploaded image.
    for (VORDADmaDesc* d : {&b.input_info_, &b.extra_input_info_, &b.third_input_info_, &b.elmw_info_,
                            &b.coeff_info_, &b.bias_info_, &b.freg_info_, &b.lut_info_, &b.output_info_}) {
      SetHwBlockDynamicHwParams(parent_graph, "", d, use_scpd);
    }
    layer_output_names[b.layer_num_] = b.output_tensor_name_;
  }
  return true;
}

// Runs for each call of a dynamic op, with 1 as this engine's type. On success te_params_ holds
// the new blocks, ready for EncodeMsg; on failure it is unchanged.
bool RtTeOpAttr::SetDynamicHwParams() {
  return CompileForRun(*this, 1, &VORDADeviceNode::te_params_,
                       "Set dynamic CE op params is error, because iotensor convert to layer is error!",
                       "CE op don't surport dynamic type(%d)!",
                       [this](VORDADeviceNode& node) { return SetDynamicHwInAndOutParams(node); });
}

void RtTeOpAttr::HapsPrintTeParams(VORDADeviceNode& node) {
  auto or_name = [](const std::string& n, const char* slot) { return n.empty() ? std::string(slot) : n; };
  for (auto& b : node.te_params_) {
    cdebug(" ---------------------------haps start -------------------- ");
    cdebug(">>> layer_num: %d, block_num: %d", b.layer_num_, b.block_num_);
    DumpDmaDescInfo("in: " + b.input_tensor_name_, b.input_info_);
    DumpDmaDescInfo("in: " + or_name(b.elmw_tensor_name_, "elmw_info_"), b.elmw_info_);
    DumpDmaDescInfo("in: " + or_name(b.coeff_tensor_name_, "coeff_info_"), b.coeff_info_);
    DumpDmaDescInfo("output: " + b.output_tensor_name_, b.output_info_);
    DumpDmaDescInfo("const params: " + or_name(b.bias_tensor_name_, "bias_info_"), b.bias_info_);
    DumpDmaDescInfo("const params: freg_info_", b.freg_info_);
    DumpDmaDescInfo("const params: extra_input_info_", b.extra_input_info_);
    DumpDmaDescInfo("const params: third_input_info_", b.third_input_info_);
    DumpDmaDescInfo("const params: lut_info_", b.lut_info_);
    DumpDmaDescInfo("const params: sreg_info_", b.sreg_info_);
    cdebug(" ---------------------------haps end -------------------- \n");
  }
}

std::string RtTeOpAttr::ParamsText() const { return runtime::log::detail::to_string(device_node_.te_params_); }

std::unique_ptr<RtHwOpAttr> RtTeOpAttr::CloneFor(RtGraph::RtGraphImpl* runner) const {
  // A local copy of the pointer, because the constructor takes a non-const reference and this
  // method is const.
  auto hw = hw_attr;
  // The clone's node comes from hw_attr, not from this op's device_node_, whose addresses belong
  // to its own runner. The source's runner passed here is replaced by CopyCommonInto.
  auto fresh = std::make_unique<RtTeOpAttr>(hw, EngineKind(), parent_graph, dynamic_hw);
  CopyCommonInto(*fresh, runner);
  return fresh;
}

// ---- Vector engine -----------------------------------------------------------------------

RtVeOpAttr::RtVeOpAttr(std::shared_ptr<HXCommonAttr>& hw, int kind, RtGraph::RtGraphImpl* runner, bool dynamic)
    : RtHwOpAttr(hw, kind, runner, dynamic) {}

bool RtVeOpAttr::SetStaticHwParams() {
  auto& blocks = device_node_.ve_params_;
  if (blocks.empty()) {
    cerror("PPE op static params: ve_params_ is empty!");
    return false;
  }
  auto addrs = AddressMap();
  auto or_name = [](const std::string& n, const char* slot) { return n.empty() ? std::string(slot) : n; };
  bool ok = true;
  for (auto& b : blocks) {
    // The coefficient name serves two slots, and without a name each falls back to its own slot
    // name. The element-wise tensor sits in the extra input slot. As in the tensor engine, the
    // order must match EncodeMsg.
    const std::pair<std::string, VORDADmaDesc*> slots[] = {
        {b.input_tensor_name_, &b.input_info_},
        {or_name(b.coeff_tensor_name_, "coeff_info_"), &b.coeff_info_},
        {or_name(b.coeff_tensor_name_, "extra_coeff_info_"), &b.extra_coeff_info_},
        {b.output_tensor_name_, &b.output_info_},
        {"sreg_info_", &b.sreg_info_},
        {or_name(b.elmw_tensor_name_, "extra_input_info_"), &b.extra_input_info_}};
    for (const auto& [name, desc] : slots) {
      if (!ok) break;
      ok = AddDataToLayerMap(parent_graph, name, desc, addrs, use_scpd, bind_update_list);
    }
    layer_output_names[b.layer_num_] = b.output_tensor_name_;
  }
  return ok;
}

// Works like the tensor engine's version with this engine's slots: the position advances only over
// valid descriptors, and those with flag 3 or 4 are listed for the per-run rewrite.
uint32_t RtVeOpAttr::EncodeMsg(std::vector<VORDAVectorEngineParam>& blocks) {
  return EncodeRecords(
      blocks.size(), [&](size_t i) { return zndriver::wire::VeRecordBytes(blocks[i]); },
      [&](size_t i, uint8_t* at) {
        const VORDAVectorEngineParam& b = blocks[i];
        zndriver::wire::WriteVeRecord(b, at);
        // Follows VeSlot's numbering. The coefficient name appears twice because slots 1 and 2
        // share it.
        const std::string names[zndriver::wire::kVeSlots] = {b.input_tensor_name_, b.coeff_tensor_name_,
                                                              b.coeff_tensor_name_, b.output_tensor_name_,
                                                              "sreg_info_",         b.elmw_tensor_name_};
        size_t pos = zndriver::wire::kVeHeaderBytes;
        for (int s = 0; s < zndriver::wire::kVeSlots; ++s) {
          const VORDADmaDesc* d = zndriver::wire::VeSlot(b, s);
          if (!d->valid_) continue;
          if (d->data_flag == 3 || d->data_flag == 4) {
            encode_update_list.emplace_back(names[s], reinterpret_cast<vorda_dma_desc*>(at + pos));
          }
          pos += zndriver::wire::kDescBytes;
        }
      },
      "Ve");
}

bool RtVeOpAttr::SetDynamicHwInAndOutParams(VORDADeviceNode& node) {
  if (node.ve_params_.empty()) {
    cerror("PPE op dynamic params: ve_params_ is empty!");
    return false;
  }
  for (auto& b : node.ve_params_) {
    // The register descriptor is again left out, as its address was set by the upload.
    for (VORDADmaDesc* d : {&b.input_info_, &b.extra_input_info_, &b.coeff_info_, &b.extra_coeff_info_,
                            &b.output_info_}) {
      SetHwBlockDynamicHwParams(parent_graph, "", d, use_scpd);
    }
    layer_output_names[b.layer_num_] = b.output_tensor_name_;
  }
  return true;
}

// Same path as the tensor engine, with type 2 and ve_params_ as the list that is replaced.
bool RtVeOpAttr::SetDynamicHwParams() {
  return CompileForRun(*this, 2, &VORDADeviceNode::ve_params_,
                       "Set dynamic PPE op params is error, because iotensor convert to layer is error!",
                       "PPE op don't support dynmaic type(%d)!",
                       [this](VORDADeviceNode& node) { return SetDynamicHwInAndOutParams(node); });
}

void RtVeOpAttr::HapsPrintVeParams(VORDADeviceNode& node) {
  auto or_name = [](const std::string& n, const char* slot) { return n.empty() ? std::string(slot) : n; };
  for (auto& b : node.ve_params_) {
    cdebug(" ---------------------------haps start -------------------- ");
    cdebug(">>> layer_num: %d, block_num: %d", b.layer_num_, b.block_num_);
    DumpDmaDescInfo("in: " + b.input_tensor_name_, b.input_info_);
    DumpDmaDescInfo("in: " + or_name(b.elmw_tensor_name_, "extra_input_info_"), b.extra_input_info_);
    DumpDmaDescInfo("in: " + or_name(b.coeff_tensor_name_, "coeff_info_"), b.coeff_info_);
    DumpDmaDescInfo("output: " + b.output_tensor_name_, b.output_info_);
    cdebug(" %s ", std::string(58, '-').c_str());
    DumpDmaDescInfo("const params: sreg_info_", b.sreg_info_);
    DumpDmaDescInfo("const params: extra_coeff_info_", b.extra_coeff_info_);
    cdebug(" ---------------------------haps end -------------------- \n");
  }
}

std::string RtVeOpAttr::ParamsText() const { return runtime::log::detail::to_string(device_node_.ve_params_); }

std::unique_ptr<RtHwOpAttr> RtVeOpAttr::CloneFor(RtGraph::RtGraphImpl* runner) const {
  auto hw = hw_attr;
  // Starts from the descriptors in hw_attr, so addresses bound for this op's runner do not reach
  // the clone.
  auto fresh = std::make_unique<RtVeOpAttr>(hw, EngineKind(), parent_graph, dynamic_hw);
  CopyCommonInto(*fresh, runner);
  return fresh;
}

// ---- Memory to memory --------------------------------------------------------------------

RtM2MOpAttr::RtM2MOpAttr(std::shared_ptr<HXCommonAttr>& hw, int kind, int engine, RtGraph::RtGraphImpl* runner,
                         bool dynamic)
    : RtHwOpAttr(hw, kind, runner, dynamic) {
  m2m_engine = engine;
}

// Binds input before output for each copy, the order in which WriteCopy lists them. Without copies
// it succeeds, and encoding then yields size 0.
bool RtM2MOpAttr::SetStaticHwParams() {
  auto addrs = AddressMap();
  bool ok = true;
  auto& copies = device_node_.m2m_param_;
  for (auto& c : copies.m2m_params_) {
    if (ok) ok = AddDataToLayerMap(parent_graph, c.input_tensor_name_, &c.input_info_, addrs, use_scpd, bind_update_list);
    if (ok) {
      ok = AddDataToLayerMap(parent_graph, c.output_tensor_name_, &c.output_info_, addrs, use_scpd, bind_update_list);
    }
    // All copies carry the one layer number, so the last copy's output name is the one kept.
    layer_output_names[static_cast<uint32_t>(copies.layer_number_)] = c.output_tensor_name_;
  }
  return ok;
}

namespace {

// Writes one copy record and lists its run IO descriptors when asked.
void WriteCopy(int32_t layer, const VORDAMem2MemParam& c, uint8_t* at, EncodeList* list) {
  // Records have a fixed size here: the input descriptor starts at byte 4 and the output
  // descriptor at byte 60, whether or not the input is valid. The pointers in the list depend on
  // these offsets and must change together with the record layout.
  const zndriver::m2m_param r = zndriver::wire::MakeM2MRecord(layer, c);
  std::memcpy(at, &r, sizeof r);
  if (list == nullptr) return;
  // Inputs are listed only with flag 3 and outputs only with flag 4. A null list means the
  // addresses in the copy are already final.
  if (c.input_info_.valid_ && c.input_info_.data_flag == 3) {
    list->emplace_back(c.input_tensor_name_, reinterpret_cast<vorda_dma_desc*>(at + 4));
  }
  if (c.output_info_.valid_ && c.output_info_.data_flag == 4) {
    list->emplace_back(c.output_tensor_name_, reinterpret_cast<vorda_dma_desc*>(at + 60));
  }
}

}  // namespace

// Lists the run IO descriptors, so UpdateStaticHwParams can rewrite this message for later runs.
uint32_t RtM2MOpAttr::StaticEncodeMsg() {
  auto& copies = device_node_.m2m_param_;
  return EncodeRecords(
      copies.m2m_params_.size(), [](size_t) { return zndriver::wire::kM2MRecordBytes; },
      [&](size_t i, uint8_t* at) { WriteCopy(copies.layer_number_, copies.m2m_params_[i], at, &encode_update_list); },
      "M2M");
}

// Encodes copies made for this run. Their addresses must be final, since nothing is listed for a
// rewrite and encode_update_list is left empty.
uint32_t RtM2MOpAttr::DynEncodeMsg(VORDAMem2MemParams& copies) {
  const bool was_dynamic = dynamic_hw;
  // The flag also steers PlaceMessage: a block taken from the pool is noted as this call's
  // message, so ReleaseCallMessage has to follow even for an op that is not dynamic otherwise.
  dynamic_hw = true;  // the encoded size, whatever the document says
  const uint32_t size = EncodeRecords(
      copies.m2m_params_.size(), [](size_t) { return zndriver::wire::kM2MRecordBytes; },
      [&](size_t i, uint8_t* at) { WriteCopy(copies.layer_number_, copies.m2m_params_[i], at, nullptr); }, "M2M");
  // Restored on failure too, because EncodeRecords reports failures through its return value.
  dynamic_hw = was_dynamic;
  return size;
}

void RtM2MOpAttr::HapsPrintMem2MemParams(VORDADeviceNode& node) {
  for (auto& c : node.m2m_param_.m2m_params_) {
    cdebug(" ---------------------------haps start -------------------- ");
    cdebug(">>> layer_num: %d", node.m2m_param_.layer_number_);
    DumpDmaDescInfo("in: " + c.input_tensor_name_, c.input_info_);
    DumpDmaDescInfo("output: " + c.output_tensor_name_, c.output_info_);
    cdebug(" ---------------------------haps end -------------------- \n");
  }
}

std::string RtM2MOpAttr::ParamsText() const { return runtime::log::detail::to_string(device_node_.m2m_param_); }

std::unique_ptr<RtHwOpAttr> RtM2MOpAttr::CloneFor(RtGraph::RtGraphImpl* runner) const {
  auto hw = hw_attr;
  // The clone starts with dynamic_hw false whatever the source has, so ReserveDynamicMessage takes
  // no block for it; DynEncodeMsg raises the flag itself while it encodes.
  auto fresh = std::make_unique<RtM2MOpAttr>(hw, EngineKind(), m2m_engine, parent_graph, false);
  CopyCommonInto(*fresh, runner);
  return fresh;
}

}  // namespace rt_graph
