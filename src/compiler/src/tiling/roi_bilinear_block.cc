// ROI bilinear tiling: crop to the region's window, then row blocks whose
// input rows stay within the row capacity. Sampling positions are 14-bit
// fixed point, converted with the die's saturating conversion.
#include "tavcompiler/roi_bilinear_block.h"

#include <algorithm>
#include <cmath>

#include "common/die_arith.h"

namespace vorda {
namespace backend {

namespace {

// Plans how a bilinear region resize is cut along the height when its input does not fit the input
// RAM. SetTeParam takes over the region and derives the steps, SetBlockMaxCap shrinks the input to
// the window being sampled, and BlockAlgRoiBilinear searches for a row count whose blocks fit.
// PlanRows leaves each plan in out_list, which OutAdapterH turns into block ops with their own
// addresses and coefficient slices. The start and end members stay in whole-input coordinates,
// while the record and base_.input.shape move to the window.
constexpr double kFrac = 16384.0;  // 2^14: one input row in fixed point

int32_t Fixed(double v) { return zn::DieCast<int32_t>(v * kFrac); }

uint32_t U32(int32_t v) { return static_cast<uint32_t>(v); }

// One past the last input row (or column) the last output sample reads,
// bounded by the input extent.
int32_t LastWindowLine(float step, float start, int32_t out, int32_t in) {
  // Step and first position are converted separately, then combined as unsigned values so that an
  // overflow wraps with defined behaviour. With step 2, start 0 and 4 outputs, a is 32768, b is
  // 16384 and y is 114688, which is position 7.0.
  const int32_t a = Fixed(static_cast<double>(step));
  const int32_t b = Fixed(static_cast<double>(step) * 0.5 + static_cast<double>(start));
  const int32_t y = static_cast<int32_t>(U32(a) * U32(out - 1) + U32(b));
  // The inner + 1 reaches the sample's lower neighbour, the outer one makes the end exclusive:
  // position 7.0 gives 9, which an input of 8 lines cuts to 8.
  const int32_t last = zn::DieCast<int32_t>(static_cast<double>(y) / kFrac + 1.0) + 1;
  return std::min(last, in);
}

}  // namespace

void RoiBilinearBlock::BlockingProcess(RoiBilinearParam* param, const CeVordaParam* engine, IOData& io) {
  GuardBlocking([&] {
    OnePassBlocking(*this, param, engine, io, [&](BlockOp& block) {
      // A block with the whole output owns the full coefficient table, four values per output
      // sample: 7x7 samples of a 2-byte type take 7 * 7 * 4 * 2 = 392 bytes.
      block.row_split = roi_cropped;
      block.start_row = 0;
      block.coeff_offset = 0;
      const HxShape& o = param->output.shape;
      block.coeff_len = static_cast<int32_t>(U32(o.height) * U32(o.width) * 4u * U32(SizeofDType(param->output.dtype)));
    });
    PrtBlockList(block_list);
  });
}

void RoiBilinearBlock::InputAdapter(RoiBilinearParam* param, const CeVordaParam* engine, IOData& io) {
  SetInputParam(param, engine, io);
  SetBlockType();
  SetBlockMaxCap(param, io);
  SetBlockDir();
  SetBlockParam();
}

void RoiBilinearBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  te_flag = flag;
  const auto* roi = static_cast<const RoiBilinearParam*>(param);
  kernel = roi->kernel;
  stride = roi->stride;
  pad = roi->pad;
  start_w = roi->start_w;
  start_h = roi->start_h;
  end_w = roi->end_w;
  end_h = roi->end_h;
  // Both end rows count after widening to whole rows: 2.5 to 9.2 spans 10 - 2 + 1 = 9.
  roi_h = zn::DieCast<int32_t>(std::ceil(end_h) - std::floor(start_h) + 1.0f);
  roi_w = zn::DieCast<int32_t>(std::ceil(end_w) - std::floor(start_w) + 1.0f);
  const int32_t out_h = base_.output.shape.height;
  const int32_t out_w = base_.output.shape.width;
  // The steps divide the region by the output extents.
  if (out_h <= 0 || out_w <= 0) VORDA_FATAL("roi bilinear output height(%d) and width(%d) must be above 0.", out_h, out_w);
  base_.scale_h = static_cast<double>(end_h - start_h) / out_h;
  base_.scale_w = static_cast<double>(end_w - start_w) / out_w;
}

void RoiBilinearBlock::SetBlockMaxCap(RoiBilinearParam* param, IOData& io) {
  if (base_.block_type == 0) return;
  roi_cropped = true;
  BlockTensor& in = base_.input;
  const HxShape full = in.full_shape;
  const int32_t out_h = base_.output.shape.height;
  const int32_t out_w = base_.output.shape.width;
  const float sh = (end_h - start_h) / static_cast<float>(out_h);
  const float sw = (end_w - start_w) / static_cast<float>(out_w);
  // Both ends are bounded by the uncropped extents, so they must be computed before in.shape is
  // overwritten below.
  const int32_t last_h = LastWindowLine(sh, start_h, out_h, in.shape.height);
  const int32_t last_w = LastWindowLine(sw, start_w, out_w, in.shape.width);
  const int32_t win_h = zn::DieCast<int32_t>(static_cast<float>(last_h) - std::floor(start_h));
  const int32_t win_w = zn::DieCast<int32_t>(static_cast<float>(last_w) - std::floor(start_w));
  in.shape.height = win_h;
  in.shape.width = win_w;
  param->input0.shape = in.shape;
  // Only the whole part of the start moves into the address. A start at row 2.5 and column 3.0 of
  // an input 100 wide advances 2 * 100 + 3 = 203 pixels and leaves 0.5 and 0.0 in the record. The
  // member start_h is not shifted, which GetStartLine relies on.
  const int32_t iw = zn::DieCast<int32_t>(start_w);
  const int32_t ih = zn::DieCast<int32_t>(start_h);
  param->start_w -= static_cast<float>(iw);
  param->end_w -= static_cast<float>(iw);
  param->start_h -= static_cast<float>(ih);
  param->end_h -= static_cast<float>(ih);
  const uint64_t s = static_cast<uint64_t>(SizeofDType(in.dtype));
  const uint64_t c = static_cast<uint64_t>(in.shape.channel);
  io.input.addr += (static_cast<uint64_t>(ih) * static_cast<uint64_t>(full.width) + static_cast<uint64_t>(iw)) *
                   static_cast<uint64_t>(full.channel) * s;
  // The window may fit although the whole input did not, so the type is decided again.
  SetBlockType();
  if (base_.block_type != 0) {
    const uint32_t row_bytes = U32(in.shape.depth) * U32(win_w) * U32(in.shape.channel) * U32(SizeofDType(in.dtype));
    base_.max_cap.height = static_cast<int32_t>(zn::DieDiv<uint32_t>(in.ram_size, row_bytes));
    return;
  }
  // The window fits: read its rows (and, within a row, its columns) only.
  if (win_h < full.height) {
    // The strides are gaps between pieces, not distances between their starts: a window 20 wide in
    // an input 100 wide skips 80 pixels after each row.
    io.input.len = static_cast<uint32_t>(c * s);
    io.input.loop = U32(win_w);
    io.input.stride = (static_cast<uint64_t>(full.channel) - c) * s;
    io.input.loop3d = U32(win_h);
    io.input.stride3d = static_cast<uint64_t>(static_cast<int64_t>(full.width) - win_w) * c * s;
  } else {
    io.input.len = static_cast<uint32_t>(static_cast<uint64_t>(win_w) * static_cast<uint64_t>(full.channel) * s);
    io.input.loop = U32(win_h);
    io.input.stride = static_cast<uint64_t>(static_cast<int64_t>(full.width) - win_w) * static_cast<uint64_t>(full.channel) * s;
  }
}

void RoiBilinearBlock::SetBlockDir() {
  if (base_.block_type != 0) base_.first_dir = kDirH;
}

// Gives the upper input row of a sample, counted from the top of the window. With scale_h 2,
// start_h 3.5 and row 2, the position is 4 + 4.5 = 8.5; its row 8 becomes 8 - 3 = 5.
int RoiBilinearBlock::GetStartLine(int row) const {
  const int32_t a = Fixed(static_cast<double>(row) * base_.scale_h);
  const int32_t b = Fixed(base_.scale_h * 0.5 + static_cast<double>(start_h));
  const int32_t q = zn::DieDiv<int32_t>(static_cast<int32_t>(U32(a) + U32(b)), 16384);
  return zn::DieCast<int32_t>(static_cast<float>(q) - std::floor(start_h));
}

void RoiBilinearBlock::BlockAlgorithm() {
  if (IsBlocking(base_.first_dir)) BlockAlgRoiBilinear();
}

void RoiBilinearBlock::PlanRows(int32_t rows) {
  const int32_t out_h = base_.output.shape.height;
  const int32_t blocks = zn::DieCast<int32_t>(std::ceil(static_cast<float>(out_h) / static_cast<float>(rows)));
  const int32_t last_rows = out_h - (blocks - 1) * rows;
  out_list.clear();
  RequireBlockCount(blocks);
  int prev = GetStartLine(0);
  int32_t f = std::min(rows, out_h);
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t h = f == out_h ? last_rows : rows;
    // The lower row of a sample on the input's last row lies past the
    // window: the block reads up to the window's last row only.
    const int last = std::min({GetStartLine(f - 1) + 1, roi_h, base_.input.shape.height - 1});
    const int next = GetStartLine(f);
    // The first block reads from window row 0, later ones from their first sampled row. With step
    // 2, start 0, 8 input rows and 4 output rows cut in twos, the blocks read rows 0 to 4 and 5 to
    // 7. A large step can make the overlap negative, meaning rows that no block reads.
    out_list.push_back(BlockOut{k == 0 ? last + 1 : last - prev + 1, h, f - h, last - next + 1});
    prev = next;
    f = static_cast<int32_t>(std::min<int64_t>(int64_t{f} + h, out_h));
  }
}

void RoiBilinearBlock::BlockAlgRoiBilinear() {
  AdjBlockSize();
  const int32_t n = base_.in_size;
  // The quotient is only a first guess. With room for 8 rows, step 2, start 0 and 12 output rows
  // it gives 4, but the first block then needs rows 0 to 8, nine in all; at 3 output rows no block
  // needs more than seven.
  int32_t rows = zn::DieCast<int32_t>(static_cast<double>(n) / base_.scale_h);
  // R >= Ho plans one block of all rows whatever R is: start the search at Ho.
  rows = std::max(1, std::min(rows, base_.output.shape.height));
  const auto fits = [this, n] {
    return std::all_of(out_list.begin(), out_list.end(), [n](const BlockOut& b) { return b.in_size <= n; });
  };
  // The rows of a block span about n window rows plus the lower row of the
  // last sample: fewer output rows per block until every block's rows fit.
  PlanRows(rows);
  while (!fits() && rows > 1) PlanRows(--rows);
  if (!fits()) {
    VORDA_FATAL("roi bilinear block reads more rows than the input ram holds(%d), scale_h:%f.", n, base_.scale_h);
  }
}

BlockList RoiBilinearBlock::OutAdapterH(const RoiBilinearParam* param, const IOData& io) {
  BlockList result;
  const HxShape& whole_in = base_.input.shape;
  const HxShape& full = base_.input.full_shape;
  const int32_t out_h = base_.output.shape.height;
  int32_t in_left = whole_in.height;
  int32_t out_left = out_h;
  const uint64_t so = static_cast<uint64_t>(SizeofDType(param->output.dtype));
  const uint64_t s = static_cast<uint64_t>(SizeofDType(param->input0.dtype));
  const uint64_t wo = static_cast<uint64_t>(param->output.shape.width);
  const uint64_t co = static_cast<uint64_t>(param->output.shape.channel);
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    block->row_split = roi_cropped;
    block->start_row = e.start;
    const uint64_t done = static_cast<uint64_t>(out_h - out_left);
    // Coefficient slices follow output row order: with 7 columns and a 2-byte type, a block
    // starting at row 3 begins at byte 3 * 7 * 4 * 2 = 168.
    block->coeff_offset = static_cast<int64_t>(done * wo * 4 * so);
    block->coeff_len = static_cast<int32_t>(static_cast<uint64_t>(e.out_size) * wo * 4 * so);
    BaseOpParam& rec = *block->param;
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = e.out_size;
    const uint64_t c = static_cast<uint64_t>(rec.input0.shape.channel);
    const uint64_t w = static_cast<uint64_t>(rec.input0.shape.width);
    DataInfo& in = block->io.input;
    in.addr += static_cast<uint64_t>(whole_in.height - in_left) * static_cast<uint64_t>(full.width) * c * s;
    if (e.in_size < full.height) {
      in.len = static_cast<uint32_t>(c * s);
      in.loop = static_cast<uint32_t>(w);
      in.stride = (static_cast<uint64_t>(full.channel) - c) * s;
      in.loop3d = U32(e.in_size);
      in.stride3d = (static_cast<uint64_t>(full.width) - w) * c * s;
    } else {
      in.len = static_cast<uint32_t>(static_cast<uint64_t>(e.in_size) * static_cast<uint64_t>(full.width) * c * s);
    }
    const uint64_t r = wo * co * so;
    DataInfo& out = block->io.output;
    out.addr += done * r;
    out.len = static_cast<uint32_t>(static_cast<uint64_t>(e.out_size) * r);
    out.ram_offset = done * r;
    out_left -= e.out_size;
    // Shared rows stay in the count for the next block; a negative overlap moves past the unread
    // rows.
    in_left -= e.in_size - e.overlap;
    result.push_back(std::move(block));
  }
  return result;
}

void RoiBilinearBlock::OutputAdapter(const RoiBilinearParam* param, const IOData& io, BlockList& list) {
  if (base_.first_dir == kDirH) list = OutAdapterH(param, io);
}

}  // namespace backend
}  // namespace vorda
