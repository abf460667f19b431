// Vector-engine tiling core: fit test, capacities, directions, equal split
// with the 128-byte RAM granule along C, and the per-block transfer cut.
#include "tavcompiler/ve_block.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/die_arith.h"

namespace vorda {
namespace backend {

namespace {

constexpr int64_t kRamGranule = 128;  // bytes of one vector-engine RAM line group

int64_t Elements(const HxShape& s) {
  return int64_t{s.depth} * int64_t{s.height} * int64_t{s.width} * int64_t{s.channel};
}

int64_t Bytes(const BlockTensor& t) { return Elements(t.shape) * SizeofDType(t.dtype); }

// Slices of `slice` bytes that fit `ram` bytes (0 for an empty slice),
// clamped to the 32-bit extent range.
int32_t Fit(uint64_t ram, int64_t slice) {
  if (slice <= 0) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(ram / static_cast<uint64_t>(slice),
                                                 std::numeric_limits<int32_t>::max()));
}

// Output slices converted to input slices by the scale (output over input).
int32_t Scaled(int32_t out_count, double scale) {
  return zn::SaturatingCast<int32_t>(std::trunc(static_cast<double>(out_count) / scale));
}

}  // namespace

void VeBlock::InputAdapter(const BaseOpParam* param, const IOData& io, uint8_t pf) {
  SetInputParam(param, io, pf);
  SetBlockType();
  SetBlockMaxCap();
  SetBlockDir();
  SetBlockParam();
}

void VeBlock::SetInputParam(const BaseOpParam* param, const IOData& io, uint8_t pf) {
  SetBaseParam(param, io, pf);
  SetVeParam(param);
}

void VeBlock::SetVeParam(const BaseOpParam*) {}

void VeBlock::SetBlockType() {
  BlockBase& b = base_;
  if (b.input.ram_size == 0) VORDA_FATAL("please check input ram alloc status.");
  const int64_t in0 = Bytes(b.input);
  const int64_t in1 = Bytes(b.extra_input);
  if (int64_t{b.input.ram_size} < in0) {
    b.block_type = 1;
  } else if (int64_t{b.extra_input.ram_size} < in1) {
    b.block_type = 2;
  } else if (int64_t{b.output.ram_size} < Bytes(b.output)) {
    b.block_type = !b.output_must_fit ? 0 : in0 < in1 ? 2 : 1;
  } else {
    b.block_type = 0;
  }
}

void VeBlock::SetBlockMaxCap() {
  BlockBase& b = base_;
  const BlockTensor& t = Driving();
  const HxShape& s = t.shape;
  const uint64_t r = t.ram_size;
  HxShape& cap = b.max_cap;
  cap.depth = Fit(r, int64_t{s.height} * s.width * s.channel * SizeofDType(t.dtype));
  cap.height = Fit(r, int64_t{s.width} * s.channel * SizeofDType(t.dtype));
  cap.width = Fit(r, int64_t{s.channel} * SizeofDType(t.dtype));
  cap.channel = Fit(r, int64_t{s.height} * s.width * SizeofDType(t.dtype));
  if (!b.output_must_fit) return;
  const HxShape& o = b.output.shape;
  const uint64_t ro = b.output.ram_size;
  const uint32_t od = b.output.dtype;
  cap.depth = std::min(cap.depth, Fit(ro, int64_t{o.height} * o.width * o.channel * SizeofDType(od)));
  cap.height = std::min(cap.height, Scaled(Fit(ro, int64_t{o.width} * o.channel * SizeofDType(od)), b.scale_h));
  cap.width = std::min(cap.width, Scaled(Fit(ro, int64_t{o.channel} * SizeofDType(od)), b.scale_w));
  cap.channel = std::min(cap.channel, Scaled(Fit(ro, int64_t{o.height} * o.width * SizeofDType(od)), b.scale_c));
}

void VeBlock::SetBlockDir() {
  BlockBase& b = base_;
  HxShape& cap = b.max_cap;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
  } else if (b.second_dir == kDirW) {
    b.first_dir = kDirW;
  } else if (cap.height == 0 && cap.width == 0) {
    if (cap.channel != 0) {
      b.first_dir = kDirC;
    } else {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("can not find valid blocking direction.");
    }
  } else if (cap.height != 0) {
    b.first_dir = kDirH;
  } else if (Driving().shape.height == 1) {
    b.first_dir = kDirW;
  } else {
    // Not even one row fits: single rows, each cut along W in a second pass.
    cap.height = 1;
    b.first_dir = kDirH;
    b.second_dir = kDirW;
  }
}

void VeBlock::SetBlockParam() {
  BlockBase& b = base_;
  const int32_t dir = b.first_dir;
  if (dir < kDirH || dir > kDirD) return;
  b.in_size = ExtentAlong(b.max_cap, dir);
  b.extent = ExtentAlong(Driving().shape, dir);
}

void VeBlock::AdjBlockSize() {
  BlockBase& b = base_;
  if (b.first_dir == kDirC) {
    if (b.in_size >= 32) {
      b.in_size -= b.in_size % 32;
    } else if (b.in_size >= 4) {
      b.in_size -= b.in_size % 4;
    }
  }
  if (b.in_size == 0) VORDA_FATAL("adjust block in_size has problem, now in_size = 0.");
}

void VeBlock::BlockAlgorithm() {
  if (IsBlocking(base_.first_dir)) BlockAlgCommon();
}

void VeBlock::BlockAlgCommon() {
  AdjBlockSize();
  const BlockBase& b = base_;
  const int32_t n = b.in_size;
  const int32_t e = b.extent;
  out_list.clear();
  // A size of 0 saturates the count to about 2^31 blocks; a negative one
  // would walk backwards without end.
  if (n <= 0) VORDA_FATAL("adjust block in_size has problem, now in_size = %d.", n);
  const int32_t count = zn::DieCast<int32_t>(std::ceil(static_cast<float>(e) / static_cast<float>(n)));
  // No block at all for an empty extent (the last-block rule below would
  // otherwise invent one of n channels).
  if (count < 1) return;
  // The planned count is bounded before any block is made; the channel
  // tail below may add a few, each bounded as it is appended.
  RequireBlockCount(count);
  const int32_t last = static_cast<int32_t>(int64_t{e} - int64_t{count - 1} * n);
  auto append = [this](int32_t size) {
    RequireBlockCount(static_cast<int64_t>(out_list.size()) + 1);
    out_list.push_back(BlockOut{size, size, 0, 0});
  };
  if (b.first_dir != kDirC) {
    for (int32_t i = 0; i < count; ++i) append(i == count - 1 ? last : n);
    return;
  }
  for (int32_t i = 0; i + 1 < count; ++i) append(n);
  // The last channels are fitted to the RAM granule: a block whose padded
  // planes waste more than one granule is cut to a granule-aligned count,
  // and the rest go separately.
  const HxShape& in = b.input.shape;
  const int64_t s = SizeofDType(b.input.dtype);
  const int64_t plane = int64_t{in.depth} * in.height * in.width * s;
  const int64_t last_bytes = last * plane;
  if (s == 0 || last_bytes % kRamGranule == 0) {
    append(last);
    return;
  }
  const int64_t pixel = int64_t{last} * s;
  int64_t padded = int64_t{in.height} * in.width * pixel;
  while (padded >= 0 && static_cast<uint64_t>(padded) <= b.input.ram_size && padded % kRamGranule != 0 && pixel > 0) {
    padded += pixel;
  }
  if (padded - last_bytes <= kRamGranule || last <= 0 || last % 32 == 0) {
    if (last > 0) append(last);
    return;
  }
  int32_t k = last - 1;
  while (k >= 1 && (k * plane) % kRamGranule != 0 && k % 32 != 0) --k;
  int32_t left = last;
  if (k >= 1) {
    append(k);
    left = last - k;
  }
  if (b.output.on_chip) {
    append(left);
  } else {
    for (int32_t i = 0; i < left; ++i) append(1);
  }
}

void VeBlock::CutBlock(int32_t dir, const BlockOut& item, int64_t a, int64_t b, BlockOp& block) const {
  BaseOpParam& rec = *block.param;
  const bool set_offset = base_.preset_shape != 1;
  struct Operand {
    HxInput& t;
    DataInfo& d;
    int32_t size;
    int64_t pos;
    int32_t whole_channels;  // the operand's channel count in the block state
    bool always;
  } operands[] = {
      {rec.input0, block.io.input, item.in_size, a, base_.input.shape.channel, false},
      {rec.input1, block.io.extra_input, item.in_size, a, base_.extra_input.shape.channel, false},
      {rec.output, block.io.output, item.out_size, b, base_.output.shape.channel, true},
  };
  for (Operand& op : operands) {
    int32_t* extent = MutableExtent(op.t.shape, dir);
    // An input of extent 1 is broadcast along the direction: it stays whole.
    if (!op.always && *extent <= 1) continue;
    *extent = op.size;
    const HxShape& s = op.t.shape;
    const int64_t es = SizeofDType(op.t.dtype);
    if (dir != kDirC) {
      // One contiguous run; positions step by whole slices. 64-bit products:
      // a 32-bit one wraps at 2 GiB and moves the transfer.
      const int64_t bytes = Elements(s) * es;
      const int64_t step = op.size == 0 ? 0 : bytes / op.size;
      op.d.len = static_cast<uint32_t>(bytes);
      op.d.addr += static_cast<uint64_t>(step * op.pos);
      if (set_offset) op.d.ram_offset = static_cast<uint64_t>(step * op.pos);
      continue;
    }
    // Channels are innermost: one strided run of the block's channels per
    // pixel of the plane (the engine's ops are one depth slice deep).
    op.d.addr += static_cast<uint64_t>(op.pos * es);
    op.d.len = static_cast<uint32_t>(int64_t{op.size} * es);
    op.d.loop = static_cast<uint32_t>(int64_t{s.height} * s.width);
    op.d.stride = static_cast<uint64_t>((int64_t{op.whole_channels} - op.size) * es);
    if (set_offset && op.d.in_ram == 1) {
      op.d.ram_offset += static_cast<uint64_t>(int64_t{s.depth} * s.height * s.width * es * op.pos);
    }
  }
}

void AluBlock::AdjBlockSize() {
  BlockBase& b = base_;
  const int32_t dir = b.first_dir;
  int32_t s = b.in_size;
  if (b.input_mode2 && !b.output.on_chip && (dir == kDirH || dir == kDirW || dir == kDirC)) {
    // Bytes of one output slice along the direction.
    const HxShape& o = b.output.shape;
    const int64_t per = Elements(o) / std::max<int64_t>(1, ExtentAlong(o, dir));
    const int64_t unit = (ExtentAlong(o, dir) == 0 ? 0 : per) * SizeofDType(b.output.dtype);
    const int32_t origin = s;
    if (dir != kDirC) {
      if (unit != 0 && s > 0 && (s * unit) % kRamGranule != 0) {
        do {
          --s;
        } while (s > 0 && (s * unit) % kRamGranule != 0);
        if (s <= 0) VORDA_FATAL("direct:%d, origin_block_in:%d, adjust_block_in:%d", dir, origin, 0);
      }
    } else if (s > 0) {
      const int32_t granule = s > 32 ? 32 : s >= 5 ? 4 : 1;
      while (s > 0 && (s % granule != 0 || (s * unit) % kRamGranule != 0)) --s;
      if (s <= 0) VORDA_FATAL("direct:%d, origin_block_in:%d, adjust_block_in:%d", dir, origin, 0);
    }
  }
  // Inputs that stay on chip are read in whole multiples of the parallel factor.
  const BlockTensor* inputs[] = {&b.input, &b.extra_input};
  for (const BlockTensor* t : inputs) {
    const HxShape& sh = t->shape;
    if (!t->on_chip || Elements(sh) <= 0 || sh.channel <= 1) continue;
    const int64_t along = (dir >= kDirH && dir <= kDirD) ? ExtentAlong(sh, dir) : 0;
    const int64_t n = along == 0 ? 1 : Elements(sh) / along;
    const int64_t pf = b.pf;
    s = pf == 0 || n == 0 ? 0 : static_cast<int32_t>((n * s / pf) * pf / n);
  }
  b.in_size = s;
  VeBlock::AdjBlockSize();
}

void ReduceFPBlock::SetBlockDir() {
  BlockBase& b = base_;
  const HxShape& in = b.input.shape;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
  } else if (b.second_dir == kDirC) {
    b.first_dir = kDirC;
  } else if (in.height == 1) {
    if (b.max_cap.channel == 0) {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("reduce in w can't support channel blocking.");
    }
    b.first_dir = kDirC;
  } else if (in.channel == 1) {
    if (b.max_cap.height == 0) {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("reduce in c can't support channel blocking.");
    }
    b.first_dir = kDirH;
  } else if (b.max_cap.height != 0) {
    b.first_dir = kDirH;
  } else {
    // Not even one row fits: single rows, each cut along C in a second pass.
    b.max_cap.height = 1;
    b.first_dir = kDirH;
    b.second_dir = kDirC;
  }
}

void ReduceFPBlock::AdjBlockSize() {
  BlockBase& b = base_;
  if (b.first_dir != kDirH) {
    VeBlock::AdjBlockSize();
    return;
  }
  if (b.output.on_chip) {
    // Rows times output channels rounded down to whole 32-element lines.
    const int64_t co = b.output.shape.channel;
    const int64_t elems = co * b.in_size;
    b.in_size = co == 0 ? 0 : static_cast<int32_t>((elems - elems % 32) / co);
  }
  if (b.in_size == 0) VORDA_FATAL("adjust block in_size has problem, now in_size = 0.");
}

}  // namespace backend
}  // namespace vorda
