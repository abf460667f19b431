// The data step of the shape-changing operators (Squeeze, ExpandDims,
// DynReshape): output 0 takes the bytes of input 0 unchanged.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cpu_op/op_checks.h"

namespace cpu_op {

// Output 0 must have the derived shape and input 0's element size. Nothing is
// copied when both use the same data. An input without elements gives
// empty_result; one with elements but no data gives false.
inline bool CopyReshaped(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                         const std::vector<long>& shape, bool empty_result, const std::string& name) {
  const Tensor& in = inputs[0];
  if (!CheckOutputShape(outputs, 0, shape, in.ElemSize(), name)) return false;
  Tensor& out = outputs[0];
  if (in.VirPtr() == out.VirPtr()) return true;
  if (in.Size() == 0) return empty_result;
  if (in.VirPtr() == nullptr) return false;
  std::memcpy(out.VirPtr(), in.VirPtr(), static_cast<size_t>(in.Bytes()));
  return true;
}

}  // namespace cpu_op
