// MaxUnpool: every element of input 0 ([N, H, W, C]) written to the output
// cell that the int32 index at the same position of input 1 names (a cell
// h_out * W_out + w_out of its own image and channel); every other output
// element is 0. The output plane comes from "output_size" or from the two
// int64 values of input 2. The geometry attributes must be present but do
// not take part.
#include <cstdio>

#include "cpu_op/fill.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/unpool_place.h"

namespace cpu_op {

template <typename T>
class MaxUnpoolOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty() || !CheckRank(in_shapes[0])) return false;
    if (attrs_.find("output_size") == attrs_.end()) {
      std::printf("MaxUnpoolOpImpl output_size from tensor, can't shape derived!\n");
      return false;
    }
    bool found = false;
    long ho = 0, wo = 0;
    if (!UnpoolOutputSize(attrs_, {}, name_, &found, &ho, &wo)) return false;
    const std::vector<long>& s = in_shapes[0];
    out_shapes.assign(1, std::vector<long>{s[0], ho, wo, s[3]});
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() < 2 || inputs[0].CheckEmpty() || inputs[1].CheckEmpty()) return false;
    if (!CheckRank(inputs[0].Shape())) return false;
    bool found = false;
    long ho = 0, wo = 0;
    if (!UnpoolOutputSize(attrs_, inputs, name_, &found, &ho, &wo) || !found) return false;
    const std::vector<long>& s = inputs[0].Shape();
    out_shapes.assign(1, std::vector<long>{s[0], ho, wo, s[3]});
    return true;
  }

  // Every index is checked before the output is touched.
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, AT_LEAST)) return false;
    std::vector<long> unused;
    for (const char* list : {"kernel_size", "pad_size", "stride"}) {
      if (!ReadAttribute(attrs_, list, &unused)) return false;
    }
    const Tensor& in = inputs[0];
    const Tensor& indices = inputs[1];
    const std::vector<long>& s = in.Shape();
    if (!CheckRank(s)) return false;
    if (indices.Shape() != s || indices.Dtype() != HX_Int32) {
      std::printf("%s : indices must be int32 of shape %s!\n", name_.c_str(), ShapeText(s).c_str());
      return false;
    }
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckInputData(inputs, 1, sizeof(int32_t), name_)) {
      return false;
    }
    bool found = false;
    long ho = 0, wo = 0;
    if (!UnpoolOutputSize(attrs_, inputs, name_, &found, &ho, &wo)) return false;
    if (!found && !outputs.empty() && outputs[0].Shape().size() == 4) {
      ho = outputs[0].Shape()[1];
      wo = outputs[0].Shape()[2];
    }
    if (!CheckOutputShape(outputs, 0, {s[0], ho, wo, s[3]}, sizeof(T), name_)) return false;
    const int32_t* idx = static_cast<const int32_t*>(indices.VirPtr());
    const int64_t cells = ho * wo;
    for (long p = 0; p < indices.Size(); ++p) {
      if (idx[p] < 0 || idx[p] >= cells) {
        std::printf("%s : index %d at input position %ld is outside [0, %ld)!\n", name_.c_str(), idx[p], p,
                    static_cast<long>(cells));
        return false;
      }
    }
    Tensor& out = outputs[0];
    T* out_data = static_cast<T*>(out.VirPtr());
    FillChunked(in.DeviceId(), out_data, out.Size(), T(0), kSplitThreshold + 1);
    if (in.Size() == 0) return true;
    MaxUnPool(in, indices, out, static_cast<unsigned int>(in.DeviceId()));
    return true;
  }

 private:
  bool CheckRank(const std::vector<long>& s) const {
    if (s.size() == 4) return true;
    std::printf("MaxUnpoolOpImpl first input tensor should be 4D yet shape.size = %ld!\n", static_cast<long>(s.size()));
    return false;
  }

  // Placement of checked indices; split above 5000 input elements.
  static void MaxUnPool(const Tensor& input, const Tensor& indices, Tensor& output, unsigned int device_id) {
    const std::vector<long>& s = input.Shape();
    const int64_t slots = s[1] * s[2], channels = s[3];
    const int32_t* idx = static_cast<const int32_t*>(indices.VirPtr());
    auto locate = [idx, slots, channels](int64_t n, int64_t slot, int64_t cb, int64_t ce, int64_t* cells) {
      const int32_t* at = idx + (n * slots + slot) * channels;
      for (int64_t c = cb; c < ce; ++c) cells[c - cb] = at[c];
    };
    PlaceIntoCells(static_cast<int>(device_id), s[0], slots, channels, output.Shape()[1] * output.Shape()[2],
                   static_cast<const T*>(input.VirPtr()), static_cast<T*>(output.VirPtr()), locate, kSplitThreshold);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(MaxUnpool, MaxUnpoolOpPlugin, ZN_TYPES_EIGHT, unsigned char)
