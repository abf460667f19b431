// MmzMgr of the Python module: device-memory blocks in the zone of a device,
// straight over libznmem and device discovery. The open resource and the
// device-to-zone table are process-wide, shared by every MmzMgr object.
#pragma once

#include <cstdint>

#include "tools/ARM/HXDevMem.h"

namespace znrt_py {

class MmzMgr {
 public:
  // Opens the memory-manager resource the first time it succeeds and
  // rebuilds the device-to-zone table from device discovery.
  MmzMgr();

  // A record with phy_address 0 when the allocation fails.
  HX_DeviceMem MmzAlloc(int32_t dev_id, uint64_t bytes);
  // Unmaps a mapped block first; on success clears phy_address and
  // vir_address so the record cannot free or reach the block again.
  bool MmzFree(HX_DeviceMem& mem);
  bool MmzMap(HX_DeviceMem& mem, bool cached);
  bool MmzUnmap(HX_DeviceMem& mem);
  // Copy bytes between host memory and the block, through its mapping or a
  // temporary uncached one. The caller has checked bytes against both sizes.
  // False when the block could not be mapped.
  bool CopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t bytes);
  bool CopyToHost(HX_DeviceMem& mem, void* dst, uint64_t bytes);
};

}  // namespace znrt_py
