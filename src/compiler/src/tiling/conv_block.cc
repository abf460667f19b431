// Convolution tiling: the convolution's own steps of the tensor-engine input
// stage, its block algorithms (equal split, valid lines of dilated
// convolutions, whole pooling windows of a fused pooling) and its output
// adapters. Sizes are rows, columns or slices of the padded input.
#include "tavcompiler/conv_block.h"

#include <algorithm>
#include <cmath>

#include "common/die_arith.h"
#include "window_walk.h"

namespace vorda {
namespace backend {

namespace {

constexpr int32_t kAxes[] = {kDirD, kDirH, kDirW};

// The tensor axis a direction moves along (valid lines move along H).
int32_t AxisOf(int32_t dir) { return dir == kDirHValid ? kDirH : dir; }

bool IsAxis(int32_t dir) { return dir == kDirD || dir == kDirH || dir == kDirW; }

int32_t Narrow(int64_t v) { return static_cast<int32_t>(v); }

// The convolution adapters serve D, H, W and valid lines; a split along C
// would leave the op without blocks.
[[noreturn]] void RefuseChannelBlocking() { VORDA_FATAL("conv not support c direction blocking."); }

}  // namespace

void ConvBlock::BlockingProcess(const ConvParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    TwoPassBlocking(*this, param, engine, io);
    PrtBlockList(block_list);
  });
}

void ConvBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  HxShape& in = base_.input.shape;
  // The engine reads at least 4 channels per position.
  if (in.channel <= 3) in.channel = 4;
  te_flag = flag;
  const auto* conv = static_cast<const ConvParam*>(param);
  kernel = conv->kernel;
  stride = conv->stride;
  pad = conv->pad;
  dilation = conv->dilation;
  up_kind = conv->kind == OP_KIND_CONV_UP2 || conv->kind == OP_KIND_CONV_UP5;
  dilated = dilation.depth > 1 || dilation.height > 1 || dilation.width > 1;
  for (int32_t dir : kAxes) {
    const int64_t k = ExtentAlong(kernel, dir);
    *MutableExtent(dilated_kernel, dir) = Narrow(k + (ExtentAlong(dilation, dir) - int64_t{1}) * (k - 1));
  }
  dilated_kernel.channel = 1;
  if (up_kind) {
    // An up kind inserts stride - 1 zeros between input lines: neighbouring
    // blocks share (k - 1) / s input lines, and (k - 1) mod s is taken off
    // the step between blocks.
    for (int32_t dir : kAxes) {
      const int32_t k1 = ExtentAlong(kernel, dir) - 1;
      const int32_t s = ExtentAlong(stride, dir);
      *MutableExtent(overlap, dir) = zn::DieDiv(k1, s);
      *BeforeAlong(up_rem, dir) = zn::DieRem(k1, s);
    }
    return;
  }
  for (int32_t dir : kAxes) {
    *MutableExtent(overlap, dir) = ExtentAlong(dilated_kernel, dir) - ExtentAlong(stride, dir);
  }
  if (fuse_pool == nullptr) return;
  // Blocks of a fused pooling also share the input of the pooling windows
  // that straddle them.
  for (int32_t dir : kAxes) {
    const int64_t s = ExtentAlong(stride, dir);
    const int64_t pk = ExtentAlong(fuse_pool->kernel, dir);
    const int64_t ps = ExtentAlong(fuse_pool->stride, dir);
    *MutableExtent(overlap, dir) = Narrow(ExtentAlong(dilated_kernel, dir) - s + s * (pk - ps));
  }
  const int elem = SizeofDType(base_.input.dtype);
  if (elem == 0) return;
  const int64_t bytes = int64_t{in.depth} * in.height * in.width * in.channel * elem;
  if (bytes <= static_cast<int64_t>(base_.input.ram_size)) return;
  const HxShape& out = base_.output.shape;
  if (in.depth > 1 && (fuse_pool->kernel.depth > out.depth || overlap.depth >= out.depth)) {
    VORDA_FATAL("fuse process:conv out_d:%d less than pool kd:%d or overlap_d:%d, not support blocking.", out.depth,
                fuse_pool->kernel.depth, overlap.depth);
  }
  if (fuse_pool->kernel.height > in.height || overlap.height >= in.height) {
    VORDA_FATAL("fuse process:conv out_h:%d less than pool kh:%d or overlap_h:%d, not support blocking.", in.height,
                fuse_pool->kernel.height, overlap.height);
  }
}

void ConvBlock::SetBlockDir() {
  BlockBase& b = base_;
  // A block that fits is not cut again (the second pass keeps it whole).
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  if (!dilated) {
    TeBlock::SetBlockDir();
    return;
  }
  // The row capacity holds rows of one depth slice, and a dilated
  // convolution is never split along D.
  if (b.input.shape.depth > 1) {
    b.first_dir = kDirInvalid;
    VORDA_FATAL("dltconv depth(%d) more than 1 not support blocking.", b.input.shape.depth);
  }
  if (b.max_cap.height >= dilated_kernel.height) {
    b.first_dir = kDirH;
    return;
  }
  if (b.max_cap.height >= kernel.height) {
    // Valid lines plan one output row per input row of a tap run.
    if (stride.height != 1) {
      b.first_dir = kDirInvalid;
      VORDA_FATAL("dltconv h_valid blocking only support stride h 1, now stride h = %d.", stride.height);
    }
    b.first_dir = kDirHValid;
    return;
  }
  if (static_cast<int64_t>(kernel.height) * dilated_kernel.width >
      static_cast<int64_t>(b.max_cap.height) * b.input.shape.width) {
    b.first_dir = kDirInvalid;
    VORDA_FATAL("dltconv can not find valid blocking direction.");
  }
  b.first_dir = kDirHValidW;
  VORDA_FATAL("dltconv not support h_valid_w blocking.");
}

void ConvBlock::SetBlockParam() {
  const int32_t dir = base_.first_dir;
  const int32_t axis = AxisOf(dir);
  if (!IsAxis(axis)) return;
  const bool valid_line = dir == kDirHValid;
  base_.dir_stride = ExtentAlong(stride, axis);
  base_.dir_kernel = valid_line ? kernel.height : ExtentAlong(dilated_kernel, axis);
  base_.dir_overlap = ExtentAlong(overlap, axis);
  base_.in_size = ExtentAlong(base_.max_cap, axis);
  base_.extent =
      Narrow(int64_t{ExtentAlong(base_.input.shape, axis)} + *BeforeAlong(pad, axis) + *AfterAlong(pad, axis));
  base_.step_cut = valid_line ? 0 : *BeforeAlong(up_rem, axis);
  // Valid lines: the number of blocks, each of in_size / kernel output rows.
  base_.extra = valid_line ? GetOutShape(base_.input.shape, pad) : 0;
}

void ConvBlock::AdjBlockSize() {
  const int32_t dir = base_.first_dir;
  if (fuse_pool == nullptr && fuse_op != nullptr && (dir == kDirD || dir == kDirH)) {
    // The follow-on op takes at most 65535 elements of its second input per
    // block: P per line of the blocking axis.
    const HxShape& in1 = fuse_op->input1.shape;
    const int32_t plane = dir == kDirD ? Narrow(int64_t{in1.height} * in1.width) : in1.width;
    const int32_t lines = zn::DieDiv(65535, plane);
    const int32_t s = base_.dir_stride;
    const int32_t k = base_.dir_kernel;
    const int32_t e = base_.step_cut;
    if (up_kind) {
      base_.in_size = std::min(base_.in_size, zn::DieDiv(lines + k - e - 1, s));
    } else if (!dilated) {
      base_.in_size = std::min(base_.in_size, Narrow(k + int64_t{s} * (lines - 1) - e));
    }
  }
  TeBlock::AdjBlockSize();
}

int ConvBlock::GetOutShape(const HxShape& in, const PadShape& p) const {
  const int32_t dir = base_.first_dir;
  const int32_t axis = AxisOf(dir);
  if (!IsAxis(axis)) return up_kind ? 1 : 0;
  const int64_t n = ExtentAlong(in, axis);
  const int64_t pads = int64_t{*BeforeAlong(p, axis)} + *AfterAlong(p, axis);
  const int64_t k = ExtentAlong(dilated_kernel, axis);
  const int64_t s = dir == kDirHValid ? zn::DieDiv(base_.in_size, base_.dir_kernel) : ExtentAlong(stride, axis);
  if (up_kind) return Narrow(n * s + pads - k + 1);
  return zn::DieCast<int32_t>(std::floor(static_cast<float>(n + pads + s - k) / static_cast<float>(s)));
}

void ConvBlock::BlockAlgorithm() {
  const int32_t dir = base_.first_dir;
  if (!IsBlocking(dir)) return;
  if (dir == kDirC) RefuseChannelBlocking();
  if (dir == kDirHValid) {
    BlockAlgValidLine();
  } else if (fuse_pool != nullptr) {
    BlockAlgFuse();
  } else {
    BlockAlgCommon();
  }
}

void ConvBlock::BlockAlgFuse() {
  AdjBlockSize();
  const int32_t dir = base_.first_dir;
  if (dir != kDirD && dir != kDirH) VORDA_FATAL("conv+pool fuse only support d or h direction blocking now.");
  const float s = static_cast<float>(base_.dir_stride);
  const float k = static_cast<float>(base_.dir_kernel);
  const int32_t b = base_.in_size;
  const int32_t o = base_.dir_overlap;
  const int32_t t = base_.extent;
  const int32_t e = base_.step_cut;
  const float pk = static_cast<float>(ExtentAlong(fuse_pool->kernel, dir));
  const float ps = static_cast<float>(ExtentAlong(fuse_pool->stride, dir));
  const int32_t front = *BeforeAlong(fuse_pool->pad, dir);
  const int32_t other_front = *BeforeAlong(fuse_pool->pad, dir == kDirD ? kDirH : kDirD);
  // Convolution output lines of one block, then whole pooling windows of them.
  const float lines = std::floor((static_cast<float>(b) - k + s) / s);
  const float windows = (lines - pk) / ps;
  const float q = fuse_pool->ceil_mode ? std::ceil(windows) : std::floor(windows);
  const int32_t m = zn::DieCast<int32_t>(s * (ps * q + pk - 1.0f) + k);
  // The first block gives up the pooling rows that the front pad supplies.
  const int32_t u =
      front != 0 ? zn::DieCast<int32_t>(
                       s * (ps * std::floor((lines - pk + static_cast<float>(front)) / ps) + pk - front - 1.0f) + k)
                 : m;
  const int64_t v = int64_t{m} - o - e;
  RequireStep(m, v);
  RequireStep(u, v);
  int64_t count = 0;
  int64_t last = 0;
  if (front != 0 || other_front != 0) {
    const int64_t rest = int64_t{t} - u + o - m;
    count = zn::DieCast<int64_t>(std::ceil(static_cast<float>(rest) / static_cast<float>(v))) + 2;
    last = rest - (count - 3) * v + o;
  } else {
    const int64_t rest = int64_t{t} - m;
    count = zn::DieCast<int64_t>(std::ceil(static_cast<float>(rest) / static_cast<float>(v))) + 1;
    last = rest + o - (count - 2) * v;
  }
  out_list.clear();
  RequireBlockCount(count);
  for (int64_t i = 0; i < count; ++i) {
    const int32_t size = i == 0 ? u : i == count - 1 ? Narrow(last) : m;
    out_list.push_back(BlockOut{size, size, 0, o});
  }
}

void ConvBlock::BlockAlgValidLine() {
  const int32_t kh = base_.dir_kernel;
  const int32_t dh = dilation.height;
  const int32_t n = base_.extra;
  const int32_t step = zn::DieDiv(base_.in_size, kh);
  RequireStep(base_.in_size, step);
  const int32_t last = Narrow(int64_t{base_.extent} + 1 - dilated_kernel.height - (int64_t{n} - 1) * step);
  out_list.clear();
  RequireBlockCount(n);
  block_dlt.clear();
  std::vector<int> taps(static_cast<size_t>(std::max(kh, 0)));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t len = i == n - 1 ? last : step;
    for (size_t j = 0; j < taps.size(); ++j) {
      taps[j] = Narrow(int64_t{i} * step - pad.h_before + static_cast<int64_t>(j) * dh);
    }
    out_list.push_back(BlockOut{len, 0, 0, base_.dir_overlap});
    BlockDlt dlt;
    FillValidLine(taps, len, dlt);
    block_dlt.push_back(dlt);
  }
}

void ConvBlock::FillValidLine(const std::vector<int>& tap_rows, int len, BlockDlt& dlt) const {
  const int32_t h = base_.input.shape.height;
  bool have_mid = false;
  for (int r : tap_rows) {
    const int end = r + len;
    // A run that starts above and ends below the tensor has no form here.
    if (r < 0 && end > h) {
      VORDA_FATAL("dltconv tap rows(%d) more than input h(%d), not support h_valid blocking.", len, h);
    }
    if (end - 1 < 0) {
      dlt.up_pad += len;
    } else if (r < 0) {
      dlt.up_start = 0;
      dlt.up_half_input_len = end;
      dlt.up_pad += -r;
    } else if (end <= h) {
      dlt.mid_block_cnt += 1;
      if (!have_mid) dlt.mid_start = r;
      have_mid = true;
    } else if (r <= h - 1) {
      dlt.lw_start = r;
      dlt.lw_half_input_len = h - r;
      dlt.lw_pad += end - h;
    } else {
      dlt.lw_pad += len;
    }
  }
  dlt.block_len = len;
  dlt.input_len = dlt.up_half_input_len + len * dlt.mid_block_cnt + dlt.lw_half_input_len;
}

void ConvBlock::OutputAdapter(const ConvParam* param, const IOData& io, BlockList& list) {
  const int32_t dir = base_.first_dir;
  if (IsAxis(dir)) {
    list = OutAdapterAxis(dir, param, io);
  } else if (dir == kDirHValid) {
    list = OutAdapterHValid(param, io);
  } else if (dir == kDirC) {
    RefuseChannelBlocking();
  }
}

BlockList ConvBlock::OutAdapterD(const ConvParam* param, const IOData& io) {
  return OutAdapterAxis(kDirD, param, io);
}
BlockList ConvBlock::OutAdapterH(const ConvParam* param, const IOData& io) {
  return OutAdapterAxis(kDirH, param, io);
}
BlockList ConvBlock::OutAdapterW(const ConvParam* param, const IOData& io) {
  return OutAdapterAxis(kDirW, param, io);
}

BlockList ConvBlock::OutAdapterAxis(int32_t dir, const ConvParam* param, const IOData& io) {
  WindowWalkRule rule;
  // Up kinds start a later block at the remainder of their window.
  rule.front_default = *BeforeAlong(up_rem, dir);
  rule.skip_empty = true;
  return WindowWalk(*this, dir, param, io, rule,
                    [this](const ConvParam& rec) { return GetOutShape(rec.input0.shape, rec.pad); });
}

BlockList ConvBlock::OutAdapterHValid(const ConvParam* param, const IOData& io) {
  BlockList result;
  int rem_out = base_.output.shape.height;
  for (size_t i = 0; i < out_list.size() && i < block_dlt.size(); ++i) {
    const int32_t len = out_list[i].in_size;
    const BlockDlt& d = block_dlt[i];
    const bool top = d.up_half_input_len > 0;
    const bool taps = d.mid_block_cnt > 0;
    const bool bottom = d.lw_half_input_len > 0;
    if (!taps && !(top && bottom)) {
      VORDA_FATAL("dltconv block[%zu] param error, up_half_input_len:%d, mid_block_cnt:%d, lw_half_input_len:%d.", i,
                  d.up_half_input_len, d.mid_block_cnt, d.lw_half_input_len);
    }
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    block->dilation_h = len;
    auto& rec = static_cast<ConvParam&>(*block->param);
    rec.input0.shape.height = d.input_len;
    rec.pad.h_before = d.up_pad;
    rec.pad.h_after = d.lw_pad;
    rec.output.shape.height = d.block_len;
    // Row bytes of the input; the runs present go to the input transfers in
    // the order top, taps, bottom.
    const uint64_t row = uint64_t(uint32_t(rec.input0.shape.width)) * uint32_t(rec.input0.shape.channel) *
                         uint32_t(SizeofDType(rec.input0.dtype));
    DataInfo* slots[] = {&block->io.input, &block->io.extra_input, &block->io.third_input};
    size_t used = 0;
    auto place = [&](int32_t first_row, int32_t rows, uint32_t loop, uint64_t gap) {
      DataInfo& t = *slots[used];
      // The first transfer keeps the op's flag; the others carry a run now.
      if (used++ > 0) t.valid = true;
      t.addr = io.input.addr + uint64_t(int64_t{first_row}) * row;
      t.len = static_cast<uint32_t>(uint64_t(uint32_t(rows)) * row);
      t.loop = loop;
      t.stride = gap;
    };
    // A partial run is one run of its rows.
    if (top) place(d.up_start, d.up_half_input_len, 1, 0);
    if (taps) place(d.mid_start, len, uint32_t(d.mid_block_cnt), uint64_t(int64_t{dilation.height} - len) * row);
    if (bottom) place(d.lw_start, d.lw_half_input_len, 1, 0);
    StepTransfer(kDirH, base_.output.shape, rec.output, rem_out, block->io.output);
    rem_out -= d.block_len;
    result.push_back(std::move(block));
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
