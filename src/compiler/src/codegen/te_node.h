// The per-block step of a tensor-engine node shared by the convolution,
// pooling and ROI bilinear code generators: the block's image is handed to
// the node builder, its transfers aligned to 512 bits and its record added.
#pragma once

#include "tavcompiler/cmd_generator.h"
#include "tavcompiler/node_builder.h"
#include "tavcompiler/reg_map.h"
#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// What a block's record takes besides the block and its image.
struct TeRecordArgs {
  Parallelism pf;
  HxMemory<unsigned char>* freg = nullptr;
  NetParamData<unsigned char>* coeff = nullptr;
  NetParamData<unsigned char>* bias = nullptr;
  bool coeff_resident = false;
  unsigned long coeff_base = 0;
  int coeff_len = 0;
};

// The builder keeps the image until Finish, so a later rejected block
// frees it with the others.
inline void AppendTeBlock(NodeBuilder& node, BlockOp& block, HxMemory<unsigned char>& image,
                          const TeRecordArgs& args) {
  node.HandOver(image);
  GlobalInterface::AlignDmaLen(block.io.input, block.param->input0, 512, false);
  GlobalInterface::AlignDmaLen(block.io.output, block.param->output, 512, false);
  node.AddTe(block.param.get(), block.io, args.pf, &image, nullptr, args.freg, args.coeff, args.bias,
             args.coeff_resident, false, false, args.coeff_base, args.coeff_len);
}

}  // namespace backend
}  // namespace vorda
