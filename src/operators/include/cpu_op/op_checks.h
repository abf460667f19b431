// Checks that operators whose outputs follow from attributes or tensor
// contents share: the plugin frame (name and attribute map), the reader of
// integer shape, count and code tensors, and the output check against a
// derived shape.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/run_helper.h"
#include "opregister/registry.h"
#include "opregister/tensor.h"
#include "opregister/value.h"

namespace cpu_op {

// An operator that keeps its name and attribute map from ParserConfig.
class AttributedOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }
  // Reads, through the reader its Run uses, each attribute that Run (or a
  // rule over tensor contents) reads and the static shape rule does not; the
  // values are dropped. Only the load's kind probe (ProbeAttributeKinds)
  // calls it, after the shape rule: an operator with such attributes
  // overrides it, so that the load sees every attribute it reads.
  virtual void ReadRunAttributes() const {}

 protected:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

// An operator whose output shape follows from the shapes of exactly
// input_count inputs: DynamicShapeDerived is ShapeDerived of their shapes.
class ShapeRuleOpPlugin : public AttributedOpPlugin {
 public:
  explicit ShapeRuleOpPlugin(size_t input_count) : input_count_(input_count) {}
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override;

 protected:
  // The output shape a Run must have: the count line and false for another
  // input count, false for shapes DynamicShapeDerived refuses.
  bool DeriveForRun(const std::vector<Tensor>& inputs, std::vector<long>* shape);

  size_t input_count_;
};

// An operator whose output shape follows from the data of its inputs:
// ShapeDerived prints its refusal line and fails; DynamicShapeDerived needs
// exactly input_count inputs, with elements and data behind every one
// listed in needs_data, and then asks DeriveFromData.
class DataShapeOpPlugin : public AttributedOpPlugin {
 public:
  DataShapeOpPlugin(size_t input_count, std::vector<size_t> needs_data, const char* refusal)
      : input_count_(input_count), needs_data_(std::move(needs_data)), refusal_(refusal) {}
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override;
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override;

 protected:
  virtual bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) = 0;
  // The output shape a Run must have, derived afresh (see ShapeRuleOpPlugin).
  bool DeriveForRun(const std::vector<Tensor>& inputs, std::vector<long>* shape);

 private:
  bool InputsHoldData(const std::vector<Tensor>& inputs) const;

  size_t input_count_;
  std::vector<size_t> needs_data_;
  const char* refusal_;
};

// The elements of an int16, int32 or int64 tensor, sign-extended, in storage
// order. Another element type prints Tensor2Vector's line and gives false;
// elements without data give false silently. out is replaced only on success.
bool ReadIntegerTensor(const Tensor& tensor, std::vector<long>* out);

// Product of the dimensions (1 for rank 0); false when a dimension is
// negative or the product leaves 63 bits.
bool ShapeCount(const std::vector<long>& shape, long* count);

// The input has elements of elem_size bytes behind a data pointer (a tensor
// without elements passes). Prints what differs.
bool CheckInputData(const std::vector<Tensor>& inputs, size_t index, long elem_size, const std::string& name);

// outputs[0] exists and holds at least count elements of elem_size bytes
// behind a data pointer (operators whose Run sets the final, shorter shape).
// Prints what failed.
bool CheckOutputRoom(const std::vector<Tensor>& outputs, long count, long elem_size, const std::string& name);

}  // namespace cpu_op
