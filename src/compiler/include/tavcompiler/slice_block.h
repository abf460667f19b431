// Tensor-engine tilings of the slice op (a strided crop along D, H, W and C)
// and of the cyclic pad, which shares the slice record and its capacities.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// Refuses a slice (or cyclic pad) record with a begin below 0 or a step
// below 1: its transfers would start before the input (and a cyclic pad's
// wrapped blocks run past the output), or it would take no element.
void RequireSliceRecord(const SliceParam& p);

// Slice tiling. The block's stride per direction holds the slice steps and
// its before-padding the slice begins; a direction whose step is 2 or more
// is only cut along H, in blocks that are whole multiples of the step.
class SliceBlock : public TeBlock {
 public:
  // Tiles one slice into block_list (first direction, then the second).
  void BlockingProcess(const SliceParam* param, const CeVordaParam* engine, const IOData& io);

  void SetTeParam(const BaseOpParam* param, bool flag) override;
  // Slices along each direction that fit the input RAM.
  void SetBlockMaxCap() override;
  void SetBlockDir() override;
  void SetBlockParam() override;

  // The adapter of the first direction replaces `list`; no direction leaves it.
  virtual void OutputAdapter(const SliceParam* param, const IOData& io, BlockList& list);
  // H blocks that keep the step pattern across their borders.
  BlockList OutAdapterH(const SliceParam* param, const IOData& io);

  bool h_step_split = false;  // cut along H although the H step is 2 or more
  bool w_step_split = false;  // the cyclic pad's W flag
};

// Cyclic pad: the before amounts of the slice record are cyclic offsets. A
// direction with an offset is cut only when nothing else fits (H when D is
// 1, else W when H is 1); its blocks then cover the input from the offset
// to the end and then from 0 up to the offset. h_step_split and
// w_step_split mark such a cut of H or W.
class CyclePadBlock : public SliceBlock {
 public:
  void SetBlockDir() override;
  void SetBlockParam() override;

  void OutputAdapter(const SliceParam* param, const IOData& io, BlockList& list) override;
  BlockList OutAdapterH(const SliceParam* param, const IOData& io);
  BlockList OutAdapterW(const SliceParam* param, const IOData& io);

 private:
  BlockList OutAdapterWrapped(int32_t dir, const SliceParam* param, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
