// Crop and pad tilings: per-direction block sizes from the input's RAM, then
// the shared edge walk that hands each block the amounts at its own edges.
#include "tavcompiler/edge_blocks.h"

#include <algorithm>

#include "edge_walk.h"

namespace vorda {
namespace backend {

namespace {

constexpr int64_t kRamGranule = 128;

int64_t Elements(const HxShape& s) {
  return int64_t{s.depth} * int64_t{s.height} * int64_t{s.width} * int64_t{s.channel};
}

// Bytes of one unit step along `dir` of a tensor (0 for an empty extent).
int64_t StepBytes(const HxShape& s, int32_t dir, int64_t elem) {
  const int64_t along = ExtentAlong(s, dir);
  return along == 0 ? 0 : Elements(s) / along * elem;
}

void EdgeBlockParam(BlockBase& b) {
  const int32_t dir = b.first_dir;
  if (dir < kDirH || dir > kDirD) return;
  b.in_size = ExtentAlong(b.max_cap, dir);
  b.extent = ExtentAlong(b.input.shape, dir);
}

}  // namespace

HxShape SliceCapacity(const BlockTensor& t) {
  const int64_t elem = SizeofDType(t.dtype);
  const HxShape& s = t.shape;
  const uint64_t ram = t.ram_size;
  auto fit = [ram](int64_t slice) {
    return slice <= 0 ? 0 : static_cast<int32_t>(std::min<uint64_t>(ram / uint64_t(slice), INT32_MAX));
  };
  return HxShape{fit(StepBytes(s, kDirD, elem)), fit(StepBytes(s, kDirH, elem)), fit(StepBytes(s, kDirW, elem)),
                 fit(int64_t{s.depth} * s.height * s.width * elem)};
}

HxShape InOutSliceCapacity(const BlockBase& b) {
  HxShape cap = SliceCapacity(b.input);
  if (b.output_must_fit) {
    const HxShape out = SliceCapacity(b.output);
    cap = HxShape{std::min(cap.depth, out.depth), std::min(cap.height, out.height), std::min(cap.width, out.width),
                  std::min(cap.channel, out.channel)};
  }
  return cap;
}

// ---- crop ----

void CropBlock::BlockingProcess(const CropParam* param, const CeVordaParam* engine, const IOData& io, int pf) {
  GuardBlocking([&] {
    EdgeBlockingProcess(*this, param, engine, io, pf,
                        [&](const CeVordaParam* e) { TwoPassBlocking(*this, param, e, io); });
  });
}

void CropBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  pad = static_cast<const CropParam*>(param)->crop;
  te_flag = flag;
}

void CropBlock::SetBlockParam() { EdgeBlockParam(base_); }

void CropBlock::AdjBlockSize() {
  BlockBase& b = base_;
  if (b.input.dtype != VORDA_DTYPE_FP32 && b.output.dtype != VORDA_DTYPE_FP32) {
    TeBlock::AdjBlockSize();
    return;
  }
  if (!b.output.on_chip) return;
  const int32_t dir = b.first_dir;
  const int64_t elem = SizeofDType(b.output.dtype);
  const HxShape& o = b.output.shape;
  const int64_t unit = dir == kDirC ? int64_t{o.depth} * o.height * o.width * elem : StepBytes(o, dir, elem);
  int32_t n = b.in_size;
  if (n <= 0) return;
  if (dir == kDirC) {
    const int32_t pf = b.pf;
    while (n > 0 && ((n * unit) % kRamGranule != 0 || (pf != 0 && n % pf != 0))) --n;
  } else if (dir == kDirD || dir == kDirH || dir == kDirW) {
    while (n > 0 && (n * unit) % kRamGranule != 0) --n;
  }
  b.in_size = n;
  if (n == 0) VORDA_FATAL("adj block in_size has problem, now in_size = 0.");
}

int CropBlock::GetOutShape(const HxShape& extents, const PadShape& cuts) const {
  const int32_t dir = base_.first_dir;
  if (dir < kDirH || dir > kDirD) return 0;
  return ExtentAlong(extents, dir) - *BeforeAlong(cuts, dir) - *AfterAlong(cuts, dir);
}

BlockList CropBlock::OutAdapterAlong(int32_t dir, const CropParam* param, const IOData& io) {
  return EdgeWalk(*this, dir, param, io, pad, &CropParam::crop, -1);
}
BlockList CropBlock::OutAdapterD(const CropParam* param, const IOData& io) { return OutAdapterAlong(kDirD, param, io); }
BlockList CropBlock::OutAdapterH(const CropParam* param, const IOData& io) { return OutAdapterAlong(kDirH, param, io); }
BlockList CropBlock::OutAdapterW(const CropParam* param, const IOData& io) { return OutAdapterAlong(kDirW, param, io); }
BlockList CropBlock::OutAdapterC(const CropParam* param, const IOData& io) { return OutAdapterAlong(kDirC, param, io); }

void CropBlock::OutputAdapter(const CropParam* param, const IOData& io, BlockList& list) {
  const int32_t dir = base_.first_dir;
  if (dir >= kDirH && dir <= kDirD) list = OutAdapterAlong(dir, param, io);
}

// ---- pad ----

void PadBlock::BlockingProcess(const PadParam* param, const CeVordaParam* engine, const IOData& io, int pf) {
  GuardBlocking([&] {
    EdgeBlockingProcess(*this, param, engine, io, pf,
                        [&](const CeVordaParam* e) { TwoPassBlocking(*this, param, e, io); });
  });
}

void PadBlock::SetTeParam(const BaseOpParam* param, bool flag) {
  pad = static_cast<const PadParam*>(param)->pad;
  te_flag = flag;
}

void PadBlock::SetBlockMaxCap() { base_.max_cap = InOutSliceCapacity(base_); }

void PadBlock::SetBlockParam() { EdgeBlockParam(base_); }

int PadBlock::GetOutShape(const HxShape& extents, const PadShape& amounts) const {
  const int32_t dir = base_.first_dir;
  if (dir < kDirH || dir > kDirD) return 0;
  return ExtentAlong(extents, dir) + *BeforeAlong(amounts, dir) + *AfterAlong(amounts, dir);
}

BlockList PadBlock::OutAdapterAlong(int32_t dir, const PadParam* param, const IOData& io) {
  return EdgeWalk(*this, dir, param, io, pad, &PadParam::pad, 1);
}
BlockList PadBlock::OutAdapterD(const PadParam* param, const IOData& io) { return OutAdapterAlong(kDirD, param, io); }
BlockList PadBlock::OutAdapterH(const PadParam* param, const IOData& io) { return OutAdapterAlong(kDirH, param, io); }
BlockList PadBlock::OutAdapterW(const PadParam* param, const IOData& io) { return OutAdapterAlong(kDirW, param, io); }
BlockList PadBlock::OutAdapterC(const PadParam* param, const IOData& io) { return OutAdapterAlong(kDirC, param, io); }

void PadBlock::OutputAdapter(const PadParam* param, const IOData& io, BlockList& list) {
  const int32_t dir = base_.first_dir;
  if (dir >= kDirH && dir <= kDirD) list = OutAdapterAlong(dir, param, io);
}

}  // namespace backend
}  // namespace vorda
