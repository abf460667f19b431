// Tensor-engine tiling of the tile op, which repeats its input along some
// axes: it is cut only along a direction whose input and output extents are
// equal, never along a repeated one. It runs through the generic blocking
// (NormalBlockingProcess) on a plain record.
#pragma once

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

class TileBlock : public TeBlock {
 public:
  // Whole slices of the input (and of the output when it must fit its RAM).
  void SetBlockMaxCap() override;
  // D, H, W, C: the first unrepeated direction with room (C: pf channels).
  void SetBlockDir() override;
};

}  // namespace backend
}  // namespace vorda
