// Registration steps of the Python module _pyznrt and the text helpers its
// records use. Each Bind* step adds its names to the module and reports a
// failure only by throwing; the module entry calls them in a fixed order.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "hx_rt/hx_rt.h"

namespace znrt_py {

namespace py = pybind11;

void BindErrorCodes(py::module_& m);
void BindDataTypes(py::module_& m);  // HX_DataType, znmem_resource_struct, HX_DeviceMem
void BindEntryPointTypes(py::module_& m);  // FuncEntryDataStruct, ZnoConfigInfo
void BindModelInfoTypes(py::module_& m);   // ModelInfo, DynamicLibInfo, ZnoInfo, ModelIOInfo
void BindTensor(py::module_& m);           // Tensor, GetDataTypeSize, ComputeMemsize
void BindZno(py::module_& m);
void BindDevice(py::module_& m);           // Device, DeviceImpl, GetDevice, GetDeviceCount
void BindDeviceManager(py::module_& m);    // DeviceInfo, DeviceManager
void BindMmzMgr(py::module_& m);
void BindGraph(py::module_& m);
void BindContext(py::module_& m);
void BindModel(py::module_& m);            // Model, ModelImpl

// __repr__ texts: labelled parts "< Class.field: 'value'>" joined by ", ".
std::string ReprDeviceMem(const HX_DeviceMem& mem);
std::string ReprTensor(const hx_rt::Tensor& tensor);
std::string ReprFuncEntry(const hx_rt::FuncEntryDataStruct& entry);
std::string ReprModelInfo(const hx_rt::ModelInfo& info);
// Shows the first element of each list; an empty list (or an empty first
// shape) shows an empty value.
std::string ReprModelIOInfo(const hx_rt::ModelIOInfo& info);

}  // namespace znrt_py
