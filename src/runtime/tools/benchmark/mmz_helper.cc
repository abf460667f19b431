// Device-memory blocks over the runtime-common device-memory functions.
#include "mmz_helper.h"

#include <array>
#include <cstring>
#include <mutex>

namespace {

// Resources of devices 0 and 1, indexed by device id; a device whose
// resource cannot be had keeps an empty slot.
struct ResourceTable {
  // Filled under once and only read afterwards, so callers that went through InitDeviceMemResource
  // read present and res without a lock.
  std::once_flag once;
  std::array<bool, 2> present{};
  std::array<znmem_resource_struct, 2> res{};
};

ResourceTable& Table() {
  static ResourceTable table;
  return table;
}

}  // namespace

void InitDeviceMemResource() {
  ResourceTable& t = Table();
  // Threads that arrive while another one fills the table wait here until it is done, so none of
  // them sees a half-filled table.
  std::call_once(t.once, [&t] {
    for (unsigned int dev = 0; dev < t.res.size(); ++dev) {
      void* handle = nullptr;
      if (HXGetResource(dev, &handle) == 0 && handle != nullptr) {
        t.res[dev] = *static_cast<znmem_resource_struct*>(handle);
        t.present[dev] = true;
      }
    }
  });
}

HX_DeviceMem DeviceMemCreate(int dev_id, uint64_t size) {
  InitDeviceMemResource();
  ResourceTable& t = Table();
  HX_DeviceMem mem;
  std::memset(&mem, 0, sizeof mem);
  // The memset leaves 0 in the descriptors, and 0 is a valid file descriptor, so a record without
  // a resource gets -1 instead.
  mem.resource.mm_fd = mem.resource.sysdma0_fd = mem.resource.sysdma1_fd = -1;
  mem.dev_id = dev_id;
  mem.mem_size = size;
  // The sign is tested before the cast, since -1 would turn into a huge index. The record returned
  // here still carries the requested mem_size, so callers must test phy_address to learn whether
  // there is a block.
  if (dev_id < 0 || static_cast<size_t>(dev_id) >= t.res.size() || !t.present[dev_id] || size == 0) return mem;
  mem.resource = t.res[dev_id];
  void* phy = nullptr;
  if (HXDevMemMalloc(&phy, size, static_cast<unsigned int>(dev_id)) == 0) {
    mem.phy_address = reinterpret_cast<uint64_t>(phy);
  }
  return mem;
}

bool DeviceMemMap(HX_DeviceMem& mem) {
  if (mem.vir_address != nullptr) return true;
  if (mem.phy_address == 0) return false;
  void* vir = nullptr;
  if (HXDevAddrMap(reinterpret_cast<void*>(mem.phy_address), mem.mem_size, &vir, 0,
                   static_cast<void*>(&mem)) != 0 ||
      vir == nullptr) {
    return false;
  }
  mem.vir_address = vir;
  return true;
}

bool DeviceMemUnmap(HX_DeviceMem& mem) {
  if (mem.vir_address == nullptr) return true;
  const int ret = HXDevAddrUnmap(reinterpret_cast<void*>(mem.phy_address), mem.vir_address, mem.mem_size,
                                 static_cast<void*>(&mem));
  // Cleared even when the unmap call reports an error, so the record never offers the old pointer
  // again and a later DeviceMemMap asks for a new mapping.
  mem.vir_address = nullptr;
  return ret == 0;
}

bool DeviceMemFree(const HX_DeviceMem& mem) {
  if (mem.phy_address == 0) return true;
  return HXDevMemFree(reinterpret_cast<void*>(mem.phy_address), static_cast<unsigned int>(mem.dev_id)) == 0;
}

bool DeviceMemCopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t len) {
  if (len > mem.mem_size || (len > 0 && src == nullptr)) return false;
  // A block the caller has already mapped stays mapped after the copy. An unmapped one is mapped
  // only for the copy, and then a failing unmap also makes the result false.
  if (mem.vir_address != nullptr) {
    if (len > 0) std::memcpy(mem.vir_address, src, len);
    return true;
  }
  if (!DeviceMemMap(mem)) return false;
  if (len > 0) std::memcpy(mem.vir_address, src, len);
  return DeviceMemUnmap(mem);
}

bool DeviceMemCopyFromDevice(HX_DeviceMem& mem, uint64_t src_phy, uint64_t len) {
  if (mem.phy_address == 0 || src_phy == 0 || len > mem.mem_size) return false;
  return HXDevMemD2d(reinterpret_cast<void*>(mem.phy_address), reinterpret_cast<void*>(src_phy), len,
                     static_cast<unsigned int>(mem.dev_id)) == 0;
}
