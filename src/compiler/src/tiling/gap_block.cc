// Global-average-pool tiling, and the direction rule of the ops cut only
// along D or C.
#include "tavcompiler/te_op_blocks.h"

namespace vorda {
namespace backend {

void GapBlock::SetTeParam(const BaseOpParam*, bool flag) {
  te_flag = flag;
  // The engine flag's work takes channels in groups of 4.
  if (flag) base_.pf = 4;
}

void SetDepthOrChannelDir(BlockBase& b) {
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  if (b.output.shape.depth != 1 && b.max_cap.depth != 0) {
    b.first_dir = kDirD;
    return;
  }
  if (b.max_cap.channel >= static_cast<int32_t>(b.pf)) {
    b.first_dir = kDirC;
    return;
  }
  b.first_dir = kDirInvalid;
  VORDA_FATAL("con not find valid direction blocking.");
}

void GapBlock::SetBlockDir() { SetDepthOrChannelDir(base_); }

}  // namespace backend
}  // namespace vorda
