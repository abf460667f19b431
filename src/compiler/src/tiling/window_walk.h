// The output-adapter walk of the sliding-window ops (convolution, pooling)
// along D, H or W: one block per out_list entry over the padded axis, with
// leading entries inside the front padding joined to the next one, the
// op's pads given to the edge blocks, and an early end where the input
// runs out.
#pragma once

#include <cstdint>
#include <memory>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

struct WindowWalkRule {
  // Front pad of a block that does not start inside the padding.
  int32_t front_default = 0;
  // A block left with no input along the axis makes no block.
  bool skip_empty = false;
};

// T is the op's record class (with `pad`); out_extent(rec) gives a block
// record's output extent along `dir` from its input extents and pads.
template <typename T, typename OutExtent>
BlockList WindowWalk(TeBlock& block, int32_t dir, const T* param, const IOData& io, const WindowWalkRule& rule,
                     OutExtent out_extent) {
  BlockList result;
  const std::vector<BlockOut>& list = block.out_list;
  const size_t n = list.size();
  if (n == 0) return result;
  const int32_t whole_in = ExtentAlong(block.base_.input.shape, dir);
  int rem_in = whole_in;
  int rem_out = ExtentAlong(block.base_.output.shape, dir);
  const int32_t pad_before = *BeforeAlong(block.pad, dir);
  const int32_t pad_after = *AfterAlong(block.pad, dir);
  // Leading entries that lie wholly in the front padding are joined to the
  // entry after them; joined is the joined size.
  int64_t joined = list[0].in_size;
  bool joining = false;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && joined <= pad_before) {
      joining = true;
      joined += int64_t{list[i + 1].in_size} - list[i].overlap;
      continue;
    }
    int32_t size = list[i].in_size;
    bool cut = false;
    int32_t after = 0;
    if (rem_in < 0) {
      cut = true;
      after = pad_after;
    } else if (rem_in < size && i + 1 != n) {
      // Fewer lines left than planned: this block takes them and the back
      // pad, and ends the walk.
      size = rem_in;
      cut = true;
      after = pad_after;
    } else {
      // The last block keeps the op's back pad, also when it is the first.
      if (i + 1 == n) after = pad_after;
      if (joining) size = static_cast<int32_t>(joined);
    }
    const int32_t front = rem_in > whole_in ? rem_in - whole_in : rule.front_default;
    // A block that starts inside the front padding reads from the first row;
    // counting from there, the next block starts where this one's step ends.
    if (rem_in > whole_in) rem_in = whole_in;
    auto made = std::make_shared<BlockOp>();
    made->CloneParam(param, io);
    T& rec = static_cast<T&>(*made->param);
    BlockPadParam bp;
    bp.is_first = i == 0 || joining;
    bp.is_last = i + 1 == n;
    bp.keep_size = cut;
    bp.before = front;
    bp.after = after;
    bp.size = size;
    const int32_t extent = dir == kDirD   ? block.SetPaddingD(rec.pad, bp)
                           : dir == kDirH ? block.SetPaddingH(rec.pad, bp)
                                          : block.SetPaddingW(rec.pad, bp);
    *MutableExtent(rec.input0.shape, dir) = extent;
    joining = false;
    if (extent == 0 && rule.skip_empty) continue;
    *MutableExtent(rec.output.shape, dir) = out_extent(rec);
    if (dir == kDirD) {
      block.SetDmaD(&rec, list[i].overlap, rem_in, rem_out, made->io);
    } else if (dir == kDirH) {
      block.SetDmaH(&rec, list[i].overlap, rem_in, rem_out, made->io);
    } else {
      block.SetDmaW(&rec, list[i].overlap, rem_in, rem_out, made->io);
    }
    if (ExtentAlong(rec.output.shape, dir) > 0) result.push_back(std::move(made));
    if (cut || rem_in < 0) break;
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
