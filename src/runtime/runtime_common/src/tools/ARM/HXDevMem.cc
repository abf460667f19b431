// The device-memory function interface: argument checks, then the manager.
#include "tools/ARM/HXDevMem.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/rtc_log.h"
#include "tools/ARM/ARMHMM.h"

namespace {

constexpr unsigned int kMaxDevId = 1;
constexpr size_t kZoneNameLen = 32;  // caller buffers of zone names

struct DeviceZoneTable {
  std::mutex mutex;
  // Scratch-pad zones of the two devices; the manager binds ids 0 and 1.
  std::unordered_map<unsigned int, std::string> map{{2, "SP0"}, {3, "SP1"}};
};

DeviceZoneTable& Zones() {
  static DeviceZoneTable table;
  return table;
}

// Allocation statistics; nothing in the runtime fills it.
struct MmzStats {
  std::mutex g_mutex_lock;
  std::map<unsigned long, unsigned long> g_mmz_mem_addr_size_map;
};

MmzStats& Stats() {
  static MmzStats stats;
  return stats;
}

uint64_t Phy(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
uint64_t Align128(unsigned long len) { return (static_cast<uint64_t>(len) + 127) & ~uint64_t{127}; }

}  // namespace

bool HXFindDeviceZone(unsigned int dev_id, std::string* zone) {
  DeviceZoneTable& t = Zones();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.map.find(dev_id);
  if (it == t.map.end()) return false;
  if (zone != nullptr) *zone = it->second;
  return true;
}

void HXSetDeviceZone(unsigned int dev_id, const std::string& zone) {
  DeviceZoneTable& t = Zones();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.map[dev_id] = zone;
}

std::unordered_map<unsigned int, std::string> HXDeviceZoneMapCopy() {
  DeviceZoneTable& t = Zones();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.map;
}

// ---- By device id ----------------------------------------------------------------

HXDevMemStatus HXGetResource(unsigned int dev_id, void** resource) {
  if (resource == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->GetResource(dev_id, resource);
}

HXDevMemStatus HXGetZoneName(unsigned int dev_id, char* zone) {
  if (zone == nullptr || dev_id > 3) return HX_DEVMEM_BAD_ARGUMENT;
  try {
    std::string name;
    if (dev_id <= kMaxDevId && !HXFindDeviceZone(dev_id, nullptr)) {
      int rc = ARMHMM::Instance()->GetZoneNameByDevId(dev_id, name);
      if (rc != 0) {
        RTC_CLOG(4, "Get zone name by dev id: %d is error!", static_cast<int>(dev_id));
        return rc;
      }
      HXSetDeviceZone(dev_id, name);
    }
    if (!HXFindDeviceZone(dev_id, &name)) return HX_DEVMEM_NO_ZONE;
    const size_t n = name.size() < kZoneNameLen - 1 ? name.size() : kZoneNameLen - 1;
    std::memcpy(zone, name.data(), n);
    zone[n] = '\0';
    return 0;
  } catch (const std::exception& e) {
    // A status-code interface: nothing escapes.
    RTC_CLOG(4, "Get zone name by dev id: %d is error: %s", static_cast<int>(dev_id), e.what());
    return HX_DEVMEM_NO_ZONE;
  }
}

HXDevMemStatus HXGetAllDevInfo(HXMemAllInfo_* info, unsigned int dev_id) {
  if (info == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->GetAllDevInfo(info, dev_id);
}

HXDevMemStatus HXGetZoneNameByPhyAddr(unsigned long phy_addr, char* zone, unsigned int dev_id) {
  if (zone == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->GetZoneNameByPhyAddr(phy_addr, zone, dev_id);
}

HXDevMemStatus HXGetDevInfoByZoneName(unsigned int dev_id, HXMemDdrInfo_* info, char* zone) {
  if (info == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  char own[kZoneNameLen] = {};
  if (zone == nullptr) {
    int rc = HXGetZoneName(dev_id, own);
    if (rc != 0) return rc;
    zone = own;
  }
  return ARMHMM::Instance()->GetDevInfoByZoneName(zone, info, dev_id);
}

HXDevMemStatus HXDevMemMalloc(void** phy_addr, unsigned long size, unsigned int dev_id) {
  if (phy_addr == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  char zone[kZoneNameLen] = {};
  int rc = HXGetZoneName(dev_id, zone);
  if (rc != 0) return rc;
  uint64_t phy = 0;
  rc = ARMHMM::Instance()->DevMemMalloc(&phy, size, zone, dev_id);
  if (rc == 0) *phy_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(phy));
  return rc;
}

HXDevMemStatus HXDevMemFree(void* phy_addr, unsigned int dev_id) {
  if (phy_addr == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemFree(Phy(phy_addr), dev_id);
}

HXDevMemStatus HXDevAddrMap(void* phy_addr, unsigned long len, void** vir_addr, unsigned long cached,
                            unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevAddrMap(Phy(phy_addr), len, vir_addr, cached, dev_id);
}

HXDevMemStatus HXDevAddrMapInDifferProcess(void* phy_addr, unsigned long len, void** vir_addr,
                                           unsigned long cached, unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevAddrMapInDifferProcess(Phy(phy_addr), len, vir_addr, cached, dev_id);
}

HXDevMemStatus HXDevAddrUnmap(void* phy_addr, void* vir_addr, unsigned long len, unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevAddrUnmap(Phy(phy_addr), vir_addr, len, dev_id);
}

HXDevMemStatus HXDevAddrUnmapInDifferProcess(void* phy_addr, void* vir_addr, unsigned long len,
                                             unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevAddrUnmapInDifferProcess(Phy(phy_addr), vir_addr, len, dev_id);
}

HXDevMemStatus HXDevMemBlockFlush(void* phy_addr, unsigned int dev_id) {
  if (phy_addr == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemBlockFlush(Phy(phy_addr), dev_id);
}

HXDevMemStatus HXDevMemInvalidBlockFlush(void* phy_addr, unsigned int dev_id) {
  if (phy_addr == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemBlockInvalidFlush(Phy(phy_addr), dev_id);
}

HXDevMemStatus HXDevMemBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len, unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemBlockPartFlush(Phy(phy_addr), vir_addr, Align128(len), dev_id);
}

HXDevMemStatus HXDevMemInvalidBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len,
                                             unsigned int dev_id) {
  if (vir_addr == nullptr || dev_id > kMaxDevId || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemBlockPartInvalidFlush(Phy(phy_addr), vir_addr, Align128(len), dev_id);
}

HXDevMemStatus HXDevMemD2d(void* dst_phy, void* src_phy, unsigned long len, unsigned int dev_id) {
  if (dst_phy == nullptr || src_phy == nullptr || dev_id > kMaxDevId) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::Instance()->DevMemD2d(Phy(dst_phy), Phy(src_phy), len, dev_id, dev_id);
}

int HXCheckPhyAddressIsInvalid(void* phy_addr, unsigned long len, unsigned int dev_id) {
  if (dev_id > kMaxDevId) return 0;
  return ARMHMM::Instance()->CheckPhyAddressIsInvalid(Phy(phy_addr), len, dev_id);
}

void HXPrintMmzMemStatsInfo() {
  MmzStats& s = Stats();
  std::lock_guard<std::mutex> lock(s.g_mutex_lock);
  for (const auto& kv : s.g_mmz_mem_addr_size_map)
    std::printf("ddr_phy_addr: %ld, data_size: %ld bytes. \n", static_cast<long>(kv.first),
                static_cast<long>(kv.second));
}

// ---- By resource handle --------------------------------------------------------------

HXDevMemStatus HXGetAllDevInfo(HXMemAllInfo_* info, void* handle) {
  if (info == nullptr || handle == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::GetAllDevInfo(info, handle);
}

HXDevMemStatus HXGetZoneNameByPhyAddr(unsigned long phy_addr, char* zone, void* handle) {
  if (zone == nullptr || handle == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::GetZoneNameByPhyAddr(phy_addr, zone, handle);
}

HXDevMemStatus HXGetDevInfoByZoneName(HXMemDdrInfo_* info, void* handle, const char* zone) {
  if (info == nullptr || handle == nullptr || zone == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::GetDevInfoByZoneName(zone, info, handle);
}

HXDevMemStatus HXDevMemMalloc(void** phy_addr, unsigned long size, void* handle, const char* zone) {
  if (phy_addr == nullptr || handle == nullptr || zone == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  uint64_t phy = 0;
  int rc = ARMHMM::DevMemMalloc(&phy, size, zone, handle);
  if (rc == 0) *phy_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(phy));
  return rc;
}

HXDevMemStatus HXDevMemFree(void* phy_addr, void* handle) {
  if (phy_addr == nullptr || handle == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevMemFree(Phy(phy_addr), handle);
}

HXDevMemStatus HXDevAddrMap(void* phy_addr, unsigned long len, void** vir_addr, unsigned long cached,
                            void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevAddrMap(Phy(phy_addr), len, vir_addr, cached, handle);
}

HXDevMemStatus HXDevAddrMapInDifferProcess(void* phy_addr, unsigned long len, void** vir_addr,
                                           unsigned long cached, void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevAddrMapInDifferProcess(Phy(phy_addr), len, vir_addr, cached, handle);
}

HXDevMemStatus HXDevAddrUnmap(void* phy_addr, void* vir_addr, unsigned long len, void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevAddrUnmap(Phy(phy_addr), vir_addr, len, handle);
}

HXDevMemStatus HXDevAddrUnmapInDifferProcess(void* phy_addr, void* vir_addr, unsigned long len, void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevAddrUnmapInDifferProcess(Phy(phy_addr), vir_addr, len, handle);
}

HXDevMemStatus HXDevMemBlockFlush(void* phy_addr, void* handle) {
  if (phy_addr == nullptr || handle == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevMemBlockFlush(Phy(phy_addr), handle);
}

HXDevMemStatus HXDevMemInvalidBlockFlush(void* phy_addr, void* handle) {
  if (phy_addr == nullptr || handle == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevMemBlockInvalidFlush(Phy(phy_addr), handle);
}

HXDevMemStatus HXDevMemBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len, void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevMemBlockPartFlush(Phy(phy_addr), vir_addr, Align128(len), handle);
}

HXDevMemStatus HXDevMemInvalidBlockPartFlush(void* phy_addr, void* vir_addr, unsigned long len, void* handle) {
  if (vir_addr == nullptr || handle == nullptr || phy_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return ARMHMM::DevMemBlockPartInvalidFlush(Phy(phy_addr), vir_addr, Align128(len), handle);
}

HXDevMemStatus HXDevMemD2d(void* dst_phy, void* src_phy, unsigned long len, unsigned int dma_index, void* handle) {
  if (dst_phy == nullptr || handle == nullptr || src_phy == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  ARMHMM::Instance();
  return ARMHMM::DevMemD2d(Phy(dst_phy), Phy(src_phy), len, dma_index, handle);
}

int HXCheckPhyAddressIsInvalid(void* phy_addr, unsigned long len, void* handle) {
  if (phy_addr == nullptr || handle == nullptr) {
    RTC_CLOG(4, "Input params is empty!");
    return 0;
  }
  return ARMHMM::CheckPhyAddressIsInvalid(Phy(phy_addr), len, handle);
}

int HXCheckPhyRangeInBlock(void* phy_addr, unsigned long len, void* handle) {
  if (phy_addr == nullptr || handle == nullptr) return 0;
  return ARMHMM::CheckPhyRangeInBlock(Phy(phy_addr), len, handle);
}
