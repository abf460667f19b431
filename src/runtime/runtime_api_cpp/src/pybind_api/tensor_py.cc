// Tensor of the Python module (a view of one device-memory block with a shape
// and an element type) and the two element-size functions.
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

std::string ReprTensor(const hx_rt::Tensor& tensor) {
  const HX_DeviceMem& mem = tensor.DeviceMem();
  return "< Tensor.dev_id: '" + std::to_string(mem.dev_id) + "'>, < Tensor.phy_address: '" +
         std::to_string(mem.phy_address) + "'>, < Tensor.mem_size: '" + std::to_string(mem.mem_size) +
         "'>";
}

void BindTensor(py::module_& m) {
  py::class_<hx_rt::Tensor>(m, "Tensor")
      .def(py::init<>())
      .def(py::init([](const hx_rt::Tensor& other) {
        RefuseStaleTensor(other, "Tensor");
        return hx_rt::Tensor(other);
      }))
      // A tensor over a block that MmzFree freed would let a run write into
      // memory that may already be someone else's. The tensor keeps which
      // allocation it was made over, so that a block freed later, and perhaps
      // handed out again at the same address, is refused at every use.
      .def(py::init([](const HX_DeviceMem& mem, const std::vector<int64_t>& shape, HX_DataType dtype) {
        RefuseFreedRecord(mem, "Tensor");
        hx_rt::Tensor tensor(mem, shape, dtype);
        tensor.SetBlockGeneration(BlockGenerationOf(mem));
        return tensor;
      }))
      // Both accessors hand Python a copy of the descriptor: changing it does
      // not change the tensor.
      .def("DeviceMem_Mutable",
           [](hx_rt::Tensor& t) {
             RefuseStaleTensor(t, "Tensor.DeviceMem_Mutable");
             return HX_DeviceMem(t.DeviceMem());
           })
      .def("DeviceMem_Const",
           [](const hx_rt::Tensor& t) {
             RefuseStaleTensor(t, "Tensor.DeviceMem_Const");
             return HX_DeviceMem(t.DeviceMem());
           })
      .def("Shape", [](const hx_rt::Tensor& t) { return std::vector<int64_t>(t.Shape()); })
      .def("Dtype", &hx_rt::Tensor::Dtype)
      .def("Size", &hx_rt::Tensor::Size)
      .def("ElemSize", &hx_rt::Tensor::ElemSize)
      .def("Bytes", &hx_rt::Tensor::Bytes)
      .def("__repr__", &ReprTensor);

  m.def("GetDataTypeSize", &hx_rt::GetDataTypeSize);
  m.def("ComputeMemsize", &hx_rt::ComputeMemsize);
}

}  // namespace znrt_py
