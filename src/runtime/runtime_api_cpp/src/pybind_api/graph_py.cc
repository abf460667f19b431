// Graph, Model and ModelImpl of the Python module: parsing a model file's
// configuration, loading its models, and Python-defined models.
#include <array>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/model_py.h"
#include "pybind_api/pending_runs.h"
#include "pybind_api/pybind_api.h"
#include "pybind_api/trampolines.h"

namespace znrt_py {

namespace {

// The runtime reads a 16-byte initialisation vector through the key pointer;
// an integer key fills the first byte and the rest stays zero.
using KeyBuffer = std::array<unsigned char, 16>;

KeyBuffer KeyFromByte(uint8_t key) {
  KeyBuffer buffer{};
  buffer[0] = key;
  return buffer;
}

}  // namespace

void BindGraph(py::module_& m) {
  py::class_<hx_rt::Graph>(m, "Graph")
      .def(py::init<>())
      .def(
          "ParserZnoConfig",
          [](hx_rt::Graph& graph, const std::string& path, const std::string& text, unsigned long number) {
            return static_cast<int>(graph.ParserZnoConfig(path, text, number));
          },
          py::call_guard<ReleaseLockIfHeld>())
      .def(
          "ParserZnoConfig",
          [](hx_rt::Graph& graph, const std::string& path, uint8_t key, unsigned long number) {
            const KeyBuffer buffer = KeyFromByte(key);
            return static_cast<int>(graph.ParserZnoConfig(path, buffer.data(), number));
          },
          py::call_guard<ReleaseLockIfHeld>())
      .def("ParserZnoConfig",
           [](hx_rt::Graph& graph, py::capsule data, unsigned long size, uint8_t key, unsigned long number) {
             const void* pointer = data.get_pointer();
             const KeyBuffer buffer = KeyFromByte(key);
             ReleaseLockIfHeld unlocked;
             return static_cast<int>(graph.ParserZnoConfig(pointer, size, buffer.data(), number));
           })
      .def(
          "ParserZnoConfig",
          [](hx_rt::Graph& graph, std::nullptr_t, unsigned long size, uint8_t key, unsigned long number) {
            const KeyBuffer buffer = KeyFromByte(key);
            return static_cast<int>(graph.ParserZnoConfig(nullptr, size, buffer.data(), number));
          },
          py::call_guard<ReleaseLockIfHeld>())
      // A buffer (a numpy array, memoryview, ...) holding the model file: the
      // size is the buffer's own, so the runtime never reads past it.
      .def("ParserZnoConfig",
           [](hx_rt::Graph& graph, py::buffer data, uint8_t key, unsigned long number) {
             const py::buffer_info info = data.request();
             if (!PyBuffer_IsContiguous(info.view(), 'C')) {
               throw py::value_error("ParserZnoConfig: the buffer is not C-contiguous");
             }
             const auto size = static_cast<unsigned long>(info.size * info.itemsize);
             const KeyBuffer buffer = KeyFromByte(key);
             ReleaseLockIfHeld unlocked;
             return static_cast<int>(graph.ParserZnoConfig(info.ptr, size, buffer.data(), number));
           })
      .def("GetModelInfo", &hx_rt::Graph::GetModelInfo)
      // Loading runs without the interpreter lock, on copies of the records,
      // so other Python threads may change the originals meanwhile. Python
      // owns the BoundModel it gets; the loaded model stays the runtime's
      // until ReleaseModel.
      .def(
          "LoadModel",
          [](hx_rt::Graph& graph, const hx_rt::ModelInfo& info, int device, bool flag,
             const HX_DeviceMem* mem) -> hx_rt::Model* {
            const hx_rt::ModelInfo info_copy = info;
            HX_DeviceMem mem_copy{};
            if (mem != nullptr) {
              RefuseFreedRecord(*mem, "Graph.LoadModel");
              mem_copy = *mem;
            }
            hx_rt::Model* model = nullptr;
            {
              ReleaseLockIfHeld unlocked;
              graph.LoadModel(info_copy, device, &model, flag, mem != nullptr ? &mem_copy : nullptr);
            }
            if (model == nullptr) return nullptr;
            auto* loaded = dynamic_cast<hx_rt::ModelImpl*>(model);
            if (loaded == nullptr) {
              // Not a model of this runtime: nothing to bind it to.
              graph.ReleaseModel(model);
              return nullptr;
            }
            return new BoundModel(loaded);
          },
          py::return_value_policy::take_ownership)
      // A model of Graph.LoadModel is released once, through any Graph;
      // other models (None, Python-defined ones) go to the runtime as they
      // are and get its status.
      .def("ReleaseModel", [](hx_rt::Graph& graph, hx_rt::Model* model) {
        auto* bound = dynamic_cast<BoundModel*>(UsableModel(model, "Graph.ReleaseModel"));
        if (bound == nullptr) return static_cast<int>(graph.ReleaseModel(model));
        const HX_ErrorCode rc = graph.ReleaseModel(bound->loaded());
        if (rc == HX_SUCCESS) bound->MarkReleased();
        return static_cast<int>(rc);
      });
}

void BindModel(py::module_& m) {
  py::class_<hx_rt::Model, ModelPy>(m, "Model")
      .def(py::init<>())
      .def("Init",
           [](hx_rt::Model& model, bool flag) { return UsableModel(&model, "Model.Init")->Init(flag); })
      .def("GetIOInfo",
           [](hx_rt::Model& model) {
             return hx_rt::ModelIOInfo(UsableModel(&model, "Model.GetIOInfo")->GetIOInfo());
           })
      .def("GetDeviceId",
           [](hx_rt::Model& model) { return UsableModel(&model, "Model.GetDeviceId")->GetDeviceId(); });

  // The runtime's loaded models (BoundModel objects); made only by
  // Graph.LoadModel.
  py::class_<hx_rt::ModelImpl, hx_rt::Model>(m, "ModelImpl");
}

}  // namespace znrt_py
