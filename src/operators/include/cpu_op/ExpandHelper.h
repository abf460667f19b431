// The broadcast families (Expand, ExpandAs, DynExpand, Tile, DynTile): the
// fill routine DoExpandFill over the broadcast walk, the two shape rules and
// the Run they share. An operator differs only in where its target comes
// from; Run fills output 0 after checking it against the derived shape.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/broadcast_walk.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

// Copies the elements [begin, end) of the output from their sources, one
// innermost row run at a time: a broadcast row repeats one value, a copied
// or tiled row is one or more contiguous copies.
template <typename T>
void ExpandRange(const BroadcastWalk& walk, const T* in, T* out, int64_t begin, int64_t end) {
  if (walk.Rank() == 0) {
    std::fill(out + begin, out + end, in[0]);
    return;
  }
  const int64_t last = walk.Rank() - 1;
  const int64_t d = walk.InDim(last);
  const int64_t s = walk.InStride(last);
  BroadcastCursor cursor(walk, begin);
  int64_t pos = begin;
  while (pos < end) {
    const int64_t run = std::min(end - pos, cursor.RowRemaining());
    const T* row = in + cursor.RowBase();
    if (d == 1) {
      std::fill(out + pos, out + pos + run, row[0]);
    } else {
      int64_t q = cursor.InnerInput();
      int64_t left = run;
      T* dst = out + pos;
      while (left > 0) {
        const int64_t piece = std::min(left, d - q);
        if (s == 1) {
          std::copy(row + q, row + q + piece, dst);
        } else {
          for (int64_t t = 0; t < piece; ++t) dst[t] = row[(q + t) * s];
        }
        dst += piece;
        left -= piece;
        q = 0;
      }
    }
    cursor.Advance(run);
    pos += run;
  }
}

// Fills out[0, count) with out[i] = in[walk source of i] (see
// broadcast_walk.h). From 5000 elements on the positions are split over the
// task pool of device. Contract: in_dims and out_strides positive when count
// is; the buffers do not overlap.
template <typename T>
void DoExpandFill(long count, const T* in, T* out, long rank, const long* in_dims, const long* in_strides,
                  const long* out_strides, unsigned int device) {
  if (count <= 0) return;
  const BroadcastWalk walk(rank, in_dims, in_strides, out_strides);
  RunChunks(static_cast<int>(device), count,
            [&walk, in, out](int64_t begin, int64_t end) { ExpandRange(walk, in, out, begin, end); });
}

// Expand's shape rule: the target aligned at the last dimension with the
// input; -1 stands for the input's own size, elsewhere the larger size wins.
// False (with a line) for every other negative size; Run refuses a target
// the input does not broadcast to.
bool ExpandShapeRule(const std::vector<long>& target, const std::vector<long>& in_shape, std::vector<long>* out,
                     const std::string& name);

// Tile's shape rule: input and counts aligned at their last entries, each
// output dimension the product, unmatched leading entries copied. False
// (with a line) for a negative count or a product beyond 63 bits.
bool TileShapeHelper(const std::vector<long>& in_shape, const std::vector<long>& repeats, std::vector<long>& out_shape,
                     const std::string& name);

// numpy's broadcast rule for an input against a target that is at least as
// long: every aligned input dimension is 1 or equal.
bool BroadcastsTo(const std::vector<long>& in_shape, const std::vector<long>& target);

// The Run of every broadcast family once the target is derived: the input
// broadcast (tile false: every input dimension 1 or equal to the output's) or
// tiled (tile true: every input dimension divides the output's) to output 0,
// which must have the target shape. True without writing when the output has
// no elements.
template <typename T>
bool ExpandInto(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs, const std::vector<long>& target,
                bool tile, const std::string& name) {
  if (!CheckInputData(inputs, 0, sizeof(T), name)) return false;
  if (!CheckOutputShape(outputs, 0, target, sizeof(T), name)) return false;
  const Tensor& in = inputs[0];
  Tensor& out = outputs[0];
  if (out.Size() == 0) return true;
  std::vector<long> in_dims = in.Shape();
  if (in_dims.size() > target.size()) {
    std::printf("%s : input %s has a higher rank than output %s!\n", name.c_str(), ShapeText(in_dims).c_str(),
                ShapeText(target).c_str());
    return false;
  }
  in_dims.insert(in_dims.begin(), target.size() - in_dims.size(), 1L);
  // Every output element has a source.
  for (size_t k = 0; k < target.size(); ++k) {
    const bool fits = in_dims[k] > 0 && (tile ? target[k] % in_dims[k] == 0 : (in_dims[k] == 1 || in_dims[k] == target[k]));
    if (!fits) {
      std::printf("%s : input %s does not fill output %s!\n", name.c_str(), ShapeText(in.Shape()).c_str(),
                  ShapeText(target).c_str());
      return false;
    }
  }
  const std::vector<long> in_strides = ComputeStrides(in_dims);
  const std::vector<long> out_strides = ComputeStrides(target);
  DoExpandFill<T>(out.Size(), static_cast<const T*>(in.VirPtr()), static_cast<T*>(out.VirPtr()),
                  static_cast<long>(target.size()), in_dims.data(), in_strides.data(), out_strides.data(),
                  static_cast<unsigned int>(in.DeviceId()));
  return true;
}

// The five broadcast families, which differ only in where the target comes
// from: "size" (Expand) or "repeats" (Tile), the shape of input 1 (ExpandAs)
// or the values of input 1 (DynExpand, DynTile: int16, int32 or int64, read
// flat). Run derives the target afresh and checks output 0 against it.
enum class BroadcastFamily { kExpand, kExpandAs, kDynExpand, kTile, kDynTile };

template <typename T, BroadcastFamily F>
class BroadcastOpPlugin : public AttributedOpPlugin {
  static constexpr bool kFromData = F == BroadcastFamily::kDynExpand || F == BroadcastFamily::kDynTile;
  static constexpr bool kTiles = F == BroadcastFamily::kTile || F == BroadcastFamily::kDynTile;
  static constexpr size_t kInputs = (F == BroadcastFamily::kExpand || F == BroadcastFamily::kTile) ? 1 : 2;

 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if constexpr (kFromData) {
      PrintNoStaticShapeRule(F == BroadcastFamily::kDynExpand ? "DynExpandOpImpl not support ShapeDerived"
                                                              : "DynTileOpImpl not support ShapeDerived");
      return false;
    } else {
      std::vector<long> target;
      if (in_shapes.size() < kInputs || !Derive(in_shapes[0], in_shapes[kInputs - 1], nullptr, &target)) return false;
      out_shapes.assign(1, target);
      return true;
    }
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != kInputs || (kFromData && inputs[1].CheckEmpty())) return false;
    std::vector<long> target;
    if (!Derive(inputs[0].Shape(), inputs[kInputs - 1].Shape(), &inputs[kInputs - 1], &target)) return false;
    out_shapes.assign(1, target);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, static_cast<int>(kInputs), name_, EXACTLY)) return false;
    std::vector<std::vector<long>> target;
    if (!DynamicShapeDerived(inputs, target)) return false;
    return ExpandInto<T>(inputs, outputs, target[0], kTiles, name_);
  }

 private:
  // in_shape: input 0's; last_shape and last: the last input's shape and
  // tensor (the tensor only where there is one).
  bool Derive(const std::vector<long>& in_shape, const std::vector<long>& last_shape, const Tensor* last,
              std::vector<long>* target) const {
    if constexpr (F == BroadcastFamily::kExpandAs) {
      *target = last_shape;
      return true;
    } else {
      std::vector<long> list;
      if constexpr (kFromData) {
        if (last == nullptr || !ReadIntegerTensor(*last, &list)) return false;
      } else {
        if (!ReadAttribute(attrs_, kTiles ? "repeats" : "size", &list)) return false;
      }
      return kTiles ? TileShapeHelper(in_shape, list, *target, name_) : ExpandShapeRule(list, in_shape, target, name_);
    }
  }
};

}  // namespace cpu_op
