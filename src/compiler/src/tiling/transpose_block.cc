// Transpose tiling: direction and block-size rules per type, and the block
// generators that address each block's part of the input and of the
// permuted output. Byte counts and addresses are 64-bit; lengths keep the
// transfer's 32 bits.
#include "tavcompiler/transpose_block.h"

#include <algorithm>

#include "common/die_arith.h"
#include "edge_walk.h"

namespace vorda {
namespace backend {

namespace {

constexpr int32_t kMaxHwBlock = 65535;  // rows or columns of one HW block

uint64_t U64(int64_t v) { return static_cast<uint64_t>(v); }
uint32_t Len(int64_t bytes) { return static_cast<uint32_t>(bytes); }

}  // namespace

void TransposeBlock::BlockingProcess(const TransposeParam* param, const CeVordaParam* engine, const IOData& io,
                                     int pf) {
  GuardBlocking([&] {
    // The callback tiles with the engine record it is handed, which need not be the one passed in
    // here.
    EdgeBlockingProcess(*this, param, engine, io, pf,
                        [&](const CeVordaParam* e) { TwoPassBlocking(*this, param, e, io); });
  });
}

// The cast is unchecked, so param must really be a TransposeParam. The type has to be stored
// before SetBlockDir and AdjBlockSize run, as both choose their rules by it.
void TransposeBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  te_flag = flag;
  transpose_type = static_cast<const TransposeParam*>(param)->transpose_type;
}

// Types 1 and 2 have their own rule, which prefers W over H. The others take the base rule, and
// type 4 then checks that a W cut can hold a whole unit.
void TransposeBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  if (transpose_type == 1 || transpose_type == 2) {
    // Coefficient layouts are cut by whole columns or rows only.
    const HxShape cap = SliceCapacity(b.input);
    b.max_cap.width = cap.width;
    b.max_cap.height = cap.height;
    if (b.max_cap.width != 0) {
      b.first_dir = kDirW;
    } else if (b.max_cap.height != 0) {
      b.first_dir = kDirH;
    } else {
      VORDA_FATAL("k or v transpose can't h or w blocking.");
    }
    return;
  }
  TeBlock::SetBlockDir();
  if (transpose_type != 4) return;
  // A WC block along W needs whole units of columns; else C is cut instead.
  int32_t unit = 0;
  if (b.input.dtype == VORDA_DTYPE_FP32 || b.output.dtype == VORDA_DTYPE_FP32) {
    if (b.pf != 4) return;
    unit = 4;
  } else {
    // pf 4 always gives 4. For another pf, te_flag gives 8, and without the flag the unit is pf
    // itself.
    unit = b.pf == 4 ? 4 : te_flag ? 8 : b.pf;
  }
  // With unit 8, a width capacity of 6 cannot hold one unit, so a channel capacity of 20 moves the
  // cut to C. If both are below the unit, no single cut works.
  if (b.first_dir == kDirW && b.max_cap.width < unit) {
    if (b.max_cap.channel >= unit) {
      b.first_dir = kDirC;
    } else {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("WC transpose need blocking in width and channel both, not support.");
    }
  }
}

// Rounds the block size down to what the type can transfer. A size that the rules do not touch is
// kept, such as type 4 along H or type 5 along W.
void TransposeBlock::AdjBlockSize() {
  BlockBase& b = base_;
  const int32_t dir = b.first_dir;
  int32_t n = b.in_size;
  if (b.input.dtype == VORDA_DTYPE_FP32 || b.output.dtype == VORDA_DTYPE_FP32) {
    // Float WC blocks of whole groups of 4 whose output bytes are whole
    // 128-byte units.
    if (transpose_type != 4 || b.pf != 4 || (dir != kDirC && dir != kDirW) || n <= 0) return;
    const HxShape& o = b.output.shape;
    const int64_t elements = int64_t{o.depth} * o.height * o.width * o.channel;
    const int64_t along = ExtentAlong(b.input.shape, dir);
    // Output bytes produced by one position along the cut: all output elements shared out over the
    // input extent, times the element size.
    const int64_t unit = zn::DieDiv<int64_t>(elements, along) * SizeofDType(b.output.dtype);
    // With n 30 and 48 output bytes per position, m starts at 28. That gives 1344 bytes, which is
    // not a multiple of 128, so m drops to 24 and 1152 bytes, which is 9 * 128. If no group
    // qualifies m ends at 0, and without overlap or step_cut RequireStep then refuses the zero
    // step.
    int32_t m = n - n % 4;
    while (m > 0 && (int64_t{m} * unit) % 128 != 0) m -= 4;
    b.in_size = m;
    return;
  }
  switch (transpose_type) {
    case 4:
      if (dir == kDirW || dir == kDirC) {
        const int32_t unit = te_flag ? 8 : b.pf;
        if (n < unit) VORDA_FATAL("iw not align to 8n.");
        // With unit 8, 30 becomes 24. The test above ensures at least one whole unit.
        n = unit * zn::DieDiv(n, unit);
      }
      break;
    case 3:
      n = std::min(n, kMaxHwBlock);
      break;
    case 5:
      if (dir == kDirH) {
        // Below 8 the rounding would give 0, so such sizes are refused first.
        if (n <= 7) VORDA_FATAL("ih not align to 8n.");
        n -= n % 8;
      }
      break;
    case 1:
    case 2:
      // The base version stores in_size itself. Going on to the assignment after the switch would
      // overwrite it with the unrounded n.
      TeBlock::AdjBlockSize();
      return;
    default:
      VORDA_FATAL("transpose_type:%d not support.", transpose_type);
  }
  b.in_size = n;
}

// D blocks use the base generator, as a depth cut needs no type-specific addressing here. The
// other directions depend on the type, and an unsplit op leaves list untouched.
void TransposeBlock::OutputAdapter(const TransposeParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirD: list = TeBlock::OutAdapterD(param, io); break;
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = OutAdapterW(param, io); break;
    case kDirC: list = OutAdapterC(param, io); break;
    default: break;
  }
}

BlockList TransposeBlock::OutAdapterH(const TransposeParam* param, const IOData& io) {
  BlockList list;
  switch (transpose_type) {
    case 1:
    case 2: HBlockTransposeCoeff(param, io, list); break;
    case 3: HBlockTransposeHW(param, io, list); break;
    case 4: HBlockTransposeWC(param, io, list); break;
    case 5: HBlockTransposeHWWC(param, io, list); break;
    default: VORDA_FATAL("transpose type:%d h blocking not support.", transpose_type);
  }
  return list;
}

// Type 5 has no generator for W, so it is refused here, although OutAdapterH accepts it.
BlockList TransposeBlock::OutAdapterW(const TransposeParam* param, const IOData& io) {
  BlockList list;
  switch (transpose_type) {
    case 1:
    case 2: WBlockTransposeCoeff(param, io, list); break;
    case 3: WBlockTransposeHW(param, io, list); break;
    case 4: WBlockTransposeWC(param, io, list); break;
    default: VORDA_FATAL("transpose type:%d w blocking not support.", transpose_type);
  }
  return list;
}

BlockList TransposeBlock::OutAdapterC(const TransposeParam* param, const IOData& io) {
  BlockList list;
  if (transpose_type != 4) VORDA_FATAL("transpose type:%d c blocking not support.", transpose_type);
  CBlockTransposeWC(param, io, list);
  return list;
}

// Makes one block per out_list entry and lets edit adjust the block's own copy of the parameters
// and transfers. p and q are the input and output positions where the block starts, so sizes 24,
// 24 and 16 give p values of 0, 24 and 48. Sizes are summed with no overlap taken off, so the
// entries must not share positions.
template <typename Edit>
void TransposeBlock::PlainWalk(const TransposeParam* param, const IOData& io, BlockList& list, Edit edit) {
  // 64-bit, so that the products with row and element sizes in the edits are not cut to 32 bits.
  int64_t p = 0;
  int64_t q = 0;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    edit(static_cast<TransposeParam&>(*block->param), block->io, e.in_size, e.out_size, p, q);
    list.push_back(std::move(block));
    p += e.in_size;
    q += e.out_size;
  }
}

// Like PlainWalk, but spreads the op's crop along dir over the blocks. Blocks wholly inside the
// crop are dropped, and the first and last kept blocks carry the remainder. With sizes 10, 10, 10,
// before 12 and after 3, block 0 is dropped, block 1 starts at p 10 with a crop of 2 before, and
// block 2 starts at p 20 with 3 after.
template <typename Edit>
void TransposeBlock::CropWalk(int32_t dir, const TransposeParam* param, const IOData& io, BlockList& list,
                              Edit edit) {
  // These refer to the member pad, so the walk uses up the op's crop. Running it again without
  // setting pad anew would start from amounts already spent.
  int32_t& before = *BeforeAlong(pad, dir);
  int32_t& after = *AfterAlong(pad, dir);
  // Has to come before the loop, because SetPadParam finds the last block from the list size.
  BlockOutPopBack(after);
  bool taken = false;
  int64_t p = 0;
  int64_t q = 0;
  for (size_t i = 0; i < out_list.size(); ++i) {
    if (BlockOutPopFront(i, before, taken)) {
      // A dropped block still takes up input, so p moves on, but it writes nothing and q stays.
      p += out_list[i].in_size;
      continue;
    }
    BlockPadParam bp;
    SetPadParam(i, before, after, taken, bp);
    // The leading crop is spent on this block. Clearing both values keeps later blocks from being
    // treated as first.
    before = 0;
    taken = false;
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<TransposeParam&>(*block->param);
    *BeforeAlong(rec.crop, dir) = bp.before;
    *AfterAlong(rec.crop, dir) = bp.after;
    *MutableExtent(rec.input0.shape, dir) = bp.size;
    // Taken after the crop and the size are in rec, since both are passed in. This is the cropped
    // output extent, by which q advances.
    const int32_t x = GetOutShape(rec.input0.shape, rec.crop);
    edit(rec, block->io, bp.size, x, p, q);
    list.push_back(std::move(block));
    p += bp.size;
    q += x;
  }
}

// Input rows become output columns, so a block reads whole rows but writes a band of columns in
// each output row.
void TransposeBlock::HBlockTransposeHW(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  // The output pitch comes from the full input height, because all of those rows together form one
  // output row. With a full height of 100 and a block of 40, each write of 40 columns is followed
  // by a gap of 60.
  const int64_t hf = base_.input.full_shape.height;
  PlainWalk(param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t e, int32_t eo, int64_t p, int64_t q) {
    rec.input0.shape.height = e;
    rec.output.shape.width = eo;
    const int64_t row = int64_t{in.width} * in.channel * si;
    bio.input.addr += U64(p * row);
    bio.input.len = Len(e * row);
    bio.input.loop = static_cast<uint32_t>(in.depth);
    bio.input.stride = in.depth == 1 ? 0 : U64((in.height - int64_t{e}) * row);
    bio.output.addr += U64(q * out.channel * so);
    bio.output.len = Len(int64_t{eo} * out.channel * so);
    bio.output.loop = static_cast<uint32_t>(out.height);
    bio.output.stride = U64((hf - eo) * out.channel * so);
    bio.output.loop3d = static_cast<uint32_t>(out.depth);
    bio.output.stride3d = 0;
  });
}

// Input columns become output rows, so the output side is simple: eo rows of out.width columns
// each, with the gap filling every row up to the full input height.
void TransposeBlock::WBlockTransposeHW(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  const int64_t hf = base_.input.full_shape.height;
  PlainWalk(param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t e, int32_t eo, int64_t p, int64_t q) {
    rec.input0.shape.width = e;
    rec.output.shape.height = eo;
    // One run of the block's columns (see the header: the op's loop stays).
    bio.input.addr += U64(p * in.height * in.channel * si);
    bio.input.len = Len(int64_t{in.depth} * in.height * e * in.channel * si);
    bio.output.addr += U64(q * hf * out.channel * so);
    bio.output.len = Len(int64_t{out.width} * out.channel * so);
    bio.output.loop = static_cast<uint32_t>(eo);
    bio.output.stride = U64((hf - out.width) * out.channel * so);
  });
}

// Input rows become the innermost output dimension. A block therefore writes eo elements at each
// output height and width position and skips the rest. With a full height of 64 and eo 24, the gap
// is 40 elements.
void TransposeBlock::HBlockTransposeHWWC(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  const int64_t hf = base_.input.full_shape.height;
  PlainWalk(param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t e, int32_t eo, int64_t p, int64_t q) {
    rec.input0.shape.height = e;
    rec.output.shape.channel = eo;
    bio.input.addr += U64(p * in.width * in.channel * si);
    bio.input.len = Len(int64_t{in.depth} * e * in.width * in.channel * si);
    bio.output.addr += U64(q * so);
    bio.output.len = Len(int64_t{eo} * so);
    bio.output.loop = static_cast<uint32_t>(int64_t{out.height} * out.width);
    bio.output.stride = U64((hf - eo) * so);
  });
}

// Keeps running addresses instead of using p and q. The input is read in contiguous blocks, while
// the output blocks interleave: each writes a short run in every group and leaves a gap for the
// others.
void TransposeBlock::HBlockTransposeCoeff(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t pf = base_.pf;
  uint64_t in_at = io.input.addr;
  uint64_t out_at = io.output.addr;
  PlainWalk(param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t e, int32_t eo, int64_t, int64_t) {
    rec.input0.shape.height = e;
    rec.output.shape.height = eo;
    bio.input.addr = in_at;
    bio.input.len = Len(int64_t{in.depth} * e * in.width * in.channel * si);
    bio.input.loop = 0;
    bio.input.stride = 0;
    bio.output.addr = out_at;
    if (transpose_type == 1) {
      bio.output.len = Len(int64_t{e} * in.channel * si);
      bio.output.loop = static_cast<uint32_t>(in.width);
      bio.output.stride = U64((in.height - int64_t{e}) * in.channel * si);
    } else {
      // Here the runs are grouped by pf channels. Width 16, channel 32 and pf 8 give 16 * 32 / 8 =
      // 64 runs of e * 8 elements.
      bio.output.len = Len(e * pf * si);
      bio.output.loop = static_cast<uint32_t>(zn::DieDiv<int64_t>(int64_t{in.width} * in.channel, pf));
      bio.output.stride = U64((in.height - int64_t{e}) * pf * si);
    }
    in_at += bio.input.len;
    // Moves by one run, not by the whole block, because the next block's first run starts right
    // behind this block's first run.
    out_at += bio.output.len;
  });
}

// The mirror of the H case: the input is read as short runs, one per row, and the output is
// written in one piece. So in_at moves by a single run and out_at by the whole block. Types 1 and
// 2 are addressed alike here.
void TransposeBlock::WBlockTransposeCoeff(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  uint64_t in_at = io.input.addr;
  uint64_t out_at = io.output.addr;
  PlainWalk(param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t e, int32_t eo, int64_t, int64_t) {
    rec.input0.shape.width = e;
    rec.output.shape.width = eo;
    bio.input.addr = in_at;
    bio.input.len = Len(int64_t{e} * in.channel * si);
    bio.input.loop = static_cast<uint32_t>(in.height);
    bio.input.stride = U64((in.width - int64_t{e}) * in.channel * si);
    bio.output.addr = out_at;
    bio.output.len = Len(int64_t{in.depth} * in.height * e * in.channel * si);
    bio.output.loop = 0;
    bio.output.stride = 0;
    in_at += bio.input.len;
    out_at += bio.output.len;
  });
}

// Height keeps its place while width and channel swap, so both sides are runs of whole rows. The
// input length counts the full block with its cropped rows, and the output length counts just the
// x rows that remain.
void TransposeBlock::HBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  CropWalk(kDirH, param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t size, int32_t x, int64_t p,
                                        int64_t q) {
    rec.output.shape.height = x;
    bio.input.addr += U64(p * in.width * in.channel * si);
    bio.input.len = Len(int64_t{in.depth} * size * in.width * in.channel * si);
    bio.output.addr += U64(q * out.width * out.channel * so);
    bio.output.len = Len(int64_t{out.depth} * x * out.width * out.channel * so);
  });
}

// Input columns become output channels. Each output position receives x channels, and the gap is
// measured against the full output channel count: 64 channels with x 24 leave 40 to skip.
void TransposeBlock::WBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  const int64_t cfo = base_.output.full_shape.channel;
  CropWalk(kDirW, param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t size, int32_t x, int64_t p,
                                        int64_t q) {
    rec.output.shape.channel = x;
    bio.input.addr += U64(p * in.height * in.channel * si);
    bio.input.len = Len(int64_t{in.depth} * in.height * size * in.channel * si);
    bio.output.addr += U64(q * so);
    bio.output.len = Len(int64_t{x} * so);
    bio.output.loop = static_cast<uint32_t>(int64_t{out.height} * out.width);
    bio.output.stride = U64((cfo - x) * so);
  });
}

// Both sides are strided here. The input takes size channels from each position and skips the rest
// of the full channel count, and the output writes x columns per row and skips the rest of the
// full width.
void TransposeBlock::CBlockTransposeWC(const TransposeParam* param, const IOData& io, BlockList& list) {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const int64_t si = SizeofDType(base_.input.dtype);
  const int64_t so = SizeofDType(base_.output.dtype);
  const int64_t cf = base_.input.full_shape.channel;
  const int64_t wfo = base_.output.full_shape.width;
  CropWalk(kDirC, param, io, list, [&](TransposeParam& rec, IOData& bio, int32_t size, int32_t x, int64_t p,
                                        int64_t q) {
    rec.output.shape.width = x;
    bio.input.addr += U64(p * si);
    bio.input.len = Len(int64_t{size} * si);
    bio.input.loop = static_cast<uint32_t>(int64_t{in.height} * in.width);
    bio.input.stride = U64((cf - size) * si);
    // q counts output columns after cropping, so it can lag behind p, which counts input channels
    // including cropped ones.
    bio.output.addr += U64(q * out.channel * so);
    bio.output.len = Len(int64_t{x} * out.channel * so);
    bio.output.loop = static_cast<uint32_t>(out.height);
    bio.output.stride = U64((wfo - x) * out.channel * so);
  });
}

}  // namespace backend
}  // namespace vorda
