// Python subclasses of Model and Device: the runtime's virtual calls are
// answered by the Python methods, taking the interpreter lock themselves so
// that runtime threads may call them.
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hx_rt/hx_rt.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace py = pybind11;

// Short names so that a missing override reports "Model::Init", "Device::DevId".
using Model = hx_rt::Model;
using Device = hx_rt::Device;

class ModelPy : public Model {
 public:
  using Model::Model;
  bool Init(bool flag) override { PYBIND11_OVERRIDE_PURE(bool, Model, Init, flag); }
  const hx_rt::ModelIOInfo& GetIOInfo() override {
    PYBIND11_OVERRIDE_PURE(const hx_rt::ModelIOInfo&, Model, GetIOInfo, );
  }
  int GetDeviceId() override { PYBIND11_OVERRIDE_PURE(int, Model, GetDeviceId, ); }
};

class DevicePy : public Device {
 public:
  using Device::Device;
  int DevId() override { PYBIND11_OVERRIDE_PURE(int, Device, DevId, ); }
  int TaskCount() override { PYBIND11_OVERRIDE_PURE(int, Device, TaskCount, ); }
  std::pair<float, float> UtilizationRate() override {
    using Rates = std::pair<float, float>;
    PYBIND11_OVERRIDE_PURE(Rates, Device, UtilizationRate, );
  }
  // The override gets the current two values; when it returns a pair of
  // numbers, those become the total and free byte counts.
  void MemInfo(uint64_t* total, uint64_t* free) override;
};

}  // namespace znrt_py
