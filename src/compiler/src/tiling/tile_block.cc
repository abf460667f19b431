// Tile tiling: capacities and the direction rule.
#include "tavcompiler/tile_block.h"

namespace vorda {
namespace backend {

void TileBlock::SetBlockMaxCap() { base_.max_cap = InOutSliceCapacity(base_); }

// Only a direction with equal input and output extents can be cut, because a block then maps to
// the same range on both sides. D, H and W are tried in that order, and C comes last.
void TileBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  for (int32_t dir : {kDirD, kDirH, kDirW}) {
    if (ExtentAlong(b.input.shape, dir) != ExtentAlong(b.output.shape, dir)) continue;
    if (ExtentAlong(b.max_cap, dir) != 0) {
      b.first_dir = dir;
      return;
    }
    // Provisional: a later direction or the channel case may still replace it.
    b.first_dir = kDirInvalid;
  }
  if (b.input.shape.channel == b.output.shape.channel) {
    if (b.max_cap.channel == 0) {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("con not find valid direction blocking.");
    }
    // A channel block must hold at least pf channels.
    if (b.max_cap.channel < static_cast<int32_t>(b.pf)) {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("can not c blocking, base_.max_cap.channel:%d.", b.max_cap.channel);
    }
    b.first_dir = kDirC;
    return;
  }
  b.first_dir = kDirInvalid;
  VORDA_FATAL("con not find valid direction blocking.");
}

}  // namespace backend
}  // namespace vorda
