/*
 * Derives output shapes for operators and checks their tensors before they run. Operators whose
 * output shape follows from input shapes go through ShapeDerived, while those that depend on input
 * values refuse that route and read the tensors instead. Both kinds offer a silent count check for
 * shape queries and a printed one for runs. The free functions below them test integer inputs,
 * input buffers and output room, and report refusal by returning false.
 */
#include "cpu_op/op_checks.h"

#include <cstdio>

#include "common/element_count.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

bool ShapeRuleOpPlugin::DynamicShapeDerived(const std::vector<Tensor>& inputs,
                                            std::vector<std::vector<long>>& out_shapes) {
  if (inputs.size() != input_count_) return false;
  std::vector<std::vector<long>> shapes;
  for (const Tensor& t : inputs) shapes.push_back(t.Shape());
  return ShapeDerived(shapes, out_shapes);
}

// Checks the count first so that a mismatch is printed; DynamicShapeDerived would refuse it
// silently. Only the first derived shape is handed back, and shape is left alone on failure.
bool ShapeRuleOpPlugin::DeriveForRun(const std::vector<Tensor>& inputs, std::vector<long>* shape) {
  if (!CheckTensorCount(inputs, static_cast<int>(input_count_), name_, EXACTLY)) return false;
  std::vector<std::vector<long>> shapes;
  if (!DynamicShapeDerived(inputs, shapes) || shapes.empty()) return false;
  *shape = shapes[0];
  return true;
}

// Input shapes alone cannot settle this output shape, so the call is always refused. The refusal
// line is not printed while an attribute kind probe is running on this thread.
bool DataShapeOpPlugin::ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) {
  PrintNoStaticShapeRule(refusal_);
  return false;
}

// Indexes inputs without a bounds check, so callers compare the input count with input_count_
// first.
bool DataShapeOpPlugin::InputsHoldData(const std::vector<Tensor>& inputs) const {
  for (size_t i : needs_data_) {
    if (inputs[i].CheckEmpty()) return false;
  }
  return true;
}

bool DataShapeOpPlugin::DynamicShapeDerived(const std::vector<Tensor>& inputs,
                                            std::vector<std::vector<long>>& out_shapes) {
  if (inputs.size() != input_count_ || !InputsHoldData(inputs)) return false;
  std::vector<long> shape;
  if (!DeriveFromData(inputs, &shape)) return false;
  // Replaces whatever out_shapes held with a single shape, and only once the derivation has
  // succeeded.
  out_shapes.assign(1, shape);
  return true;
}

bool DataShapeOpPlugin::DeriveForRun(const std::vector<Tensor>& inputs, std::vector<long>* shape) {
  if (!CheckTensorCount(inputs, static_cast<int>(input_count_), name_, EXACTLY)) return false;
  return InputsHoldData(inputs) && DeriveFromData(inputs, shape);
}

bool ReadIntegerTensor(const Tensor& tensor, std::vector<long>* out) {
  if (tensor.Size() > 0 && tensor.VirPtr() == nullptr) return false;
  std::vector<long> values;
  Tensor2Vector(tensor, values);
  const HX_DataType t = tensor.Dtype();
  // The values are already converted here, but they reach out only for these three types; on a
  // refusal out keeps its old contents.
  if (t != HX_Int16 && t != HX_Int32 && t != HX_Int64) return false;
  *out = std::move(values);
  return true;
}

bool ShapeCount(const std::vector<long>& shape, long* count) { return zn::CheckedElementCount(shape, count); }

// index must be within inputs. An empty input passes before its pointer or element size is looked
// at.
bool CheckInputData(const std::vector<Tensor>& inputs, size_t index, long elem_size, const std::string& name) {
  const Tensor& in = inputs[index];
  if (in.Size() == 0) return true;
  if (in.VirPtr() == nullptr) {
    std::printf("%s : input %zu has no data!\n", name.c_str(), index);
    return false;
  }
  if (in.ElemSize() != elem_size) {
    std::printf("%s : input %zu holds %ld-byte elements, %ld-byte elements are needed!\n", name.c_str(), index,
                in.ElemSize(), elem_size);
    return false;
  }
  return true;
}

bool CheckOutputRoom(const std::vector<Tensor>& outputs, long count, long elem_size, const std::string& name) {
  if (outputs.empty()) {
    std::printf("%s should take at least 1 output tensors! The current output is 0 tensors\n", name.c_str());
    return false;
  }
  const Tensor& out = outputs[0];
  if (!CheckElementSize(out, elem_size)) return false;
  // Room for count elements is enough, so an output of 12 serves a count of 10. An empty output
  // passes only when count is not above 0, and then needs no buffer.
  if (out.Size() < count || (out.Size() > 0 && out.VirPtr() == nullptr)) {
    std::printf("%s : output 0 %s cannot hold %ld elements!\n", name.c_str(), ShapeText(out.Shape()).c_str(), count);
    return false;
  }
  return true;
}

}  // namespace cpu_op
