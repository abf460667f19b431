// Registration steps of the Python module _pyznrt and the text helpers its
// records use. Each Bind* step adds its names to the module and reports a
// failure only by throwing; the module entry calls them in a fixed order.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "hx_rt/hx_rt.h"

namespace znrt_py {

namespace py = pybind11;

// The Python enumeration HX_DataType holds unsigned 32-bit values (any value
// from 0 to 2**32 - 1, member or not; negative numbers are refused), whatever
// the native enumeration's underlying type is. It is registered over this
// enumeration, and HX_DataType converts through it (caster below).
enum DataTypeCode : uint32_t {};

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

namespace pybind11 {
namespace detail {

// HX_DataType to and from the Python enumeration registered for
// znrt_py::DataTypeCode: the bit pattern is kept, so a native value of all
// ones reads 4294967295 in Python.
template <>
struct type_caster<HX_DataType> {
  PYBIND11_TYPE_CASTER(HX_DataType, make_caster<znrt_py::DataTypeCode>::name);

  bool load(handle src, bool convert) {
    make_caster<znrt_py::DataTypeCode> code;
    if (!code.load(src, convert)) return false;
    value = static_cast<HX_DataType>(static_cast<uint32_t>(cast_op<znrt_py::DataTypeCode&>(code)));
    return true;
  }

  static handle cast(HX_DataType src, return_value_policy, handle parent) {
    const auto code = static_cast<znrt_py::DataTypeCode>(static_cast<uint32_t>(src));
    return make_caster<znrt_py::DataTypeCode>::cast(code, return_value_policy::copy, parent);
  }
};

}  // namespace detail
}  // namespace pybind11
