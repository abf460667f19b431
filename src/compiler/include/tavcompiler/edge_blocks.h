// Tensor-engine tilings of the crop and pad ops: the op's extent along a
// direction changes only at its two edges, so every block keeps just the
// amounts that fall at its own edges; blocks that lie wholly in a removed
// part are dropped.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// Crop: amounts cut away before and after each direction. Open for
// derivation (the transpose tiling builds on it).
class CropBlock : public TeBlock {
 public:
  // Tiles one crop into block_list; without engine parameters, `pf` (its low
  // byte) is the channel granularity.
  void BlockingProcess(const CropParam* param, const CeVordaParam* engine, const IOData& io, int pf);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  void SetBlockParam() override;
  // Float data kept on chip: blocks of whole 128-byte units (and pf channels).
  void AdjBlockSize() override;
  // Output extent along the first direction: extent less both cuts.
  int GetOutShape(const HxShape& extents, const PadShape& cuts) const;

  BlockList OutAdapterD(const CropParam* param, const IOData& io);
  BlockList OutAdapterH(const CropParam* param, const IOData& io);
  BlockList OutAdapterW(const CropParam* param, const IOData& io);
  BlockList OutAdapterC(const CropParam* param, const IOData& io);
  void OutputAdapter(const CropParam* param, const IOData& io, BlockList& list);

 protected:
  BlockList OutAdapterAlong(int32_t dir, const CropParam* param, const IOData& io);
};

// Pad: amounts added before and after each direction (negative: removed).
class PadBlock : public TeBlock {
 public:
  void BlockingProcess(const PadParam* param, const CeVordaParam* engine, const IOData& io, int pf);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  // Whole slices of the input (and of the output when it has RAM banks).
  void SetBlockMaxCap() override;
  void SetBlockParam() override;
  // Output extent along the first direction: extent plus both amounts.
  int GetOutShape(const HxShape& extents, const PadShape& amounts) const;

  BlockList OutAdapterD(const PadParam* param, const IOData& io);
  BlockList OutAdapterH(const PadParam* param, const IOData& io);
  BlockList OutAdapterW(const PadParam* param, const IOData& io);
  BlockList OutAdapterC(const PadParam* param, const IOData& io);
  void OutputAdapter(const PadParam* param, const IOData& io, BlockList& list);

 private:
  BlockList OutAdapterAlong(int32_t dir, const PadParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
