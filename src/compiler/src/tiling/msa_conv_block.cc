// MSA convolution tiling: columns, then rows.
#include "tavcompiler/msa_conv_block.h"

#include <algorithm>
#include <limits>

namespace vorda {
namespace backend {

namespace {

// Slices of `slice` bytes that fit `ram` (0 for an empty slice).
int32_t Fit(uint64_t ram, int64_t slice) {
  if (slice <= 0) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(ram / uint64_t(slice), std::numeric_limits<int32_t>::max()));
}

// Width limit rounded so that width x channels is a whole multiple of pf.
int32_t RoundToPf(int32_t width, int32_t channels, int32_t pf) {
  if (pf == 0 || channels == 0) return 0;
  return static_cast<int32_t>(int64_t{width} * channels / pf * pf / channels);
}

}  // namespace

void MSAConvBlock::BlockingProcess(const MSAConvParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    TwoPassBlocking(*this, param, engine, io);
    PrtBlockList(block_list);
  });
}

void MSAConvBlock::SetBlockMaxCap() {
  const HxShape& in = base_.input.shape;
  const int64_t e = SizeofDType(base_.input.dtype);
  const uint64_t ram = base_.input.ram_size;
  base_.max_cap.height = Fit(ram, int64_t{in.depth} * in.width * in.channel * e);
  base_.max_cap.width = Fit(ram, int64_t{in.depth} * in.height * in.channel * e);
}

void MSAConvBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) return;  // the directions of the previous cut stay
  if (b.second_dir == kDirH) {
    b.first_dir = kDirH;
    return;
  }
  if (b.max_cap.width == 0) {
    // Not one column fits: columns of the kernel width, each cut by rows.
    b.max_cap.width = kernel.width == 0 ? 1 : kernel.width;
    b.first_dir = kDirW;
    b.second_dir = kDirH;
    return;
  }
  b.first_dir = kDirW;
  if (b.input.shape.channel < 64) b.max_cap.width = RoundToPf(b.max_cap.width, b.input.shape.channel, b.pf);
  if (b.output.shape.channel < 64) b.max_cap.width = RoundToPf(b.max_cap.width, b.output.shape.channel, b.pf);
}

void MSAConvBlock::OutputAdapter(const MSAConvParam* param, const IOData& io, BlockList& list) {
  switch (base_.first_dir) {
    case kDirH: list = OutAdapterH(param, io); break;
    case kDirW: list = OutAdapterW(param, io); break;
    default: break;
  }
}

BlockList MSAConvBlock::OutAdapterW(const MSAConvParam* param, const IOData& io) {
  BlockList result;
  int rem_in = base_.input.shape.width;
  int rem_out = base_.output.shape.width;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<MSAConvParam&>(*block->param);
    rec.input0.shape.width = e.in_size;
    rec.output.shape.width = GetOutShape(rec.input0.shape, rec.pad);
    SetDmaW(&rec, e.overlap, rem_in, rem_out, block->io);
    result.push_back(std::move(block));
  }
  return result;
}

BlockList MSAConvBlock::OutAdapterH(const MSAConvParam* param, const IOData& io) {
  BlockList result;
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  int64_t rem_in = in.height;
  int64_t rem_out = out.height;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<MSAConvParam&>(*block->param);
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = GetOutShape(rec.input0.shape, rec.pad);
    const HxShape& bi = rec.input0.shape;
    const HxShape& bo = rec.output.shape;
    // One run per row: rows of the whole op's width apart.
    DataInfo& di = block->io.input;
    di.addr += static_cast<uint64_t>((in.height - rem_in) * base_.input.full_shape.width * bi.channel *
                                     SizeofDType(rec.input0.dtype));
    di.loop = static_cast<uint32_t>(bi.height);
    // The output's own channel count places its rows.
    const int64_t out_row = int64_t{bo.channel} * SizeofDType(rec.output.dtype);
    DataInfo& dout = block->io.output;
    dout.addr += static_cast<uint64_t>((out.height - rem_out) * base_.output.full_shape.width * out_row);
    dout.loop = static_cast<uint32_t>(bo.height);
    dout.ram_offset = static_cast<uint64_t>((out.height - rem_out) * bo.width * out_row);
    rem_out -= bo.height;
    rem_in -= bi.height;
    result.push_back(std::move(block));
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
