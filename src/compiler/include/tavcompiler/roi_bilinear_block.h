// Tiling of the ROI bilinear op: the input is cropped to the window of rows
// and columns the region's sampling positions touch, and a window that still
// does not fit is cut into blocks of output rows, each reading the window
// rows its rows interpolate between (never more than the row capacity).
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

class RoiBilinearBlock : public TeBlock {
 public:
  // Tiles one op into block_list; the crop rewrites `param` and `io`.
  void BlockingProcess(RoiBilinearParam* param, const CeVordaParam* engine, IOData& io);
  void InputAdapter(RoiBilinearParam* param, const CeVordaParam* engine, IOData& io);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  // The crop to the region's window and the row capacity of the window. It
  // takes the op, so it stands beside the base's step rather than replacing it.
  using TeBlock::SetBlockMaxCap;
  void SetBlockMaxCap(RoiBilinearParam* param, IOData& io);
  void SetBlockDir() override;

  // The window row of the upper row that output row `row` interpolates from.
  int GetStartLine(int row) const;

  void BlockAlgorithm();
  void BlockAlgRoiBilinear();

  BlockList OutAdapterH(const RoiBilinearParam* param, const IOData& io);
  void OutputAdapter(const RoiBilinearParam* param, const IOData& io, BlockList& list);

  // The region as loaded (before the crop rebases the record's corners).
  float start_w = 0.0f;
  float start_h = 0.0f;
  float end_w = 0.0f;
  float end_h = 0.0f;
  int32_t roi_h = 0;  // whole rows of the region
  int32_t roi_w = 0;  // whole columns of the region
  bool roi_cropped = false;

 private:
  // out_list for `rows` output rows per block.
  void PlanRows(int32_t rows);
};

}  // namespace backend
}  // namespace vorda
