// Tiling of the MSA convolution: cut along W first and H second, sized by the
// whole input columns and rows that fit the input RAM; width blocks of
// narrow tensors hold a whole multiple of pf elements per row.
#pragma once

#include "tavcompiler/conv_block.h"

namespace vorda {
namespace backend {

class MSAConvBlock : public ConvBlock {
 public:
  void BlockingProcess(const MSAConvParam* param, const CeVordaParam* engine, const IOData& io);

  void SetBlockMaxCap() override;
  void SetBlockDir() override;

  void OutputAdapter(const MSAConvParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterW(const MSAConvParam* param, const IOData& io);
  BlockList OutAdapterH(const MSAConvParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
