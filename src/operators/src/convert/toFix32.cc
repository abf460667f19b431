// toFix32: float32 to 32-bit fixed point with 16 fraction bits. A negative
// value keeps floor(x) in the upper 16 bits and the magnitude of its
// fractional part in the lower 16 bits (-1.25 gives FFFE:4000), which is the
// engine's code, not two's complement. All arithmetic is single precision,
// in the order written.
#include <cmath>
#include <cstdint>

#include "common/die_arith.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/ThreadPool.h"

namespace cpu_op {

inline int32_t ToFix32Code(float x) {
  float v;
  if (x < 0.0f) {
    const float f = std::floor(x);
    const float t = static_cast<float>(zn::SaturatingCast<int32_t>(x));
    v = ((f - x) + t) * 65536.0f;
  } else {
    v = x * 65536.0f;
  }
  // Rounded half away from zero, saturated, NaN giving 0.
  return zn::SaturatingCast<int32_t>(std::round(v));
}

template <typename T>
class toFix32OpPlugin : public ConversionOpPlugin {
 public:
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckConversionRun(inputs, outputs, name_, sizeof(float), sizeof(int32_t));
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const float* in = static_cast<const float*>(inputs[0].VirPtr());
    int32_t* out = static_cast<int32_t*>(outputs[0].VirPtr());
    RunChunks(inputs[0].DeviceId(), outputs[0].Size(), [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = ToFix32Code(in[i]);
    });
    return true;
  }
};

}  // namespace cpu_op

#define ZN_TYPES_FIX32(X, OP, PLUGIN) X(OP, PLUGIN, float, float)
ZN_REGISTER_OP_FAMILY(toFix32, toFix32OpPlugin, ZN_TYPES_FIX32, float)
