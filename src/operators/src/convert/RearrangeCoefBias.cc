// RearrangeCoefBias: packs the coefficients [c0, c1, c2, c3] and the c0
// int64 biases of a convolution of "group" groups into the tensor engine's
// blocks of B x B (B = 64 for 8-bit, 32 for 16-bit coefficients). Output and
// input channels are padded with zeros to whole blocks; inside a block the
// output-channel rows come last channel first. Every block of B channels
// gets a 640-byte bias record: 512 bytes of biases, then 128 bytes of zero
// point.
#include <algorithm>
#include <cstdio>

#include "common/die_arith.h"
#include "cpu_op/bias_records.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

// Block arithmetic of one coefficient shape; divisions by zero give 0.
struct CoefBlocks {
  long e = 0;    // output channels per group
  long n = 0;    // padded output channels
  long c3p = 0;  // padded input channels
  long k = 0;    // blocks of input channels
};

inline bool PlanCoefBlocks(long c0, long c3, long g, long b, CoefBlocks* plan) {
  plan->e = zn::DieDiv(c0, g);
  const long f = std::min(zn::DieDiv(b, c3), zn::DieDiv(b, plan->e));
  long padded;
  if (f <= 0) {
    padded = plan->e <= b - 1 ? b : plan->e;
  } else {
    long ef = 0;
    padded = (!__builtin_mul_overflow(plan->e, f, &ef) && ef <= b - 1) ? b / f : plan->e;
  }
  if (__builtin_mul_overflow(g, padded, &plan->n)) return false;
  plan->c3p = std::max(c3, b);
  plan->k = plan->c3p / b;
  return true;
}

// The 16-bit instance's high bias word: the bias shifted right by 40 (sign
// kept), masked to 40 bits.
inline uint64_t MaskHigh16(int64_t v) { return static_cast<uint64_t>(v >> 40) & kLow40Mask; }

template <typename T>
class RearrangeCoefBiasOpImpl : public AttributedOpPlugin {
  bool ReadZeroPoint(long* zp) const { return ReadAttribute(attrs_, "zp", zp); }

 public:
  static constexpr long kBlock = sizeof(T) == 1 ? 64 : 32;
  static constexpr long kRecordBytes = sizeof(T) == 1 ? 10 : 20;
  static constexpr long kBlockRecordBytes = 640;

  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    std::vector<std::vector<long>> shapes;
    CoefBlocks plan;
    if (input_shapes.size() < 2 || !Plan(input_shapes[0], input_shapes[1], &plan, &shapes)) return false;
    output_shapes = std::move(shapes);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 2 || inputs[0].CheckEmpty() || inputs[1].CheckEmpty()) return false;
    return ShapeDerived({inputs[0].Shape(), inputs[1].Shape()}, output_shapes);
  }

  void ReadRunAttributes() const override {
    long zp = 0;
    static_cast<void>(ReadZeroPoint(&zp));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckInputsOutputs(inputs, 2, EXACTLY, outputs, 2, name_)) return false;
    long zp = 0;
    if (!ReadZeroPoint(&zp)) return false;
    const Tensor& coef = inputs[0];
    const Tensor& bias = inputs[1];
    CoefBlocks plan;
    std::vector<std::vector<long>> shapes;
    if (!Plan(coef.Shape(), bias.Shape(), &plan, &shapes)) return false;
    if (!CheckElementSize(coef, sizeof(T)) || !CheckElementSize(bias, sizeof(int64_t))) return false;
    if (bias.Size() < coef.Shape()[0]) {
      std::printf("%s : %ld biases for %ld output channels!\n", name_.c_str(), bias.Size(), coef.Shape()[0]);
      return false;
    }
    if (!CheckOutputShape(outputs[0], shapes[0], sizeof(T), name_) ||
        !CheckOutputShape(outputs[1], shapes[1], 1, name_)) {
      return false;
    }
    const long blocks = plan.n / kBlock;
    if (blocks == 0) return true;
    // With c1 or c2 of 0 the coefficient blocks hold nothing, but every
    // block still gets its bias record.
    if (outputs[0].Size() > 0) PackCoefficients(coef, plan, coef.DeviceId(), outputs[0].VirPtr());
    WriteBiasRecords(static_cast<const int64_t*>(bias.VirPtr()), coef.Shape()[0], blocks, zp,
                     static_cast<uint8_t*>(outputs[1].VirPtr()));
    return true;
  }

 private:
  // Output 0 from the coefficients [c0, c1, c2, c3] (with elements).
  static void PackCoefficients(const Tensor& coef, const CoefBlocks& plan, int device, void* out) {
    const std::vector<long>& s = coef.Shape();
    const long c0 = s[0], c1 = s[1], c2 = s[2], c3 = s[3];
    const long blocks = plan.n / kBlock;
    // P [n, c1, c2, c3p]: the coefficients, zero after channel c0 and after
    // input channel c3.
    std::vector<T> padded(static_cast<size_t>(plan.n * c1 * c2 * plan.c3p), T(0));
    if (coef.Size() > 0) {
      CopyWindows(device, sizeof(T),
                  {{coef.VirPtr(), padded.data(), {c0 * c1 * c2, c3}, {c3, 1}, {plan.c3p, 1}}});
    }
    // out0[b][y][x][k][r][i] = P_flat[((((b*B + B-1-r)*c1 + y)*c2 + x)*K + k)*B + i]:
    // one window over P whose row dimension r steps backwards.
    const long row = c1 * c2 * plan.k * kBlock;  // P_flat elements per output channel
    CopyWindow w;
    w.src = padded.data() + (kBlock - 1) * row;
    w.dst = out;
    w.extents = {blocks, c1, c2, plan.k, kBlock, kBlock};
    w.src_strides = {kBlock * row, c2 * plan.k * kBlock, plan.k * kBlock, kBlock, -row, 1};
    const std::vector<long> out_strides = ComputeStrides(w.extents);
    w.dst_strides.assign(out_strides.begin(), out_strides.end());
    CopyWindows(device, sizeof(T), {w});
  }

  // One 640-byte record per block of kBlock channels; channels from c0 on
  // take the bias 0.
  static void WriteBiasRecords(const int64_t* b64, long c0, long blocks, long zp, uint8_t* records) {
    for (long b = 0; b < blocks; ++b) {
      uint8_t* block = records + b * kBlockRecordBytes;
      for (long j = 0; j < kBlock; ++j) {
        const long ch = b * kBlock + j;
        const int64_t v = ch < c0 ? b64[ch] : 0;
        if (sizeof(T) == 1) {
          PutLE64(block + 8 * j, static_cast<uint64_t>(v));
          PutLE16(block + 512 + 2 * j, static_cast<uint16_t>(zp & 0x1ff));
        } else {
          PutLE64(block + 16 * j, BiasLow40(v));
          PutLE64(block + 16 * j + 8, MaskHigh16(v));
          PutZeroPointPair(block + 512 + 4 * j, zp);
        }
      }
    }
  }

  // Refuses (with a line) an input 0 of other than four dimensions, a
  // "group" below 1 or not dividing c0, and sizes that overflow.
  bool Plan(const std::vector<long>& coef, const std::vector<long>& bias, CoefBlocks* plan,
            std::vector<std::vector<long>>* shapes) const {
    long g = 0;
    if (!ReadAttribute(attrs_, "group", &g)) return false;
    if (coef.size() != 4 || bias.empty()) {
      std::printf("%s : coefficients must have 4 dimensions and biases at least 1!\n", name_.c_str());
      return false;
    }
    if (g < 1 || coef[0] % g != 0) {
      std::printf("%s : group %ld must be 1 or more and divide %ld output channels!\n", name_.c_str(), g, coef[0]);
      return false;
    }
    for (long d : coef) {
      if (d < 0) return false;
    }
    long padded_elems = 0, bias_bytes = 0, plane = 0;
    if (!PlanCoefBlocks(coef[0], coef[3], g, kBlock, plan) || __builtin_mul_overflow(coef[1], coef[2], &plane) ||
        __builtin_mul_overflow(plan->n, plane, &padded_elems) ||
        __builtin_mul_overflow(padded_elems, plan->c3p, &padded_elems) ||
        __builtin_mul_overflow(plan->n, kRecordBytes, &bias_bytes)) {
      std::printf("%s : the padded sizes overflow!\n", name_.c_str());
      return false;
    }
    std::vector<long> records = bias;
    records[0] = bias_bytes;
    *shapes = {{plan->n / kBlock, coef[1], coef[2], plan->k, kBlock, kBlock}, records};
    return true;
  }
};

}  // namespace cpu_op

#define ZN_TYPES_COEF(X, OP, PLUGIN)     \
  X(OP, PLUGIN, uint8_t, unsigned char) \
  X(OP, PLUGIN, uint16_t, unsigned short)

ZN_REGISTER_OP_FAMILY(RearrangeCoefBias, RearrangeCoefBiasOpImpl, ZN_TYPES_COEF, unsigned char)
