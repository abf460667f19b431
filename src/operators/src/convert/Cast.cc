// Cast: converts every element from the key's source type to its
// destination type by the die's rules (float to integer saturates, NaN gives
// 0; integers keep their low bits). An unsigned output code makes the value
// pass through a signed integer first: int32 for a float32 input code, int64
// for any other.
#include <cstdint>

#include "common/die_arith.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/ThreadPool.h"

namespace cpu_op {

// The route a value takes to the destination type: straight, or by way of a signed integer that
// decides where saturation happens.
enum class CastPath { kDirect, kThroughInt32, kThroughInt64 };

inline CastPath ChooseCastPath(HX_DataType in_code, HX_DataType out_code) {
  const bool unsigned_out = out_code == HX_Uint8 || out_code == HX_Uint16 || out_code == HX_Uint32 ||
                            out_code == HX_Uint64;
  if (!unsigned_out) return CastPath::kDirect;
  return in_code == HX_Float32 ? CastPath::kThroughInt32 : CastPath::kThroughInt64;
}

// Src and Dst fix how the buffers are read and written, while the dtype codes pick the route in
// Run, so all three routes are compiled for each type pair.
template <typename Src, typename Dst>
class CastOpPlugin : public ConversionOpPlugin {
 public:
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckConversionRun(inputs, outputs, name_, sizeof(Src), sizeof(Dst));
    // kNothing ends the run as a success without touching the buffers; any other step but kRun is
    // a failure.
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const Src* in = static_cast<const Src*>(inputs[0].VirPtr());
    Dst* out = static_cast<Dst*>(outputs[0].VirPtr());
    const int device = inputs[0].DeviceId();
    // The count is taken from the output, and Convert reads as many input elements, so both sizes
    // must agree by this point.
    const int64_t n = outputs[0].Size();
    switch (ChooseCastPath(inputs[0].Dtype(), outputs[0].Dtype())) {
      case CastPath::kDirect:
        Convert(device, in, out, n, [](Src x) { return zn::DieCast<Dst>(x); });
        break;
      case CastPath::kThroughInt32:
        Convert(device, in, out, n, [](Src x) { return zn::DieCast<Dst>(zn::DieCast<int32_t>(x)); });
        break;
      case CastPath::kThroughInt64:
        Convert(device, in, out, n, [](Src x) { return zn::DieCast<Dst>(zn::DieCast<int64_t>(x)); });
        break;
    }
    return true;
  }

 private:
  // F is a template parameter so that each route's lambda can be inlined into the loop.
  template <typename F>
  static void Convert(int device, const Src* in, Dst* out, int64_t n, F f) {
    // Pieces write disjoint index ranges and f keeps no state, so they need no locking. The
    // captures are references to this call's locals, which must outlive every piece.
    RunChunks(device, n, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = f(in[i]);
    });
  }
};

}  // namespace cpu_op

// X(source suffix, source type, destination suffix, destination type), in key order.
#define ZN_CAST_PAIRS(X)                                  \
  X(float, float, uint8_t, unsigned char)                 \
  X(uint8_t, unsigned char, float, float)                 \
  X(uint8_t, unsigned char, double, double)               \
  X(uint8_t, unsigned char, int32_t, int)                 \
  X(uint8_t, unsigned char, int64_t, long)                \
  X(int32_t, int, float, float)                           \
  X(int32_t, int, double, double)                         \
  X(int32_t, int, int64_t, long)                          \
  X(int32_t, int, uint8_t, unsigned char)                 \
  X(float, float, double, double)                         \
  X(float, float, int32_t, int)                           \
  X(float, float, int64_t, long)                          \
  X(int64_t, long, float, float)                          \
  X(int64_t, long, double, double)                        \
  X(int64_t, long, int32_t, int)                          \
  X(double, double, int64_t, long)                        \
  X(double, double, int32_t, int)                         \
  X(double, double, float, float)                         \
  X(int64_t, long, int64_t, long)

// Suffix and type are separate arguments because a type such as "unsigned char" cannot be pasted
// into an identifier. The first pair gives CastfloatuintX-style names from its suffixes:
// Castfloatuint8_tCreator with the key "Cast_float_uint8_t".
#define ZN_CAST_KEY(S, SRC, D, DST) \
  ZN_OP_KEY(Cast##S##D##Creator, "Cast_" #S "_" #D, CastOpPlugin<SRC, DST>)

namespace cpu_op {
// A pair may be listed only once, since its two suffixes alone form the creator's name.
ZN_CAST_PAIRS(ZN_CAST_KEY)
ZN_OP_KEY(CastCreator, "Cast", CastOpPlugin<float, float>)
}  // namespace cpu_op
