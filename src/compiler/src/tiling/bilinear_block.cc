// Bilinear resize tiling: output rows are mapped back to the input rows they
// read with integer arithmetic; each block makes the output rows its input
// rows support and records where its coefficients lie.
#include <algorithm>

#include "common/die_arith.h"
#include "tavcompiler/te_op_blocks.h"
#include "bilinear_rows.h"

namespace vorda {
namespace backend {

void BilinearBlock::BlockingProcess(const BilinearParam* param, const CeVordaParam* engine, const IOData& io) {
  GuardBlocking([&] {
    InputAdapter(param, engine, io);
    if (IsBlocking(base_.first_dir)) {
      // Blocks are planned once, along H: other directions have no row
      // mapping, and a row that does not fit on its own cannot be cut further.
      if (base_.first_dir != kDirH) VORDA_FATAL("bilinear only support h direction blocking, now dir:%d.", base_.first_dir);
      if (IsBlocking(base_.second_dir)) {
        VORDA_FATAL("bilinear not support 2-d blocking, first dir:%d, second dir:%d.", base_.first_dir,
                    base_.second_dir);
      }
      BlockAlgorithm();
      OutputAdapter(param, io, block_list);
      RequireBlocks(block_list);
    } else {
      auto block = std::make_shared<BlockOp>();
      CloneWhole(param, io, *block);
      block_list.push_back(std::move(block));
    }
    PrtBlockList(block_list);
  });
}

void BilinearBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  te_flag = flag;
  const auto* bilinear = static_cast<const BilinearParam*>(param);
  align_corners = bilinear->align_corners;
  half_pixel = bilinear->half_pixel;
}

void BilinearBlock::BlockAlgorithm() {
  if (IsBlocking(base_.first_dir)) BlockAlgUpsample();
}

void BilinearBlock::BlockAlgUpsample() {
  AdjBlockSize();
  PlanBilinearRows(RowPlanOf(base_, align_corners, half_pixel), out_list);
}

void PlanBilinearRows(const BilinearRowPlan& plan, std::vector<BlockOut>& out_list) {
  const int32_t out_h = plan.out_h;
  const int32_t in_h = plan.in_h;
  // With aligned corners the end rows map onto each other: sizes less one.
  const int64_t o = plan.align_corners ? out_h - 1 : out_h;
  const int64_t n = plan.align_corners ? in_h - 1 : in_h;
  const int64_t off = plan.half_pixel ? o - n : 0;
  const bool limited = plan.max_out_rows >= 0 && n < o;
  out_list.clear();
  int64_t rows_left = plan.extent;
  int32_t planned = plan.in_size;
  int64_t prev_end = -1;
  int32_t back = 0;
  int64_t in_start = 0;
  int64_t out_start = 0;
  while (rows_left >= 1) {
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(planned, rows_left));
    int64_t cnt = 0;
    int64_t out_end = 0;
    if (planned < rows_left) {
      const int64_t last_in = in_start + size - 1;
      // Output rows up to the last one whose sample lies before last_in.
      cnt = zn::DieDiv<int64_t>(off + 2 * o * last_in - 1, 2 * n) - prev_end;
      if (limited && cnt > plan.max_out_rows) {
        // Too many output rows for the RAM: one input row less, but never
        // below one (a single row that is still too large is refused).
        if (size <= 1) {
          VORDA_FATAL("bilinear block of one input row makes %lld output rows, ram holds %lld.",
                      static_cast<long long>(cnt), static_cast<long long>(plan.max_out_rows));
        }
        planned = size - 1;
        continue;
      }
      out_end = out_start + cnt;
      prev_end = out_end - 1;
      // The input row that the next output row reads first.
      const int64_t y = zn::DieDiv<int64_t>(2 * n * out_end - off, 2 * o);
      back = zn::DieCast<int32_t>(1.0f - static_cast<float>(y - last_in));
      // A block that gives back all its rows would be planned again forever.
      if (size - back <= 0) {
        VORDA_FATAL("bilinear block makes no progress, in_size:%d, back:%d, first out row:%lld.", size, back,
                    static_cast<long long>(out_start));
      }
      in_start += size - back;
      rows_left -= size - back;
    } else {
      cnt = out_h - out_start;
      out_end = out_start;
      rows_left = 0;
    }
    RequireBlockCount(static_cast<int64_t>(out_list.size()) + 1);
    out_list.push_back(
        BlockOut{size, static_cast<int32_t>(cnt), static_cast<int32_t>(out_start), back});
    out_start = out_end;
    planned = size;
  }
}

void BilinearBlock::OutputAdapter(const BilinearParam* param, const IOData& io, BlockList& list) {
  const int32_t dir = base_.first_dir;
  if (dir == kDirH) {
    list = OutAdapterH(param, io);
  } else if (IsBlocking(dir)) {
    VORDA_FATAL("bilinear only support h direction blocking, now dir:%d.", dir);
  }
}

BlockList BilinearBlock::OutAdapterH(const BilinearParam* param, const IOData& io) {
  BlockList result;
  int rem_in = base_.input.shape.height;
  int rem_out = base_.output.shape.height;
  const HxShape& out = base_.output.shape;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    block->row_split = true;
    block->start_row = e.start;
    // Four coefficients of the output element size per output pixel.
    const int64_t offset_pixel = 4 * int64_t{SizeofDType(base_.output.dtype)};
    const int64_t len_pixel = 4 * int64_t{SizeofDType(base_.output.dtype)};
    block->coeff_offset = (int64_t{out.height} - rem_out) * out.width * offset_pixel;
    block->coeff_len =
        static_cast<int32_t>(int64_t{out.width} * e.out_size * (len_pixel == 0 ? 1 : len_pixel));
    BaseOpParam& rec = *block->param;
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = e.out_size;
    SetDmaH(&rec, e.overlap, rem_in, rem_out, block->io);
    result.push_back(std::move(block));
  }
  return result;
}

void ResizeNNBlock::CloneWhole(const BilinearParam* param, const IOData& io, BlockOp& block) const {
  auto p = std::make_shared<ResizeNNParam>();
  p->CloneFrom(param);
  block.param = std::move(p);
  block.io = io;
}

BlockList ResizeNNBlock::OutAdapterH(const BilinearParam* param, const IOData& io) {
  BlockList result;
  int rem_in = base_.input.shape.height;
  int rem_out = base_.output.shape.height;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    CloneWhole(param, io, *block);
    block->row_split = true;
    block->start_row = e.start;
    BaseOpParam& rec = *block->param;
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = e.out_size;
    SetDmaH(&rec, e.overlap, rem_in, rem_out, block->io);
    result.push_back(std::move(block));
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
