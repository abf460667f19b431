// One device-memory block described by an HX_DeviceMem record: allocate, map
// into the process, copy in (from the host or by a device-side copy) and free.
// Records are plain values; a block must be freed through exactly one copy.
#pragma once

#include <cstdint>

#include "tools/ARM/HXDevMem.h"

// A new block of size bytes on the device. phy_address stays 0 when the
// device has no memory resource or the allocation fails.
HX_DeviceMem DeviceMemCreate(int dev_id, uint64_t size);
// Maps the block uncached; true when mapped (also when it already was).
bool DeviceMemMap(HX_DeviceMem& mem);
// Removes the mapping (vir_address becomes null); true when it succeeded or
// there was none.
bool DeviceMemUnmap(HX_DeviceMem& mem);
// Frees the block; true for a record without a block.
bool DeviceMemFree(const HX_DeviceMem& mem);
// Copies len bytes from the host into the block; false when len exceeds the
// block or the block cannot be mapped.
bool DeviceMemCopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t len);
// Device-side copy of len bytes from src_phy into the block; false when the
// block is missing, len exceeds it or the copy fails.
bool DeviceMemCopyFromDevice(HX_DeviceMem& mem, uint64_t src_phy, uint64_t len);
// Fills the resource table of devices 0 and 1 once per process.
void InitDeviceMemResource();
