// Slice and cyclic-pad tilings. Capacities are the slices along a direction
// that fit the input RAM (32-bit element counts like the die, unsigned
// quotients with 0 for a zero divisor).
#include <algorithm>

#include "common/die_arith.h"
#include "tavcompiler/slice_block.h"

namespace vorda {
namespace backend {

namespace {

uint32_t U32(int32_t v) { return static_cast<uint32_t>(v); }

// The record's begin along H or W (the cyclic offset of the cyclic pad).
int32_t* BeginAlong(SliceParam& p, int32_t dir) { return dir == kDirW ? &p.begin_w : &p.begin_h; }

}  // namespace

void RequireSliceRecord(const SliceParam& p) {
  const struct {
    const char* name;
    int32_t begin, step;
  } dirs[] = {{"d", p.begin_d, p.step_d}, {"h", p.begin_h, p.step_h}, {"w", p.begin_w, p.step_w}, {"c", p.begin_c, p.step_c}};
  for (const auto& d : dirs) {
    if (d.begin < 0) VORDA_FATAL("out_name: %s, begin_%s %d is below 0.", p.output.name.c_str(), d.name, d.begin);
    if (d.step < 1) VORDA_FATAL("out_name: %s, step_%s %d is below 1.", p.output.name.c_str(), d.name, d.step);
  }
}

void SliceBlock::BlockingProcess(const SliceParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    RequireSliceRecord(*param);
    TwoPassBlocking(*this, param, engine, io);
    PrtBlockList(block_list);
  });
}

void SliceBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  te_flag = flag;
  const auto* s = static_cast<const SliceParam*>(param);
  stride = HxShape{s->step_d, s->step_h, s->step_w, s->step_c};
  pad.d_before = s->begin_d;
  pad.h_before = s->begin_h;
  pad.w_before = s->begin_w;
  pad.c_before = s->begin_c;
}

void SliceBlock::SetBlockMaxCap() { base_.max_cap = SliceCapacity(base_.input); }

void SliceBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) {
    // A fitting op (or block of a second pass) is not cut again.
    b.first_dir = kDirNone;
    return;
  }
  // D, H and W with a step of at most 1 are taken when a slice fits; a
  // larger step skips the direction.
  for (int32_t dir : {kDirD, kDirH, kDirW}) {
    if (U32(ExtentAlong(stride, dir)) > 1) continue;
    if (ExtentAlong(b.max_cap, dir) != 0) {
      b.first_dir = dir;
      return;
    }
    b.first_dir = kDirInvalid;
  }
  if (U32(stride.channel) <= 1) {
    if (b.max_cap.channel != 0 && b.max_cap.channel >= static_cast<int32_t>(b.pf)) {
      b.first_dir = kDirC;
      return;
    }
    b.first_dir = kDirInvalid;
  } else if (b.first_dir != kDirInvalid) {
    VORDA_FATAL("con not find valid direction blocking.");
  }
  if (b.max_cap.height <= 0) VORDA_FATAL("con not find valid direction blocking.");
  b.first_dir = kDirH;
  h_step_split = true;
}

void SliceBlock::SetBlockParam() {
  const int32_t dir = base_.first_dir;
  if (dir < kDirH || dir > kDirD) return;
  base_.in_size = ExtentAlong(base_.max_cap, dir);
  base_.extent = ExtentAlong(base_.input.shape, dir);
  if (dir == kDirH && h_step_split) {
    // Blocks are rounded down to whole steps.
    base_.dir_stride = stride.height;
    base_.dir_kernel = 0;
  }
}

void SliceBlock::OutputAdapter(const SliceParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = TeBlock::OutAdapterW(param, io); break;
    case kDirC: list = TeBlock::OutAdapterC(param, io); break;
    case kDirD: list = TeBlock::OutAdapterD(param, io); break;
    default: break;
  }
}

BlockList SliceBlock::OutAdapterH(const SliceParam* param, const IOData& io) {
  BlockList result;
  int in_pos = base_.input.shape.height;
  if (h_step_split) in_pos -= pad.h_before;
  int out_pos = base_.output.shape.height;
  bool first = true;
  int32_t prev_out = 0;
  for (BlockOut& e : out_list) {
    const int32_t out_size = e.out_size;
    if (h_step_split && pad.h_before > 0) {
      // The begin is consumed from the front: items it covers make no block,
      // the one it ends in is shortened and starts sampling at its row 0.
      if (pad.h_before <= e.in_size) {
        e.in_size -= pad.h_before;
        pad.h_before = 0;
        first = true;
      } else {
        pad.h_before -= e.in_size;
        prev_out = out_size;
        continue;
      }
    }
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<SliceParam&>(*block->param);
    rec.input0.shape.height = e.in_size;
    if (first) {
      if (h_step_split) rec.begin_h = 0;
    } else {
      // The first sampled row inside this block: the pattern continues from
      // the rows the previous blocks took.
      const int32_t step = rec.step_h;
      rec.begin_h = (step - 1) - zn::DieRem<int32_t>(prev_out - (rec.begin_h + 1), step);
    }
    rec.output.shape.height = zn::DieDiv<int32_t>(out_size, base_.dir_stride);
    SetDmaH(&rec, e.overlap, in_pos, out_pos, block->io);
    result.push_back(std::move(block));
    first = false;
    prev_out = out_size;
  }
  return result;
}

void CyclePadBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  const bool off_d = pad.d_before != 0;
  const bool off_h = pad.h_before != 0;
  const bool off_w = pad.w_before != 0;
  const bool off_c = pad.c_before != 0;
  bool marked = false;
  auto take = [&](int32_t dir) {
    const int32_t cap = ExtentAlong(b.max_cap, dir);
    const bool room = dir == kDirC ? cap != 0 && cap >= static_cast<int32_t>(b.pf) : cap != 0;
    b.first_dir = room ? dir : kDirInvalid;
    marked = marked || !room;
    return room;
  };
  if (!off_d && take(kDirD)) return;
  if (!off_h && take(kDirH)) return;
  if (!off_w) {
    if (take(kDirW)) return;
    if (!off_c && take(kDirC)) return;
  } else if (!off_c && take(kDirC)) {
    return;
  }
  // Every direction carries an offset: nothing to cut without wrapping.
  if (!marked) {
    b.first_dir = kDirInvalid;
    VORDA_FATAL("con not find valid direction blocking.");
  }
  if (b.input.shape.depth == 1 && b.max_cap.height > 0) {
    b.first_dir = kDirH;
    h_step_split = true;
  } else if (b.input.shape.height == 1 && b.max_cap.width > 0) {
    b.first_dir = kDirW;
    w_step_split = true;
  } else {
    VORDA_FATAL("con not find valid direction blocking.");
  }
}

void CyclePadBlock::SetBlockParam() {
  const int32_t dir = base_.first_dir;
  if (dir < kDirH || dir > kDirD) return;
  base_.in_size = ExtentAlong(base_.max_cap, dir);
  base_.extent = ExtentAlong(base_.input.shape, dir);
  if (dir == kDirH && h_step_split) base_.extent -= pad.h_before;
  if (dir == kDirW && w_step_split) base_.extent -= pad.w_before;
}

void CyclePadBlock::OutputAdapter(const SliceParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = OutAdapterW(param, io); break;
    case kDirC: list = TeBlock::OutAdapterC(param, io); break;
    case kDirD: list = TeBlock::OutAdapterD(param, io); break;
    default: break;
  }
}

BlockList CyclePadBlock::OutAdapterH(const SliceParam* param, const IOData& io) {
  return OutAdapterWrapped(kDirH, param, io);
}

BlockList CyclePadBlock::OutAdapterW(const SliceParam* param, const IOData& io) {
  return OutAdapterWrapped(kDirW, param, io);
}

BlockList CyclePadBlock::OutAdapterWrapped(int32_t dir, const SliceParam* param, const IOData& io) {
  const bool wrap = dir == kDirH ? h_step_split : w_step_split;
  const int32_t offset = *BeforeAlong(pad, dir);
  const int32_t extent = ExtentAlong(base_.input.shape, dir);
  BlockList result;
  int in_pos = wrap ? extent - offset : extent;
  int out_pos = ExtentAlong(base_.output.shape, dir);
  auto place = [&](int32_t in_size, int32_t out_size, int overlap) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<SliceParam&>(*block->param);
    *MutableExtent(rec.input0.shape, dir) = in_size;
    *MutableExtent(rec.output.shape, dir) = out_size;
    // A wrapped block starts at its own row (or column) 0.
    if (wrap) *BeginAlong(rec, dir) = 0;
    SetDmaAlong(dir, &rec, overlap, in_pos, out_pos, block->io);
    result.push_back(std::move(block));
  };
  // From the offset to the end of the input...
  for (const BlockOut& e : out_list) place(e.in_size, e.out_size, e.overlap);
  if (!wrap) return result;
  // ...then from 0 up to the offset, placed after them in the output.
  in_pos = extent;
  for (int32_t d = offset; d > 0; d -= base_.in_size) {
    const int32_t size = std::min(d, base_.in_size);
    place(size, size, 0);
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
