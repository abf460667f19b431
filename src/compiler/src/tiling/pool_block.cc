// Pooling tiling: the pooling's direction rule (monotonic poolings, global
// outputs), its output extents, its output adapters along D, H and W (C is
// the generic one) and the fused process over a convolution's blocks.
#include "tavcompiler/pool_block.h"

#include <cmath>

#include "common/die_arith.h"
#include "window_walk.h"

namespace vorda {
namespace backend {

namespace {

int32_t Narrow(int64_t v) { return static_cast<int32_t>(v); }

// Bytes of one input slice across `dir` (all other extents, the full D
// included); an unsupported element type gives 0 after its line.
uint32_t SliceBytes(const HxShape& in, uint32_t dtype, int32_t dir) {
  const int32_t total =
      Narrow(int64_t{in.depth} * in.height * in.width * in.channel);
  return static_cast<uint32_t>(zn::DieDiv(total, ExtentAlong(in, dir))) * static_cast<uint32_t>(SizeofDType(dtype));
}

// The blocks of a fused process are made by the caller: each must hold a
// pooling record.
PoolParam& AsPool(BlockOp& block) {
  auto* pool = dynamic_cast<PoolParam*>(block.param.get());
  if (pool == nullptr) VORDA_FATAL("pool fuse process: block record is not a pool param.");
  return *pool;
}

}  // namespace

void PoolBlock::BlockingProcess(const PoolParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    if (block_list.empty()) {
      NormalBlockingProcess(param, engine, io);
    } else {
      FuseBlockingProcess(param, engine);
    }
    PrtBlockList(block_list);
  });
}

void PoolBlock::NormalBlockingProcess(const PoolParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    TwoPassBlocking(*this, param, engine, io);
  });
}

void PoolBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  const auto* pool = static_cast<const PoolParam*>(param);
  kernel = pool->kernel;
  stride = pool->stride;
  pad = pool->pad;
  overlap.depth = kernel.depth - stride.depth;
  overlap.height = kernel.height - stride.height;
  overlap.width = kernel.width - stride.width;
  te_flag = flag;
  monotonic_mode = pool->mono_dir;
}

void PoolBlock::SetBlockDir() {
  BlockBase& b = base_;
  // A block that fits is not cut again (the second pass keeps it whole).
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  // A monotonic pooling runs along W (modes 1, 2) or H (3, 4) and is cut
  // across it, in whole slices of the full depth.
  if (monotonic_mode == 1 || monotonic_mode == 2 || monotonic_mode == 3 || monotonic_mode == 4) {
    const int32_t dir = monotonic_mode <= 2 ? kDirH : kDirW;
    b.first_dir = dir;
    *MutableExtent(b.max_cap, dir) =
        static_cast<int32_t>(zn::DieDiv(b.input.ram_size, SliceBytes(b.input.shape, b.input.dtype, dir)));
    return;
  }
  // A global output keeps every window whole: only channels can be cut.
  if (b.output.shape.height == 1 && b.output.shape.width == 1) {
    b.first_dir = kDirC;
    return;
  }
  TeBlock::SetBlockDir();
}

int PoolBlock::GetOutShape(const HxShape& in, const KrnlParam& krnl, const PadShape& p, bool ceil_mode) const {
  const int32_t dir = base_.first_dir;
  if (dir != kDirD && dir != kDirH && dir != kDirW) return 0;
  const int32_t s = ExtentAlong(krnl.stride, dir);
  const int32_t n = Narrow(int64_t{*BeforeAlong(p, dir)} + *AfterAlong(p, dir) + ExtentAlong(in, dir) -
                           ExtentAlong(krnl.kernel, dir) + s);
  const float q = static_cast<float>(n) / static_cast<float>(s);
  return zn::DieCast<int32_t>(ceil_mode ? std::ceil(q) : std::floor(q));
}

void PoolBlock::OutputAdapter(const PoolParam* param, const IOData& io, BlockList& out) {
  switch (base_.first_dir) {
    case kDirD:
    case kDirH:
    case kDirW: out = OutAdapterAxis(base_.first_dir, param, io); break;
    case kDirC: out = TeBlock::OutAdapterC(param, io); break;
    default: break;
  }
}

BlockList PoolBlock::OutAdapterD(const PoolParam* param, const IOData& io) {
  return OutAdapterAxis(kDirD, param, io);
}
BlockList PoolBlock::OutAdapterH(const PoolParam* param, const IOData& io) {
  return OutAdapterAxis(kDirH, param, io);
}
BlockList PoolBlock::OutAdapterW(const PoolParam* param, const IOData& io) {
  return OutAdapterAxis(kDirW, param, io);
}

BlockList PoolBlock::OutAdapterAxis(int32_t dir, const PoolParam* param, const IOData& io) {
  return WindowWalk(*this, dir, param, io, WindowWalkRule{}, [this, param](const PoolParam& rec) {
    return GetOutShape(rec.input0.shape, KrnlParam{rec.kernel, rec.stride}, rec.pad, param->ceil_mode);
  });
}

void PoolBlock::FuseBlockingProcess(const PoolParam* param, const CeVordaParam*) {
  GuardBlocking([&] {
    base_.input.shape = param->input0.shape;
    base_.output.shape = param->output.shape;
    const int32_t dir = base_.first_dir;
    const bool along = dir == kDirD || dir == kDirH;
    int rem_in = along ? ExtentAlong(param->input0.shape, dir) : 0;
    int rem_out = along ? ExtentAlong(param->output.shape, dir) : 0;
    const KrnlParam krnl{param->kernel, param->stride};
    const size_t n = block_list.size();
    for (size_t i = 0; i < n; ++i) {
      BlockOp& block = *block_list[i];
      PoolParam& p = AsPool(block);
      // The pads of the blocking axis stay only at the op's edges; the pads of
      // the other of D and H belong to no block.
      if (dir == kDirD || dir == kDirH) {
        const int32_t other = dir == kDirD ? kDirH : kDirD;
        *BeforeAlong(p.pad, other) = 0;
        *AfterAlong(p.pad, other) = 0;
        if (i != 0) *BeforeAlong(p.pad, dir) = 0;
        if (i + 1 != n) *AfterAlong(p.pad, dir) = 0;
      } else if (dir == kDirW || dir == kDirC) {
        p.pad.h_before = p.pad.h_after = p.pad.d_before = p.pad.d_after = 0;
      }
      if (!along) continue;
      *MutableExtent(p.output.shape, dir) = GetOutShape(p.input0.shape, krnl, p.pad, param->ceil_mode);
      IOData moved = block.io;
      SetDmaAlong(dir, &p, 0, rem_in, rem_out, moved);
      block.io.output = moved.output;
    }
  });
}

}  // namespace backend
}  // namespace vorda
