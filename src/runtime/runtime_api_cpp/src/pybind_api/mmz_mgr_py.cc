// MmzMgr of the Python module: allocation, mapping and host copies of
// device-memory blocks in the zone of each device.
#include "pybind_api/mmz_mgr_py.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/logging.h"
#include "pybind_api/pybind_api.h"
#include "znmem.h"
#include "zndevice.h"

namespace znrt_py {

namespace {

// Process-wide state shared by every MmzMgr object.
struct MmzState {
  std::mutex mutex;
  znmem_resource_struct resource{-1, -1, -1};
  bool resource_open = false;
  std::unordered_map<int, std::string> device_zones;
};

MmzState& State() {
  static MmzState* state = new MmzState();  // never destroyed: blocks may outlive the interpreter
  return *state;
}

uint64_t VirAddress(const HX_DeviceMem& mem) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem.vir_address));
}

}  // namespace

MmzMgr::MmzMgr() {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The descriptors are opened once per process; a failed attempt is retried
  // by the next construction.
  if (!state.resource_open) {
    if (znmem_resource_create(&state.resource) != 0) {
      runtime::log::cinfo("znmem_resource_create failed!");
    } else {
      state.resource_open = true;
    }
  }
  ZNDeviceManager manager;
  manager.searchZNDevices();
  std::unordered_map<int, std::string> zones;
  for (const ZNDevice& device : manager.getZNDevices()) {
    const ZNDeviceInfo te = device.getTEInfo();
    if (te.getIndex() >= 0) zones[te.getIndex()] = te.getZone();
  }
  state.device_zones = std::move(zones);
}

HX_DeviceMem MmzMgr::MmzAlloc(int32_t dev_id, uint64_t bytes) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string& zone = state.device_zones[dev_id];
  uint64_t phy = 0;
  const int ret = znmem_block_alloc(state.resource, bytes, zone.c_str(), &phy);
  if (ret != 0) {
    runtime::log::cerror("mmz_alloc fail, with dev_id: %d, bytes: %ld, error code: %ld", dev_id,
                         static_cast<long>(bytes), static_cast<long>(ret));
  }
  HX_DeviceMem mem{};
  mem.resource = state.resource;
  mem.dev_id = dev_id;
  mem.phy_address = phy;
  mem.vir_address = nullptr;
  mem.mem_size = bytes;
  return mem;
}

bool MmzMgr::MmzFree(HX_DeviceMem& mem) {
  if (mem.phy_address == 0) return true;
  // A mapping would otherwise point into memory that may be handed out again.
  if (mem.vir_address != nullptr && !MmzUnmap(mem)) return false;
  if (znmem_block_free(mem.resource, mem.phy_address) != 0) {
    runtime::log::cerror("mmz_free fail, with phy_address: 0x%llx",
                         static_cast<unsigned long long>(mem.phy_address));
    return false;
  }
  mem.phy_address = 0;
  mem.vir_address = nullptr;
  return true;
}

bool MmzMgr::MmzMap(HX_DeviceMem& mem, bool cached) {
  if (mem.vir_address != nullptr) return true;
  if (mem.phy_address == 0) {
    runtime::log::cerror("mmz_map fail since phy_address is 0");
    return false;
  }
  const int ret = cached ? znmem_block_map_cache(mem.resource, mem.phy_address, mem.mem_size, &mem.vir_address)
                         : znmem_block_map_no_cache(mem.resource, mem.phy_address, mem.mem_size, &mem.vir_address);
  if (ret != 0) {
    runtime::log::cerror("mmz_map fail, with phy_address 0x%llx", static_cast<unsigned long long>(mem.phy_address));
    return false;
  }
  return mem.vir_address != nullptr;
}

bool MmzMgr::MmzUnmap(HX_DeviceMem& mem) {
  if (mem.vir_address != nullptr) {
    if (znmem_block_unmap(mem.resource, mem.vir_address, mem.mem_size) != 0) {
      runtime::log::cerror("mmz_unmap fail with vir_address: 0x%llx",
                           static_cast<unsigned long long>(VirAddress(mem)));
      return false;
    }
  }
  mem.vir_address = nullptr;
  return true;
}

bool MmzMgr::CopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t bytes) {
  if (mem.vir_address != nullptr) {
    std::memcpy(mem.vir_address, src, bytes);
    return true;
  }
  if (!MmzMap(mem, false)) return false;
  std::memcpy(mem.vir_address, src, bytes);
  MmzUnmap(mem);
  return true;
}

bool MmzMgr::CopyToHost(HX_DeviceMem& mem, void* dst, uint64_t bytes) {
  if (mem.vir_address != nullptr) {
    std::memcpy(dst, mem.vir_address, bytes);
    return true;
  }
  if (!MmzMap(mem, false)) return false;
  std::memcpy(dst, mem.vir_address, bytes);
  MmzUnmap(mem);
  return true;
}

namespace {

// A copy may touch only bytes that both the array and the block hold, and
// the array must be one C-contiguous block because the copy is flat.
void CheckCopy(const char* name, const py::array& array, const HX_DeviceMem& mem, uint64_t bytes) {
  if (!(array.flags() & py::array::c_style)) {
    throw py::value_error(std::string(name) + ": the array is not C-contiguous");
  }
  if (bytes > static_cast<uint64_t>(array.nbytes())) {
    throw py::value_error(std::string(name) + ": " + std::to_string(bytes) + " bytes exceed the array's " +
                          std::to_string(array.nbytes()) + " bytes");
  }
  if (bytes > mem.mem_size) {
    throw py::value_error(std::string(name) + ": " + std::to_string(bytes) + " bytes exceed the block's " +
                          std::to_string(mem.mem_size) + " bytes");
  }
}

}  // namespace

void BindMmzMgr(py::module_& m) {
  py::class_<MmzMgr>(m, "MmzMgr")
      .def(py::init<>())
      .def("MmzAlloc", &MmzMgr::MmzAlloc)
      .def("MmzFree", &MmzMgr::MmzFree)
      .def("MmzMap", &MmzMgr::MmzMap)
      .def("MmzUnmap", &MmzMgr::MmzUnmap)
      .def("MmzFromHost",
           [](MmzMgr& self, HX_DeviceMem& mem, py::array array, uint64_t bytes) {
             const py::buffer_info info = array.request();
             if (info.ptr == nullptr) return;
             CheckCopy("MmzFromHost", array, mem, bytes);
             self.CopyFromHost(mem, info.ptr, bytes);
           })
      .def("MmzToHost", [](MmzMgr& self, HX_DeviceMem& mem, py::array array, uint64_t bytes) {
        const py::buffer_info info = array.request(true);  // a read-only array is refused here
        if (info.ptr == nullptr) return;
        CheckCopy("MmzToHost", array, mem, bytes);
        self.CopyToHost(mem, info.ptr, bytes);
      });
}

}  // namespace znrt_py
