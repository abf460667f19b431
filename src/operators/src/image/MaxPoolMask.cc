// MaxPoolMask: for every window of a 2-D max pooling over a channel-last
// [N, H, W, C] input, the in-plane position h * W + w of the window's maximum
// as an int32 mask [N, Ho, Wo, C]. An empty clipped window gives r0 * W + c0.
#include <cstdio>
#include <limits>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/pool_window.h"

namespace cpu_op {

template <typename T>
class MaxPoolMaskOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    PoolGeometry g;
    std::vector<long> out;
    if (in_shapes.empty() || !Derive(in_shapes[0], &g, &out)) return false;
    out_shapes.assign(1, out);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 1 || inputs[0].CheckEmpty()) return false;
    return ShapeDerived({inputs[0].Shape()}, out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    PoolGeometry g;
    std::vector<long> out_shape;
    if (!Derive(inputs[0].Shape(), &g, &out_shape)) return false;
    if (!CheckInputData(inputs, 0, sizeof(T), name_) ||
        !CheckOutputShape(outputs, 0, out_shape, sizeof(int32_t), name_)) {
      return false;
    }
    // N or C of 0 gives no entries; a plane of H or W 0 (padding may still
    // give it windows) has only empty windows, whose entries read no input.
    if (outputs[0].Size() == 0) return true;
    MaxPoolMask(static_cast<const T*>(inputs[0].VirPtr()), inputs[0].Shape(), static_cast<int32_t*>(outputs[0].VirPtr()),
                out_shape, g, inputs[0].DeviceId());
    return true;
  }

 private:
  // Geometry and mask shape of a [N, H, W, C] input; "round_mode" absent or
  // 0 rounds the extents down.
  bool Derive(const std::vector<long>& in, PoolGeometry* g, std::vector<long>* out) const {
    if (in.size() != 4) {
      std::printf("%s : input should be 4D yet shape.size = %zu!\n", name_.c_str(), in.size());
      return false;
    }
    if (!ReadPoolGeometry(attrs_, "kernel_size", "pad_size", "stride", name_, g)) return false;
    long round_mode = 0;
    if (attrs_.find("round_mode") != attrs_.end() && !ReadAttribute(attrs_, "round_mode", &round_mode)) return false;
    // Mask entries are int32 positions inside one plane.
    long plane = 0;
    if (__builtin_mul_overflow(in[1], in[2], &plane) || plane > std::numeric_limits<int32_t>::max()) {
      std::printf("%s : a plane of %ld x %ld has positions beyond 32 bits!\n", name_.c_str(), in[1], in[2]);
      return false;
    }
    int64_t ho = 0, wo = 0;
    if (!PooledExtents(*g, in[1], in[2], round_mode != 0, name_, &ho, &wo)) return false;
    *out = {in[0], ho, wo, in[3]};
    return true;
  }

  // Split by output rows above 5000 mask entries.
  static void MaxPoolMask(const T* in, const std::vector<long>& in_shape, int32_t* mask, const std::vector<long>& out_shape,
                          const PoolGeometry& g, int device_id) {
    const int64_t n_images = in_shape[0], h = in_shape[1], w = in_shape[2], channels = in_shape[3];
    const int64_t ho = out_shape[1], wo = out_shape[2];
    auto rows = [&](int64_t first, int64_t end) {
      std::vector<T> best(static_cast<size_t>(channels));
      std::vector<int64_t> position(static_cast<size_t>(channels));
      for (int64_t oh = first; oh < end; ++oh) {
        for (int64_t ow = 0; ow < wo; ++ow) {
          const PoolWindow win = ClipWindow(g, oh, ow, h, w);
          for (int64_t n = 0; n < n_images; ++n) {
            int32_t* entry = mask + ((n * ho + oh) * wo + ow) * channels;
            if (win.Empty()) {
              std::fill(entry, entry + channels, static_cast<int32_t>(win.r0 * w + win.c0));
              continue;
            }
            SelectWindowMaxima(in + n * h * w * channels, w, channels, channels, win, best.data(), position.data());
            for (int64_t c = 0; c < channels; ++c) entry[c] = static_cast<int32_t>(position[c]);
          }
        }
      }
    };
    if (n_images * ho * wo * channels <= kSplitThreshold) {
      rows(0, ho);
    } else {
      RunChunks(device_id, ho, rows, 1);
    }
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(MaxPoolMask, MaxPoolMaskOpPlugin, ZN_TYPES_EIGHT, float)
