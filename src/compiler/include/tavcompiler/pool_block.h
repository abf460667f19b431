// Tiling of tensor-engine pooling ops: monotonic and global outputs, ceil or
// floor output extents, and the pads of a pooling fused behind a
// convolution whose tiling made the blocks.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// The window and step of a pooling op.
struct KrnlParam {
  HxShape kernel;
  HxShape stride;
};

class PoolBlock : public TeBlock {
 public:
  // An empty block_list: the normal two-pass tiling of `param`. Blocks
  // already there (a convolution's tiling, first_dir D or H): their pooling
  // pads, output extents and output transfers are rewritten.
  void BlockingProcess(const PoolParam* param, const CeVordaParam* engine, const IOData& io);
  void NormalBlockingProcess(const PoolParam* param, const CeVordaParam* engine, const IOData& io);
  void FuseBlockingProcess(const PoolParam* param, const CeVordaParam* engine);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  void SetBlockDir() override;

  // Output extent along the first direction; rounded up with ceil_mode.
  int GetOutShape(const HxShape& in, const KrnlParam& krnl, const PadShape& pad, bool ceil_mode) const;

  // The blocks of the first direction replace `out`; no direction leaves it.
  void OutputAdapter(const PoolParam* param, const IOData& io, BlockList& out);
  BlockList OutAdapterD(const PoolParam* param, const IOData& io);
  BlockList OutAdapterH(const PoolParam* param, const IOData& io);
  BlockList OutAdapterW(const PoolParam* param, const IOData& io);

  // 0 none; 1 and 2 a monotonic pooling running along W; 3 and 4 along H.
  int32_t monotonic_mode = 0;

 private:
  BlockList OutAdapterAxis(int32_t dir, const PoolParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
