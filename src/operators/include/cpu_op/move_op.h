// The shell shared by the operators that only move elements (Concat, Split,
// Chunk, Crop, Flip, Roll, AllReduce) and the conversion operators: the name
// and attribute map that ParserConfig fills, and the checks of Run that they
// all make on their tensors.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/op_checks.h"
#include "cpu_op/run_helper.h"
#include "opregister/registry.h"

namespace cpu_op {

// The operators whose one output has the input's shape: ShapeDerived copies
// the first input shape, DynamicShapeDerived wants exactly one input.
class SameShapeOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.empty()) return false;
    output_shapes.assign(1, input_shapes[0]);
    return true;
  }
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }
};

// The converting operators (Cast, toFix32) use no attributes, but their
// string is read like every other (a damaged one is refused); what it holds
// is not kept. Only a name (no string at all) is taken as well.
class ConversionOpPlugin : public SameShapeOpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override {
    if (config.empty()) return false;
    name_ = config[0];
    std::unordered_map<std::string, Value> unused;
    return config.size() < 2 || ParserConfigStr(config[1], unused);
  }
};

// The one-input operators whose output has the input's shape (Flip, Roll):
// CheckSingleInputRun for elements of elem_size bytes in and out, then the
// first output must have exactly the input's shape.
SingleInputStep CheckSameShapeRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                  const std::string& name, long elem_size);

// The first steps of Run of the converting operators (Cast, toFix32), which
// read in_size-byte elements and write as many out_size-byte ones as the first
// output has elements, whatever the tensors' type codes: exactly one input
// (the count line); kNothing for an input without elements; a silent kFail
// for an input with elements but no data; kFail with a line when there is no
// output, the output has elements but no data, or either tensor's bytes
// cannot hold that many elements.
SingleInputStep CheckConversionRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                   const std::string& name, long in_size, long out_size);

}  // namespace cpu_op
