// Register words shared by the bilinear-sampling ops of the tensor engine
// (ROI bilinear, bilinear resize, offset bilinear): four coefficients per
// output point in the coefficient buffer, the kernel and coefficient sizes,
// and the clamp to the input type's range; and the tail of the region walk
// that ROI bilinear and ROI pooling share.
#pragma once

#include <cstdint>

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

// Coefficient-buffer program (words 79 to 103) of the block `p` with P input
// and Q output channels per pass.
void SetSamplingCbuf(CeCSR& m, const ConvParam* p, int32_t P, int32_t Q, bool coeff_reuse);
// Kernel and stride (word 7), the processed size (word 8), the coefficient
// lines and buffer size (word 10) and the reuse flag.
void SetSamplingKernel(CeCSR& m, const ConvParam* p, int32_t P, bool coeff_reuse);
// Output zero points and the input type's largest value (words 104 to 107).
void SetSamplingClamp(CeCSR& m, const BaseOpParam* p);
// Words 57 and 60 to 73 of the region ops (ROI bilinear, ROI pooling): the
// input read as one run of `in_lines` lines, `points` output points written
// in `out_steps` channel steps of `out_groups` groups.
void SetRegionWalkTail(CeCSR& m, uint32_t in_lines, int32_t points, int32_t out_steps, uint32_t out_groups);

}  // namespace backend
}  // namespace vorda
