// MmzMgr of the Python module: device-memory blocks in the zone of a device,
// straight over libznmem and device discovery. The open resource and the
// device-to-zone table are process-wide, shared by every MmzMgr object.
//
// Python records are plain data that any code may copy or change, so the
// binding keeps its own account and checks every record against it before a
// block is freed, mapped or copied: the blocks MmzAlloc handed out and not yet
// freed, the mappings MmzMap made and not yet unmapped, the ranges freed
// since, and which Python record each allocation returned (its handle). A
// handle whose block was freed, a record in a freed range, a mapping address
// that is not live, or a size beyond the block raise instead of reaching
// memory that is gone or belongs to someone else. A tensor keeps a copy of
// its record, so it is stamped with the generation of the allocation it was
// made over and checked against it before every use: a block freed and handed
// out again at the same address has a new generation. The blocks of a run are
// held until the runtime is done with them, and MmzFree refuses a held block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "tools/ARM/HXDevMem.h"

namespace znrt_py {

// Holder of every Python HX_DeviceMem: deleting a record also forgets it as
// a block handle, so that a new record at the same address is none.
struct DeviceMemDeleter {
  void operator()(HX_DeviceMem* mem) const;
};
using DeviceMemHolder = std::unique_ptr<HX_DeviceMem, DeviceMemDeleter>;

class MmzMgr {
 public:
  // Opens the memory-manager resource the first time it succeeds and
  // rebuilds the device-to-zone table from device discovery.
  MmzMgr();

  // A record with phy_address 0 when the allocation fails. The record is the
  // block's handle: once the block is freed (through any record), using the
  // handle raises.
  DeviceMemHolder MmzAlloc(int32_t dev_id, uint64_t bytes);
  // Frees only a block of MmzAlloc that no run holds (RunBlocks), unmapping
  // every mapping made of it first; on success clears phy_address and
  // vir_address of mem. False (and logged) when the device-memory library
  // refuses.
  bool MmzFree(HX_DeviceMem& mem);
  bool MmzMap(HX_DeviceMem& mem, bool cached);
  bool MmzUnmap(HX_DeviceMem& mem);
  // Copy bytes between host memory and the block, through its live mapping
  // or a temporary uncached one; raise when the block cannot be reached.
  // The caller has checked bytes against the host buffer.
  void CopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t bytes);
  void CopyToHost(HX_DeviceMem& mem, void* dst, uint64_t bytes);
};

// Raises ValueError naming the operation when mem is a handle whose block
// was freed or lies in a range freed since; for the other users of records
// (tensors, contexts, model loading).
void RefuseFreedRecord(const HX_DeviceMem& mem, const char* operation);

// The generation of the MmzAlloc block that holds mem.phy_address, 0 when
// none does; a tensor made over mem is stamped with it.
uint64_t BlockGenerationOf(const HX_DeviceMem& mem);

// Raises ValueError naming the operation, before anything runs, when a
// stamped tensor's block was freed or freed and handed out again, or an
// unstamped tensor's record lies in a range freed since.
void RefuseStaleTensor(const hx_rt::Tensor& tensor, const char* operation);

// The MmzAlloc blocks that one run's tensors lie in, held from the check that
// admits the run until the runtime is done with its tensors (the run has
// returned, or AsyncWait has). A run queued behind busy runners reaches its
// blocks only when it starts, so a check made when it was queued proves
// nothing then: instead MmzFree refuses a held block, and the block cannot be
// handed out to another owner while any run may still write into it.
class RunBlocks {
 public:
  RunBlocks() = default;
  // Checks every tensor as RefuseStaleTensor does and holds the blocks, in
  // one step under the account's lock (no free can slip in between); raises
  // and holds nothing when a tensor is refused.
  RunBlocks(const hx_rt::TensorGroups& inputs, const hx_rt::TensorGroups& outputs, const char* operation);
  ~RunBlocks();
  RunBlocks(RunBlocks&& other) noexcept;
  RunBlocks& operator=(RunBlocks&& other) noexcept;
  RunBlocks(const RunBlocks&) = delete;
  RunBlocks& operator=(const RunBlocks&) = delete;

  // Lets the blocks go (also done by the destructor).
  void Release();

 private:
  struct Held {
    uint64_t start = 0;  // the block's physical address
    uint64_t generation = 0;
  };
  std::vector<Held> held_;
};

// The runtime may rebuild an output tensor (a new shape) without its stamp:
// a returned tensor at the same place and address as a given one gets the
// given one's generation back.
void KeepBlockGenerations(const hx_rt::TensorGroups& given, hx_rt::TensorGroups* returned);

}  // namespace znrt_py
