// Code generation of the lookup-table activation on the tensor engine: the
// generic tensor-engine tiling, one register image per block, one command
// record per block.
#include <cmath>
#include <memory>
#include <utility>

#include "common/die_arith.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/lut_sreg.h"
#include "tavcompiler/node_builder.h"
#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

namespace {

constexpr int32_t kModeByte = 5;      // 8-bit data, table in the table memory
constexpr int32_t kModeWide = 15;     // 2-byte data, table read as the second input
constexpr RegRef kPbufMode{75, 0};    // data-buffer program variant
constexpr RegRef kWideOut{75, 8};     // mode 15: output straight to memory
constexpr RegRef kWideTable{75, 22};  // mode 15: table on the second input
constexpr RegRef kActvOn{111, 0};
constexpr RegRef kActvSel{111, 1};

// Works in 64 bits, so the shape products passed in from SetPbuf are not narrowed before the
// division.
int64_t Div(int64_t a, int64_t b) { return zn::DieDiv(a, b); }

// A word of two 16-bit halves, each the low bits of its value.
uint32_t Pair(int64_t hi, int64_t lo) {
  // Masking first keeps a negative or oversized half from spilling into the other: Pair(-1, 2) is
  // 0xFFFF0002.
  return (static_cast<uint32_t>(hi & 0xFFFF) << 16) | static_cast<uint32_t>(lo & 0xFFFF);
}

}  // namespace

uint32_t LutSregConfig::GetModuleConfig(const BaseOpParam* param) {
  return param->input0.dtype == VORDA_DTYPE_8 ? 0x40002081u : 0x40000001u;
}

// Builds the image of one block from an engine setup that must already hold mode, pf_in and
// pf_out, as Prepare sets them. SetPbuf runs before the mode 15 fields, which lie in part in the
// same word 75 as its program variant. Without an image the result is an empty block.
HxMemory<unsigned char> LutSregConfig::GetSreg(const BaseOpParam* param, CeVordaParam* engine, const IOData& io) {
  if (!csr_ || !csr_->HasImage()) return HxMemory<unsigned char>();
  SetCommonSreg(param, io, engine);
  SetPbuf(param, engine, io);
  SetActvModule(engine);
  if (engine->mode == kModeWide) {
    CeCSR& m = *csr_;
    m.Set(ce_reg::kOutLaneM1, 1);
    m.Set(kWideTable, 1);
    // Mode 15 writes straight to memory just when the output is valid and its ram_mode is 0.
    if (io.output.valid && io.output.ram_mode == 0) m.Set(kWideOut, 1);
  }
  return csr_->Release();
}

void LutSregConfig::SetActvModule(const CeVordaParam* engine) {
  CeCSR& m = *csr_;
  // In mode 15 the table arrives as an operand of the data path, so this switch stays off.
  m.Set(kActvOn, engine->mode != kModeWide ? 1 : 0);
  m.Set(kActvSel, 3);
}

// Holds two separate programs. Mode 15 treats the block as a flat run of elements and returns
// early, while the byte mode walks depth, height, width and channel. Both mark the parallelism
// they use in engine, which the caller sees.
void LutSregConfig::SetPbuf(const BaseOpParam* param, CeVordaParam* engine, const IOData& io) {
  CeCSR& m = *csr_;
  const HxShape& in = param->input0.shape;
  const HxShape& out = param->output.shape;
  const int64_t D = in.depth, H = in.height, W = in.width, C = in.channel;
  const int64_t Do = out.depth, Ho = out.height, Wo = out.width, Co = out.channel;
  const int64_t P = engine->pf_in, pf = engine->pf_out;
  engine->pf_used[static_cast<uint8_t>(P)] = true;

  if (engine->mode == kModeWide) {
    const float elements =
        static_cast<float>(Do) * static_cast<float>(Wo) * static_cast<float>(Ho) * static_cast<float>(Co);
    // Groups of pf elements, rounded up over the whole output: 10 by 10 by 20 is 2000 elements,
    // which with pf = 32 makes 62.5 and so 63 groups.
    const int64_t n = zn::DieCast<uint32_t>(std::ceil(elements / static_cast<float>(pf)));
    for (int32_t w : {50, 56}) m.SetWord(w, Pair(1, n));
    for (int32_t w : {51, 57, 63, 69}) m.SetWord(w, Pair(0, 1));
    for (int32_t w : {52, 53, 58, 59, 65, 66, 70}) m.SetWord(w, Pair(1, 0));
    for (int32_t w : {54, 60}) m.SetWord(w, Pair(1, 1));
    for (int32_t w : {55, 61, 67, 73}) m.SetWord(w, 0);
    m.SetWord(62, Pair(4, Div(65536, P)));
    m.SetWord(64, Pair(4, 0));
    for (int32_t w : {68, 72}) m.SetWord(w, Pair(1, 8));
    m.SetWord(71, Pair(n, 0));
    m.Set(kPbufMode, 2);
    return;
  }

  // Channel unit of the input walk: lanes of 4 for a few channels, none for one.
  const int64_t L = (C > 1 && C < P) ? 4 : (C <= 1 && C < P) ? 0 : P;
  int64_t v = 0;
  if (!engine->te_flag) {
    // Turns the byte offset into groups of pf elements: 4096 bytes of 8-bit data with pf = 64 give
    // 64. With te_flag set, v stays 0.
    v = Div(Div(static_cast<int64_t>(io.output.ram_offset), pf), SizeofDType(param->output.dtype)) & 0xFFFF;
  }
  // Rounded up, unlike the plain Div quotients in the table: 10 channels in lanes of 4 need 3
  // units.
  const int64_t c_units = zn::DieCast<uint32_t>(std::ceil(static_cast<float>(C) / static_cast<float>(L)));
  const int64_t wc = W * C, hwc = H * W * C, out_pixels = Do * Ho * Wo;
  // Words 30 to 49 step in units of L, words 62 to 67 in units of P, and the output words in units
  // of pf. For a block with D = 1, H = 4, W = 8 and C = L = 64, a row is 8 units, the whole block
  // 32, the last column lies at 7 and the last row at 24.
  const struct {
    int32_t word;
    int64_t hi, lo;
  } words[] = {
      {30, 1, 1},
      {31, 0, 1},
      {32, Div(C, L), Div(C, L)},
      {33, 1, 0},
      {34, 1, Div(wc, L)},
      {35, Div(wc, L), 1},
      {36, 0, 1},
      {37, Div(hwc, L), Div(hwc, L)},
      {38, W, 0},
      {39, 0, 0},
      {40, Div(C, L), H},
      {41, 0, 0},
      {42, 0, Div(wc, L)},
      {43, D, 0},
      {44, 0, 0},
      {45, Div(hwc, L), c_units},
      {46, 1, 0},
      {47, 1, Div(wc - C, L)},
      {48, Div(wc * (H - 1), L), Div(hwc * (D - 1), L)},
      {49, 1, 1},
      {56, 1, out_pixels},
      {57, 0, 1},
      {58, Div(Co, pf), 0},
      {59, Div(Co, pf), 0},
      {60, 1, 1},
      {61, 0, 0},
      {62, Div(C, P), W},
      {63, 0, 1},
      {64, Div(C, P), 0},
      {65, D * H, 0},
      {66, 1, Div(wc, P)},
      {67, 0, 0},
      {68, 1, out_pixels},
      {69, 0, 1},
      {70, Div(Co, pf), 0},
      {71, Div(Co, pf), 0},
      {72, 1, 1},
      {73, 0, v},
  };
  for (const auto& w : words) m.SetWord(w.word, Pair(w.hi, w.lo));
  if (L == 4) m.Set(kPbufMode, 34);
  // L can differ from P, as with 10 channels, where it is 4; then both widths are marked as used.
  engine->pf_used[static_cast<uint8_t>(L)] = true;
}

// Derives the engine setup from the data types and must run before code generation. 8-bit input
// runs 64 lanes, other input 32. The passes are the output channels over the lanes, rounded up:
// 100 channels take 2 passes with 64 lanes and 4 with 32. A 16-bit type on either side selects
// mode 15, which also forces te_flag.
void LutOp::Prepare(const BaseOpParam* param, CeVordaParam* engine) {
  const float co = static_cast<float>(param->output.shape.channel);
  const bool wide_out = param->output.dtype == VORDA_DTYPE_16;
  const bool byte_in = param->input0.dtype == VORDA_DTYPE_8;
  const bool wide_in = param->input0.dtype == VORDA_DTYPE_16;
  const int32_t pf = byte_in ? 64 : 32;
  engine->pf_in = pf;
  engine->pf_out = pf;
  engine->pass_cnt = zn::DieCast<int32_t>(std::ceil(co * (byte_in ? 0.015625f : 0.03125f)));
  const bool wide = wide_in || wide_out;
  engine->mode = wide ? kModeWide : kModeByte;
  if (wide) engine->te_flag = true;
}

// Path for shapes known at run time. It fills a local LutOp, checks that its parameters agree, and
// runs Prepare before DescribeData and StaticCodegen, since the latter copies the engine setup and
// derives none itself.
zndriver::VORDADeviceNode LutOp::Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                         const Layers& outputs) {
  LutOp op;
  DynInit(op.param, p, inputs, outputs);
  RequireAgreement(op.param);
  Prepare(&op.param, &op.engine);
  op.DescribeData(p, inputs, outputs);
  return op.StaticCodegen(nullptr, static_cast<unsigned int>(p.shape_derive_data_.layer));
}

zndriver::VORDADeviceNode LutOp::StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc>, unsigned int layer) {
  BaseOpParam op;
  op.CloneFrom(&param);
  op.layer_value = layer;
  CeVordaParam vparam = engine;
  const IOData op_io = io;
  // Moves the table out of the object, so a second call on the same LutOp cannot count on it. The
  // parameters and the engine setup are copied instead and keep their values in the object.
  HxMemory<unsigned char> lut = std::move(table);
  CmdGenerator gen;
  gen.module_config_ = LutSregConfig::GetModuleConfig(&op);
  gen.op_mode_ = vparam.mode;
  gen.output_at_last_ = vparam.te_flag;
  TeBlock tiling;
  // Tiling receives vparam as writable. The generator's mode and output flag are therefore taken
  // before it runs, and the pass count that goes into passes after it.
  tiling.NormalBlockingProcess(&op, &vparam, op_io);
  tiling.PrtBlockList(tiling.block_list);
  NodeBuilder node(1, gen);
  const Parallelism passes{vparam.pf_in, vparam.pf_out, vparam.pass_cnt};
  for (const auto& block : tiling.block_list) {
    const BaseOpParam* rec = block->param.get();
    // Mode 15 reads the table through the input channel and the data through the second.
    if (vparam.mode == kModeWide) std::swap(block->io.input, block->io.extra_input);
    // A fresh register set per block keeps fields of one block out of the next. The operands have
    // already been swapped for mode 15, so the image, the transfer lengths and the command record
    // agree on which is which.
    LutSregConfig config(std::make_shared<CeCSR>());
    HxMemory<unsigned char> image = config.GetSreg(rec, &vparam, block->io);
    node.HandOver(image);
    // The output transfer is converted to the pf_out layout first and its length aligned
    // afterwards, so the alignment applies to the converted description.
    GlobalInterface::ConvertDmaByPF(block->io.output, rec->output, vparam.pf_out, vparam.te_flag);
    GlobalInterface::AlignDmaLen(block->io.input, rec->input0, 512, false);
    GlobalInterface::AlignDmaLen(block->io.output, rec->output, 512, false);
    // The image belongs to this block, while the same table is passed for the whole list; it must
    // outlive the loop.
    node.AddTe(rec, block->io, passes, &image, &lut);
  }
  return node.Finish();
}

}  // namespace backend
}  // namespace vorda
