// The placement of unpooling: values of N images of S slots and C channels
// (value (n, s, c) at values[(n * S + s) * C + c]) are written to output
// cells of a channel-last output of out_cells cells per image: value
// (n, s, c) goes to output element (n * out_cells + cell) * C + c, the cell
// named by the caller's locate step. Several values may name one element: the
// one placed last in slot order remains. Work is split by (image, channel)
// pairs, so no two chunks share an output element and every path gives the
// result of the serial loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <string>
#include <unordered_map>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/op_checks.h"
#include "opregister/tensor.h"
#include "opregister/value.h"

namespace cpu_op {

// The output height and width of the unpooling operators: "output_size"
// (at least two entries) wins; otherwise the first two int64 values of input
// 2 when there is one with elements. *found is false when neither exists.
// False (with a line) for a malformed source and for negative sizes.
bool UnpoolOutputSize(const std::unordered_map<std::string, Value>& attrs, const std::vector<Tensor>& inputs,
                      const std::string& name, bool* found, long* ho, long* wo);

// The shape side of the unpooling operators: the output is input 0's shape
// [N, ., ., C] with the plane of UnpoolOutputSize. tag names the operator in
// its messages ("MaxUnpoolOpImpl").
class UnpoolOpPlugin : public AttributedOpPlugin {
 public:
  explicit UnpoolOpPlugin(const char* tag) : tag_(tag) {}
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override;
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override;

 protected:
  // The rank-4 message and false for other shapes.
  bool CheckRank(const std::vector<long>& shape) const;
  // The output plane of a Run: "output_size", else input 2, else the
  // output's own plane (nothing else names one).
  bool RunPlane(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, long* ho, long* wo) const;

 private:
  const char* tag_;
};

// locate(n, s, c_begin, c_end, cells) writes the cell of each channel of
// [c_begin, c_end) to cells[c - c_begin]; a negative cell places nothing.
// Serial up to threshold values (N * S * C), split above.
template <typename T, typename Locate>
void PlaceIntoCells(int device_id, int64_t n_images, int64_t slots, int64_t channels, int64_t out_cells,
                    const T* values, T* out, Locate&& locate, int64_t threshold) {
  if (n_images <= 0 || slots <= 0 || channels <= 0) return;
  const int64_t pairs = n_images * channels;
  auto body = [&](int64_t begin, int64_t end) {
    std::vector<int64_t> cells(static_cast<size_t>(std::min(channels, end - begin)));
    for (int64_t n = begin / channels; n * channels < end; ++n) {
      const int64_t cb = std::max<int64_t>(begin - n * channels, 0);
      const int64_t ce = std::min(end - n * channels, channels);
      const T* image_values = values + n * slots * channels;
      T* image_out = out + n * out_cells * channels;
      for (int64_t s = 0; s < slots; ++s) {
        locate(n, s, cb, ce, cells.data());
        const T* slot_values = image_values + s * channels;
        for (int64_t c = cb; c < ce; ++c) {
          const int64_t cell = cells[c - cb];
          if (cell >= 0) image_out[cell * channels + c] = slot_values[c];
        }
      }
    }
  };
  if (n_images * slots * channels <= threshold) {
    body(0, pairs);
  } else {
    RunChunks(device_id, pairs, body, 1);
  }
}

}  // namespace cpu_op
