// Command records of one block and the transfer reshapes.
#include "tavcompiler/cmd_generator.h"

#include <cmath>
#include <cstdio>

#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

using zndriver::VORDADmaDesc;

namespace {

// Descriptors hold counts minus 1. Zero needs its own case because the unsigned subtraction would
// wrap to 4294967295; 0 and 1 both give 0, and 3 gives 2.
uint32_t RowsMinus1(uint32_t count) { return count == 0 ? 0 : count - 1; }

// Kinds outside the listed ones fall back to FROM_DATA here, whereas CoeffFlag sends its unlisted
// kinds to FROM_CONST. The two switches are therefore not interchangeable.
int32_t InputFlag(uint32_t kind) {
  switch (kind) {
    case 4: return VORDADmaDesc::FROM_OUTSIDE;
    case 1: return VORDADmaDesc::FROM_SPM;
    case 2: return VORDADmaDesc::FROM_CONST;
    default: return VORDADmaDesc::FROM_DATA;
  }
}

// For kinds other than 4 and 1 the descriptor keeps the flag it already had.
void SetOutputFlag(VORDADmaDesc& d, uint32_t kind) {
  if (kind == 4) d.data_flag = VORDADmaDesc::TO_OUTPUT;
  if (kind == 1) d.data_flag = VORDADmaDesc::TO_SPM;
}

int32_t CoeffFlag(int32_t kind) {
  switch (kind) {
    case 4: return VORDADmaDesc::FROM_OUTSIDE;
    case 1: return VORDADmaDesc::FROM_SPM;
    case 0: return VORDADmaDesc::FROM_DATA;
    default: return VORDADmaDesc::FROM_CONST;
  }
}

// Address, row length, rows, row gap and planes of a transfer.
void FromInfo(VORDADmaDesc& d, const DataInfo& info, bool valid) {
  // The data flag, channel and address step are not written here; callers fill those they need
  // after this call.
  d.valid_ = valid;
  d.addr_ = info.addr;
  d.len_ = info.len;
  d.loop_ = RowsMinus1(info.loop);
  d.stride_ = info.stride;
  if (info.loop3d > 1) {
    d.loop3d_ = info.loop3d - 1;
    // The plane gap in DataInfo comes on top of the row gap, because the last row of a plane is
    // followed by its row gap too. Gaps of 48 and 64 bytes give 112.
    d.stride3d_ = info.stride3d + info.stride;
  } else {
    d.loop3d_ = RowsMinus1(info.loop3d);
    d.stride3d_ = 0;
  }
}

uint32_t RoundUp64(uint64_t n) {
  // The sum is done in 64 bits so that a length near 4 GiB reaches the range check instead of
  // wrapping. 100 becomes 128, 64 stays 64, and 4294967295 is refused.
  const uint64_t r = (n + 63) / 64 * 64;
  if (r > UINT32_MAX) VORDA_FATAL("transfer of %llu bytes is too long", static_cast<unsigned long long>(n));
  return static_cast<uint32_t>(r);
}

// A single-row slot of host or constant data.
void DataSlot(VORDADmaDesc& d, uint64_t addr, uint32_t len, uint32_t sif_ch, uint64_t addr_step, int32_t flag) {
  d.valid_ = true;
  d.addr_ = addr;
  d.len_ = len;
  d.loop_ = 0;
  d.sif_ch_ = sif_ch;
  d.addr_step_ = addr_step;
  d.data_flag = flag;
}

// Null and empty memory both count as absent, so a true result also allows the pointer to be read.
bool Given(const HxMemory<unsigned char>* m) { return m != nullptr && m->len > 0; }

bool IsBilinearMode(int32_t mode) { return mode == 3 || mode == 18 || mode == 21; }

// Widening the first factor makes the whole product 64-bit.
int64_t Elements(const HxShape& s) { return int64_t{s.depth} * s.height * s.width * s.channel; }

}  // namespace

// Fills the caller's record in steps: tensor transfers first, then the parameter slots that are
// present, then the reload and pass counts, names and flags. Absent slots are not reset, so their
// fields keep what the record held on entry.
void CmdGenerator::CreateTEParam(zndriver::VORDATensorEngineParam& record, const BaseOpParam* op,
                                 const IOData& io, Parallelism pf, HxMemory<unsigned char>* sreg,
                                 HxMemory<unsigned char>* freg, NetParamData<unsigned char>* coeff,
                                 NetParamData<unsigned char>* bias, HxMemory<unsigned char>* lut,
                                 bool coeff_resident, bool last_block_preloaded, bool preload_next_block,
                                 unsigned long coeff_base, int coeff_len) const {
  const int32_t mode = op_mode_;
  const bool bilinear = IsBilinearMode(mode);
  const bool has_coeff = Given(coeff), has_bias = Given(bias), has_freg = Given(freg);
  // The table lengths below are divided by the pass count. Without tables a count of 0 is allowed,
  // and the passes are then derived from the output channels.
  if ((has_coeff || has_bias || has_freg) && pf.pass_cnt <= 0) {
    VORDA_FATAL("the pass count must be above 0 with coefficients, got %d", pf.pass_cnt);
  }
  // The extra and third inputs take the main input's source flag as well; the element-wise slot
  // further down uses its own data kind.
  const int32_t in_flag = InputFlag(io.input.data_kind);

  FromInfo(record.input_info_, io.input, io.input.valid);
  record.input_info_.data_flag = in_flag;
  // Mode 1 routes the extra input through this slot and turns off elmw_info_, which serves it in
  // the other modes. The two valid conditions must stay opposite, or the same data would be loaded
  // twice or not at all.
  FromInfo(record.extra_input_info_, io.extra_input, mode == 1 && io.extra_input.valid);
  record.extra_input_info_.data_flag = in_flag;
  FromInfo(record.third_input_info_, io.third_input, mode == 1 && io.third_input.valid);
  record.third_input_info_.data_flag = in_flag;
  FromInfo(record.output_info_, io.output, io.output.valid);
  // The step is pf_out elements in bytes: 16 elements of 2 bytes give 32.
  record.output_info_.addr_step_ =
      static_cast<uint64_t>(int64_t{pf.pf_out} * SizeofDType(op->output.dtype));
  SetOutputFlag(record.output_info_, io.output.data_kind);

  if (has_coeff) {
    // Normally the table is split evenly over the passes: 4096 bytes in 4 passes give a length and
    // an address step of 1024. Bilinear modes take the length from the caller and a step of 0, so
    // the address does not advance.
    const uint32_t len = static_cast<uint32_t>(bilinear ? coeff_len : coeff->len / pf.pass_cnt);
    DataSlot(record.coeff_info_, coeff->addr + coeff_base, len, 1, bilinear ? 0 : len, CoeffFlag(coeff->data_kind));
  }
  if (has_bias) {
    const uint32_t len = static_cast<uint32_t>(bias->len / pf.pass_cnt);
    DataSlot(record.bias_info_, bias->addr, len, 2, len, CoeffFlag(bias->data_kind));
  }
  if (has_freg) {
    // The length is divided by the pass count even in bilinear modes; only the step becomes 0
    // there.
    const uint32_t len = static_cast<uint32_t>(freg->len / pf.pass_cnt);
    DataSlot(record.freg_info_, freg->addr, len, 4, bilinear ? 0 : len, VORDADmaDesc::FROM_CONST);
  }
  if (Given(sreg)) {
    DataSlot(record.sreg_info_, sreg->addr, static_cast<uint32_t>(sreg->len), 5, 0, VORDADmaDesc::FROM_CONST);
  }
  {
    VORDADmaDesc& d = record.elmw_info_;
    const DataInfo& e = io.extra_input;
    d.valid_ = mode != 1 && e.valid;
    d.addr_ = e.addr;
    d.len_ = RoundUp64(e.len);
    d.loop_ = RowsMinus1(e.loop);
    d.stride_ = e.stride;
    d.sif_ch_ = 3;
    d.data_flag = InputFlag(e.data_kind);
  }
  if (Given(lut) && mode != 15) {
    DataSlot(record.lut_info_, lut->addr, RoundUp64(static_cast<uint64_t>(lut->len)), 6, 0, VORDADmaDesc::FROM_CONST);
  }

  if (has_coeff) {
    record.coeff_tensor_name_ = coeff->name;
    if (coeff_resident) {
      record.coeff_repeated_times_ = 0;
      record.coeff_too_large_ = false;
      record.load_coef_repeated_ = false;
    } else {
      record.coeff_too_large_ = true;
      const HxShape& o = op->output.shape;
      // One load per output position: an output of depth 1 and 28 x 28 gives 784. Bilinear modes
      // store this count too, but leave load_coef_repeated_ off.
      record.coeff_repeated_times_ = static_cast<uint32_t>(int64_t{o.depth} * o.height * o.width);
      record.load_coef_repeated_ = !bilinear;
    }
    record.last_block_preloaded_ = last_block_preloaded;
    record.preload_next_block_ = preload_next_block;
  }
  if (has_bias) record.bias_tensor_name_ = bias->name;

  record.elmw_too_large_ = false;
  const int64_t extra_count = Elements(op->input1.shape);
  // A single-element operand is not considered for the size test, and neither is a type whose
  // element size is 0. 1000 elements of 2 bytes against a ram_size of 1024 mark the operand as too
  // large.
  if (extra_count > 1) {
    const int es = SizeofDType(op->input1.dtype);
    if (es != 0 && static_cast<uint64_t>(extra_count * es) > io.extra_input.ram_size) {
      record.elmw_info_.addr_step_ = io.extra_input.len;
      record.elmw_too_large_ = true;
    }
  }
  record.is_bilinear_ = bilinear;
  const bool same_input_modes = mode == 12 || mode == 13 || mode == 14 || mode == 23;
  if (same_input_modes) {
    record.pf_loop_cnt_ = 1;
    record.input_tensor_name_ = op->input0.name;
  } else {
    const int32_t out_c = op->output.shape.channel;
    int32_t passes = pf.pass_cnt;
    // A pass count of 0 means it is derived: 64 output channels at 16 per pass give 4. The check
    // before the division keeps pf_out from being 0.
    if (passes == 0) {
      if (pf.pf_out <= 0) VORDA_FATAL("output channels per pass must be above 0, got %d", pf.pf_out);
      passes = out_c / pf.pf_out;
    }
    // Fewer output channels than one pass handles still need one pass, where the division above
    // would have given 0.
    record.pf_loop_cnt_ = out_c >= pf.pf_out ? static_cast<uint32_t>(passes) : 1u;
    // Mode 15 swaps the operands: input1 is named as the input here, and input0 as the
    // element-wise operand below.
    record.input_tensor_name_ = mode == 15 ? op->input1.name : op->input0.name;
  }
  record.layer_num_ = op->layer_value;
  record.input_from_outside_ = true;
  record.output_tensor_name_ = op->output.name;
  record.elmw_from_outside_ = true;
  record.elmw_from_bn_ = false;
  record.output_at_last_ = output_at_last_;
  record.elmw_tensor_name_ = mode == 15 ? op->input0.name : op->input1.name;
  record.load_input_first_ = true;
  record.module_en_ = module_config_;
}

// Follows the same order as CreateTEParam, but works without passes: coefficients become two
// separate transfers, and each input has its own source flag and channel.
void CmdGenerator::CreateVEParam(zndriver::VORDAVectorEngineParam& record, const BaseOpParam* op,
                                 const IOData& io, HxMemory<unsigned char>* sreg, NetParamData<unsigned char>* coeff,
                                 unsigned long coeff_base, unsigned long extra_coeff_base) const {
  FromInfo(record.input_info_, io.input, io.input.valid);
  // Only the low two bits of ram_mode count. The value 2 puts the main input on channel 1 and the
  // extra input on channel 0; other values do the reverse, so the two never share a channel.
  const bool input_on_channel1 = (io.input.ram_mode & 3) == 2;
  record.input_info_.sif_ch_ = input_on_channel1 ? 1 : 0;
  record.input_info_.data_flag = InputFlag(io.input.data_kind);
  FromInfo(record.extra_input_info_, io.extra_input, io.extra_input.valid);
  record.extra_input_info_.sif_ch_ = input_on_channel1 ? 0 : 1;
  record.extra_input_info_.data_flag = InputFlag(io.extra_input.data_kind);
  FromInfo(record.output_info_, io.output, io.output.valid);
  record.output_info_.sif_ch_ = 0;
  SetOutputFlag(record.output_info_, io.output.data_kind);
  if (Given(sreg)) {
    DataSlot(record.sreg_info_, sreg->addr, static_cast<uint32_t>(sreg->len), 3, 0, VORDADmaDesc::FROM_CONST);
  }
  if (Given(coeff)) {
    // Two tables back to back: one entry of 8 bytes per output column, then
    // one per output row.
    const uint64_t w_bytes = static_cast<uint64_t>(op->output.shape.width) * 8;
    VORDADmaDesc& c = record.coeff_info_;
    c.valid_ = true;
    c.addr_ = coeff_base + coeff->addr;
    c.len_ = static_cast<uint32_t>(w_bytes);
    c.sif_ch_ = 2;
    c.data_flag = CoeffFlag(coeff->data_kind);
    VORDADmaDesc& e = record.extra_coeff_info_;
    e.valid_ = true;
    // extra_coeff_base replaces coeff_base rather than adding to it, so the first table's size
    // must be added again. An output 100 wide and 50 high reads 800 bytes for the columns, then
    // 400 bytes starting 800 past the table address.
    e.addr_ = extra_coeff_base + coeff->addr + w_bytes;
    e.len_ = static_cast<uint32_t>(static_cast<uint64_t>(op->output.shape.height) * 8);
    e.sif_ch_ = 2;
    e.data_flag = c.data_flag;
    record.coeff_tensor_name_ = coeff->name;
  }
  record.layer_num_ = op->layer_value;
  record.input_from_outside_ = true;
  record.elmw_from_outside_ = io.extra_input.valid;
  record.is_bilinear_ = op->kind == OP_KIND_BILINEAR_FP ? 1 : 0;
  record.coeff_from_outside_ = false;
  record.elmw_from_bn_ = false;
  record.coeff_from_bn_ = false;
  record.input_tensor_name_ = op->input0.name;
  if (io.extra_input.valid) record.elmw_tensor_name_ = op->input1.name;
  record.output_tensor_name_ = op->output.name;
  record.module_en_ = module_config_;
}

// The source address comes from source_shape, but the destination address comes from `destination`
// plus `offset`; destination_shape.addr is not read. `first` names the output and `second` the
// input.
zndriver::VORDAMem2MemParam CmdGenerator::CreateM2MParam(const HxInput& first, const HxInput& second,
                                                         const DataInfo& source, const DataInfo& destination,
                                                         int offset, DmaChannel source_shape,
                                                         DmaChannel destination_shape) const {
  zndriver::VORDAMem2MemParam out;
  auto fill = [](VORDADmaDesc& d, uint64_t addr, const DmaChannel& shape) {
    d.valid_ = true;
    d.offset_addr_ = 0;
    d.addr_ = addr;
    d.len_ = shape.len;
    // Loop counts are copied as they are, unlike in FromInfo, so the caller passes them already
    // reduced by 1.
    d.loop_ = shape.loop;
    d.stride_ = shape.stride;
    d.loop3d_ = shape.loop3d;
    d.stride3d_ = shape.stride3d;
  };
  fill(out.input_info_, source_shape.addr, source_shape);
  out.input_info_.data_flag = InputFlag(source.data_kind);
  // Sign extension before the unsigned cast lets a negative offset move the address back.
  fill(out.output_info_, destination.addr + static_cast<uint64_t>(static_cast<int64_t>(offset)), destination_shape);
  out.output_info_.data_flag = destination.data_kind == 4   ? VORDADmaDesc::TO_OUTPUT
                               : destination.data_kind == 1 ? VORDADmaDesc::TO_SPM
                                                            : VORDADmaDesc::NONE;
  out.input_tensor_name_ = second.name;
  out.output_tensor_name_ = first.name;
  return out;
}

}  // namespace backend

namespace GlobalInterface {

using backend::DataInfo;
using backend::HxInput;

// Splits a transfer of whole pixels into one short row per pixel that carries only pf channels.
// The former rows move up to become planes. Nothing changes when the channels already fit in pf.
void ConvertDmaByPF(DataInfo& info, const HxInput& tensor, int pf, bool skip) {
  const int32_t c = tensor.shape.channel;
  if (skip || c <= pf) return;
  // Rows and planes are both taken, so no loop level is left for the pixels.
  if (info.loop >= 2 && info.loop3d > 1) return;
  if (info.loop >= 2) {
    // The old rows and gap must be saved before loop and stride are overwritten below.
    info.loop3d = info.loop;
    info.stride3d = info.stride;
  }
  // One size lookup per value, as each is derived on its own.
  const int es_rows = backend::SizeofDType(tensor.dtype);
  const int es_len = backend::SizeofDType(tensor.dtype);
  const int es_gap = backend::SizeofDType(tensor.dtype);
  // An element size of 0 would divide by zero in the pixel count, so the transfer is emptied
  // instead.
  if (es_rows == 0) {
    info.loop = 0;
    info.len = 0;
    info.stride = 0;
    return;
  }
  // This needs the old length, so it must come before len is replaced. With 64 one-byte channels,
  // pf = 16 and 1792 bytes, there are 28 rows of 16 bytes with gaps of 48.
  info.loop = static_cast<uint32_t>(info.len / (static_cast<uint64_t>(c) * es_rows));
  info.len = static_cast<uint32_t>(pf * es_len);
  info.stride = static_cast<uint64_t>(int64_t{c - pf} * es_gap);
}

void AlignDmaLen(DataInfo& info, const HxInput& /*tensor*/, int align_bits, bool row_only) {
  const uint64_t len = info.len;
  if (len == 0) return;
  const uint64_t rows = info.loop;
  const uint64_t planes = info.loop3d;
  if (row_only) {
    // Row-only mode pads a single row to 64 bytes and leaves transfers of several rows alone.
    if (len % 64 != 0 && rows <= 1) info.len = static_cast<uint32_t>((len + 63) / 64 * 64);
    return;
  }
  if (align_bits < 8 || align_bits % 8 != 0) VORDA_FATAL("alignment of %d bits is not whole bytes", align_bits);
  const uint64_t align = static_cast<uint64_t>(align_bits) / 8;
  // Row and plane counts of 0 count as 1, as FromInfo also treats them.
  const uint64_t total = (rows > 1 ? rows : 1) * (planes > 1 ? planes : 1) * len;
  if (total % align == 0) return;
  const uint64_t rounded = (total + align - 1) / align * align;
  if (rows <= 1) {
    if (rounded > UINT32_MAX) VORDA_FATAL("aligned transfer of %llu bytes is too long", (unsigned long long)rounded);
    info.len = static_cast<uint32_t>(rounded);
    return;
  }
  // With several rows the row length stays fixed and whole rows are added until the rounded total
  // is covered. Three rows of 40 bytes make 120; aligned to 64 bytes that is 128, so the 8 missing
  // bytes cost one more row.
  const uint32_t extra =
      static_cast<uint32_t>(std::ceil(static_cast<float>(rounded - total) / static_cast<float>(len)));
  if (planes >= 2) {
    info.loop3d += extra;
  } else {
    info.loop += extra;
  }
}

}  // namespace GlobalInterface
}  // namespace vorda
