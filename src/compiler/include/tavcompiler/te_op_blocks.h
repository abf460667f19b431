// Tensor-engine tilings of the bilinear resize (row blocks with their
// coefficient ranges), the global average pool (D or C) and the
// offset-bilinear op (D or C, with their table ranges).
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// Row blocks of a bilinear resize: each block makes the output rows its input
// rows support, and the next block restarts at the input row that the next
// output row needs. Open for derivation (nearest-neighbour resize).
class BilinearBlock : public TeBlock {
 public:
  // Tiles one resize into block_list (one pass, along H only).
  void BlockingProcess(const BilinearParam* param, const CeVordaParam* engine, const IOData& io);

  void SetTeParam(const BaseOpParam* param, bool flag) override;

  // BlockAlgUpsample when the first direction blocks.
  virtual void BlockAlgorithm();
  // out_list: {input rows, output rows, first output row, rows shared with the next block}.
  void BlockAlgUpsample();

  // H replaces `list` with OutAdapterH's blocks.
  void OutputAdapter(const BilinearParam* param, const IOData& io, BlockList& list);
  virtual BlockList OutAdapterH(const BilinearParam* param, const IOData& io);

  bool align_corners = false;  // sizes are taken as extent - 1
  bool half_pixel = false;

 protected:
  // The block of an op that is not cut: a copy of the record in the class
  // the derived tiling works on.
  virtual void CloneWhole(const BilinearParam* param, const IOData& io, BlockOp& block) const {
    block.CloneParam(param, io);
  }
};

// Nearest-neighbour resize: the bilinear row groups, each block a copy of
// the record (offsets included) with its rows and its first output row.
class ResizeNNBlock : public BilinearBlock {
 public:
  // A first direction other than H is refused (as for the bilinear resize).
  void BlockingProcess(const ResizeNNParam* param, const CeVordaParam* engine, const IOData& io) {
    BilinearBlock::BlockingProcess(param, engine, io);
  }
  BlockList OutAdapterH(const BilinearParam* param, const IOData& io) override;

 protected:
  void CloneWhole(const BilinearParam* param, const IOData& io, BlockOp& block) const override;
};

// Direction of ops cut only along D or C: D when the output has more than one
// slice and a slice fits, else C when pf channels fit, else the report.
void SetDepthOrChannelDir(BlockBase& b);

// Global average pool: a whole H x W plane is reduced, so only D or C is cut.
class GapBlock : public TeBlock {
 public:
  // An engine flag makes channel blocks multiples of 4.
  void SetTeParam(const BaseOpParam* param, bool flag) override;
  void SetBlockDir() override;
};

// Engine parameters of the offset-bilinear op; the tiling reads its
// tensor-engine part, the register image the coefficient reuse.
class OffsetBilinearVordaParam : public CeVordaParam {
 public:
  bool coeff_reuse = false;  // the whole output's coefficients stay in the buffer
};

// Offset bilinear: cut along D (input 1 with it) or C (every block keeps the
// whole input 1); each block carries the range of its part of the
// per-output-pixel table (four values of the output element size).
class OffsetBilinearBlock : public TeBlock {
 public:
  void BlockingProcess(const ConvParam* param, const OffsetBilinearVordaParam* engine, const IOData& io);

  void SetBlockDir() override;

  void OutputAdapter(const ConvParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterD(const ConvParam* param, const IOData& io);
  BlockList OutAdapterC(const ConvParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
