// Pad, DynPad and CeilPad: a tensor surrounded per axis by (before, after)
// elements of a pad value that arrives as input 1 (its first element, one T).
// The operators differ only in where the widths come from: "pad_size"
// (optionally routed to the axes in "axes"), input 2 (routed the same way),
// or "ceil_size" (each axis padded at its end up to a multiple of its step).
// One run core serves all three: an empty data input makes the whole output
// the pad value (the framework's chunked fill); otherwise the framework's
// padding copies it on the compute pool.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/fill.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/pad.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

namespace {

using AttrMap = std::unordered_map<std::string, Value>;

// paddings (2r entries) from a flat list of (before, after) pairs: pair i for
// axis axes[i] when "axes" is present (other axes unpadded, a later pair for
// the same axis wins), else pair d for axis d. Refused with a line: "axes"
// mistyped (silently) or outside [0, r), too few pairs, a negative width.
// "axes" when present (false, silently, when mistyped); *present says
// whether it is.
bool ReadPadAxes(const AttrMap& attrs, std::vector<long>* axes, bool* present) {
  *present = attrs.count("axes") != 0;
  return !*present || ReadAttribute(attrs, "axes", axes);
}

bool RoutePairs(const std::vector<long>& widths, const AttrMap& attrs, size_t r, const char* source,
                const std::string& name, std::vector<long>* paddings) {
  std::vector<long> pads(2 * r, 0);
  std::vector<long> axes;
  bool routed = false;
  if (!ReadPadAxes(attrs, &axes, &routed)) return false;
  if (routed) {
    if (widths.size() < 2 * axes.size()) {
      std::printf("%s : %s holds %zu widths, %zu axes need %zu!\n", name.c_str(), source, widths.size(), axes.size(),
                  2 * axes.size());
      return false;
    }
    for (size_t i = 0; i < axes.size(); ++i) {
      if (axes[i] < 0 || axes[i] >= static_cast<long>(r)) {
        std::printf("%s : pad axis %ld is out of range for rank %zu!\n", name.c_str(), axes[i], r);
        return false;
      }
      pads[2 * static_cast<size_t>(axes[i])] = widths[2 * i];
      pads[2 * static_cast<size_t>(axes[i]) + 1] = widths[2 * i + 1];
    }
  } else {
    if (widths.size() < 2 * r) {
      std::printf("%s : %s holds %zu widths, rank %zu needs %zu!\n", name.c_str(), source, widths.size(), r, 2 * r);
      return false;
    }
    pads.assign(widths.begin(), widths.begin() + static_cast<long>(2 * r));
  }
  for (long w : pads) {
    if (w < 0) {
      std::printf("%s : pad width %ld is negative!\n", name.c_str(), w);
      return false;
    }
  }
  *paddings = std::move(pads);
  return true;
}

// The padded shape; false for a negative dimension of the data.
bool PaddedShape(const std::vector<long>& dims, const std::vector<long>& paddings, const std::string& name,
                 std::vector<long>* out) {
  std::vector<long> shape(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < 0) {
      std::printf("%s : input dimension %ld is negative!\n", name.c_str(), dims[i]);
      return false;
    }
    if (__builtin_add_overflow(dims[i], paddings[2 * i], &shape[i]) ||
        __builtin_add_overflow(shape[i], paddings[2 * i + 1], &shape[i])) {
      std::printf("%s : the padded extent of axis %zu overflows!\n", name.c_str(), i);
      return false;
    }
  }
  *out = std::move(shape);
  return true;
}

}  // namespace

// The run core of the three padding operators. A derived class says how many
// inputs it takes and how it builds the widths.
template <typename T>
class PadOpBase : public AttributedOpPlugin {
 public:
  // From the data shape alone, for the operators whose widths need no
  // tensor (DynPad refuses).
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.empty()) return false;
    return Derive(input_shapes[0], {}, output_shapes);
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != static_cast<size_t>(InputCount())) return false;
    if (!CheckPadValue(inputs[1])) return false;
    for (size_t i = 2; i < inputs.size(); ++i) {
      if (inputs[i].CheckEmpty()) return false;
    }
    return Derive(inputs[0].Shape(), inputs, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, InputCount(), name_, EXACTLY)) return false;
    if (!CheckPadValue(inputs[1])) return false;
    T value;
    std::memcpy(&value, inputs[1].VirPtr(), sizeof(T));
    const Tensor& data = inputs[0];
    const std::vector<long>& dims = data.Shape();
    std::vector<long> paddings, shape;
    if (!Paddings(dims, inputs, &paddings)) return false;
    if (!PaddedShape(dims, paddings, name_, &shape)) return false;
    if (!CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) return false;
    Tensor& out = outputs[0];
    // No data to copy: the whole output is the pad value, whatever the rank.
    if (data.CheckEmpty()) {
      FillChunked(data.DeviceId(), static_cast<T*>(out.VirPtr()), out.Size(), value);
      return true;
    }
    if (!CheckElementSize(data, sizeof(T))) return false;
    if (dims.empty()) {
      std::memcpy(out.VirPtr(), data.VirPtr(), sizeof(T));
      return true;
    }
    if (dims.size() > static_cast<size_t>(kMaxPadRank)) {
      std::printf("No support dims: %lu\n", static_cast<unsigned long>(dims.size()));
      return false;
    }
    return PadByRank(*GetEngineCPU(data.DeviceId()), data.VirPtr(), out.VirPtr(), sizeof(T), dims, paddings, &value);
  }

 protected:
  virtual int InputCount() const = 0;
  // paddings: 2 * rank widths (before, after per axis), all checked.
  virtual bool Paddings(const std::vector<long>& dims, const std::vector<Tensor>& inputs,
                        std::vector<long>* paddings) const = 0;

 private:
  bool Derive(const std::vector<long>& dims, const std::vector<Tensor>& inputs,
              std::vector<std::vector<long>>& output_shapes) const {
    std::vector<long> paddings, shape;
    if (!Paddings(dims, inputs, &paddings)) return false;
    if (!PaddedShape(dims, paddings, name_, &shape)) return false;
    output_shapes.assign(1, std::move(shape));
    return true;
  }

  // The pad value is the first element of input 1, which must hold one T.
  bool CheckPadValue(const Tensor& pad) const {
    if (pad.Size() >= 1 && pad.VirPtr() != nullptr && pad.ElemSize() == static_cast<long>(sizeof(T))) return true;
    std::printf("%s : the pad value input must hold one element of %zu bytes!\n", name_.c_str(), sizeof(T));
    return false;
  }
};

template <typename T>
class PadOpPlugin : public PadOpBase<T> {
 protected:
  int InputCount() const override { return 2; }
  bool Paddings(const std::vector<long>& dims, const std::vector<Tensor>&, std::vector<long>* paddings) const override {
    std::vector<long> widths;
    if (!ReadAttribute(this->attrs_, "pad_size", &widths)) return false;
    return RoutePairs(widths, this->attrs_, dims.size(), "pad_size", this->name_, paddings);
  }
};

template <typename T>
class DynPadOpPlugin : public PadOpBase<T> {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("DynPadOpImpl pad_size from tensor, can't shape derived!");
    return false;
  }

  void ReadRunAttributes() const override {
    std::vector<long> axes;
    bool present = false;
    static_cast<void>(ReadPadAxes(this->attrs_, &axes, &present));
  }

 protected:
  int InputCount() const override { return 3; }
  bool Paddings(const std::vector<long>& dims, const std::vector<Tensor>& inputs,
                std::vector<long>* paddings) const override {
    const Tensor& widths_tensor = inputs[2];
    if (widths_tensor.Dtype() != HX_Int16 && widths_tensor.Dtype() != HX_Int32 && widths_tensor.Dtype() != HX_Int64) {
      std::printf("%s : the pad size tensor must be int16, int32 or int64, not type %d!\n", this->name_.c_str(),
                  static_cast<int>(widths_tensor.Dtype()));
      return false;
    }
    std::vector<long> widths;
    if (widths_tensor.Size() > 0 && widths_tensor.VirPtr() != nullptr) Tensor2Vector(widths_tensor, widths);
    return RoutePairs(widths, this->attrs_, dims.size(), "the pad size tensor", this->name_, paddings);
  }
};

template <typename T>
class CeilPadOpPlugin : public PadOpBase<T> {
 protected:
  int InputCount() const override { return 2; }
  // Axis i padded at its end up to a multiple of ceil_size[i] (0: not
  // padded), in integers; axes past the list are not padded.
  bool Paddings(const std::vector<long>& dims, const std::vector<Tensor>&, std::vector<long>* paddings) const override {
    std::vector<long> steps;
    if (!ReadAttribute(this->attrs_, "ceil_size", &steps)) return false;
    if (steps.size() > dims.size()) {
      std::printf("%s : ceil_size has %zu entries for rank %zu!\n", this->name_.c_str(), steps.size(), dims.size());
      return false;
    }
    std::vector<long> pads(2 * dims.size(), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
      const long c = steps[i];
      if (c < 0) {
        std::printf("%s : ceil_size entry %ld is negative!\n", this->name_.c_str(), c);
        return false;
      }
      if (c == 0 || dims[i] < 0) continue;
      pads[2 * i + 1] = (c - dims[i] % c) % c;
    }
    *paddings = std::move(pads);
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Pad, PadOpPlugin, ZN_TYPES_EIGHT, float)
ZN_REGISTER_OP_FAMILY(DynPad, DynPadOpPlugin, ZN_TYPES_EIGHT, float)
ZN_REGISTER_OP_FAMILY(CeilPad, CeilPadOpPlugin, ZN_TYPES_EIGHT, float)
