// The block walk shared by the crop and pad tilings. Amounts are handled as
// "added" amounts: a pad amount as it is, a crop amount negated; a negative
// added amount is a removed part, which drops the blocks lying wholly in it.
#pragma once

#include <memory>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// One block per out_list entry along `dir` (entries wholly in a removed part
// and blocks with no output left out). `amounts` is the block's running
// state of the op's amounts (sign: +1 added, -1 removed amounts); `field`
// the record's PadShape of amounts.
template <typename Rec>
BlockList EdgeWalk(TeBlock& self, int32_t dir, const Rec* param, const IOData& io, PadShape& amounts,
                   PadShape Rec::*field, int32_t sign) {
  BlockList result;
  int in_pos = ExtentAlong(self.base_.input.shape, dir);
  int out_pos = ExtentAlong(self.base_.output.shape, dir);
  int32_t* before = BeforeAlong(amounts, dir);
  int32_t* after = AfterAlong(amounts, dir);
  if (sign * *after < 0) {
    int removed = -sign * *after;
    self.BlockOutPopBack(removed);
    *after = -sign * removed;
  }
  bool dropped = false;
  for (size_t i = 0; i < self.out_list.size(); ++i) {
    const BlockOut& e = self.out_list[i];
    if (sign * *before < 0) {
      int removed = -sign * *before;
      const bool whole = self.BlockOutPopFront(i, removed, dropped);
      *before = -sign * removed;
      if (whole) {
        in_pos -= e.in_size;
        continue;
      }
    }
    BlockPadParam bp;
    self.SetPadParam(i, *before, *after, dropped, bp);
    *before = 0;
    dropped = false;
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<Rec&>(*block->param);
    *MutableExtent(rec.input0.shape, dir) = e.in_size;
    *BeforeAlong(rec.*field, dir) = bp.before;
    *AfterAlong(rec.*field, dir) = bp.after;
    const int64_t out = int64_t{e.in_size} + sign * (int64_t{bp.before} + bp.after);
    *MutableExtent(rec.output.shape, dir) = static_cast<int32_t>(out);
    switch (dir) {
      case kDirD: self.SetDmaD(&rec, e.overlap, in_pos, out_pos, block->io); break;
      case kDirH: self.SetDmaH(&rec, e.overlap, in_pos, out_pos, block->io); break;
      case kDirW: self.SetDmaW(&rec, e.overlap, in_pos, out_pos, block->io); break;
      default: self.SetDmaC(&rec, e.overlap, in_pos, out_pos, block->io); break;
    }
    if (out > 0) result.push_back(std::move(block));
  }
  return result;
}

// The engine settings the tiling reads: a copy of `engine`, or the low byte
// of `pf` with the flag clear.
inline CeVordaParam EdgeEngine(const CeVordaParam* engine, int pf) {
  CeVordaParam e;
  if (engine != nullptr) {
    e.pf_out = engine->pf_out;
    e.te_flag = engine->te_flag;
  } else {
    e.pf_out = pf & 0xff;
  }
  return e;
}

// The preset-shape two-pass walk: max_cap holds the wanted block extents.
// The second pass cuts every block along the second direction, whose sizes
// it applies; the result rests on the directions of the first pass.
template <typename Block, typename Rec>
void PresetEdgeBlocking(Block& self, const Rec* param, const CeVordaParam& engine, const IOData& io) {
  self.CalBlockDir(self.base_.max_cap);
  const int32_t first = self.base_.first_dir;
  const int32_t second = self.base_.second_dir;
  BlockList first_list;
  if (TeBlock::IsBlocking(first)) {
    self.SetOpParam(param);
    self.SetTeParam(param, engine.te_flag);
    self.SetOutList(self.base_.max_cap, first);
    self.OutputAdapter(param, io, first_list);
  }
  BlockList second_list;
  if (TeBlock::IsBlocking(first) && TeBlock::IsBlocking(second)) {
    second_list = RecutBlocks(first_list, [&](const BlockOp& block, BlockList& parts) {
      const Rec* rec = static_cast<const Rec*>(block.param.get());
      self.SetOpParam(rec);
      self.SetTeParam(rec, engine.te_flag);
      self.SetOutList(self.base_.max_cap, second);
      self.base_.first_dir = second;
      self.OutputAdapter(rec, block.io, parts);
    });
  }
  TakeTwoPassResult(self, first, second, first_list, second_list, param, io);
}

// BlockingProcess of the crop and pad tilings: without engine parameters,
// the low byte of `pf` is the channel granularity; `normal(engine)` runs the
// two-pass tiling of the class.
template <typename Block, typename Rec, typename Normal>
void EdgeBlockingProcess(Block& self, const Rec* param, const CeVordaParam* engine, const IOData& io, int pf,
                         Normal normal) {
  const CeVordaParam e = EdgeEngine(engine, pf);
  if (self.base_.preset_shape != 0) {
    PresetEdgeBlocking(self, param, e, io);
  } else {
    normal(&e);
  }
  self.PrtBlockList(self.block_list);
}

}  // namespace backend
}  // namespace vorda
