// Tensor-engine tiling of the transpose op. The output of each block is
// placed where its part of the permuted tensor lies; types 1 and 2 (K and V
// coefficient layouts) are cut along H or W only, 3 (HW) along D, H or W,
// 4 (WC) along any direction with the crop amounts at its edges, 5 (HWWC)
// along D or H.
#pragma once

#include <cstdint>

#include "tavcompiler/edge_blocks.h"

namespace vorda {
namespace backend {

class TransposeBlock : public CropBlock {
 public:
  // Tiles one transpose into block_list; without engine parameters, `pf`
  // (its low byte) is the parallel factor.
  void BlockingProcess(const TransposeParam* param, const CeVordaParam* engine, const IOData& io, int pf);

  // The engine flag and the type; the record's crop amounts stay with the
  // record (the WC blocks apply those the block object holds in `pad`).
  void SetTeParam(const BaseOpParam* param, bool flag) override;
  void SetBlockDir() override;
  void AdjBlockSize() override;

  void OutputAdapter(const TransposeParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterH(const TransposeParam* param, const IOData& io);
  BlockList OutAdapterW(const TransposeParam* param, const IOData& io);
  BlockList OutAdapterC(const TransposeParam* param, const IOData& io);

  // Each appends one block per out_list item (the WC ones leave out items
  // lying wholly in a crop amount).
  void HBlockTransposeHW(const TransposeParam* param, const IOData& io, BlockList& list);
  void WBlockTransposeHW(const TransposeParam* param, const IOData& io, BlockList& list);
  void HBlockTransposeCoeff(const TransposeParam* param, const IOData& io, BlockList& list);
  void WBlockTransposeCoeff(const TransposeParam* param, const IOData& io, BlockList& list);
  void HBlockTransposeHWWC(const TransposeParam* param, const IOData& io, BlockList& list);
  void HBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list);
  void WBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list);
  void CBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list);

  uint32_t transpose_type = 0;

 private:
  // The walk of the plain generators: edit(record, block io, e, e', p, q)
  // for each item with the running input and output positions.
  template <typename Edit>
  void PlainWalk(const TransposeParam* param, const IOData& io, BlockList& list, Edit edit);
  // The walk of the WC generators along `dir` with the crop amounts in pad.
  template <typename Edit>
  void CropWalk(int32_t dir, const TransposeParam* param, const IOData& io, BlockList& list, Edit edit);
};

}  // namespace backend
}  // namespace vorda
