// Checks a block list against the op it tiles: every transfer stays inside
// its tensor and moves exactly the bytes of the block's own extents, the
// output is written exactly once, and every block fits the RAM given to its
// tensors.
#pragma once

#include <string>

#include "tavcompiler/tiling.h"

namespace compiler_test {

// "" when the list passes, otherwise the first problem found. The op's
// transfers (`io`) describe whole tensors (the block list's source). The
// input is held to its RAM size; the second input and the output only when
// they have RAM banks and a RAM size. A block with dilation_h set reads its
// input in the runs of its first three transfers.
std::string CheckBlocks(const vorda::backend::BaseOpParam& op, const vorda::backend::IOData& io,
                        const vorda::backend::BlockList& blocks);

}  // namespace compiler_test
