// Tensor-engine tiling core: fit test, capacity per direction, direction
// choice, block sizes, per-block transfer steps and before/after amounts.
// Extent products wrap like the die's 32-bit multiply; byte counts, addresses
// and fit tests are 64-bit.
#include <climits>
#include <cmath>

#include "common/die_arith.h"
#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

namespace {

uint32_t U32(int32_t v) { return static_cast<uint32_t>(v); }
// Sign-extended, then wrapping: a 64-bit byte or address term.
uint64_t U64(int64_t v) { return static_cast<uint64_t>(v); }

// Signed overflow is undefined in C++, so the product is formed in unsigned arithmetic and cast
// back. WrapAdd and WrapSub do the same.
int32_t WrapMul(int32_t a, int32_t b) { return static_cast<int32_t>(U32(a) * U32(b)); }
int32_t WrapAdd(int32_t a, int32_t b) { return static_cast<int32_t>(U32(a) + U32(b)); }
int32_t WrapSub(int32_t a, int32_t b) { return static_cast<int32_t>(U32(a) - U32(b)); }

// Bytes of a tensor; saturates instead of wrapping so that a huge tensor
// never looks small enough to fit.
int64_t TensorBytes(const HxShape& s, int elem_size) {
  const int64_t factors[5] = {s.depth, s.height, s.width, s.channel, elem_size};
  int64_t bytes = 1;
  for (int64_t f : factors) {
    int64_t next = 0;
    // The signs of the two factors give the sign of the true product, so the result saturates
    // towards the correct end. Neither factor can be zero here, because a zero product does not
    // overflow.
    if (__builtin_mul_overflow(bytes, f, &next)) return (bytes < 0) != (f < 0) ? INT64_MIN : INT64_MAX;
    bytes = next;
  }
  return bytes;
}

// Writes one block's amounts into pad and returns its extent along dir. A first block leaves
// before as pad holds it, a last block leaves after, and both values still count in the result. A
// block that is both first and last takes the first branch. For a last block with size 10,
// bp.before 2 and a pad after of 1, base is 12: keep_size returns 12, otherwise 12 - 2 - 1 = 9.
int SetPaddingAlong(int32_t dir, PadShape& pad, const BlockPadParam& bp) {
  int32_t& before = *BeforeAlong(pad, dir);
  int32_t& after = *AfterAlong(pad, dir);
  int32_t base;
  if (bp.is_first) {
    after = bp.after;
    base = bp.size;
  } else if (bp.is_last) {
    before = bp.before;
    base = WrapAdd(bp.size, bp.before);
  } else {
    before = bp.before;
    after = bp.after;
    base = bp.size;
  }
  return bp.keep_size ? base : WrapSub(WrapSub(base, before), after);
}

}  // namespace

// The order is fixed by what each step reads. The block type needs the RAM sizes and shapes, the
// direction needs the type and the capacities, and SetBlockParam copies the capacity last because
// SetBlockDir may raise it to the kernel extent.
void TeBlock::InputAdapter(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io) {
  SetInputParam(param, engine, io);
  SetBlockType();
  SetBlockMaxCap();
  SetBlockDir();
  SetBlockParam();
}

void TeBlock::SetInputParam(const BaseOpParam* param, const CeVordaParam* engine, const IOData& io) {
  // Only the low 8 bits of pf_out are kept.
  SetBaseParam(param, io, static_cast<uint8_t>(engine->pf_out & 0xff));
  SetTeParam(param, engine->te_flag);
}

void TeBlock::SetTeParam(const BaseOpParam*, bool flag) { te_flag = flag; }

// Decides whether the op must be split: 1 asks for blocks, 0 leaves it whole. An input larger than
// its RAM forces a split, while an output larger than its RAM does so only when output_must_fit is
// set.
void TeBlock::SetBlockType() {
  if (base_.input.ram_size == 0) VORDA_FATAL("please check input ram alloc status.");
  const int64_t in_bytes = TensorBytes(base_.input.shape, SizeofDType(base_.input.dtype));
  const int64_t out_bytes = TensorBytes(base_.output.shape, SizeofDType(base_.output.dtype));
  if (static_cast<int64_t>(base_.input.ram_size) < in_bytes) {
    base_.block_type = 1;
  } else if (static_cast<int64_t>(base_.output.ram_size) < out_bytes) {
    base_.block_type = base_.output_must_fit ? 1 : 0;
  } else {
    base_.block_type = 0;
  }
}

// Counts how many whole slices fit the input RAM along each direction. Height assumes that just
// kernel.depth slices are held, and width that just a kernel.depth by kernel.height window is.
// With 4096 bytes of RAM, kernel depth 1, width 16, channel 8 and 1-byte elements, a row takes 128
// bytes and the height capacity is 32. A capacity of 0 means that not even one slice fits.
void TeBlock::SetBlockMaxCap() {
  const uint32_t ram = base_.input.ram_size;
  const HxShape& in = base_.input.shape;
  // Each capacity takes the element size anew, as an unsupported type reports
  // once per use.
  auto cap = [ram](uint32_t a, uint32_t b, uint32_t c, uint32_t elem) {
    return static_cast<int32_t>(zn::DieDiv<uint32_t>(ram, a * b * c * elem));
  };
  base_.max_cap.depth = cap(U32(in.height), U32(in.width), U32(in.channel), SizeofDType(base_.input.dtype));
  base_.max_cap.height = cap(U32(kernel.depth), U32(in.width), U32(in.channel), SizeofDType(base_.input.dtype));
  base_.max_cap.width = cap(U32(kernel.depth), U32(kernel.height), U32(in.channel), SizeofDType(base_.input.dtype));
  base_.max_cap.channel = cap(U32(in.depth), U32(in.height), U32(in.width), SizeofDType(base_.input.dtype));
}

// Picks the direction to cut and, where one cut is not enough, a second one for a later pass.
// Depth comes first when there is more than one slice, then height, then width. Channel is taken
// only when neither a row nor a column fits.
void TeBlock::SetBlockDir() {
  BlockBase& b = base_;
  const HxShape& in = b.input.shape;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  // A second pass over the blocks of the first splits along the second direction.
  if (b.second_dir == kDirH || b.second_dir == kDirW) {
    b.first_dir = b.second_dir;
    return;
  }
  if (in.depth > 1) {
    // Fewer slices fit than one kernel needs, so the capacity is raised to the kernel depth and
    // the blocks are still too big for the RAM. Setting second_dir to H makes the next pass cut
    // them again. With kernel depth 3 and capacity 2, blocks of 3 slices are made first.
    if (b.max_cap.depth < kernel.depth) {
      b.max_cap.depth = kernel.depth;
      b.first_dir = kDirD;
      b.second_dir = kDirH;
    } else {
      b.first_dir = kDirD;
    }
    return;
  }
  if (b.max_cap.height == 0 && b.max_cap.width == 0) {
    if (b.max_cap.channel != 0) {
      b.first_dir = kDirC;
      return;
    }
    b.first_dir = kDirInvalid;
    VORDA_FATAL("can not find valid blocking direction, reason mabye: the size of kernel is more than input.");
  }
  if (b.max_cap.height != 0) {
    if (b.max_cap.height >= kernel.height) {
      // Compares elements: one kernel window against what the rows that fit can hold. A 5 by 5
      // kernel needs 25, and 2 rows of width 16 hold 32, so cutting to 5 rows and then along W can
      // still work. The product is widened to 64 bits so that it cannot wrap into a false fit.
      b.first_dir = kDirH;
    } else if (static_cast<int64_t>(kernel.height) * kernel.width > static_cast<int64_t>(b.max_cap.height) * in.width) {
      // Not even one window of rows fits: leaving the op unsplit would
      // overrun its RAM.
      b.first_dir = kDirInvalid;
      VORDA_FATAL("can not find valid blocking direction, reason mabye: the size of kernel is more than input.");
    } else {
      b.max_cap.height = kernel.height;
      b.first_dir = kDirH;
      b.second_dir = kDirW;
    }
    return;
  }
  // No full row fits, but a column does. A single-row input is cut along W directly. Otherwise H
  // is cut to the kernel height first and W is left to the second pass.
  if (b.block_type == 1 && in.height == 1) {
    b.first_dir = kDirW;
  } else {
    b.max_cap.height = kernel.height;
    b.first_dir = kDirH;
    b.second_dir = kDirW;
  }
}

// Copies the chosen direction's values into one set of fields, so that the split below need not
// know the direction. Directions outside the range leave those fields as they were.
void TeBlock::SetBlockParam() {
  const int32_t dir = base_.first_dir;
  if (dir < kDirH || dir > kDirD) return;
  base_.dir_stride = ExtentAlong(stride, dir);
  base_.dir_kernel = ExtentAlong(kernel, dir);
  base_.dir_overlap = ExtentAlong(overlap, dir);
  base_.in_size = ExtentAlong(base_.max_cap, dir);
  // The extent to cover includes the padding at both ends, so block sizes along this direction
  // count padded positions too.
  base_.extent = WrapAdd(WrapAdd(ExtentAlong(base_.input.shape, dir), *BeforeAlong(pad, dir)), *AfterAlong(pad, dir));
}

void TeBlock::AdjBlockSize() {
  int32_t n = base_.in_size;
  switch (base_.first_dir) {
    case kDirD:
    case kDirH:
    case kDirW: {
      // The largest size not above n that ends on a whole output step. A size
      // below the kernel stays as it is (rounding it would raise it above
      // what the RAM holds); the split refuses it.
      if (n < base_.dir_kernel) break;
      // With n 20, kernel 3 and stride 2 there are 17 / 2 = 8 steps, so n becomes 8 * 2 + 3 = 19.
      // The twentieth position would start a window that the block cannot finish.
      const int32_t steps = zn::DieDiv(WrapSub(n, base_.dir_kernel), base_.dir_stride);
      n = WrapAdd(WrapMul(steps, base_.dir_stride), base_.dir_kernel);
      break;
    }
    case kDirC:
      if (base_.pf > n) VORDA_FATAL("ram is can store channel(%d) less pf(%d), not support blocking.", n, base_.pf);
      // Rounds down to a multiple of pf, so 30 with pf 8 becomes 24. The test above keeps the
      // result from reaching 0.
      n = WrapMul(zn::DieDiv<int32_t>(n, base_.pf), base_.pf);
      break;
    default:
      break;
  }
  base_.in_size = n;
  if (n == 0) VORDA_FATAL("adj block in_size has problem, now in_size = 0.");
}

void TeBlock::BlockAlgorithm() {
  if (IsBlocking(base_.first_dir)) BlockAlgCommon();
}

// Cuts the padded extent into k blocks, each of size n except the last, which takes what remains.
// With extent 100, n 20, overlap 2 and no step_cut, step is 18 and rest is 80, so k is ceil(80 /
// 18) + 1 = 6. Five full blocks cover 20 + 4 * 18 = 92, and the last has 80 - 4 * 18 + 2 = 10: 8
// new positions and 2 shared ones.
void TeBlock::BlockAlgCommon() {
  AdjBlockSize();
  const int32_t n = base_.in_size;
  const int32_t v = base_.dir_overlap;
  const int32_t e = base_.extent;
  const int64_t step = static_cast<int64_t>(n) - v - base_.step_cut;
  // Checked before the division below, which needs a nonzero step.
  RequireStep(n, step);
  const int64_t rest = static_cast<int64_t>(e) - n;
  const float blocks = std::ceil(static_cast<float>(rest) / static_cast<float>(step)) + 1.0f;
  const int32_t k = zn::DieCast<int32_t>(blocks);
  out_list.clear();
  // An extent no larger than overlap plus step_cut gives k of 0 or less. The list was cleared
  // first, so it stays empty and keeps no blocks from an earlier split.
  if (k <= 0) return;
  RequireBlockCount(k);
  // With one block, k - 2 is -1 and a step is added back. Extent 10 with n 20 and overlap 2 gives
  // -10 + 18 + 2 = 10, the whole extent.
  const int32_t last = static_cast<int32_t>(rest - (static_cast<int64_t>(k) - 2) * step + v);
  for (int32_t i = 0; i < k; ++i) {
    const int32_t size = i == k - 1 ? last : n;
    out_list.push_back(BlockOut{size, size, 0, v});
  }
}

void TeBlock::SetDmaD(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io) {
  SetDmaAlong(kDirD, block, overlap, in_pos, out_pos, io);
}
void TeBlock::SetDmaH(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io) {
  SetDmaAlong(kDirH, block, overlap, in_pos, out_pos, io);
}
void TeBlock::SetDmaW(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io) {
  SetDmaAlong(kDirW, block, overlap, in_pos, out_pos, io);
}
void TeBlock::SetDmaC(const BaseOpParam* block, int overlap, int& in_pos, int& out_pos, IOData& io) {
  SetDmaAlong(kDirC, block, overlap, in_pos, out_pos, io);
}

// Moves one tensor's transfer to the block's part, for data laid out as depth, height, width,
// channel with channel innermost. The further in the cut lies, the shorter each contiguous run and
// the more runs are needed: len is one run, loop the number of runs and stride the gap from the
// end of one run to the start of the next.
void TeBlock::StepTransfer(int32_t dir, const HxShape& whole, const HxInput& part, int pos, DataInfo& info) const {
  const HxShape& B = whole;
  const HxShape& b = part.shape;
  const uint64_t s = static_cast<uint64_t>(SizeofDType(part.dtype));
  // pos counts what is still left, not what is done, so an extent of 100 with pos 82 starts at 18.
  const uint64_t start = U64(static_cast<int64_t>(ExtentAlong(B, dir)) - pos);
  // RAM offsets move only for tensors kept in RAM, and not in preset-shape mode.
  const bool move_offset = base_.preset_shape != 1 && info.in_ram == 1;
  uint64_t unit = 0;
  switch (dir) {
    case kDirD:
      unit = U64(b.height) * U64(b.width) * U64(b.channel) * s;
      info.addr += start * unit;
      info.len = static_cast<uint32_t>(U64(b.depth) * unit);
      if (move_offset) info.ram_offset = start * unit;
      break;
    case kDirH:
      unit = U64(b.width) * U64(b.channel) * s;
      info.addr += start * unit;
      info.len = static_cast<uint32_t>(U64(b.height) * unit);
      info.loop = U32(B.depth);
      // Cutting 10 rows out of 32 skips 22 rows after each depth slice. A single slice has no next
      // run, hence 0.
      info.stride = B.depth == 1 ? 0 : U64(static_cast<int64_t>(B.height) - b.height) * unit;
      if (move_offset) info.ram_offset = start * U64(B.depth) * unit;
      break;
    case kDirW: {
      unit = U64(b.channel) * s;
      const uint64_t runs = U64(B.depth) * U64(B.height);
      info.addr += start * unit;
      info.len = static_cast<uint32_t>(U64(b.width) * unit);
      info.loop = static_cast<uint32_t>(runs);
      info.stride = runs == 1 ? 0 : U64(static_cast<int64_t>(B.width) - b.width) * unit;
      // Added to the offset already present, as for C below, whereas D and H replace it.
      if (move_offset) info.ram_offset += start * U64(B.height) * unit;
      break;
    }
    case kDirC:
      unit = s;
      info.addr += start * unit;
      info.len = static_cast<uint32_t>(U64(b.channel) * unit);
      info.loop = static_cast<uint32_t>(U64(b.depth) * U64(b.height) * U64(b.width));
      info.stride = U64(static_cast<int64_t>(B.channel) - b.channel) * unit;
      if (move_offset) info.ram_offset += start * U64(b.depth) * U64(b.height) * U64(b.width) * unit;
      break;
    default:
      break;
  }
}

void TeBlock::SetDmaAlong(int32_t dir, const BaseOpParam* block, int overlap, int& in_pos, int& out_pos,
                          IOData& io) {
  StepTransfer(dir, base_.input.shape, block->input0, in_pos, io.input);
  // An extra input with extent 1 along dir is shared by the blocks, so its transfer is left as it
  // is.
  if (ExtentAlong(base_.extra_input.shape, dir) > 1) {
    StepTransfer(dir, base_.extra_input.shape, block->input1, in_pos, io.extra_input);
  }
  StepTransfer(dir, base_.output.shape, block->output, out_pos, io.output);
  // Moved only after the transfers have read the positions. The input advances by the block less
  // the overlap, so the next block reads the shared positions again, while the output advances by
  // its full extent.
  in_pos = WrapSub(in_pos, WrapSub(ExtentAlong(block->input0.shape, dir), overlap));
  out_pos = WrapSub(out_pos, ExtentAlong(block->output.shape, dir));
}

void TeBlock::RequireStep(int32_t in_size, int64_t step) const {
  // A step of 0 or less never advances; a block below the kernel computes nothing.
  if (step <= 0) {
    VORDA_FATAL("block step is not positive: in_size(%d), overlap(%d), step_cut(%d).", in_size, base_.dir_overlap,
                base_.step_cut);
  }
  if (in_size < base_.dir_kernel) VORDA_FATAL("block in_size(%d) is less than kernel(%d).", in_size, base_.dir_kernel);
}

void TeBlock::RequireBlocks(const BlockList& list) const {
  if (list.empty()) VORDA_FATAL("blocking direction %d made no block.", base_.first_dir);
}

// Tells whether block index lies wholly inside the leading amount and, if so, takes its size off
// before. The entry stays in out_list, so the caller has to skip it. With before 12 and blocks of
// 10, the first call returns true and leaves 2, and the next returns false.
bool TeBlock::BlockOutPopFront(size_t index, int& before, bool& taken) {
  const int32_t size = out_list.at(index).in_size;
  if (before < size) return false;
  before -= size;
  taken = true;
  return true;
}

// Unlike the front case, this erases trailing entries that lie wholly inside after. What is left
// of after belongs to the entry that is now last.
void TeBlock::BlockOutPopBack(int& after) {
  // The first entry always stays.
  while (out_list.size() > 1 && out_list.back().in_size <= after) {
    after -= out_list.back().in_size;
    out_list.pop_back();
  }
}

// Needs BlockOutPopBack to have run, since the last block is recognised by the list size. A block
// also counts as first when those before it were dropped, which taken records. Inner blocks get 0
// on both sides.
void TeBlock::SetPadParam(size_t index, int before, int after, bool taken, BlockPadParam& out) const {
  const bool first = index == 0 || taken;
  const bool last = index + 1 == out_list.size();
  out.is_first = first;
  out.is_last = last;
  out.before = first ? before : 0;
  out.after = last ? after : 0;
  out.size = out_list.at(index).in_size;
}

int TeBlock::SetPaddingD(PadShape& pad, BlockPadParam bp) const { return SetPaddingAlong(kDirD, pad, bp); }
int TeBlock::SetPaddingH(PadShape& pad, BlockPadParam bp) const { return SetPaddingAlong(kDirH, pad, bp); }
int TeBlock::SetPaddingW(PadShape& pad, BlockPadParam bp) const { return SetPaddingAlong(kDirW, pad, bp); }

// Explicit instantiations emit the BaseOpParam versions of these member templates here, so that
// other units can link to them.
template BlockList TeBlock::OutAdapterD<BaseOpParam>(const BaseOpParam*, const IOData&);
template BlockList TeBlock::OutAdapterH<BaseOpParam>(const BaseOpParam*, const IOData&);
template BlockList TeBlock::OutAdapterW<BaseOpParam>(const BaseOpParam*, const IOData&);
template BlockList TeBlock::OutAdapterC<BaseOpParam>(const BaseOpParam*, const IOData&);
template void TeBlock::OutputAdapter<BaseOpParam>(const BaseOpParam*, const IOData&, BlockList&);
template void TeBlock::NormalBlockingProcess<BaseOpParam>(const BaseOpParam*, const CeVordaParam*, const IOData&);

}  // namespace backend
}  // namespace vorda
