// Common steps of every CPU operator: attribute-string parsing, the input
// count check, the input/output check and axis normalisation.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "opregister/tensor.h"
#include "opregister/value.h"

// Parses 'T:name=value;T:name=value' into attrs (the last item of a name
// wins). Tags: A list of integers '[1,2]', B bool, F double, I integer,
// S string (one pair of double quotes removed), T element-type code
// (i64 i32 i16 i8 f32 f64), E reported and skipped. An unknown tag prints
// "Invalid rudo attribute(<item>)!" and returns false; so does a list whose
// text is too short to hold its brackets. An item without "=" is reported and
// skipped. Malformed numbers throw std::invalid_argument/std::out_of_range.
bool ParserConfigStr(const std::string& config, std::unordered_map<std::string, Value>& attrs);

enum CompareMode : int {
  EXACTLY = 0,
  AT_LEAST = 1,
  GREATER_THAN = 2,
  AT_MOST = 3,
  LESS_THAN = 4,
};

// Compares inputs.size() with n under mode; on failure prints
// "<name> should take <words> <n> input tensors! The current input is <k> tensors".
bool CheckTensorCount(const std::vector<Tensor>& inputs, int n, const std::string& name, CompareMode mode);

namespace cpu_op {

// The input count (under mode), at least outputs_wanted outputs, and data
// behind every input and output that has elements. Prints what failed.
bool CheckInputsOutputs(const std::vector<Tensor>& inputs, int inputs_wanted, CompareMode mode,
                        const std::vector<Tensor>& outputs, int outputs_wanted, const std::string& name);

// True when the tensor's bytes per element equal elem_size (0-element
// tensors pass); otherwise prints the type-check line and returns false.
bool CheckElementSize(const Tensor& tensor, long elem_size);

// A negative axis counts from the end: the rank is added once, then the axis
// must lie in [0, rank). Prints "<name> : axis <a> is out of range for rank <r>!"
// and returns false otherwise.
bool NormalizeAxis(long axis, long rank, const std::string& name, long* normalized);

}  // namespace cpu_op
