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
};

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
