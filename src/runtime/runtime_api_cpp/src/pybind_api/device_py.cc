// Device, DeviceImpl, DeviceInfo and DeviceManager of the Python module: the
// runtime's devices and the process-wide device manager.
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pybind_api/pybind_api.h"
#include "pybind_api/trampolines.h"

namespace znrt_py {

void DevicePy::MemInfo(uint64_t* total, uint64_t* free) {
  py::gil_scoped_acquire gil;
  py::function override = py::get_override(static_cast<const Device*>(this), "MemInfo");
  if (!override) py::pybind11_fail("Tried to call pure virtual function \"Device::MemInfo\"");
  py::object result = override(*total, *free);
  if (py::isinstance<py::sequence>(result) && !py::isinstance<py::str>(result) &&
      py::len(result) == 2) {
    const auto values = result.cast<std::pair<uint64_t, uint64_t>>();
    *total = values.first;
    *free = values.second;
  }
}

void BindDevice(py::module_& m) {
  py::class_<hx_rt::Device, DevicePy>(m, "Device")
      .def(py::init<>())
      .def("DevId", &hx_rt::Device::DevId)
      .def("TaskCount", &hx_rt::Device::TaskCount)
      .def("UtilizationRate", &hx_rt::Device::UtilizationRate)
      // The two arguments are the starting values; the result is the pair
      // (total bytes, free bytes) the device reports.
      .def("MemInfo", [](hx_rt::Device& device, uint64_t total, uint64_t free) {
        device.MemInfo(&total, &free);
        return std::make_tuple(total, free);
      });

  // The runtime's devices; made only by the runtime.
  py::class_<hx_rt::DeviceImpl, hx_rt::Device>(m, "DeviceImpl");

  // The runtime keeps its devices: Python objects never delete them.
  m.def("GetDevice", &hx_rt::GetDevice, py::return_value_policy::reference);
  m.def("GetDeviceCount", &hx_rt::GetDeviceCount);
}

void BindDeviceManager(py::module_& m) {
  // A copy of what the runtime reports of one device at the time of the call.
  py::class_<hx_rt::DeviceInfo>(m, "DeviceInfo")
      .def(py::init<>())
      .def_readwrite("dev_id", &hx_rt::DeviceInfo::dev_id)
      .def_readwrite("zone_name", &hx_rt::DeviceInfo::zone_name)
      .def_readwrite("mem_total", &hx_rt::DeviceInfo::mem_total)
      .def_readwrite("mem_free", &hx_rt::DeviceInfo::mem_free)
      .def_readwrite("task_count", &hx_rt::DeviceInfo::task_count)
      .def_readwrite("ce_rate", &hx_rt::DeviceInfo::ce_rate)
      .def_readwrite("ppe_rate", &hx_rt::DeviceInfo::ppe_rate);

  py::class_<hx_rt::DeviceManager>(m, "DeviceManager")
      .def_static("GetInstance", []() { return hx_rt::DeviceManager(hx_rt::DeviceManager::GetInstance()); })
      .def("CheckDeviceId", &hx_rt::DeviceManager::CheckDeviceId)
      // The record belongs to the runtime: Python gets a copy, or None for an
      // unknown id.
      .def("GetDeviceInfo", [](hx_rt::DeviceManager& manager, int id) -> std::optional<hx_rt::DeviceInfo> {
        const hx_rt::DeviceInfo* info = manager.GetDeviceInfo(id);
        if (info == nullptr) return std::nullopt;
        return *info;
      });
}

}  // namespace znrt_py
