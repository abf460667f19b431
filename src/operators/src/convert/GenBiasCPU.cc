// GenBiasCPU: packs groups of "pf" bias values and the weight zero point
// into the engine's bias records. "dtype" 2 selects the 8-bit bias layout
// (per group: pf 64-bit bias words, then pf 16-bit zero-point words: 10
// bytes per value), any other value the 16-bit bias layout (pf 16-byte bias
// cells holding bits 0-39 and 40-55 of the bias, then pf 4-byte zero-point
// cells: 20 bytes per value). "flip" > 0 reverses the values inside every
// group. Trailing values that fill no whole group are not packed.
#include <cstdio>

#include "common/die_arith.h"
#include "cpu_op/bias_records.h"
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/ThreadPool.h"

namespace cpu_op {

// Bits 40 to 55 of a bias: the high word of a bias cell.
inline uint64_t BiasCellHigh16(int64_t v) { return static_cast<uint64_t>(v >> 40) & 0xffff; }

template <typename T>
inline int64_t BiasAs64(T v) {
  return zn::SaturatingCast<int64_t>(v);
}

struct BiasPacking {
  int64_t pf;        // values per group, 1 or more
  uint16_t zp16;     // the zero point's low 16 bits
  bool wide;         // the 16-bit bias layout
  bool flip;
  int64_t RecordBytes() const { return wide ? 20 : 10; }
};

template <typename T>
void PackBiasGroups(const BiasPacking& p, const T* bias, uint8_t* out, int64_t first, int64_t end) {
  const int64_t group_bytes = p.pf * p.RecordBytes();
  for (int64_t g = first; g < end; ++g) {
    uint8_t* group = out + g * group_bytes;
    const T* values = bias + g * p.pf;
    for (int64_t j = 0; j < p.pf; ++j) {
      const int64_t v = BiasAs64(values[p.flip ? p.pf - 1 - j : j]);
      if (p.wide) {
        uint8_t* cell = group + 16 * j;
        PutLE64(cell, BiasLow40(v));
        PutLE64(cell + 8, BiasCellHigh16(v));
        PutZeroPointPair(group + 16 * p.pf + 4 * j, p.zp16);
      } else {
        PutLE64(group + 8 * j, static_cast<uint64_t>(v));
        PutLE16(group + 8 * p.pf + 2 * j, p.zp16);
      }
    }
  }
}

template <typename T>
class GenBiasCPUOpPlugin : public AttributedOpPlugin {
  bool ReadPacking(long* zp, long* pf, long* dtype, long* flip) const {
    return ReadAttribute(attrs_, "weight_zp", zp) && ReadAttribute(attrs_, "pf", pf) &&
           ReadAttribute(attrs_, "dtype", dtype) && ReadAttribute(attrs_, "flip", flip);
  }

 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.empty() || input_shapes[0].empty()) return false;
    std::vector<long> shape = input_shapes[0];
    if (__builtin_mul_overflow(shape[0], 10L, &shape[0])) return false;
    output_shapes.assign(1, shape);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1 || inputs[0].CheckEmpty()) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  void ReadRunAttributes() const override {
    long zp = 0, pf = 0, dtype = 0, flip = 0;
    static_cast<void>(ReadPacking(&zp, &pf, &dtype, &flip));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    long zp = 0, pf = 0, dtype = 0, flip = 0;
    if (!ReadPacking(&zp, &pf, &dtype, &flip)) return false;
    // The group size is the attribute's low 32 bits.
    const int64_t group = static_cast<int32_t>(pf);
    if (group <= 0) {
      std::printf("%s : pf %ld gives no group size!\n", name_.c_str(), pf);
      return false;
    }
    const BiasPacking p{group, static_cast<uint16_t>(zp), dtype != 2, flip > 0};
    const Tensor& in = inputs[0];
    const int64_t n = in.Size();
    const int64_t groups = n / group;
    if (groups == 0) return true;
    if (in.VirPtr() == nullptr || !CheckElementSize(in, sizeof(T))) return false;
    const int64_t needed = groups * group * p.RecordBytes();
    if (outputs.empty() || outputs[0].VirPtr() == nullptr || outputs[0].Bytes() < needed) {
      std::printf("%s : the output must hold %lld bytes!\n", name_.c_str(), static_cast<long long>(needed));
      return false;
    }
    const T* bias = static_cast<const T*>(in.VirPtr());
    uint8_t* out = static_cast<uint8_t*>(outputs[0].VirPtr());
    // From 5,000 values on the groups are split over the task pool.
    auto pack = [&](int64_t begin, int64_t end) { PackBiasGroups(p, bias, out, begin, end); };
    if (n < kSplitThreshold) {
      pack(0, groups);
    } else {
      RunChunks(in.DeviceId(), groups, pack, 1);
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(GenBiasCPU, GenBiasCPUOpPlugin, ZN_TYPES_EIGHT, float)
