// Device-memory manager: every memory-block operation by device id or by
// resource handle, with driver failures turned into HXDevMemStatus codes.
#include "tools/ARM/ARMHMM.h"

#include <cstring>
#include <exception>

#include "common/rtc_log.h"
#include "zndevice.h"

namespace {

constexpr int kDevices = 2;

// Each operation's own log text by device id and by handle (printf, the
// library's code as the first argument).
struct OpText {
  const char* by_id;
  const char* by_handle;
};
const OpText kMalloc = {"znmem malloc device memory is fail, return error code: %d",
                        "znmem malloc dev memory is fail, return error code: %d"};
const OpText kFree = {"free mmz is error, return error code: %d", "free mmz is error, ret: %d"};
const OpText kMap = {"znmem map phy memory to virture memory is fail, return error code: %d",
                     "znmem map phy memory to virture memory is fail, return error code: %d"};
const OpText kUnmap = {"znmem unmap is fail, return error code: %d",
                       "znmem unmap device is fail, return error code: %d"};
const OpText kShareUnmap = {"znmem share unmap is fail, return error code: %d",
                            "znmem share unmap device is fail, return error code: %d"};
const OpText kFlush = {"znmem block flush is fail, return error code: %d",
                       "znmem block flush is fail, return error code: %d"};
const OpText kInvalid = {"znmem block invalid flush is fail, return error code: %d",
                         "znmem block invalid flush is fail, return error code: %d"};
const OpText kPartFlush = {"znmem block part flush is fail, return error code: %d",
                           "znmem block part flush is fail, return error code: %d"};
const OpText kPartInvalid = {"znmem part block invalid flush is fail, return error code: %d",
                             "znmem block part invalid flush is fail, return error code: %d"};
const OpText kAllInfo = {"znmem get all info is fail, return error code: %d",
                         "znmem get all dev info is fail, return error code: %d"};
const OpText kZoneName = {"znmem get zone name by phy address is fail, return error code: %d",
                          "znmem get zone name by phy address is fail, return error code: %d"};
const OpText kZoneInfo = {"znmem get dev info by zone name is fail, return error code: %d",
                          "znmem get dev info by zone name is fail, return error code: %d"};

// Logs a failed library call and turns it into the operation's code.
int Check(int rc, int code, const OpText& text, bool by_handle) {
  if (rc == 0) return 0;
  RTC_CLOG(4, by_handle ? text.by_handle : text.by_id, rc);
  return code;
}

znmem_resource_struct EmptySlot() { return znmem_resource_struct{-1, -1, -1}; }

const znmem_resource_struct& Res(void* handle) { return *static_cast<const znmem_resource_struct*>(handle); }

// ---- One implementation per operation, on a copy of a record ----

int DoMalloc(znmem_resource_struct r, uint64_t* out, uint64_t size, const char* zone, bool h) {
  if (out == nullptr || zone == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  return Check(znmem_block_alloc(r, size, zone, out), HX_DEVMEM_MALLOC_FAILED, kMalloc, h);
}

int DoFree(znmem_resource_struct r, uint64_t phy, bool h) {
  return Check(znmem_block_free(r, phy), HX_DEVMEM_FREE_FAILED, kFree, h);
}

int DoMap(znmem_resource_struct r, uint64_t phy, uint64_t len, void** out, unsigned long cached, bool h) {
  if (out == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  void* v = nullptr;
  int rc = cached ? znmem_block_map_cache(r, phy, len, &v) : znmem_block_map_no_cache(r, phy, len, &v);
  if (rc != 0) {
    *out = nullptr;
    return Check(rc, HX_DEVMEM_MAP_FAILED, kMap, h);
  }
  *out = v;
  return 0;
}

int DoShareMap(znmem_resource_struct r, uint64_t phy, uint64_t len, void** out, unsigned long cached, bool h) {
  if (out == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  void* v = nullptr;
  int rc = cached ? znmem_block_share_map_cache(r, phy, len, &v)
                  : znmem_block_share_map_no_cache(r, phy, len, &v);
  if (rc != 0) {
    *out = nullptr;
    if (h) {
      RTC_CLOG(4, "Share map is error, error code: %d, phy_addr: 0x%lx, data_size: 0x%lx .", rc,
               static_cast<unsigned long>(phy), static_cast<unsigned long>(len));
    } else {
      RTC_CLOG(4, "znmem share map phy memory to virture memory is fail, return error code: %d", rc);
    }
    return HX_DEVMEM_MAP_FAILED;
  }
  *out = v;
  return 0;
}

int DoUnmap(znmem_resource_struct r, void* vir, uint64_t len, bool h) {
  return Check(znmem_block_unmap(r, vir, len), HX_DEVMEM_UNMAP_FAILED, kUnmap, h);
}

int DoShareUnmap(znmem_resource_struct r, void* vir, uint64_t len, bool h) {
  return Check(znmem_block_share_unmap(r, vir, len), HX_DEVMEM_SHARE_UNMAP_FAILED, kShareUnmap, h);
}

int DoFlush(znmem_resource_struct r, uint64_t phy, bool h) {
  return Check(znmem_block_flush_cache(r, phy), HX_DEVMEM_FLUSH_FAILED, kFlush, h);
}

int DoInvalid(znmem_resource_struct r, uint64_t phy, bool h) {
  return Check(znmem_block_invaild_cache(r, phy), HX_DEVMEM_INVALID_FAILED, kInvalid, h);
}

int DoPartFlush(znmem_resource_struct r, uint64_t phy, void* vir, uint64_t len, bool h) {
  return Check(znmem_block_part_flush_cache(r, phy, vir, len), HX_DEVMEM_PART_FLUSH_FAILED, kPartFlush, h);
}

int DoPartInvalid(znmem_resource_struct r, uint64_t phy, void* vir, uint64_t len, bool h) {
  return Check(znmem_block_part_invaild_cache(r, phy, vir, len), HX_DEVMEM_PART_INVALID_FAILED,
               kPartInvalid, h);
}

int DoAllInfo(znmem_resource_struct r, HXMemAllInfo_* out, bool h) {
  if (out == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  znmem_all_info info;
  std::memset(&info, 0, sizeof info);
  int rc = znmem_get_all_info(r, &info);
  if (rc != 0) return Check(rc, HX_DEVMEM_ALL_INFO_FAILED, kAllInfo, h);
  std::memcpy(out, &info, sizeof info);
  return 0;
}

int DoZoneName(znmem_resource_struct r, uint64_t phy, char* out, bool h) {
  return Check(znmem_get_zone_name(r, phy, out), HX_DEVMEM_ZONE_NAME_FAILED, kZoneName, h);
}

int DoZoneInfo(znmem_resource_struct r, const char* zone, HXMemDdrInfo_* out, bool h) {
  if (out == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  znmem_zone_entry entry;
  std::memset(&entry, 0, sizeof entry);
  int rc = znmem_get_zoneinfo_by_name(r, zone, &entry);
  if (rc != 0) return Check(rc, HX_DEVMEM_ZONE_INFO_FAILED, kZoneInfo, h);
  std::memcpy(out, &entry, sizeof entry);
  return 0;
}

int DoD2d(znmem_resource_struct r, uint64_t dst, uint64_t src, uint64_t len, unsigned int dma, bool h) {
  int rc = znmem_memcpy_d2d(r, dst, src, len, static_cast<int32_t>(dma));
  if (rc == 0) return 0;
  if (h && rc == 103) RTC_CLOG(4, "Must be start sysdma clock or reset!");
  RTC_CLOG(4, "Call d2d is error, ret = %d, dst phy addr: 0x%lx, src phy addr: 0x%lx, size: 0x%lx, dma_index: %d", rc,
           static_cast<unsigned long>(dst), static_cast<unsigned long>(src), static_cast<unsigned long>(len),
           static_cast<int>(dma));
  return HX_DEVMEM_D2D_FAILED;
}

// 1 when [phy, phy + len) lies inside one zone (a range that ends exactly at
// the zone's end counts as outside). Written so that nothing can wrap.
int RangeInZones(const znmem_all_info& info, uint64_t phy, uint64_t len) {
  const unsigned count = info.zone_count < 32 ? info.zone_count : 32;
  for (unsigned i = 0; i < count; ++i) {
    const znmem_zone_entry& z = info.zones[i];
    if (z.phy_addr <= phy && phy - z.phy_addr < z.size && len < z.size - (phy - z.phy_addr)) {
      char name[33];
      std::memcpy(name, z.zone_name, 32);
      name[32] = '\0';
      RTC_CLOG(1, "PhyAddr: 0x%lx, data_len: 0x%lx in zone name: %s, addr range:[0x%lx, 0x%lx)",
               static_cast<unsigned long>(phy), static_cast<unsigned long>(len), name,
               static_cast<unsigned long>(z.phy_addr), static_cast<unsigned long>(z.phy_addr + z.size));
      return 1;
    }
  }
  return 0;
}

}  // namespace

ARMHMM* ARMHMM::Instance() {
  static ARMHMM* instance = new ARMHMM();
  return instance;
}

ARMHMM::ARMHMM() : resources_(kDevices, EmptySlot()), zone_tables_(kDevices) {
  for (auto& t : zone_tables_) std::memset(&t, 0, sizeof t);
  bool any = false;
  for (int d = 0; d < kDevices; ++d) {
    znmem_resource_struct local = EmptySlot();
    if (znmem_resource_create(&local) != 0) {
      RTC_CLOG(3, "mmz dev %d init is error!", d);
      continue;
    }
    znmem_all_info info;
    std::memset(&info, 0, sizeof info);
    if (znmem_get_all_info(local, &info) != 0) {
      RTC_CLOG(3, "Dont find anyone mmz resource in device %d!", d);
      znmem_resource_free(local);  // not kept, so not left open either
      continue;
    }
    resources_[d] = local;
    zone_tables_[d] = info;
    any = true;
  }
  if (!any) {
    RTC_CLOG(4, "mmz resource create is faild!");
    return;
  }
  std::unordered_map<int, std::string> table;
  try {
    ZNDeviceManager manager;
    manager.searchZNDevices();
    for (const ZNDevice& dev : manager.getZNDevices()) {
      ZNDeviceInfo te = dev.getTEInfo();
      const int8_t index = te.getIndex();
      if (index >= 0) table[index] = te.getZone();  // a later device replaces an earlier one
    }
  } catch (const std::exception& e) {
    RTC_CLOG(4, "Device search failed: %s", e.what());
  }
  dev_zone_ = std::move(table);
  if (dev_zone_.empty()) RTC_CLOG(4, "Don't have anyone dev_id <-> zone_name!");
  for (const auto& kv : dev_zone_) HXSetDeviceZone(static_cast<unsigned int>(kv.first), kv.second);
}

const znmem_resource_struct* ARMHMM::Slot(unsigned int dev_id) const {
  return dev_id < resources_.size() ? &resources_[dev_id] : nullptr;
}

#define ARMHMM_SLOT(dev_id)                          \
  const znmem_resource_struct* slot = Slot(dev_id); \
  if (slot == nullptr) return HX_DEVMEM_BAD_ARGUMENT

int ARMHMM::DevMemMalloc(uint64_t* phy_addr, uint64_t size, const char* zone, unsigned int dev_id) {
  if (phy_addr == nullptr || zone == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  ARMHMM_SLOT(dev_id);
  return DoMalloc(*slot, phy_addr, size, zone, false);
}
int ARMHMM::DevMemFree(uint64_t phy_addr, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoFree(*slot, phy_addr, false);
}
int ARMHMM::DevAddrMap(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached, unsigned int dev_id) {
  if (vir_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  ARMHMM_SLOT(dev_id);
  return DoMap(*slot, phy_addr, len, vir_addr, cached, false);
}
int ARMHMM::DevAddrMapInDifferProcess(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached,
                                      unsigned int dev_id) {
  if (vir_addr == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  ARMHMM_SLOT(dev_id);
  return DoShareMap(*slot, phy_addr, len, vir_addr, cached, false);
}
int ARMHMM::DevAddrUnmap(uint64_t, void* vir_addr, uint64_t len, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoUnmap(*slot, vir_addr, len, false);
}
int ARMHMM::DevAddrUnmapInDifferProcess(uint64_t, void* vir_addr, uint64_t len, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoShareUnmap(*slot, vir_addr, len, false);
}
int ARMHMM::DevMemBlockFlush(uint64_t phy_addr, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoFlush(*slot, phy_addr, false);
}
int ARMHMM::DevMemBlockInvalidFlush(uint64_t phy_addr, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoInvalid(*slot, phy_addr, false);
}
int ARMHMM::DevMemBlockPartFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoPartFlush(*slot, phy_addr, vir_addr, len, false);
}
int ARMHMM::DevMemBlockPartInvalidFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoPartInvalid(*slot, phy_addr, vir_addr, len, false);
}
int ARMHMM::GetAllDevInfo(HXMemAllInfo_* info, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoAllInfo(*slot, info, false);
}
int ARMHMM::GetZoneNameByPhyAddr(uint64_t phy_addr, char* zone, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoZoneName(*slot, phy_addr, zone, false);
}
int ARMHMM::GetDevInfoByZoneName(const char* zone, HXMemDdrInfo_* info, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoZoneInfo(*slot, zone, info, false);
}
int ARMHMM::DevMemD2d(uint64_t dst, uint64_t src, uint64_t len, unsigned int dma_index, unsigned int dev_id) {
  ARMHMM_SLOT(dev_id);
  return DoD2d(*slot, dst, src, len, dma_index, false);
}
int ARMHMM::CheckPhyAddressIsInvalid(uint64_t phy_addr, uint64_t len, unsigned int dev_id) {
  if (dev_id >= zone_tables_.size()) return 0;
  return RangeInZones(zone_tables_[dev_id], phy_addr, len);
}
int ARMHMM::GetResource(unsigned int dev_id, void** resource) {
  if (resource == nullptr) return HX_DEVMEM_BAD_ARGUMENT;
  ARMHMM_SLOT(dev_id);
  *resource = const_cast<znmem_resource_struct*>(slot);
  return 0;
}
int ARMHMM::GetZoneNameByDevId(unsigned int dev_id, std::string& zone) {
  auto it = dev_zone_.find(static_cast<int>(dev_id));
  if (it == dev_zone_.end()) {
    RTC_CLOG(4, "Don't have any dev_id: %d bind to zone name!", static_cast<int>(dev_id));
    return HX_DEVMEM_NO_ZONE;
  }
  zone = it->second;
  return 0;
}

#undef ARMHMM_SLOT

int ARMHMM::DevMemMalloc(uint64_t* phy_addr, uint64_t size, const char* zone, void* handle) {
  return DoMalloc(Res(handle), phy_addr, size, zone, true);
}
int ARMHMM::DevMemFree(uint64_t phy_addr, void* handle) { return DoFree(Res(handle), phy_addr, true); }
int ARMHMM::DevAddrMap(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached, void* handle) {
  return DoMap(Res(handle), phy_addr, len, vir_addr, cached, true);
}
int ARMHMM::DevAddrMapInDifferProcess(uint64_t phy_addr, uint64_t len, void** vir_addr, unsigned long cached,
                                      void* handle) {
  return DoShareMap(Res(handle), phy_addr, len, vir_addr, cached, true);
}
int ARMHMM::DevAddrUnmap(uint64_t, void* vir_addr, uint64_t len, void* handle) {
  return DoUnmap(Res(handle), vir_addr, len, true);
}
int ARMHMM::DevAddrUnmapInDifferProcess(uint64_t, void* vir_addr, uint64_t len, void* handle) {
  return DoShareUnmap(Res(handle), vir_addr, len, true);
}
int ARMHMM::DevMemBlockFlush(uint64_t phy_addr, void* handle) { return DoFlush(Res(handle), phy_addr, true); }
int ARMHMM::DevMemBlockInvalidFlush(uint64_t phy_addr, void* handle) {
  return DoInvalid(Res(handle), phy_addr, true);
}
int ARMHMM::DevMemBlockPartFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle) {
  return DoPartFlush(Res(handle), phy_addr, vir_addr, len, true);
}
int ARMHMM::DevMemBlockPartInvalidFlush(uint64_t phy_addr, void* vir_addr, uint64_t len, void* handle) {
  return DoPartInvalid(Res(handle), phy_addr, vir_addr, len, true);
}
int ARMHMM::GetAllDevInfo(HXMemAllInfo_* info, void* handle) { return DoAllInfo(Res(handle), info, true); }
int ARMHMM::GetZoneNameByPhyAddr(uint64_t phy_addr, char* zone, void* handle) {
  return DoZoneName(Res(handle), phy_addr, zone, true);
}
int ARMHMM::GetDevInfoByZoneName(const char* zone, HXMemDdrInfo_* info, void* handle) {
  return DoZoneInfo(Res(handle), zone, info, true);
}
int ARMHMM::DevMemD2d(uint64_t dst, uint64_t src, uint64_t len, unsigned int dma_index, void* handle) {
  return DoD2d(Res(handle), dst, src, len, dma_index, true);
}
int ARMHMM::CheckPhyAddressIsInvalid(uint64_t phy_addr, uint64_t len, void* handle) {
  znmem_all_info info;
  std::memset(&info, 0, sizeof info);
  int rc = znmem_get_all_info(Res(handle), &info);
  if (rc != 0) {
    RTC_CLOG(4, "Dont find anyone mmz resource, error code: %d!", rc);
    return 0;
  }
  return RangeInZones(info, phy_addr, len);
}
int ARMHMM::CheckPhyRangeInBlock(uint64_t phy_addr, uint64_t len, void* handle) {
  // The driver translates only ranges inside one allocated block; the user
  // address it gives is not needed here. A driver that translates only
  // memory this process has mapped is asked once more with a share mapping,
  // made and undone, so a block of another process is still found.
  const znmem_resource_struct& r = Res(handle);
  const uint64_t span = len == 0 ? 1 : len;
  void* vir = nullptr;
  if (znmem_memory_block_phyaddr_to_viraddr_t(r.mm_fd, phy_addr, span, &vir) == 0) return 1;
  vir = nullptr;
  if (znmem_block_share_map_no_cache(r, phy_addr, span, &vir) != 0 || vir == nullptr) return 0;
  znmem_block_share_unmap(r, vir, span);
  return 1;
}
