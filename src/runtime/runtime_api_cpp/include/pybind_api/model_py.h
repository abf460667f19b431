// Models that Graph.LoadModel hands to Python. The Python object owns a
// BoundModel: a model of the runtime's own class that shares the loaded
// model's state and remembers the loaded model, which only Graph.ReleaseModel
// releases. After the release the Python object stays valid as an object but
// refuses every use, so no call can reach a released model, whatever Graph
// released it and however often ReleaseModel is called.
#pragma once

#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "hx_rt/hx_rt.h"

namespace znrt_py {

class BoundModel : public hx_rt::ModelImpl {
 public:
  // loaded: a model that the runtime loaded; it stays the runtime's.
  explicit BoundModel(hx_rt::ModelImpl* loaded) : hx_rt::ModelImpl(loaded->state()), loaded_(loaded) {}

  bool released() const { return loaded_ == nullptr; }
  // The runtime's model; null once released.
  hx_rt::Model* loaded() const { return loaded_; }
  // Called after the runtime released the loaded model: forgets it and drops
  // this object's share of its state, so the model's memory goes now and
  // not when Python collects the object.
  void MarkReleased() {
    loaded_ = nullptr;
    static_cast<hx_rt::ModelImpl&>(*this) = hx_rt::ModelImpl(nullptr);
  }

 private:
  hx_rt::Model* loaded_;
};

// model, unless it is a released BoundModel (then ValueError naming the
// operation). Python-defined models and null pass unchanged.
inline hx_rt::Model* UsableModel(hx_rt::Model* model, const char* operation) {
  const auto* bound = dynamic_cast<const BoundModel*>(model);
  if (bound != nullptr && bound->released()) {
    throw pybind11::value_error(std::string(operation) + ": the model was released by Graph.ReleaseModel");
  }
  return model;
}

}  // namespace znrt_py

namespace pybind11 {

// A BoundModel appears in Python as ModelImpl, the class registered for the
// runtime's models; other models resolve to their own dynamic type.
template <>
struct polymorphic_type_hook<hx_rt::Model> {
  static const void* get(const hx_rt::Model* src, const std::type_info*& type) {
    if (const auto* bound = dynamic_cast<const znrt_py::BoundModel*>(src)) {
      type = &typeid(hx_rt::ModelImpl);
      return static_cast<const hx_rt::ModelImpl*>(bound);
    }
    type = src != nullptr ? &typeid(*src) : nullptr;
    return dynamic_cast<const void*>(src);
  }
};

}  // namespace pybind11
