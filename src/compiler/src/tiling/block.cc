// Block core: loading an op into the tiling state, scale ratios, directions
// and splits from a preset block shape.
#include <cmath>
#include <cstdio>

#include "common/die_arith.h"
#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// Element size in bytes. An unknown type is reported on stderr and gives 0 instead of stopping, so
// callers that divide by a size built from it have to handle 0.
int SizeofDType(uint32_t dtype) {
  switch (dtype) {
    case VORDA_DTYPE_8: return 1;
    case VORDA_DTYPE_16: return 2;
    case VORDA_DTYPE_FP32:
    case VORDA_DTYPE_32: return 4;
    default:
      std::fprintf(stderr, "dtype: %u is not supported!\n", dtype);
      return 0;
  }
}

namespace {

// Product of the four extents, wrapping like the die's 32-bit multiply.
int32_t ExtentProduct(const HxShape& s) {
  // Unsigned factors keep the wrap well defined; overflow of signed ints would be undefined
  // behaviour.
  return static_cast<int32_t>(static_cast<uint32_t>(s.depth) * static_cast<uint32_t>(s.height) *
                              static_cast<uint32_t>(s.width) * static_cast<uint32_t>(s.channel));
}

void LoadTensor(BlockTensor& t, const HxInput& in) {
  t.shape = in.shape;
  t.dtype = in.dtype;
  // A new tensor's full_shape has product 0: the first record fills it and
  // later passes (over blocks) keep the op's extents.
  if (ExtentProduct(t.full_shape) == 0) t.full_shape = t.shape;
}

void LoadTransfer(BlockTensor& t, const DataInfo& info) {
  t.ram_size = info.ram_size;
  // A tensor without a valid transfer is taken to be in the chip's RAM already.
  t.on_chip = !info.valid;
}

}  // namespace

void BaseBlock::SetOpParam(const BaseOpParam* param) {
  LoadTensor(base_.input, param->input0);
  LoadTensor(base_.extra_input, param->input1);
  LoadTensor(base_.output, param->output);
  base_.input_mode2 = param->input0.data_mode == 2 || param->input1.data_mode == 2;
}

void BaseBlock::SetIOParam(const IOData& io) {
  LoadTransfer(base_.input, io.input);
  LoadTransfer(base_.extra_input, io.extra_input);
  LoadTransfer(base_.output, io.output);
  base_.output_must_fit = io.output.ram_mode != 0;
}

void BaseBlock::SetBaseParam(const BaseOpParam* param, const IOData& io, uint8_t pf) {
  SetOpParam(param);
  SetIOParam(io);
  base_.pf = pf;
}

// Stores output over input for H and W. Aligned corners count the gaps between rows instead of the
// rows: 5 rows in and 9 out give 8 / 4 = 2.0, against 9 / 5 = 1.8 without.
void BaseBlock::GetBlockScale(bool align_corners) {
  const int32_t c = align_corners ? 1 : 0;
  const HxShape& in = base_.input.shape;
  const HxShape& out = base_.output.shape;
  base_.scale_h = static_cast<double>(static_cast<int64_t>(out.height) - c) /
                  static_cast<double>(static_cast<int64_t>(in.height) - c);
  base_.scale_w = static_cast<double>(static_cast<int64_t>(out.width) - c) /
                  static_cast<double>(static_cast<int64_t>(in.width) - c);
}

// A positive extent in the preset shape asks for a split along that axis; zero or less leaves it
// whole. Axes are taken in the order D, H, W, C, so height 32 and width 16 alone give H first and
// W second. A third positive extent is refused.
void BaseBlock::CalBlockDir(const HxShape& shape) {
  if (shape.depth > 0) {
    base_.first_dir = kDirD;
    base_.block_type = 1;
  }
  if (shape.height > 0) {
    // H takes the second slot only if a first direction is already set, so first_dir must hold no
    // direction on entry when depth is not split.
    if (IsBlocking(base_.first_dir)) {
      base_.second_dir = kDirH;
    } else {
      base_.first_dir = kDirH;
    }
    base_.block_type = 1;
  }
  // W, then C: first free direction slot, and at most two.
  const int32_t later[2][2] = {{shape.width, kDirW}, {shape.channel, kDirC}};
  for (const auto& wanted : later) {
    if (wanted[0] <= 0) continue;
    if (!IsBlocking(base_.first_dir)) {
      base_.first_dir = wanted[1];
    } else if (!IsBlocking(base_.second_dir)) {
      base_.second_dir = wanted[1];
    } else {
      VORDA_FATAL("current only support 2-d blocking.");
    }
    base_.block_type = 1;
  }
}

// Cuts the input extent into equal blocks whose last one takes the remainder: 100 rows in blocks
// of 32 give ceil(3.125) = 4 blocks of 32, 32, 32 and 4. Each entry has equal input and output
// sizes and no overlap, which suits only ops that keep the extent along this direction.
void BaseBlock::SetOutList(const HxShape& shape, int32_t dir) {
  out_list.clear();
  if (dir < kDirH || dir > kDirD) VORDA_FATAL("not support block direction!!!");
  const int32_t e = ExtentAlong(base_.input.shape, dir);
  const int32_t n = ExtentAlong(shape, dir);
  // A size of 0 or less would make an endless list.
  if (n <= 0) VORDA_FATAL("block size(%d) of direction %d is not positive.", n, dir);
  const int32_t k = zn::DieCast<int32_t>(std::ceil(static_cast<float>(e) / static_cast<float>(n)));
  // An empty extent is no error here: it leaves out_list empty.
  if (k <= 0) return;
  RequireBlockCount(k);
  const int32_t last = static_cast<int32_t>(static_cast<int64_t>(e) - static_cast<int64_t>(n) * (k - 1));
  for (int32_t i = 0; i < k; ++i) {
    const int32_t size = i == k - 1 ? last : n;
    out_list.push_back(BlockOut{size, size, 0, 0});
  }
}

// Called before a list grows, so an oversized plan stops before its entries are stored. Negative
// counts are refused too, as a count derived from sizes can drop below zero.
void RequireBlockCount(int64_t count) {
  if (count < 0 || count > kMaxBlocks) {
    VORDA_FATAL("the op needs %lld blocks, at most %lld are made.", static_cast<long long>(count),
                static_cast<long long>(kMaxBlocks));
  }
}

void BaseBlock::PrtBlockList(const BlockList&) const {}

void BaseBlock::PrtBaseParam(int, const HxInput&, const DataInfo&, const PadShape*) const {}

}  // namespace backend
}  // namespace vorda
