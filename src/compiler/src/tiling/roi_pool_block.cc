// ROI pooling tiling. Region arithmetic is in 32-bit floats like the die;
// byte counts and addresses are 64-bit, capacities unsigned 32-bit quotients
// with 0 for a zero divisor.
#include "tavcompiler/roi_pool_block.h"

#include <algorithm>
#include <cmath>

#include "common/die_arith.h"

namespace vorda {
namespace backend {

namespace {

// Plans how a region pooling op, plain or position-sensitive (is_psroipool), is cut to fit the
// input RAM. SetBlockMaxCap crops the op to its region and derives capacities, SetBlockDir picks a
// direction from them, and the chosen algorithm fills out_list, from which the OutAdapter methods
// build the blocks. Plain pooling can split by channel or height. The position-sensitive kind
// splits by channel only, and since each output row consumes its own input channels, that cut also
// divides the output height.
uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }
uint64_t U64(int64_t v) { return static_cast<uint64_t>(v); }
int32_t Round(float v) { return zn::DieCast<int32_t>(std::round(v)); }
int32_t Trunc(float v) { return zn::DieCast<int32_t>(v); }
int32_t CeilDiv(int32_t a, int32_t b) {
  return zn::DieCast<int32_t>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

}  // namespace

void RoiPoolBlock::BlockingProcess(RoiPoolParam* param, const CeVordaParam* engine, IOData& io) {
  GuardBlocking([&] {
    OnePassBlocking(*this, param, engine, io, [](BlockOp&) {});
    PrtBlockList(block_list);
  });
}

void RoiPoolBlock::InputAdapter(RoiPoolParam* param, const CeVordaParam* engine, IOData& io) {
  SetInputParam(param, engine, io);
  SetBlockType();
  SetBlockMaxCap(param, io);
  SetBlockDir();
  SetBlockParam();
}

void RoiPoolBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  te_flag = flag;
  const auto* roi = static_cast<const RoiPoolParam*>(param);
  kernel = roi->kernel;
  stride = roi->stride;
  pad = roi->pad;
  start_w = roi->start_w;
  start_h = roi->start_h;
  end_w = roi->end_w;
  end_h = roi->end_h;
  is_psroipool = roi->is_psroipool;
  small_out_c = base_.output.shape.channel < static_cast<int32_t>(base_.pf);
  // Ends are rounded before they are subtracted, and both count: 1.6 to 8.4 becomes rows 2 to 8,
  // seven in all. The scales and small_out_c read base_, so its output shape and pf must be set
  // before this call.
  roi_h = Trunc(static_cast<float>(Round(end_h) - Round(start_h)) + 1.0f);
  roi_w = Trunc(static_cast<float>(Round(end_w) - Round(start_w)) + 1.0f);
  base_.scale_h = static_cast<double>(roi_h) / base_.output.shape.height;
  base_.scale_w = static_cast<double>(roi_w) / base_.output.shape.width;
}

// True means that a input channels with b output rows exceed a limit and the op must be cut
// smaller. Both calls below pass 0 for c, so the last test depends on x alone: it cannot trigger
// at x = 0, and otherwise weighs the region's start row.
bool RoiPoolBlock::InputRestrictBase4(int a, int b, int c, float x) const {
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  const uint32_t ram = base_.input.ram_size;
  // Dividing first drops partial units: 1048576 bytes of RAM give 4 * 32768 = 131072 for a small
  // output and 65536 otherwise. RAM below one unit makes f 0, and the next test is then true for
  // any shape.
  const uint32_t f = small_out_c ? ram / 262144 * 32768 : ram / 524288 * 32768;
  const uint32_t words = U32(int64_t{out.width} * out.channel / 4 +
                             int64_t{zn::DieDiv(in.height, b)} * in.width * a / 4);
  if (words >= f) return true;
  if (int64_t{in.height} * in.width * a > 262143) return true;
  const float rows = static_cast<float>(zn::DieCast<int32_t>(c * base_.scale_h)) + x;
  return rows * static_cast<float>(in.width) * static_cast<float>(a) * 0.25f >= static_cast<float>(f);
}

// Expects the ends already shifted by crop_w and crop_h, since adding these restores whole-input
// coordinates. Both extents may shrink, but only a height cut is reported; OutAdapterC replaces
// roi_h on that result.
bool RoiPoolBlock::EdgeClip(const RoiPoolParam& origin, HxShape& shape) const {
  const HxShape& full = base_.input.full_shape;
  const float over_w = static_cast<float>(origin.crop_w + Round(origin.end_w) + 1 - full.width);
  if (over_w > 0.0f) shape.width = Trunc(static_cast<float>(shape.width) - over_w);
  const float over_h = static_cast<float>(origin.crop_h + Round(origin.end_h) + 1 - full.height);
  if (over_h > 0.0f) shape.height = Trunc(static_cast<float>(shape.height) - over_h);
  return over_h > 0.0f;
}

void RoiPoolBlock::DescribeCrop(const HxShape& shape, DataInfo& info) const {
  const HxShape& full = base_.input.full_shape;
  const int64_t s = SizeofDType(base_.input.dtype);
  info.len = U32(int64_t{shape.channel} * s);
  info.loop = U32(shape.width);
  info.stride = U64((int64_t{full.channel} - shape.channel) * s);
  info.loop3d = U32(shape.height);
  info.stride3d = U64((int64_t{full.width} - shape.width) * full.channel * s);
}

void RoiPoolBlock::SetBlockMaxCap(RoiPoolParam* param, IOData& io) {
  BlockBase& b = base_;
  HxShape& in = b.input.shape;
  const HxShape& full = b.input.full_shape;
  const HxShape& out = b.output.shape;
  const bool restricted_op = is_psroipool && small_out_c;
  // The restriction can force a split on an op whose input fits, so it is tested before the early
  // return.
  if (restricted_op && InputRestrictBase4(in.channel, out.height, 0, 0.0f)) {
    b.block_type = 1;
  } else if (b.block_type == 0) {
    return;
  }
  // Crop the op to its region.
  roi_cropped = true;
  // An end at or past the last column is replaced by the input's edge. Width and height are both
  // computed before in is overwritten, and neither drops below 1.
  const float w = end_w < static_cast<float>(in.width - 1) ? end_w - start_w + 1.0f
                                                            : static_cast<float>(in.width) - start_w;
  const float h = end_h < static_cast<float>(in.height - 1) ? end_h - start_h + 1.0f
                                                             : static_cast<float>(in.height) - start_h;
  in.width = std::max(Trunc(w), 1);
  in.height = std::max(Trunc(h), 1);
  param->input0.shape = in;
  const int32_t cw = Trunc(start_w);
  const int32_t ch = Trunc(start_h);
  // The record becomes relative to the crop, and crop_w and crop_h keep the way back for EdgeClip.
  // The member start_h is not shifted; BlockAlgPsRoiPool passes it on as it is.
  param->start_w -= static_cast<float>(cw);
  param->end_w -= static_cast<float>(cw);
  param->start_h -= static_cast<float>(ch);
  param->end_h -= static_cast<float>(ch);
  param->crop_w = cw;
  param->crop_h = ch;
  const int64_t s = SizeofDType(b.input.dtype);
  io.input.addr += U64((int64_t{ch} * full.width + cw) * full.channel * s);
  SetBlockType();
  // The type was just decided anew, so the restriction is applied again, now to the cropped shape.
  if (restricted_op && InputRestrictBase4(in.channel, out.height, 0, 0.0f)) b.block_type = 1;
  if (b.block_type == 0) {
    EdgeClip(*param, param->input0.shape);
    DescribeCrop(param->input0.shape, io.input);
    return;
  }
  const uint32_t ram = b.input.ram_size;
  b.max_cap.height = static_cast<int32_t>(
      zn::DieDiv<uint32_t>(ram, U32(int64_t{in.depth} * in.width * in.channel * s)));
  b.max_cap.channel = static_cast<int32_t>(
      zn::DieDiv<uint32_t>(ram, U32(int64_t{in.depth} * in.height * in.width * s)));
  // The input rows left for a channel block of a small op: the cropped height.
  fit_rows = in.height;
  if (!is_psroipool || in.channel <= 64) return;
  // A wide position-sensitive op: as many output rows as the input rows
  // their bins need leave room for.
  HxShape& o = b.output.shape;
  const int64_t so = SizeofDType(b.output.dtype);
  const int64_t k = static_cast<int64_t>(std::ceil(b.scale_h));
  const uint32_t v = zn::DieDiv<uint32_t>(ram, U32(k * in.width * o.width * o.channel * so));
  // More output rows need more input rows and also more channels, so the bytes grow with the
  // square of the row count, hence the root. With 131072 bytes of RAM, k = 3, an input 20 wide, an
  // output 7 wide with 10 channels and 1-byte types, v is 131072 / 4200 = 31 and the root gives 5
  // rows.
  int32_t rows = std::min(static_cast<int32_t>(std::sqrt(static_cast<double>(v))), o.height);
  // Keeps the output height, the channels those rows consume and the input rows that still fit in
  // step. In the same example 5 rows take 350 channels and leave room for 131072 / 7000 = 18 input
  // rows, enough for the 5 * 3 = 15 needed.
  auto fit = [&] {
    o.height = rows;
    b.max_cap.channel = static_cast<int32_t>(int64_t{o.depth} * rows * o.width * o.channel * so);
    fit_rows = static_cast<int32_t>(
        zn::DieDiv<uint32_t>(ram, U32(int64_t{b.max_cap.channel} * in.width * s)));
  };
  fit();
  // Each row given up frees channels and so raises fit_rows. If not even one row works, rows ends
  // at 0 and so does the channel capacity, which SetBlockDir then finds below pf.
  while (int64_t{rows} * k > fit_rows && rows > 0) {
    --rows;
    fit();
  }
  fit_rows = std::min(fit_rows, in.height);
}

void RoiPoolBlock::SetBlockDir() {
  BlockBase& b = base_;
  if (b.block_type == 0) {
    b.first_dir = kDirNone;
    return;
  }
  if (b.max_cap.channel >= static_cast<int32_t>(b.pf)) {
    b.first_dir = kDirC;
  } else if (!is_psroipool) {
    b.first_dir = kDirH;
  } else {
    // One unsplit block would overrun the input RAM.
    b.first_dir = kDirInvalid;
    VORDA_FATAL("psroipool can not c blocking, base_.max_cap.channel:%d less pf(%d).", b.max_cap.channel, b.pf);
  }
}

void RoiPoolBlock::SetBlockParam() {
  BlockBase& b = base_;
  if (b.first_dir == kDirH) {
    b.in_size = b.max_cap.height;
    b.extent = b.input.shape.height;
  } else if (b.first_dir == kDirC) {
    b.in_size = b.max_cap.channel;
    b.extent = b.input.shape.channel;
    if (!is_psroipool) return;
    const HxShape& o = b.output.shape;
    b.extra = b.output.full_shape.height;
    // Only whole groups of pf channels are taken: a capacity of 350 with pf 16 becomes 336.
    b.in_size = b.pf * zn::DieDiv<int32_t>(b.max_cap.channel, b.pf);
    b.extent = b.input.full_shape.channel;
    b.dir_overlap = zn::DieRem<int32_t>(
        b.in_size, static_cast<int32_t>(int64_t{o.depth} * o.height * o.width * o.channel));
  }
}

void RoiPoolBlock::BlockAlgorithm() {
  if (!IsBlocking(base_.first_dir)) return;
  if (is_psroipool) {
    BlockAlgPsRoiPool();
  } else if (base_.first_dir == kDirH) {
    BlockAlgRoiPool();
  } else {
    BlockAlgCommon();
  }
}

void RoiPoolBlock::BlockAlgRoiPool() {
  const int32_t ho = base_.output.shape.height;
  // One row is held back because bins that begin or end inside an input row make a block read more
  // than its rows times the scale.
  int32_t n = zn::DieCast<int32_t>(static_cast<double>(base_.in_size) / base_.scale_h) - 1;
  if (n <= 0) n = 1;
  // Never more output rows than the op has (a cut forced by the output RAM).
  n = std::min(n, std::max(ho, 1));
  const float bin = static_cast<float>(roi_h) / static_cast<float>(ho);
  const int32_t count = CeilDiv(ho, n);
  const int32_t last = ho - (count - 1) * n;
  out_list.clear();
  RequireBlockCount(count);
  int32_t end = n;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t rows = end == ho ? last : n;
    const int32_t start = end - rows;
    // A bin reads every input row it touches. With 10 region rows over 7 output rows, output rows
    // 2 and 3 span 2.86 to 5.71, so input rows 2 to 5 are read and row 5 is shared with the next
    // block. The bound stops float error from reaching past the region.
    const int32_t in_end = std::min(Trunc(std::ceil(static_cast<float>(end) * bin) - 1.0f), roi_h - 1);
    const int32_t first_in = Trunc(std::floor(static_cast<float>(start) * bin));
    const int32_t next_in = Trunc(std::floor(static_cast<float>(end) * bin));
    out_list.push_back(BlockOut{in_end - first_in + 1, rows, start, in_end - next_in + 1});
    end = std::min(end + rows, ho);
  }
}

void RoiPoolBlock::BlockAlgPsRoiPool() {
  BlockBase& b = base_;
  const int64_t row_channels = int64_t{b.output.shape.width} * b.output.shape.channel;
  auto rows_of = [&](int32_t size) {
    const int32_t rows = static_cast<int32_t>(zn::DieDiv<int64_t>(size, row_channels));
    if (rows == 0) VORDA_FATAL("can not blocking for psroipool, now oh = 0, now psroipool only support c blocking");
    return rows;
  };
  int32_t size = b.in_size;
  int32_t rows = rows_of(size);
  if (small_out_c) {
    // The row count is derived again after every cut, because fewer channels may feed fewer output
    // rows. At pf channels or below there is nothing left to give up.
    while (InputRestrictBase4(size, rows, 0, start_h)) {
      if (size <= b.pf) VORDA_FATAL("can not blocking for psroipool, because the retrict");
      size -= b.pf;
      rows = rows_of(size);
    }
    b.in_size = size;
  }
  // Channels beyond the last whole output row are read again by the next block. With size 336 and
  // 70 channels per row, rows is 4 and 56 are left over. For 7 output rows in all, the last block
  // has 3 rows and reads 210 channels, rounded up to 224 at pf 16.
  const int32_t overlap = static_cast<int32_t>(size - rows * row_channels);
  const int32_t hfo = b.extra;
  const int32_t count = CeilDiv(hfo, rows);
  const int32_t last_rows = hfo - (count - 1) * rows;
  const int32_t last_in = CeilDiv(static_cast<int32_t>(last_rows * row_channels), b.pf) * b.pf;
  out_list.clear();
  RequireBlockCount(count);
  for (int32_t i = 0; i < count; ++i) {
    out_list.push_back(i + 1 == count ? BlockOut{last_in, last_rows, 0, overlap} : BlockOut{size, rows, 0, overlap});
  }
}

void RoiPoolBlock::OutputAdapter(const RoiPoolParam* param, const IOData& io, BlockList& list) {
  if (base_.first_dir == kDirH) {
    list = OutAdapterH(param, io);
  } else if (base_.first_dir == kDirC) {
    list = OutAdapterC(param, io);
  }
}

BlockList RoiPoolBlock::OutAdapterH(const RoiPoolParam* param, const IOData& io) {
  BlockList result;
  const HxShape& full = base_.input.full_shape;
  int64_t p = 0;
  int64_t q = 0;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    block->row_split = roi_cropped;
    block->start_row = e.start;
    auto& rec = static_cast<RoiPoolParam&>(*block->param);
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = e.out_size;
    const int64_t s = SizeofDType(rec.input0.dtype);
    const int64_t r = int64_t{rec.output.shape.width} * rec.output.shape.channel * SizeofDType(rec.output.dtype);
    block->io.input.addr += U64(p * full.width * rec.input0.shape.channel * s);
    block->io.output.len = U32(e.out_size * r);
    block->io.output.addr += U64(q * r);
    block->io.output.ram_offset = U64(q * r);
    EdgeClip(*param, rec.input0.shape);
    DescribeCrop(rec.input0.shape, block->io.input);
    result.push_back(std::move(block));
    // Rows shared with the next block are not passed over, so its address starts on the first of
    // them.
    p += e.in_size - e.overlap;
    q += e.out_size;
  }
  return result;
}

BlockList RoiPoolBlock::OutAdapterC(const RoiPoolParam* param, const IOData& io) {
  BlockList result;
  if (out_list.empty()) return result;
  const HxShape& full = base_.input.full_shape;
  const int32_t co = base_.output.shape.channel;
  const int32_t hfo = base_.output.full_shape.height;
  // Offsets use the first entry because the last block can be smaller. With 336 channels of which
  // 56 are shared, the second block starts at channel 280, where output row 4 begins.
  const BlockOut first = out_list.front();
  for (size_t i = 0; i < out_list.size(); ++i) {
    const BlockOut& e = out_list[i];
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    auto& rec = static_cast<RoiPoolParam&>(*block->param);
    DataInfo& in = block->io.input;
    DataInfo& out = block->io.output;
    const int64_t s = SizeofDType(rec.input0.dtype);
    const int64_t so = SizeofDType(rec.output.dtype);
    const int64_t idx = static_cast<int64_t>(i);
    rec.input0.shape.channel = e.in_size;
    if (!is_psroipool) rec.output.shape.channel = e.out_size;
    in.addr += U64(idx * (first.in_size - first.overlap) * s);
    out.len = U32(int64_t{is_psroipool ? rec.output.shape.channel : e.out_size} * so);
    // Plain pooling writes a slice of each pixel's channels and skips the rest; a
    // position-sensitive block writes complete pixels of its own rows, so no gap remains.
    out.stride = is_psroipool ? 0 : U64((int64_t{co} - e.out_size) * so);
    // A clipped height also bounds the rows the later blocks' bins cover.
    if (EdgeClip(*param, rec.input0.shape)) roi_h = full.height - param->crop_h;
    if (!is_psroipool) {
      out.addr += U64(idx * first.out_size * so);
      in.loop3d = U32(rec.input0.shape.height);
      out.loop = U32(int64_t{rec.output.shape.height} * rec.output.shape.width);
    } else {
      rec.output.shape.height = e.out_size;
      block->start_row = static_cast<int32_t>(idx * first.out_size);
      rec.input0.shape.height = fit_rows;
      // Finds the input row where the block's first bin begins: output row 4 of 7 over a region of
      // 21 rows gives 4 * 21 / 7 = 12. From there fit_rows rows are read.
      const int64_t in_row = zn::DieDiv<int64_t>(int64_t{block->start_row} * roi_h, hfo);
      in.addr += U64(in_row * full.width * full.channel * s);
      out.addr += U64(idx * first.out_size * rec.output.shape.width * rec.output.shape.channel * so);
      in.loop3d = U32(fit_rows);
      out.loop = U32(int64_t{e.out_size} * rec.output.shape.width);
    }
    in.len = U32(int64_t{e.in_size} * s);
    in.loop = U32(rec.input0.shape.width);
    in.stride = U64((int64_t{base_.input.shape.channel} - e.in_size) * s);
    in.stride3d = U64((int64_t{full.width} - rec.input0.shape.width) * full.channel * s);
    result.push_back(std::move(block));
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
