// Device memory of the die by device id (0 or 1) or by resource handle (the
// address of a znmem_resource_struct). Every function returns an
// HXDevMemStatus: 0 success, 9 bad argument, one code per failing operation.
#ifndef ZNRT_RUNTIME_COMMON_HX_DEV_MEM_H_
#define ZNRT_RUNTIME_COMMON_HX_DEV_MEM_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "znmem.h"

typedef int HXDevMemStatus;

enum : int {
  HX_DEVMEM_SUCCESS = 0,
  HX_DEVMEM_MALLOC_FAILED = 2,
  HX_DEVMEM_FREE_FAILED = 3,
  HX_DEVMEM_MAP_FAILED = 4,
  HX_DEVMEM_UNMAP_FAILED = 5,
  HX_DEVMEM_FLUSH_FAILED = 6,
  HX_DEVMEM_INVALID_FAILED = 7,
  HX_DEVMEM_BAD_ARGUMENT = 9,
  HX_DEVMEM_ALL_INFO_FAILED = 10,
  HX_DEVMEM_D2D_FAILED = 14,
  HX_DEVMEM_NO_ZONE = 15,
  HX_DEVMEM_ZONE_NAME_FAILED = 16,
  HX_DEVMEM_SHARE_UNMAP_FAILED = 17,
  HX_DEVMEM_PART_FLUSH_FAILED = 18,
  HX_DEVMEM_PART_INVALID_FAILED = 19,
  HX_DEVMEM_ZONE_INFO_FAILED = 20,
};

// One zone: the layout of znmem_zone_entry (56 bytes).
struct HXMemDdrInfo_ {
  uint64_t phy_addr;
  uint64_t size;
  uint64_t free_size;
  char zone_name[32];
};
// The zone table of one device: the layout of znmem_all_info (1800 bytes).
struct HXMemAllInfo_ {
  uint8_t zone_count;
  uint8_t reserved[7];
  HXMemDdrInfo_ zones[32];
};
static_assert(sizeof(HXMemDdrInfo_) == 56, "zone entry layout");
static_assert(sizeof(HXMemAllInfo_) == 1800, "zone table layout");

// One device-memory block as callers hold it (40 bytes).
struct HX_DeviceMem {
  znmem_resource_struct resource;
  int32_t dev_id;
  uint64_t phy_address;
  void* vir_address;
  uint64_t mem_size;
};
static_assert(sizeof(HX_DeviceMem) == 40, "HX_DeviceMem layout");

// ---- Device id to zone name ----------------------------------------------------
// The process-wide table (2 -> "SP0", 3 -> "SP1" at load; the device-memory
// manager binds 0 and 1). Reached only through these accessors, which take
// the table's mutex.
bool HXFindDeviceZone(unsigned int dev_id, std::string* zone);
void HXSetDeviceZone(unsigned int dev_id, const std::string& zone);
std::unordered_map<unsigned int, std::string> HXDeviceZoneMapCopy();

// ---- By device id -----------------------------------------------------------------
HXDevMemStatus HXGetResource(unsigned int dev_id, void** resource);
// zone needs 32 bytes. Ids 2 and 3 name the scratch-pad zones.
HXDevMemStatus HXGetZoneName(unsigned int dev_id, char* zone);
HXDevMemStatus HXGetAllDevInfo(HXMemAllInfo_* info, unsigned int dev_id);
HXDevMemStatus HXGetZoneNameByPhyAddr(unsigned long phy_addr, char* zone, unsigned int dev_id);
HXDevMemStatus HXGetDevInfoByZoneName(unsigned int dev_id, HXMemDdrInfo_* info, char* zone);
HXDevMemStatus HXDevMemMalloc(void** phy_addr, unsigned long size, unsigned int dev_id);
HXDevMemStatus HXDevMemFree(void* phy_addr, unsigned int dev_id);
HXDevMemStatus HXDevAddrMap(void* phy_addr, unsigned long len, void** vir_addr, unsigned long cached,
                            unsigned int dev_id);
HXDevMemStatus HXDevAddrMapInDifferProcess(void* phy_addr, unsigned long len, void** vir_addr,
                                           unsigned long cached, unsigned int dev_id);
HXDevMemStatus HXDevAddrUnmap(void* phy_addr, void* vir_addr, unsigned long len, unsigned int dev_id);
HXDevMemStatus HXDevAddrUnmapInDifferProcess(void* phy_addr, void* vir_addr, unsigned long len,
                                             unsigned int dev_id);
HXDevMemStatus HXDevMemBlockFlush(void* phy_addr, unsigned int dev_id);
HXDevMemStatus HXDevMemInvalidBlockFlush(void* phy_addr, unsigned int dev_id);
HXDevMemStatus HXDevMemBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len,
                                      unsigned int dev_id);
HXDevMemStatus HXDevMemInvalidBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len,
                                             unsigned int dev_id);
// The device id is also the system-DMA index. An unknown id returns 9.
HXDevMemStatus HXDevMemD2d(void* dst_phy, void* src_phy, unsigned long len, unsigned int dev_id);
// 1 when [phy_addr, phy_addr + len) lies inside one zone of the device, else 0
// (also for an unknown id).
int HXCheckPhyAddressIsInvalid(void* phy_addr, unsigned long len, unsigned int dev_id);
void HXPrintMmzMemStatsInfo();

// ---- By resource handle --------------------------------------------------------------
HXDevMemStatus HXGetAllDevInfo(HXMemAllInfo_* info, void* handle);
HXDevMemStatus HXGetZoneNameByPhyAddr(unsigned long phy_addr, char* zone, void* handle);
HXDevMemStatus HXGetDevInfoByZoneName(HXMemDdrInfo_* info, void* handle, const char* zone);
HXDevMemStatus HXDevMemMalloc(void** phy_addr, unsigned long size, void* handle, const char* zone);
HXDevMemStatus HXDevMemFree(void* phy_addr, void* handle);
HXDevMemStatus HXDevAddrMap(void* phy_addr, unsigned long len, void** vir_addr, unsigned long cached,
                            void* handle);
HXDevMemStatus HXDevAddrMapInDifferProcess(void* phy_addr, unsigned long len, void** vir_addr,
                                           unsigned long cached, void* handle);
HXDevMemStatus HXDevAddrUnmap(void* phy_addr, void* vir_addr, unsigned long len, void* handle);
HXDevMemStatus HXDevAddrUnmapInDifferProcess(void* phy_addr, void* vir_addr, unsigned long len,
                                             void* handle);
HXDevMemStatus HXDevMemBlockFlush(void* phy_addr, void* handle);
HXDevMemStatus HXDevMemInvalidBlockFlush(void* phy_addr, void* handle);
HXDevMemStatus HXDevMemBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len, void* handle);
HXDevMemStatus HXDevMemInvalidBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len,
                                             void* handle);
HXDevMemStatus HXDevMemD2d(void* dst_phy, void* src_phy, unsigned long len, unsigned int dma_index,
                           void* handle);
int HXCheckPhyAddressIsInvalid(void* phy_addr, unsigned long len, void* handle);
// 1 when [phy_addr, phy_addr + len) lies inside one allocated block of the
// device (a block of any process), else 0. A len of 0 asks for one byte.
// Answered by the memory manager's translation of the range (one request,
// no mapping the caller has to undo, so it suits a check on every run); only
// when that fails is a share mapping tried and undone.
int HXCheckPhyRangeInBlock(void* phy_addr, unsigned long len, void* handle);

#endif  // ZNRT_RUNTIME_COMMON_HX_DEV_MEM_H_
