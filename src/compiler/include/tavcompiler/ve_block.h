// Vector-engine tiling: the fit test, capacities, direction choice and the
// equal split with the engine's 128-byte RAM granule (VeBlock), its output
// adapters and two-pass blocking, and the ALU and floating-point reduction
// variants. An op's three operands (input, second input, output) are cut
// alike; a second input of extent 1 along a direction is broadcast.
#pragma once

#include <cstdint>
#include <memory>

#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

class VeBlock : public BaseBlock {
 public:
  VeBlock() : BaseBlock(32) {}

  // SetInputParam, then SetBlockType, SetBlockMaxCap, SetBlockDir, SetBlockParam.
  void InputAdapter(const BaseOpParam* param, const IOData& io, uint8_t pf);
  // SetBaseParam, then the engine hook SetVeParam.
  void SetInputParam(const BaseOpParam* param, const IOData& io, uint8_t pf);

  virtual void SetVeParam(const BaseOpParam* param);
  // 0 fits, 1 the input (or the output) does not fit, 2 the second input does not.
  void SetBlockType();
  // Slices per direction of the driving operand (and the output when it must
  // fit) that fit the RAM.
  void SetBlockMaxCap();
  virtual void SetBlockDir();
  virtual void SetBlockParam();
  virtual void AdjBlockSize();

  // BlockAlgCommon when the first direction blocks.
  void BlockAlgorithm();
  // AdjBlockSize, then out_list: the extent in blocks of in_size; along C the
  // last block is fitted to the RAM granule.
  void BlockAlgCommon();

  // The whole tiling of one op into block_list.
  template <typename T>
  void BlockingProcess(const T* param, const IOData& io, uint8_t pf);
  // The adapter of the first direction replaces `list`; other directions leave it.
  template <typename T>
  void OutputAdapter(const T* param, const IOData& io, BlockList& list);
  template <typename T>
  BlockList OutAdapterD(const T* param, const IOData& io) { return OutAdapterAlong(kDirD, param, io); }
  template <typename T>
  BlockList OutAdapterH(const T* param, const IOData& io) { return OutAdapterAlong(kDirH, param, io); }
  template <typename T>
  BlockList OutAdapterW(const T* param, const IOData& io) { return OutAdapterAlong(kDirW, param, io); }
  template <typename T>
  BlockList OutAdapterC(const T* param, const IOData& io) { return OutAdapterAlong(kDirC, param, io); }

 protected:
  // The operand that decides the split: the second input for block type 2.
  const BlockTensor& Driving() const { return base_.block_type == 2 ? base_.extra_input : base_.input; }
  // Cuts the block's record and transfers to one out_list item; `a` and `b`
  // are the running input and output positions along `dir`.
  void CutBlock(int32_t dir, const BlockOut& item, int64_t a, int64_t b, BlockOp& block) const;

 private:
  template <typename T>
  BlockList OutAdapterAlong(int32_t dir, const T* param, const IOData& io);
};

// ALU ops: blocks hold whole 128-byte units of output, and a whole multiple
// of the parallel factor of an input that stays on chip.
class AluBlock : public VeBlock {
 public:
  void AdjBlockSize() override;
};

// Floating-point reductions (and the reduction steps of softmax): split along
// H and then C, never along W or D.
class ReduceFPBlock : public VeBlock {
 public:
  void SetBlockDir() override;
  void AdjBlockSize() override;
};

// Floating-point bilinear resize: row blocks along H as the tensor-engine
// resize plans them, where an enlarging block makes no more output rows than
// the input RAM holds. Each block records its first output row (start_row)
// and the byte offset of its part of the 8-byte-per-row table (coeff_len).
class BilinearFPBlock : public VeBlock {
 public:
  // Tiles one resize into block_list (one pass, along H only).
  void BlockingProcess(const BilinearFPParam* param, const IOData& io, uint8_t pf);

  // Copies the two flags and sets the H and W scales.
  void SetVeParam(const BaseOpParam* param) override;

  // BlockAlgBilinear when the first direction blocks.
  void BlockAlgorithm();
  void BlockAlgBilinear();

  // H replaces `list` with OutAdapterH's blocks.
  void OutputAdapter(const BilinearFPParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterH(const BilinearFPParam* param, const IOData& io);

  bool align_corners = false;
  bool half_pixel = false;
};

// Floating-point grid sample: input 0 is the image, input 1 the grid (one
// row of sample positions per output row). Rows cut the grid and the output
// while every block reads the whole image (loaded once, by the first row
// block); channels cut image and output while every block reads the whole
// grid. Cut along D or C first, then refined along H or C.
class GridSampleFPBlock : public VeBlock {
 public:
  void BlockingProcess(const BaseOpParam* param, const IOData& io, uint8_t pf);

  void SetBlockDir() override;
  // H: a block's grid rows hold at most 32767 values; C: blocks of 32, 4 or 1.
  void AdjBlockSize() override;

  void OutputAdapter(const BaseOpParam* param, const IOData& io, BlockList& list);
  BlockList OutAdapterH(const BaseOpParam* param, const IOData& io);
  BlockList OutAdapterC(const BaseOpParam* param, const IOData& io);

 private:
  // Bytes of the whole grid of the record being tiled.
  int64_t GridBytes() const;
};

template <typename T>
BlockList VeBlock::OutAdapterAlong(int32_t dir, const T* param, const IOData& io) {
  BlockList result;
  int64_t a = 0;
  int64_t b = 0;
  for (const BlockOut& item : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    CutBlock(dir, item, a, b, *block);
    a += item.in_size;
    b += item.out_size;
    result.push_back(std::move(block));
  }
  return result;
}

template <typename T>
void VeBlock::OutputAdapter(const T* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirD: list = OutAdapterD(param, io); break;
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = OutAdapterW(param, io); break;
    case kDirC: list = OutAdapterC(param, io); break;
    default: break;
  }
}

template <typename T>
void VeBlock::BlockingProcess(const T* param, const IOData& io, uint8_t pf) {
  GuardBlocking([&] {
    const bool preset = base_.preset_shape != 0;
    if (preset) {
      CalBlockDir(base_.max_cap);
    } else {
      InputAdapter(param, io, pf);
    }
    const int32_t first = base_.first_dir;
    BlockList first_list;
    if (IsBlocking(first)) {
      if (preset) {
        SetOpParam(param);
        SetOutList(base_.max_cap, first);
      } else {
        BlockAlgorithm();
      }
      OutputAdapter(param, io, first_list);
    }
    const int32_t second = base_.second_dir;
    BlockList second_list;
    if (IsBlocking(first) && IsBlocking(second)) {
      second_list = RecutBlocks(first_list, [&](const BlockOp& block, BlockList& parts) {
        const T* rec = static_cast<const T*>(block.param.get());
        if (preset) {
          SetOpParam(rec);
          SetBlockDir();
          SetOutList(base_.max_cap, second);
        } else {
          InputAdapter(rec, block.io, pf);
          BlockAlgorithm();
        }
        OutputAdapter(rec, block.io, parts);
      });
    }
    TakeTwoPassResult(*this, first, second, first_list, second_list, param, io);
    PrtBlockList(block_list);
  });
}

}  // namespace backend
}  // namespace vorda
