// Tensor checks of the element-moving and converting operators.
#include "cpu_op/move_op.h"

#include <cstdio>

namespace cpu_op {

// The -1 asks for as many output elements as the input has, and an empty input ends as kNothing
// before the outputs are looked at. The first check accepts a larger output, so the second one is
// what demands an equal shape.
SingleInputStep CheckSameShapeRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                  const std::string& name, long elem_size) {
  const SingleInputStep step = CheckSingleInputRun(inputs, outputs, name, elem_size, elem_size, false, -1);
  if (step != SingleInputStep::kRun) return step;
  return CheckOutputShape(outputs[0], inputs[0].Shape(), elem_size, name) ? step : SingleInputStep::kFail;
}

// The element count comes from the output, and both tensors are measured in bytes against the
// given sizes, not by their own element size. For 10 output elements from 4 to 8 bytes, the input
// must hold at least 40 bytes and the output at least 80.
SingleInputStep CheckConversionRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                   const std::string& name, long in_size, long out_size) {
  if (!CheckTensorCount(inputs, 1, name, EXACTLY)) return SingleInputStep::kFail;
  const Tensor& in = inputs[0];
  // Comes before the output checks, so an empty input succeeds even with no output tensor.
  if (in.Size() == 0) return SingleInputStep::kNothing;
  if (in.VirPtr() == nullptr) return SingleInputStep::kFail;
  if (outputs.empty()) {
    std::printf("%s should take at least 1 output tensors! The current output is 0 tensors\n", name.c_str());
    return SingleInputStep::kFail;
  }
  const Tensor& out = outputs[0];
  const long n = out.Size();
  if (n > 0 && out.VirPtr() == nullptr) {
    std::printf("%s : output has no data!\n", name.c_str());
    return SingleInputStep::kFail;
  }
  // Bytes() never overflows (the tensor refuses such shapes), so n times an
  // element size of at most 8 bytes is compared exactly in 128 bits.
  const __int128 wanted_in = static_cast<__int128>(n) * in_size;
  const __int128 wanted_out = static_cast<__int128>(n) * out_size;
  // Only too few bytes are refused; a larger input or output passes.
  if (in.Bytes() < wanted_in || out.Bytes() < wanted_out) {
    std::printf("%s : %ld elements need %lld input and %lld output bytes; the tensors hold %ld and %ld!\n",
                name.c_str(), n, static_cast<long long>(wanted_in), static_cast<long long>(wanted_out), in.Bytes(),
                out.Bytes());
    return SingleInputStep::kFail;
  }
  return SingleInputStep::kRun;
}

}  // namespace cpu_op
