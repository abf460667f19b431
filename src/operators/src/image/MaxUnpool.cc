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
class MaxUnpoolOpPlugin : public UnpoolOpPlugin {
 public:
  MaxUnpoolOpPlugin() : UnpoolOpPlugin("MaxUnpoolOpImpl") {}

  void ReadRunAttributes() const override { static_cast<void>(ReadGeometryLists()); }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, AT_LEAST)) return false;
    if (!ReadGeometryLists()) return false;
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
    long ho = 0, wo = 0;
    if (!RunPlane(inputs, outputs, &ho, &wo)) return false;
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
  bool ReadGeometryLists() const {
    std::vector<long> unused;
    for (const char* list : {"kernel_size", "pad_size", "stride"}) {
      if (!ReadAttribute(attrs_, list, &unused)) return false;
    }
    return true;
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
