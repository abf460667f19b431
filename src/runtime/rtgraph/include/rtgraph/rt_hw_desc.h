// DMA descriptors of hardware layers as the graph runtime binds them: the
// binding of a descriptor to the memory of its region, the address map of an
// op's tensors, the partial rewrite of a wire descriptor, and the log texts of
// descriptors and block lists. The wire form itself is the one of
// talvo_common/engine_wire.h.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/reflect_types.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_io.h"
#include "talvo_common/engine_wire.h"

namespace rt_graph {

using zndriver::vorda_dma_desc;

// Data addresses of the compiler's address space start here for every region
// but the constants; binding subtracts it.
inline constexpr uint64_t kHwAddrBase = 0x20000000ULL;
// Bytes of one scratch pad.
inline constexpr uint64_t kScratchPadBytes = 0x800000ULL;

// A bound descriptor of a run IO tensor, under the tensor's name.
using BindList = std::list<std::pair<std::string, VORDADmaDesc*>>;
// A wire descriptor of a run IO tensor inside an encoded message.
using EncodeList = std::list<std::pair<std::string, vorda_dma_desc*>>;

unsigned long getHighAddr(unsigned long a);
unsigned long getLowAddr(unsigned long a);
bool VORDADmaDesc2vorda_dma_desc(VORDADmaDesc* src, vorda_dma_desc* dst);
// Rewrites words 0 and 1 (the region base) of a valid descriptor only.
void UpdataVordaDmaDescIoOffsetAddr(VORDADmaDesc* src, vorda_dma_desc* dst);

// Physical addresses of an op's input and output tensors; a host constant
// (phy 0) is uploaded into the pool once. A missing tensor throws
// std::out_of_range.
std::unordered_map<std::string, unsigned long> GetOpInAndOutLayerPhyAddr(
    std::shared_ptr<rts_server_front::HXDynamicMemAllocator>& pool, const RtIOMap& io,
    const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Static binding of one descriptor by its data_flag (null or invalid: left
// alone, true). Also checks the descriptor's extent against its region where
// the runner knows the region's size, and that a rebased address was at least
// kHwAddrBase; false (with an error line) when not.
bool AddDataToLayerMap(const RtGraph::RtGraphImpl* runner, const std::string& name, VORDADmaDesc* desc,
                       std::unordered_map<std::string, unsigned long>& addrs, bool& uses_scpd, BindList& binds);
// Binding of a descriptor the compiler produced for run-time shapes: run IO
// descriptors (3, 4) stay as the compiler returned them.
void SetHwBlockDynamicHwParams(const RtGraph::RtGraphImpl* runner, const std::string& name, VORDADmaDesc* desc,
                               bool& uses_scpd);

// Debug printers.
void DumpDmaDesc(vorda_dma_desc* desc, char* device);
void DumpDmaDescInfo(const std::string& name, VORDADmaDesc& desc);

// Bytes past its first byte that a descriptor reaches; false on overflow.
bool DescriptorSpan(const VORDADmaDesc& d, uint64_t* span);

}  // namespace rt_graph

// Log texts: DmaDesc{"valid_":true,"offset_addr_":4096,...} (numbers in
// decimal) and the texts of the three block lists.
namespace runtime::log::detail {
void parse_impl(std::ostream& os, const zndriver::VORDADmaDesc& desc);
std::string to_string(const std::vector<zndriver::VORDATensorEngineParam>& blocks);
std::string to_string(const std::vector<zndriver::VORDAVectorEngineParam>& blocks);
std::string to_string(const zndriver::VORDAMem2MemParams& copies);
}  // namespace runtime::log::detail

template <>
struct fmt::formatter<zndriver::VORDADmaDesc> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const zndriver::VORDADmaDesc& d, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string text = DescText(d);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()), ctx);
  }
  static std::string DescText(const zndriver::VORDADmaDesc& d);
};
