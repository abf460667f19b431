// IndexMaxUnPool2D: the pooled values of input 0 ([N, Hp, Wp, C]) written
// back to where the maximum of each pooling window of input 1 ([N, H, W, C],
// the tensor the pooling ran over) lies; every other output element holds
// "zp". The output plane ([N, Ho, Wo, C], Ho >= H, Wo >= W) comes from
// "output_size" or from the two int64 values of input 2.
#include <cstdio>

#include "cpu_op/fill.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/pool_window.h"
#include "cpu_op/unpool_place.h"

namespace cpu_op {

template <typename T>
class IndexMaxUnPool2DOpPlugin : public UnpoolOpPlugin {
 public:
  IndexMaxUnPool2DOpPlugin() : UnpoolOpPlugin("IndexMaxUnPool2DOp") {}

  void ReadRunAttributes() const override {
    long zp = 0, round_mode = 0;
    std::vector<long> lists[6];
    static_cast<void>(ReadZeroPoint(&zp));
    static_cast<void>(ReadIndexLists(lists, &round_mode));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, AT_LEAST)) return false;
    long zp = 0;
    if (!ReadZeroPoint(&zp)) return false;
    PoolGeometry g;
    if (!ReadPoolGeometry(attrs_, "kernel_size", "pad_size", "stride", name_, &g)) return false;
    std::vector<long> lists[6];
    long round_mode = 0;
    if (!ReadIndexLists(lists, &round_mode)) return false;
    if (lists[0] != lists[1] || lists[2] != lists[3] || lists[4] != lists[5]) {
      std::printf("IndexMaxUnPool2DOp param error!\n");
      return false;
    }
    const Tensor& source = inputs[1];
    const std::vector<long>& s = source.Shape();
    if (s.size() != 4) {
      std::printf("%s : input 1 should be 4D yet shape.size = %zu!\n", name_.c_str(), s.size());
      return false;
    }
    int64_t hp = 0, wp = 0;
    if (!PooledExtents(g, s[1], s[2], round_mode != 0, name_, &hp, &wp)) return false;
    long pooled = 0;
    if (!ShapeCount({s[0], hp, wp, s[3]}, &pooled) || inputs[0].Size() != pooled) {
      std::printf("%s : input 0 holds %ld elements, the pooled shape %s needs %ld!\n", name_.c_str(), inputs[0].Size(),
                  ShapeText({s[0], hp, wp, s[3]}).c_str(), pooled);
      return false;
    }
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckInputData(inputs, 1, sizeof(T), name_)) return false;
    // The output plane covers input 1's and has its batch and channels.
    long ho = 0, wo = 0;
    if (!RunPlane(inputs, outputs, &ho, &wo)) return false;
    if (ho < s[1] || wo < s[2]) {
      std::printf("%s : output plane %ld x %ld is smaller than input 1's %ld x %ld!\n", name_.c_str(), ho, wo, s[1],
                  s[2]);
      return false;
    }
    if (!CheckOutputShape(outputs, 0, {s[0], ho, wo, s[3]}, sizeof(T), name_)) return false;
    Tensor& out = outputs[0];
    T* out_data = static_cast<T*>(out.VirPtr());
    FillChunked(source.DeviceId(), out_data, out.Size(), static_cast<T>(zp), kSplitThreshold + 1);
    if (source.Size() == 0) return true;
    const T* image = static_cast<const T*>(source.VirPtr());
    const int64_t h = s[1], w = s[2], channels = s[3];
    // Windows whose clipped start lies outside the plane place nothing; an
    // empty window inside it places at its start.
    auto locate = [&](int64_t n, int64_t slot, int64_t cb, int64_t ce, int64_t* cells) {
      const PoolWindow win = ClipWindow(g, slot / wp, slot % wp, h, w);
      if (!win.StartsInside(h, w)) {
        std::fill(cells, cells + (ce - cb), int64_t{-1});
        return;
      }
      if (win.Empty()) {
        std::fill(cells, cells + (ce - cb), win.r0 * wo + win.c0);
        return;
      }
      SelectWindowMaxima(image + n * h * w * channels + cb, w, channels, ce - cb, win, BestScratch(ce - cb), cells);
      for (int64_t k = 0; k < ce - cb; ++k) cells[k] = cells[k] / w * wo + cells[k] % w;
    };
    PlaceIntoCells(source.DeviceId(), s[0], hp * wp, channels, ho * wo, static_cast<const T*>(inputs[0].VirPtr()),
                   out_data, locate, kSplitThreshold);
    return true;
  }

 private:
  bool ReadZeroPoint(long* zp) const { return ReadAttribute(attrs_, "zp", zp); }
  // The geometry lists and their index_ twins in the order kernel_size,
  // index_kernel_size, pad_size, index_pad_size, stride, index_stride, and
  // index_round_mode (absent: 0).
  bool ReadIndexLists(std::vector<long> lists[6], long* round_mode) const {
    const char* names[6] = {"kernel_size", "index_kernel_size", "pad_size", "index_pad_size", "stride", "index_stride"};
    for (int i = 0; i < 6; ++i) {
      if (!ReadAttribute(attrs_, names[i], &lists[i])) return false;
    }
    return attrs_.find("index_round_mode") == attrs_.end() || ReadAttribute(attrs_, "index_round_mode", round_mode);
  }
  // One scratch row per thread for the window maxima.
  static T* BestScratch(int64_t count) {
    thread_local std::vector<T> scratch;
    if (static_cast<int64_t>(scratch.size()) < count) scratch.resize(static_cast<size_t>(count));
    return scratch.data();
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(IndexMaxUnPool2D, IndexMaxUnPool2DOpPlugin, ZN_TYPES_EIGHT, float)
