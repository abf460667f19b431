// Tensor-engine tiling of the ROI pooling op (plain and position-sensitive).
// An op that does not fit is first cropped to its region (the caller's
// record and transfers are edited in place); what still does not fit is cut
// along C, or along H in groups of output rows for the plain op.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

class RoiPoolBlock : public TeBlock {
 public:
  // Tiles one op into block_list; may crop *param and io to the region.
  void BlockingProcess(RoiPoolParam* param, const CeVordaParam* engine, IOData& io);
  void InputAdapter(RoiPoolParam* param, const CeVordaParam* engine, IOData& io);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  // The crop to the region and the capacities of what is left. It takes the
  // op, so it stands beside the base's step rather than replacing it.
  using TeBlock::SetBlockMaxCap;
  void SetBlockMaxCap(RoiPoolParam* param, IOData& io);
  void SetBlockDir() override;
  void SetBlockParam() override;
  // True when a position-sensitive block of `a` channels over `b` output
  // rows exceeds what the engine's buffers take.
  bool InputRestrictBase4(int a, int b, int c, float x) const;

  void BlockAlgorithm();
  // Plain op along H: groups of output rows with the input rows their bins cover.
  void BlockAlgRoiPool();
  // Position-sensitive op along C: whole output rows of channels per block.
  void BlockAlgPsRoiPool();

  void OutputAdapter(const RoiPoolParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterH(const RoiPoolParam* param, const IOData& io);
  BlockList OutAdapterC(const RoiPoolParam* param, const IOData& io);

  // The op's region as taken before any crop.
  float start_w = 0.0f;
  float start_h = 0.0f;
  float end_w = 0.0f;
  float end_h = 0.0f;
  int32_t roi_h = 0;     // whole rows of the region
  int32_t roi_w = 0;
  int32_t fit_rows = 0;  // input rows of one position-sensitive channel block
  bool is_psroipool = false;
  bool small_out_c = false;  // fewer output channels than pf
  bool roi_cropped = false;

 private:
  // The record's input extents clipped at the edges of the full input;
  // true when the height was clipped.
  bool EdgeClip(const RoiPoolParam& origin, HxShape& shape) const;
  // The input transfer of a cropped region: C channels per pixel, W pixels
  // per row, H rows, skipping the rest of each full-width row.
  void DescribeCrop(const HxShape& shape, DataInfo& info) const;
};

}  // namespace backend
}  // namespace vorda
