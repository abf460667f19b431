// Filling an op's parameter record from the run-time parameters and data
// layers of one dynamic call, and the layer reads that go with it. Every
// malformed input (missing layers, extents below 1, reads past a layer's
// data) is a report (CompileError), never a wild read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavcompiler/dyn_front.h"
#include "tavcompiler/op_param.h"

namespace vorda {
namespace backend {

// The layer at `index` of `list`; a report when the list is shorter or the
// entry is empty. `what` names the list in the report.
const zndriver::HXLayer& LayerAt(const LayerList& list, size_t index, const char* what);

// Folds a layer's shape into D, H, W, C: C the last extent, W and H the two
// before it, D the product of the rest; missing extents are 1. An extent
// below 1 or a product above 2^31 - 1 is a report.
HxShape FoldShape(const zndriver::HXLayer& layer);

// Host address of `bytes` bytes of the layer's data; a report without a host
// address or when dataSize_ does not cover them.
const void* LayerBytes(const zndriver::HXLayer& layer, size_t bytes);

// Record element type of a fixed-point op's tensors: 2 for a 16-bit
// unsigned input layer, else 1.
uint32_t FixedPointDType(const zndriver::HXLayer& input);

void DynInit(AluParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs);
void DynInit(BilinearFPParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(CastParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(ConvParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(LutParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs, const LayerList& outputs);
void DynInit(PoolParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(ReduceFPParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(RoiBilinearParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);
void DynInit(SoftMaxParam& p, const zndriver::VORDADynamicParam& param, const LayerList& inputs,
             const LayerList& outputs);

// Refuses an op whose output extents do not follow from its input extents
// and attributes (and a convolution or pooling window below 1), after
// DynInit: every block's transfers are placed by these extents, so a
// disagreement would move them outside the tensors. The op fronts call it
// between DynInit and the preparation.
void RequireAgreement(const AluParam& p);
void RequireAgreement(const BilinearFPParam& p);
void RequireAgreement(const CastParam& p);
void RequireAgreement(const ConvParam& p);
void RequireAgreement(const LutParam& p);
void RequireAgreement(const PoolParam& p);
void RequireAgreement(const ReduceFPParam& p);
void RequireAgreement(const RoiBilinearParam& p);
void RequireAgreement(const SoftMaxParam& p);

}  // namespace backend
}  // namespace vorda
