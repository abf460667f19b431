// The layer interface every graph node implements, and the runner as its
// layers see it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hx_error_code.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/json_helper.h"
#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_io.h"

namespace rt_graph {

class RtLayer;

// What a layer asks of the runner that owns it. The runner passes itself to
// Clone as a pointer to this interface.
class RtLayerOwner {
 public:
  virtual ~RtLayerOwner() = default;
  virtual int DeviceId() = 0;
  virtual void* DeviceResourceHandle() = 0;
  // The graph-wide IO properties (tensor name -> RtIOInfo).
  virtual const std::unordered_map<std::string, RtIOInfo>& LayersIOProperty() = 0;
  // The caller's memory for a graph output of the current request: its
  // physical address and byte size (0 when the caller gave none).
  virtual bool FindCallerOutput(const std::string& name, uint64_t& phy, uint64_t& bytes) = 0;
  // True when phy is caller output memory of the current request.
  virtual bool IsCallerOutputAddress(uint64_t phy) = 0;
  // Caller memory a layer mapped during the request; the runner unmaps it after.
  virtual void RecordMappedCallerAddress(uint64_t phy, void* vir, uint64_t bytes) = 0;
  // Maps the caller's memory of a graph output so that the CPU layer that
  // produces it computes its `bytes` there instead of in a pool block that is
  // copied afterwards; the mapping is recorded as above. False (nothing
  // mapped) when the output must be computed elsewhere and copied.
  virtual bool BindCallerOutputInPlace(const std::string& /*name*/, uint64_t /*bytes*/, uint64_t& /*phy*/,
                                       void*& /*vir*/) {
    return false;
  }
  // Blocks taken from the run pool during the current request, with their
  // bytes. Take answers true (and forgets the block) only for a block noted
  // in this request.
  virtual void NoteRequestBlock(uint64_t phy, uint64_t bytes) = 0;
  virtual bool TakeRequestBlock(uint64_t phy) = 0;
  virtual PerformanceStats& Perf() = 0;
  // The owner's own run tensors when their records stay where they are for
  // the life of the owner's layers (entries are added, never erased, while
  // the layers exist): a layer run over this map may keep pointers to its
  // records from one run to the next. Null: no such map.
  virtual const RtIOMap* StableRunTensors() { return nullptr; }
  // The op index under which the runner keeps the layer.
  virtual bool FindOpIndex(const RtLayer* layer, int& index) = 0;
  // The nested graph the runner runs (a loop or batch-loop body, a branch, a
  // subgraph, at any depth), for the lines of its layers' failures; empty
  // for the main graph, whose lines name no graph.
  virtual std::string NestedGraphName() { return std::string(); }
};

// True when a tensor's memory is sized only at run time: it shares memory
// (a graph input bound to the caller's memory, or a block taken during the
// run) that the loader has not bounded already (static memory).
inline bool RoomApplies(const RtIOInfo& prop, RtLayerOwner* owner) {
  if (!prop.has_mem_reuse) return false;
  if (owner != nullptr) {
    const auto& graph = owner->LayersIOProperty();
    auto target = graph.find(prop.reuse_tensor_name);
    if (target != graph.end() && target->second.is_static_data && !target->second.is_graph_input_io) return false;
  }
  return true;
}

// Bytes from a tensor's offset to the end of the memory it shares (target:
// the record of the memory's owner, null when io has none) where the room
// applies; -1 otherwise.
inline int64_t RunTimeRoom(bool applies, const RtIOTensor* target, uint64_t offset) {
  if (!applies) return -1;
  const int64_t size = target == nullptr ? 0 : target->bytes;
  if (size <= 0 || offset > static_cast<uint64_t>(size)) return 0;
  return size - static_cast<int64_t>(offset);
}

// False when a tensor of `bytes` bytes at `offset` in memory sized at run
// time (RoomApplies) does not fit what that memory holds in io now.
inline bool FitsRunTimeRoom(const RtIOInfo& prop, RtLayerOwner* owner, const RtIOMap& io, uint64_t offset,
                            int64_t bytes) {
  if (!RoomApplies(prop, owner)) return true;
  auto target = io.find(prop.reuse_tensor_name);
  const int64_t room = RunTimeRoom(true, target == io.end() ? nullptr : &target->second, offset);
  return bytes <= room;
}

class RtLayer {
 public:
  virtual ~RtLayer() = default;
  // owner is the runner as an RtLayerOwner pointer (null: no runner).
  virtual std::shared_ptr<RtLayer> Clone(void* owner) = 0;
  virtual void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) = 0;
  virtual HX_ErrorCode Run(RtIOMap& io) = 0;
  virtual const std::vector<std::string>& GetInputNames() const = 0;
  virtual const std::vector<std::string>& GetOutputNames() const = 0;
  virtual std::string ErrorMsg() = 0;
  virtual std::string DebugMsg() = 0;
};

}  // namespace rt_graph
