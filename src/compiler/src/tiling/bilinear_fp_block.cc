// Floating-point bilinear resize on the vector engine: row blocks along H.
#include "bilinear_rows.h"
#include "tavcompiler/ve_block.h"

namespace vorda {
namespace backend {

// Expects a BilinearFPParam behind the base pointer, as the cast is unchecked. GetBlockScale
// divides the extents held in base_, so the op's shapes must be loaded before this runs.
void BilinearFPBlock::SetVeParam(const BaseOpParam* param) {
  const auto* bilinear = static_cast<const BilinearFPParam*>(param);
  align_corners = bilinear->align_corners;
  half_pixel = bilinear->half_pixel;
  GetBlockScale(align_corners);
}

void BilinearFPBlock::BlockingProcess(const BilinearFPParam* param, const IOData& io, uint8_t pf) {
  GuardBlocking([&] {
    InputAdapter(param, io, pf);
    if (IsBlocking(base_.first_dir)) {
      // Only rows have a mapping; a single row that does not fit cannot be cut.
      if (base_.first_dir != kDirH) {
        VORDA_FATAL("bilinear fp only support h direction blocking, now dir:%d.", base_.first_dir);
      }
      if (IsBlocking(base_.second_dir)) {
        VORDA_FATAL("bilinear fp not support 2-d blocking, first dir:%d, second dir:%d.", base_.first_dir,
                    base_.second_dir);
      }
      // The algorithm fills out_list and the adapter turns its entries into ops, so this order
      // must hold.
      BlockAlgorithm();
      OutputAdapter(param, io, block_list);
    } else {
      auto block = std::make_shared<BlockOp>();
      block->CloneParam(param, io);
      block_list.push_back(std::move(block));
    }
    PrtBlockList(block_list);
  });
}

void BilinearFPBlock::BlockAlgorithm() {
  if (IsBlocking(base_.first_dir)) BlockAlgBilinear();
}

void BilinearFPBlock::BlockAlgBilinear() {
  // An output row of the input's channels must fit the input RAM.
  const uint64_t row_bytes = uint64_t(int64_t{base_.input.shape.channel} * base_.output.shape.width *
                                      SizeofDType(base_.output.dtype));
  BilinearRowPlan plan = RowPlanOf(base_, align_corners, half_pixel);
  // The limit is rounded down to whole rows: 4 channels, width 100 and 4-byte elements make 1600
  // bytes a row, so 65536 bytes of RAM hold 40 rows. A row of zero bytes yields 0, which avoids
  // the division and still counts as a limit, because only a negative value means none.
  plan.max_out_rows = row_bytes == 0 ? 0 : int64_t(base_.input.ram_size / row_bytes);
  PlanBilinearRows(plan, out_list);
}

void BilinearFPBlock::OutputAdapter(const BilinearFPParam* param, const IOData& io, BlockList& list) {
  const int32_t dir = base_.first_dir;
  if (dir == kDirH) {
    list = OutAdapterH(param, io);
  } else if (IsBlocking(dir)) {
    VORDA_FATAL("bilinear fp only support h direction blocking, now dir:%d.", dir);
  }
}

// Walks out_list in order, with in_row and out_rows holding the first input and output row of the
// current block. Each block starts as a full copy of the op and is then narrowed to its rows.
BlockList BilinearFPBlock::OutAdapterH(const BilinearFPParam* param, const IOData& io) {
  BlockList result;
  int64_t in_row = 0;
  int64_t out_rows = 0;
  for (const BlockOut& e : out_list) {
    auto block = std::make_shared<BlockOp>();
    block->CloneParam(param, io);
    block->start_row = e.start;
    // Eight bytes of the per-output-row table per earlier output row.
    block->coeff_len = static_cast<int32_t>(8 * out_rows);
    BaseOpParam& rec = *block->param;
    // Both heights are set before the cuts are built, since the transfer lengths below are
    // computed from the block's shape and not from the op's.
    rec.input0.shape.height = e.in_size;
    rec.output.shape.height = e.out_size;
    // Each transfer is one contiguous run from the block's first row.
    struct Cut {
      // References, so the loop writes straight into the block's own transfers.
      const HxInput& t;
      DataInfo& d;
      int64_t row;
    } cuts[] = {{rec.input0, block->io.input, in_row}, {rec.output, block->io.output, out_rows}};
    for (Cut& c : cuts) {
      const HxShape& s = c.t.shape;
      const int64_t bytes =
          int64_t{s.depth} * s.height * s.width * s.channel * SizeofDType(c.t.dtype);
      const int64_t row = s.height == 0 ? 0 : bytes / s.height;
      c.d.addr += static_cast<uint64_t>(row * c.row);
      c.d.ram_offset = static_cast<uint64_t>(row * c.row);
      c.d.len = static_cast<uint32_t>(bytes);
    }
    out_rows += e.out_size;
    // Shared rows are read again by the next block: with 10 input rows and an overlap of 2, it
    // starts 8 rows further on.
    in_row += e.in_size - e.overlap;
    // A block without output rows is dropped only after both positions have moved on.
    if (rec.output.shape.height > 0) result.push_back(std::move(block));
  }
  return result;
}

}  // namespace backend
}  // namespace vorda
