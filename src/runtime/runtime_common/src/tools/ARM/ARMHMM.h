// The process-wide owner of the device-memory driver handles of one vesk:
// one memory-block resource per device id (0 and 1), the zone table read
// through each, and the binding of device ids to zones from device discovery.
// Reached only through the HXDev functions (tools/ARM/HXDevMem.h).
#ifndef ZNRT_RUNTIME_COMMON_ARMHMM_H_
#define ZNRT_RUNTIME_COMMON_ARMHMM_H_

#include <string>
#include <unordered_map>
#include <vector>

#include "tools/ARM/HXDevMem.h"

class ARMHMM {
 public:
  // Created on first use and never destroyed: pools of any thread may still
  // use the descriptors while the process exits.
  static ARMHMM* Instance();

  // Device-id forms: 9 for an id without a slot (never an exception).
  int DevMemMalloc(uint64_t* phy_addr, uint64_t size, const char* zone, unsigned int dev_id);
  int DevMemFree(uint64_t phy_addr, unsigned int dev_id);
  int DevAddrMap(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached, unsigned int dev_id);
  int DevAddrMapInDifferProcess(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached,
                                unsigned int dev_id);
  int DevAddrUnmap(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id);
  int DevAddrUnmapInDifferProcess(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id);
  int DevMemBlockFlush(uint64_t phy_addr, unsigned int dev_id);
  int DevMemBlockInvalidFlush(uint64_t phy_addr, unsigned int dev_id);
  int DevMemBlockPartFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id);
  int DevMemBlockPartInvalidFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id);
  int GetAllDevInfo(HXMemAllInfo_* info, unsigned int dev_id);
  int GetZoneNameByPhyAddr(uint64_t phy_addr, char* zone, unsigned int dev_id);
  int GetDevInfoByZoneName(const char* zone, HXMemDdrInfo_* info, unsigned int dev_id);
  int DevMemD2d(uint64_t dst, uint64_t src, uint64_t len, unsigned int dma_index, unsigned int dev_id);
  int CheckPhyAddressIsInvalid(uint64_t phy_addr, uint64_t len, unsigned int dev_id);
  int GetResource(unsigned int dev_id, void** resource);
  int GetZoneNameByDevId(unsigned int dev_id, std::string& zone);

  // Resource-handle forms: the handle is the address of a znmem_resource_struct.
  static int DevMemMalloc(uint64_t* phy_addr, uint64_t size, const char* zone, void* handle);
  static int DevMemFree(uint64_t phy_addr, void* handle);
  static int DevAddrMap(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached, void* handle);
  static int DevAddrMapInDifferProcess(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached,
                                       void* handle);
  static int DevAddrUnmap(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle);
  static int DevAddrUnmapInDifferProcess(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle);
  static int DevMemBlockFlush(uint64_t phy_addr, void* handle);
  static int DevMemBlockInvalidFlush(uint64_t phy_addr, void* handle);
  static int DevMemBlockPartFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle);
  static int DevMemBlockPartInvalidFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle);
  static int GetAllDevInfo(HXMemAllInfo_* info, void* handle);
  static int GetZoneNameByPhyAddr(uint64_t phy_addr, char* zone, void* handle);
  static int GetDevInfoByZoneName(const char* zone, HXMemDdrInfo_* info, void* handle);
  static int DevMemD2d(uint64_t dst, uint64_t src, uint64_t len, unsigned int dma_index, void* handle);
  static int CheckPhyAddressIsInvalid(uint64_t phy_addr, uint64_t len, void* handle);
  static int CheckPhyRangeInBlock(uint64_t phy_addr, uint64_t len, void* handle);

  ARMHMM(const ARMHMM&) = delete;
  ARMHMM& operator=(const ARMHMM&) = delete;

 private:
  ARMHMM();
  ~ARMHMM() = delete;
  const znmem_resource_struct* Slot(unsigned int dev_id) const;

  std::vector<znmem_resource_struct> resources_;  // two slots; -1 descriptors when empty
  std::vector<znmem_all_info> zone_tables_;       // read once at construction
  std::unordered_map<int, std::string> dev_zone_;  // device id -> zone
};

#endif  // ZNRT_RUNTIME_COMMON_ARMHMM_H_
