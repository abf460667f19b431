// Row plan of a bilinear resize along H, shared by the tensor-engine and the
// vector-engine tilings: output rows are mapped back to the input rows they
// read with integer arithmetic; each block makes the output rows its input
// rows support, and the next block restarts at the input row that the next
// output row needs.
#pragma once

#include <cstdint>
#include <vector>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

struct BilinearRowPlan {
  int32_t in_h = 0;    // input rows of the op
  int32_t out_h = 0;   // output rows of the op
  bool align_corners = false;
  bool half_pixel = false;
  int64_t extent = 0;  // input rows to cover
  int32_t in_size = 0; // planned input rows per block
  // Most output rows a block may make when the resize enlarges; negative:
  // no limit. A block over it gives up input rows, down to one.
  int64_t max_out_rows = -1;
};

// The plan of the block state's op along H (no output-row limit).
inline BilinearRowPlan RowPlanOf(const BlockBase& b, bool align_corners, bool half_pixel) {
  BilinearRowPlan plan;
  plan.in_h = b.input.shape.height;
  plan.out_h = b.output.shape.height;
  plan.align_corners = align_corners;
  plan.half_pixel = half_pixel;
  plan.extent = b.extent;
  plan.in_size = b.in_size;
  return plan;
}

// out_list := {input rows, output rows, first output row, input rows shared
// with the next block} per block.
void PlanBilinearRows(const BilinearRowPlan& plan, std::vector<BlockOut>& out_list);

}  // namespace backend
}  // namespace vorda
