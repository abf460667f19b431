// The tiling core: blocks, the base tiling class with its state, and the
// tensor-engine tiling (fit test, capacities, direction choice, block sizes,
// per-block transfer steps, output adapters and the generic two-pass
// blocking). Op-specific tiling classes derive from TeBlock (or the vector
// engine's class) and override its virtual steps; they do not copy the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "tavcompiler/fatal.h"
#include "tavcompiler/op_param.h"
#include "tavcompiler/tiling_records.h"

namespace vorda {
namespace backend {

// One block of a block list: its own parameter record (of the op's own class)
// and its own transfers. The op-specific tilings set the four values after
// `io`; a block of one op kind never carries values of another.
struct BlockOp {
  std::shared_ptr<BaseOpParam> param;
  IOData io;
  bool row_split = false;
  int32_t start_row = 0;      // first output row of the block
  int64_t coeff_offset = 0;   // byte offset of the block's coefficients
  int32_t coeff_len = 0;      // byte length of the block's coefficients
  int32_t dilation_h = 0;     // dilation along H (valid-line convolution blocks)

  // param := a new T copied from `src` with CloneFrom; io := `src_io`.
  template <typename T>
  void CloneParam(const T* src, const IOData& src_io) {
    auto p = std::make_shared<T>();
    p->CloneFrom(src);
    param = std::move(p);
    io = src_io;
  }
};

using BlockList = std::vector<std::shared_ptr<BlockOp>>;

// Tiling state of one tensor.
struct BlockTensor {
  HxShape shape;       // extents of the record being tiled
  HxShape full_shape;  // extents of the first record given to the block object
  uint32_t dtype = 0;
  uint32_t ram_size = 0;  // on-chip RAM bytes for the tensor
  bool on_chip = false;   // not moved by DMA
};

// The tiling state (`base_`).
struct BlockBase {
  uint32_t preset_shape = 0;  // 1: max_cap holds the wanted block shape
  BlockTensor input;
  BlockTensor extra_input;
  BlockTensor output;
  bool output_must_fit = false;  // the output has RAM banks
  bool input_mode2 = false;      // an input has data_mode 2
  HxShape max_cap;               // units per direction that fit the RAM
  int32_t first_dir = kDirNone;
  int32_t second_dir = kDirNone;
  uint32_t block_type = 0;       // 0 fits, 1 blocking needed (2: vector engine)
  double scale_h = 1.0;
  double scale_w = 1.0;
  double scale_c = 1.0;
  // The current direction, loaded by the engine class's SetBlockParam.
  int32_t dir_stride = 1;
  int32_t dir_kernel = 1;
  int32_t dir_overlap = 0;
  int32_t in_size = 0;   // block size (input extent) along the direction
  int32_t extent = 0;    // padded input extent along the direction
  int32_t step_cut = 0;  // taken off the step between blocks (op-specific)
  int32_t extra = 0;     // op-specific per-direction value
  uint8_t pf = 0;        // parallel factor of the engine
};

// Base of every tiling class.
class BaseBlock {
 public:
  virtual ~BaseBlock() = default;

  // Loads the three tensors' extents and types; full_shape keeps the extents
  // of the first record it was given.
  void SetOpParam(const BaseOpParam* param);
  // Loads RAM sizes and flags from the transfer descriptions.
  void SetIOParam(const IOData& io);
  void SetBaseParam(const BaseOpParam* param, const IOData& io, uint8_t pf);
  // scale_h / scale_w: output over input (minus 1 each with align_corners).
  void GetBlockScale(bool align_corners);
  static bool IsBlocking(int32_t dir) { return dir != kDirNone && dir != kDirInvalid; }
  // Directions from a preset block shape (positive extents, order D, H, W, C).
  void CalBlockDir(const HxShape& shape);
  // out_list := the input extent along `dir` cut into pieces of shape's size.
  void SetOutList(const HxShape& shape, int32_t dir);
  // Diagnostic hooks; they print nothing.
  void PrtBlockList(const BlockList& list) const;
  void PrtBaseParam(int index, const HxInput& tensor, const DataInfo& info, const PadShape* pad) const;

  BlockBase base_;
  std::vector<BlockOut> out_list;
  BlockList block_list;

 protected:
  explicit BaseBlock(uint8_t engine_pf) { base_.pf = engine_pf; }
};

// Blocks (and so command records) one op may make. The blocks of a split
// fill the RAM given to the op's driving operand, at least one bank: the
// smallest is a vector-engine bank of 128 KiB of floats at parallel factor
// 1 (a cast's 32 KiB of one-byte input has a float output four times as
// large), and no tensor reaches 2 GiB (lengths are refused from 2^31), so
// 2^31 / 2^17 = 16384 blocks cover the largest op whose extents agree. A
// longer list comes from extents that do not, and would only spend minutes
// and memory on records that place transfers outside the tensors.
constexpr int64_t kMaxBlocks = 16384;

// Refuses a split into `count` blocks beyond kMaxBlocks (or below 0), before
// any block of it is made.
void RequireBlockCount(int64_t count);

// Runs one exported blocking process: the fatal report is the only failure
// that leaves it (running out of memory becomes one).
template <typename F>
void GuardBlocking(F&& run);

// The second pass of a two-pass tiling: `recut(block, parts)` cuts one
// block of the first list into `parts`; a block it leaves whole is kept as
// it is (its output must still be made).
template <typename Recut>
BlockList RecutBlocks(const BlockList& first_list, Recut recut) {
  BlockList second_list;
  for (const auto& block : first_list) {
    BlockList parts;
    recut(*block, parts);
    RequireBlockCount(static_cast<int64_t>(second_list.size()) + static_cast<int64_t>(parts.size()));
    if (parts.empty()) {
      second_list.push_back(block);
    } else {
      second_list.insert(second_list.end(), parts.begin(), parts.end());
    }
  }
  return second_list;
}

// The result of a two-pass tiling, decided on the directions of the first
// pass (a later pass that finds a block whole sets the first direction to
// 0, which must not undo the split of the op): the second list, the first,
// or one block of the whole op.
template <typename T>
void TakeTwoPassResult(BaseBlock& self, int32_t first, int32_t second, BlockList& first_list,
                       BlockList& second_list, const T* param, const IOData& io) {
  if (BaseBlock::IsBlocking(first)) {
    self.block_list = BaseBlock::IsBlocking(second) ? std::move(second_list) : std::move(first_list);
  } else {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    self.block_list.push_back(std::move(block));
  }
}

// Slices along each direction of `t` that fit its RAM: D slices, H rows
// over all D, W columns over all D and H, C planes (0 for an empty slice;
// 64-bit byte counts).
HxShape SliceCapacity(const BlockTensor& t);
// The input's, limited by the output's where the output must fit its RAM.
HxShape InOutSliceCapacity(const BlockBase& b);

// Tiling of tensor-engine ops.
class TeBlock : public BaseBlock {
 public:
  TeBlock() : BaseBlock(64) {}

  // SetInputParam, then SetBlockType, SetBlockMaxCap, SetBlockDir, SetBlockParam.
  void InputAdapter(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io);
  // SetBaseParam with the low byte of pf_out, then SetTeParam with te_flag.
  void SetInputParam(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io);

  virtual void SetTeParam(const BaseOpParam* param, bool flag);
  virtual void SetBlockType();
  virtual void SetBlockMaxCap();
  virtual void SetBlockDir();
  virtual void SetBlockParam();
  virtual void AdjBlockSize();

  // BlockAlgCommon when the first direction blocks.
  void BlockAlgorithm();
  // AdjBlockSize, then out_list: blocks of in_size stepping by
  // in_size - overlap - step_cut over the extent.
  void BlockAlgCommon();

  // Per-direction transfer step of one block: `block` is the block's record
  // with its extents set, `io` its own transfers; in_pos/out_pos start at the
  // input/output extent along the direction and count down.
  void SetDmaD(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io);
  void SetDmaH(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io);
  void SetDmaW(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io);
  void SetDmaC(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io);

  // Distribution of before/after amounts over the out_list entries.
  bool BlockOutPopFront(size_t index, int& before, bool& taken);
  void BlockOutPopBack(int& after);
  void SetPadParam(size_t index, int before, int after, bool taken, BlockPadParam& out) const;
  // Writes a block's amounts into `pad` and returns its remaining extent.
  int SetPaddingD(PadShape& pad, BlockPadParam bp) const;
  int SetPaddingH(PadShape& pad, BlockPadParam bp) const;
  int SetPaddingW(PadShape& pad, BlockPadParam bp) const;

  // One block per out_list entry along one direction; T is the class of the
  // record being tiled.
  template <typename T>
  BlockList OutAdapterD(const T* param, const IOData& io) { return OutAdapterAlong(kDirD, param, io); }
  template <typename T>
  BlockList OutAdapterH(const T* param, const IOData& io) { return OutAdapterAlong(kDirH, param, io); }
  template <typename T>
  BlockList OutAdapterW(const T* param, const IOData& io) { return OutAdapterAlong(kDirW, param, io); }
  template <typename T>
  BlockList OutAdapterC(const T* param, const IOData& io) { return OutAdapterAlong(kDirC, param, io); }

  // The adapter of the first direction replaces `list`; no direction leaves it.
  template <typename T>
  void OutputAdapter(const T* param, const IOData& io, BlockList& list);

  // The whole tiling of one op into block_list: input stage, split along the
  // first direction, then every block again along the second.
  template <typename T>
  void NormalBlockingProcess(const T* param, const CeVordaParam* engine, const IOData& io) {
    GuardBlocking([&] { TwoPassBlocking(*this, param, engine, io); });
  }

  bool te_flag = false;
  HxShape kernel{1, 1, 1, 1};
  HxShape stride{1, 1, 1, 1};
  PadShape pad;
  HxShape overlap{0, 0, 0, 0};

 protected:
  // The transfer step of `dir`.
  void SetDmaAlong(int32_t dir, const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io);
  // Moves one tensor's transfer to the block: `whole` is the tiled record's
  // extents, `part` the block's tensor, `pos` the running position.
  void StepTransfer(int32_t dir, const HxShape& whole, const HxInput& part, int pos, DataInfo& info) const;
  // Refuses a blocking direction whose split made no block.
  void RequireBlocks(const BlockList& list) const;
  // Refuses a split whose step between blocks does not advance, or whose
  // blocks are smaller than the kernel along the direction.
  void RequireStep(int32_t in_size, int64_t step) const;

  // NormalBlockingProcess with the block algorithm and output adapter of
  // `self`'s own class (an op class hides TeBlock's with its own).
  template <typename Block, typename T>
  static void TwoPassBlocking(Block& self, const T* param, const CeVordaParam* engine, const IOData& io);
  // One pass of `self`'s own class into its block_list: the blocks along
  // the first direction, or else the op whole as one block, which
  // `whole(block)` completes after its parameters are cloned.
  template <typename Block, typename T, typename Engine, typename Io, typename Whole>
  static void OnePassBlocking(Block& self, T* param, const Engine* engine, Io& io, Whole whole);

 private:
  template <typename T>
  BlockList OutAdapterAlong(int32_t dir, const T* param, const IOData& io);
};

template <typename T>
BlockList TeBlock::OutAdapterAlong(int32_t dir, const T* param, const IOData& io) {
  BlockList result;
  int in_pos = ExtentAlong(base_.input.shape, dir);
  int out_pos = ExtentAlong(base_.output.shape, dir);
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    BaseOpParam& rec = *block->param;
    *MutableExtent(rec.input0.shape, dir) = e.in_size;
    // A second input of extent 1 along the direction is broadcast: it stays whole.
    if (ExtentAlong(rec.input1.shape, dir) > 1) *MutableExtent(rec.input1.shape, dir) = e.in_size;
    *MutableExtent(rec.output.shape, dir) = e.out_size;
    SetDmaAlong(dir, &rec, e.overlap, in_pos, out_pos, block->io);
    result.push_back(std::move(block));
  }
  return result;
}

template <typename T>
void TeBlock::OutputAdapter(const T* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirD: list = OutAdapterD(param, io); break;
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = OutAdapterW(param, io); break;
    case kDirC: list = OutAdapterC(param, io); break;
    default: break;
  }
}

template <typename Block, typename T>
void TeBlock::TwoPassBlocking(Block& self, const T* param, const CeVordaParam* engine, const IOData& io) {
  BlockList first_list;
  BlockList second_list;
  self.InputAdapter(param, engine, io);
  const int32_t first = self.base_.first_dir;
  if (IsBlocking(first)) {
    self.BlockAlgorithm();
    self.OutputAdapter(param, io, first_list);
    self.RequireBlocks(first_list);
  }
  const int32_t second = self.base_.second_dir;
  if (IsBlocking(first) && IsBlocking(second)) {
    second_list = RecutBlocks(first_list, [&](const BlockOp& block, BlockList& parts) {
      const T* block_param = static_cast<const T*>(block.param.get());
      self.InputAdapter(block_param, engine, block.io);
      if (IsBlocking(self.base_.first_dir)) {
        self.BlockAlgorithm();
        self.OutputAdapter(block_param, block.io, parts);
        self.RequireBlocks(parts);
      }
    });
  }
  TakeTwoPassResult(self, first, second, first_list, second_list, param, io);
}

template <typename Block, typename T, typename Engine, typename Io, typename Whole>
void TeBlock::OnePassBlocking(Block& self, T* param, const Engine* engine, Io& io, Whole whole) {
  self.InputAdapter(param, engine, io);
  if (IsBlocking(self.base_.first_dir)) {
    self.BlockAlgorithm();
    self.OutputAdapter(param, io, self.block_list);
    self.RequireBlocks(self.block_list);
  } else {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    whole(*block);
    self.block_list.push_back(std::move(block));
  }
}

template <typename F>
void GuardBlocking(F&& run) {
  try {
    run();
  } catch (const CompileError&) {
    throw;
  } catch (const std::bad_alloc&) {
    VORDA_FATAL("out of memory while tiling the op.");
  } catch (const std::exception& e) {
    VORDA_FATAL("tiling failed: %s", e.what());
  }
}

}  // namespace backend
}  // namespace vorda
