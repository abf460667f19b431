// Binding of hardware-op descriptors to the runner's memory, the address map
// of an op's tensors, the partial rewrite of wire descriptors and the log
// texts of descriptors and block lists.
#include "rtgraph/rt_hw_desc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/logging.h"
#include "runtime_rts_server/local_call.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_graph_impl.h"

namespace rt_graph {

using namespace runtime::log;

unsigned long getHighAddr(unsigned long a) { return a >> 32; }
unsigned long getLowAddr(unsigned long a) { return a; }

bool VORDADmaDesc2vorda_dma_desc(VORDADmaDesc* src, vorda_dma_desc* dst) {
  return src != nullptr && dst != nullptr && zndriver::VORDADmaDesc2vorda_dma_desc(*src, dst);
}

void UpdataVordaDmaDescIoOffsetAddr(VORDADmaDesc* src, vorda_dma_desc* dst) {
  if (src == nullptr || dst == nullptr || !src->valid_) return;
  dst->words[0] = static_cast<uint32_t>(getHighAddr(src->offset_addr_));
  dst->words[1] = static_cast<uint32_t>(getLowAddr(src->offset_addr_));
}

bool DescriptorSpan(const VORDADmaDesc& d, uint64_t* span) {
  return zndriver::wire::DescSpan(d, span);
}

std::unordered_map<std::string, unsigned long> GetOpInAndOutLayerPhyAddr(
    std::shared_ptr<rts_server_front::HXDynamicMemAllocator>& pool, const RtIOMap& io,
    const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::unordered_map<std::string, unsigned long> map;
  for (const auto& name : inputs) {
    const RtIOTensor& t = io.at(name);
    if (!t.data) throw std::out_of_range("unordered_map::at");
    // The data record is shared: an upload is seen by every reader.
    if (!UploadHostConstant(pool, t)) {
      cerror("Malloc op_const output (static hw op input) io mem malloc fail.!");
      return map;
    }
    RtIOData& d = *t.data;
    map[name] = d.phy_address;
    cdebug("op input IO name: %s, phy_dataAddr_: 0x%lx, dataSize: 0x%x", name.c_str(),
           static_cast<unsigned long>(d.phy_address), static_cast<unsigned>(t.bytes));
  }
  for (const auto& name : outputs) {
    const RtIOTensor& t = io.at(name);
    if (!t.data) throw std::out_of_range("unordered_map::at");
    map[name] = t.data->phy_address;
    cdebug("op output IO name: %s, phy_dataAddr_: 0x%lx, dataSize: 0x%x", name.c_str(),
           static_cast<unsigned long>(t.data->phy_address), static_cast<unsigned>(t.bytes));
  }
  return map;
}

namespace {

// True when the descriptor, at its rebased address, stays inside a region of
// `region` bytes.
bool InsideRegion(const VORDADmaDesc& d, uint64_t region) {
  uint64_t span = 0, end = 0;
  if (!DescriptorSpan(d, &span)) return false;
  if (span == 0) return true;
  return !__builtin_add_overflow(d.addr_, span, &end) && end <= region;
}

bool Refuse(const std::string& name, const VORDADmaDesc& d, const char* region, uint64_t bytes) {
  cerror("Dma desc(%s) at 0x%lx of len 0x%x (loop %u, loop3d %u) does not fit its %s of 0x%lx bytes!", name.c_str(),
         static_cast<unsigned long>(d.addr_), d.len_, d.loop_, d.loop3d_, region, static_cast<unsigned long>(bytes));
  return false;
}

// Rebases addr_ of every kind but the constants; an address below the base
// belongs to no region.
bool Rebase(const std::string& name, VORDADmaDesc* desc) {
  if (desc->addr_ < kHwAddrBase) {
    cerror("Dma desc(%s) address 0x%lx lies below the hardware address base 0x%lx!", name.c_str(),
           static_cast<unsigned long>(desc->addr_), static_cast<unsigned long>(kHwAddrBase));
    desc->addr_ -= kHwAddrBase;
    return false;
  }
  desc->addr_ -= kHwAddrBase;
  return true;
}

unsigned DevOf(const RtGraph::RtGraphImpl* runner) {
  return runner && runner->const_property ? static_cast<unsigned>(runner->const_property->dev_id) : 0u;
}

// Binding of the kinds that static and run-time-shape binding share; false
// when the descriptor leaves its region.
bool BindFixedRegion(const RtGraph::RtGraphImpl* runner, const std::string& name, VORDADmaDesc* desc,
                     bool& uses_scpd) {
  const RtGraphConstProperty* p = runner ? runner->const_property.get() : nullptr;
  switch (desc->data_flag) {
    case 1: {
      const uint64_t bytes = p ? p->const_data_dev_mem.mem_size : 0;
      desc->offset_addr_ = p ? p->const_data_dev_mem.phy_address : 0;
      return InsideRegion(*desc, bytes) || Refuse(name, *desc, "constant data", bytes);
    }
    case 5:
    case 6:
      desc->offset_addr_ = RtScpdMgr::Instance()->Base(DevOf(runner));
      uses_scpd = true;
      if (!Rebase(name, desc)) return false;
      return InsideRegion(*desc, kScratchPadBytes) || Refuse(name, *desc, "scratch pad", kScratchPadBytes);
    default: {
      const uint64_t bytes = p ? p->hw_in_out_mem_size : 0;
      desc->offset_addr_ = runner ? runner->hw_in_out_statr_addr : 0;
      if (!Rebase(name, desc)) return false;
      return InsideRegion(*desc, bytes) || Refuse(name, *desc, "hardware temporary memory", bytes);
    }
  }
}

}  // namespace

// The bytes of the memory a run tensor lies in, 0 when not known yet (a
// graph input before its first run): the caller's block for graph outputs,
// the block taken for the tensor during the request (with the transfer
// slack), the tensor itself otherwise.
uint64_t TensorRegionBytes(const RtGraph::RtGraphImpl* runner, const std::string& name) {
  if (runner == nullptr) return 0;
  auto user = runner->user_output_bytes_.find(name);
  if (user != runner->user_output_bytes_.end() && user->second != 0) return user->second;
  auto it = runner->run_layers_io_.find(name);
  if (it == runner->run_layers_io_.end() || it->second.bytes <= 0) return 0;
  if (it->second.data) {
    const uint64_t block = runner->RequestBlockBytes(it->second.data->phy_address);
    if (block != 0) return block;
  }
  return static_cast<uint64_t>(it->second.bytes) + it->second.data_offset;
}

bool CheckTensorExtent(const RtGraph::RtGraphImpl* runner, const std::string& name, const VORDADmaDesc& desc) {
  uint64_t bytes = TensorRegionBytes(runner, name);
  // A read reaches only the bytes the run wrote there, the value's: not the
  // transfer slack of the block the value lies in, nor the rest of a larger
  // block (a caller's, or one the value shrank inside), whose bytes are
  // another run's or nobody's. Writes may use the slack.
  if (desc.data_flag == 3 && runner != nullptr) {
    auto it = runner->run_layers_io_.find(name);
    if (it != runner->run_layers_io_.end() && it->second.bytes > 0) {
      bytes = std::min(bytes, static_cast<uint64_t>(it->second.bytes) + it->second.data_offset);
    }
  }
  if (bytes == 0 || InsideRegion(desc, bytes)) return true;
  return Refuse(name, desc, "tensor", bytes);
}

bool AddDataToLayerMap(const RtGraph::RtGraphImpl* runner, const std::string& name, VORDADmaDesc* desc,
                       std::unordered_map<std::string, unsigned long>& addrs, bool& uses_scpd, BindList& binds) {
  if (desc == nullptr || !desc->valid_) return true;
  if (desc->data_flag == 3 || desc->data_flag == 4) {
    const bool rebased = Rebase(name, desc);
    auto it = addrs.find(name);
    if (it == addrs.end()) {
      if (desc->data_flag == 3) {
        cerror("From outside DDR memory input(%s) may be have not use!", name.c_str());
      } else {
        cerror("From outside output(%s) layer may be have not use!", name.c_str());
      }
      return false;
    }
    desc->offset_addr_ = it->second;
    binds.emplace_back(name, desc);
    return rebased && CheckTensorExtent(runner, name, *desc);
  }
  return BindFixedRegion(runner, name, desc, uses_scpd);
}

void SetHwBlockDynamicHwParams(const RtGraph::RtGraphImpl* runner, const std::string& name, VORDADmaDesc* desc,
                               bool& uses_scpd) {
  if (desc == nullptr || !desc->valid_) return;
  if (desc->data_flag == 3 || desc->data_flag == 4) return;
  BindFixedRegion(runner, name, desc, uses_scpd);
}

void DumpDmaDesc(vorda_dma_desc* desc, char* device) {
  if (desc == nullptr) return;
  const uint32_t* w = desc->words;
  std::printf(
      "[device:%s] addr: 0x%x%08x, len: 0x%x, loop: 0x%x, loop_3d: 0x%x, stride: 0x%x%08x, stride_3d: 0x%x%08x, "
      "sif_ch: 0x%x.\n",
      device ? device : "", w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]);
}

void DumpDmaDescInfo(const std::string& name, VORDADmaDesc& d) {
  if (name.empty() || !d.valid_) return;
  cdebug(" [ %s ] : { valid_ = %d, offset_addr_ = 0x%lx, addr_ = 0x%lx, len_ = 0x%x, loop_ = 0x%x, loop3d_ = 0x%x, "
         "stride_ = 0x%lx, stride3d_ = 0x%lx, sif_ch_ = 0x%x, addr_step_ = 0x%lx, data_flag = %d }",
         name.c_str(), d.valid_ ? 1 : 0, static_cast<unsigned long>(d.offset_addr_), static_cast<unsigned long>(d.addr_),
         d.len_, d.loop_, d.loop3d_, static_cast<unsigned long>(d.stride_), static_cast<unsigned long>(d.stride3d_),
         d.sif_ch_, static_cast<unsigned long>(d.addr_step_), d.data_flag);
}

}  // namespace rt_graph

namespace runtime::log::detail {

void parse_impl(std::ostream& os, const zndriver::VORDADmaDesc& d) {
  std::string text = "DmaDesc{";
  auto add = [&text](const char* key, const std::string& value) {
    text += '"';
    text += key;
    text += "\":";
    text += value;
    text += ',';
  };
  add("valid_", d.valid_ ? "true" : "false");
  add("offset_addr_", std::to_string(d.offset_addr_));
  add("addr_", std::to_string(d.addr_));
  add("len_", std::to_string(d.len_));
  add("loop_", std::to_string(d.loop_));
  add("loop3d_", std::to_string(d.loop3d_));
  add("stride_", std::to_string(d.stride_));
  add("stride3d_", std::to_string(d.stride3d_));
  add("sif_ch_", std::to_string(d.sif_ch_));
  add("addr_step_", std::to_string(d.addr_step_));
  text.back() = '}';
  os << text;
}

namespace {

template <typename Block>
std::string BlockListText(const std::vector<Block>& blocks) {
  std::ostringstream os;
  os << '[';
  for (const auto& b : blocks) {
    os << fmt::format("--> layer{}_{}\n", b.layer_num_, b.block_num_) << fmt::format("in : {}\n", b.input_info_)
       << fmt::format("coeff : {}\n", b.coeff_info_) << fmt::format("sreg : {}\n", b.sreg_info_)
       << fmt::format("out : {}\n", b.output_info_);
  }
  os << ']';
  return os.str();
}

}  // namespace

std::string to_string(const std::vector<zndriver::VORDATensorEngineParam>& blocks) { return BlockListText(blocks); }
std::string to_string(const std::vector<zndriver::VORDAVectorEngineParam>& blocks) { return BlockListText(blocks); }

std::string to_string(const zndriver::VORDAMem2MemParams& copies) {
  std::ostringstream os;
  os << '[';
  for (const auto& c : copies.m2m_params_) {
    os << fmt::format("--> layer{}\n", copies.layer_number_) << fmt::format("in : {}\n", c.input_info_)
       << fmt::format("out : {}\n", c.output_info_);
  }
  os << ']';
  return os.str();
}

}  // namespace runtime::log::detail

std::string fmt::formatter<zndriver::VORDADmaDesc>::DescText(const zndriver::VORDADmaDesc& d) {
  std::ostringstream os;
  runtime::log::detail::parse_impl(os, d);
  return os.str();
}
