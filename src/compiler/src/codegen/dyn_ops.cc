// Operand descriptions of the dynamic op fronts.
#include "tavcompiler/dyn_ops.h"

#include <cstdio>

#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

using zndriver::HXLayer;
using zndriver::VORDADynamicParam;

namespace {

// First byte count that is refused. Lengths below it also fit the signed 32-bit `len` that
// TakeCoefficients fills.
constexpr int64_t kMaxBytes = int64_t{1} << 31;

int BitCount(unsigned v) { return __builtin_popcount(v); }

// Byte length of a tensor, refused from 2^31 bytes up.
uint32_t TensorBytes(const std::string& name, int64_t count, int es) {
  // The clamp comes before the multiplication, so a huge count cannot overflow it. With 4-byte
  // elements, 536870911 elements give 2147483644 bytes and pass; one more gives 2147483648 and is
  // refused.
  const int64_t bytes = count >= kMaxBytes ? kMaxBytes : count * es;
  if (count < 0 || bytes >= kMaxBytes) {
    VORDA_FATAL("tensor %s: %lld bytes, below 2147483648 needed", name.c_str(), static_cast<long long>(bytes));
  }
  return static_cast<uint32_t>(bytes);
}

// Elements of a tensor; a product beyond 64 bits counts as too large.
int64_t Count(const HxShape& s) {
  int64_t count = 0;
  // Returning the limit makes TensorBytes refuse the tensor whatever its element size.
  return CheckedElements(s, count) ? count : kMaxBytes;
}

}  // namespace

int LayerElementSize(zndriver::HXSimType type) {
  switch (type) {
    case 0: case 1: case 33: return 1;
    case 2: case 34: return 2;
    case 3: case 4: case 36: return 4;
    case 8: case 35: case 40: return 8;
    default:
      // An unlisted type is printed, not raised as a fatal error; the caller receives 0.
      std::fprintf(stderr, "This data type: %d is not supported !\n", static_cast<int>(type));
      return 0;
  }
}

// Bytes available in the RAM banks that the low two bits of `ram_mode` select. For FP32 and mode
// 1, pf 32 gives 65536 * 4 = 262144, pf 4 gives 262140 and pf 1 gives 131072; mode 3 counts two
// banks.
uint32_t VeCapacity(uint8_t ram_mode, uint32_t dtype, int pf) {
  const int es = SizeofDType(dtype);
  uint32_t cap = static_cast<uint32_t>(BitCount(ram_mode & 3u)) * (pf == 1 ? 32768u : 65536u) * static_cast<uint32_t>(es);
  // Mode 0 has capacity 0; without the guard, the unsigned subtraction would wrap to almost 4 GiB.
  if (pf == 4 && cap > 3) cap -= 4;
  return cap;
}

// Each of the low four mode bits adds 524288 bytes: modes 1, 2 and 8 give the same capacity, mode
// 3 twice that, mode 0 none.
uint32_t TeCapacity(uint8_t ram_mode) { return static_cast<uint32_t>(BitCount(ram_mode & 0xFu)) * 524288u; }

// Largest of 32, 4 and 1 that divides both channel counts: 64 and 32 give 32, 64 and 36 give 4, 64
// and 1 give 1. The 32 test has to come first, since multiples of 32 also pass the test for 4.
uint8_t VeParallelFactor(const HxShape& in, const HxShape& out) {
  if (in.channel % 32 == 0 && out.channel % 32 == 0) return 32;
  if (in.channel % 4 != 0 || out.channel % 4 != 0) return 1;
  return 4;
}

// The layer supplies just the device address; the length comes from the shape and dtype in
// `tensor`, so DynInit must have filled those first. `capacity` should belong to the same
// `ram_mode`.
void DescribeTensor(DataInfo& d, const HXLayer& layer, const HxInput& tensor, uint8_t ram_mode, uint32_t capacity) {
  d.data_kind = 4;
  d.valid = true;
  d.addr = layer.deviceAddr_;
  d.len = TensorBytes(tensor.name, Count(tensor.shape), SizeofDType(tensor.dtype));
  d.loop = 1;
  d.ram_mode = ram_mode;
  d.ram_size = capacity;
}

void DescribeConstant(DataInfo& d, int32_t addr, int32_t len, uint8_t ram_mode, uint32_t capacity) {
  // A negative length would turn into a huge unsigned one below; zero is accepted.
  if (len < 0) VORDA_FATAL("constant data of %d bytes", len);
  d.data_kind = 2;
  d.valid = true;
  // Device addresses are unsigned 32-bit values.
  d.addr = static_cast<uint32_t>(addr);
  d.len = static_cast<uint32_t>(len);
  d.loop = 1;
  d.ram_mode = ram_mode;
  d.ram_size = capacity;
}

// The order matters: DynInit fills the extents, RequireAgreement refuses inconsistent ones, and
// the parallel factor and lengths are derived from what remains. Dereferencing the first layers
// directly relies on CompileDynamic having refused empty lists and null layers.
void AluOp::Describe(const VORDADynamicParam& p, const Layers& inputs, const Layers& outputs) {
  DynInit(param, p, inputs, outputs);
  RequireAgreement(param);
  engine.pf = VeParallelFactor(param.input0.shape, param.output.shape);
  // The ALU works on floats whatever the element type.
  const uint32_t cap0 = VeCapacity(1, VORDA_DTYPE_FP32, engine.pf);
  const uint32_t cap1 = VeCapacity(2, VORDA_DTYPE_FP32, engine.pf);
  const auto& d = p.shape_derive_data_;
  // Here `const2_len_` is a selector, not a length as in ConvOp: -1 takes both operands from
  // layers, 0 makes the first a constant, 1 the second. The operands use different RAM bits, 1 and
  // 2.
  switch (d.const2_len_) {
    case -1:
      DescribeTensor(io.input, *inputs[0], param.input0, 1, cap0);
      if (inputs.size() >= 2) DescribeTensor(io.extra_input, *inputs[1], param.input1, 2, cap1);
      break;
    case 0:
      DescribeConstant(io.input, d.const0_addr_, d.const0_len_, 1, cap0);
      if (inputs.size() >= 2) DescribeTensor(io.extra_input, *inputs[1], param.input1, 2, cap1);
      break;
    case 1:
      // The constant is the second operand and takes the extents of the
      // second input layer; without one it has no extents, and the image
      // would be the one-input program that never reads it.
      if (inputs.size() < 2) {
        VORDA_FATAL("out_name: %s, a constant second operand needs a second input layer for its extents.",
                    param.output.name.c_str());
      }
      DescribeTensor(io.input, *inputs[0], param.input0, 1, cap0);
      DescribeConstant(io.extra_input, d.const1_addr_, d.const1_len_, 2, cap1);
      break;
    default:
      break;
  }
  DescribeTensor(io.output, *outputs[0], param.output, 0, 0);
}

void BilinearFpOp::Describe(const VORDADynamicParam& p, const Layers& inputs, const Layers& outputs) {
  DynInit(param, p, inputs, outputs);
  RequireAgreement(param);
  engine.pf = VeParallelFactor(param.input0.shape, param.output.shape);
  DescribeTensor(io.input, *inputs[0], param.input0, 1, VeCapacity(1, param.input0.dtype, engine.pf));
  DescribeTensor(io.output, *outputs[0], param.output, 2, VeCapacity(2, param.output.dtype, engine.pf));
}

// The factor is taken after DynInit's reshape, so it can differ from what the layer's channels
// suggest. Reducing along C leaves a channel extent of 1 and pf 1; reducing along H merges W and
// C, so width 8 with 4 channels counts as 32 and gives pf 32.
void ReduceFPOp::Describe(const VORDADynamicParam& p, const Layers& inputs, const Layers& outputs) {
  DynInit(param, p, inputs, outputs);
  RequireAgreement(param);
  engine.pf = VeParallelFactor(param.input0.shape, param.output.shape);
  DescribeTensor(io.input, *inputs[0], param.input0, 1, VeCapacity(1, param.input0.dtype, engine.pf));
  DescribeTensor(io.output, *outputs[0], param.output, 2, VeCapacity(2, param.output.dtype, engine.pf));
}

// Expects `param`, `engine.lanes` and the output's RAM mode to be set beforehand. Capacities
// follow each side's own dtype, so the float side has more bytes than the fixed-point side.
void CastOp::DescribeData(const Layers& inputs, const Layers& outputs) {
  if (param.cast_type == 2) {
    engine.pf = engine.lanes;
  } else if (param.cast_type == 1) {
    engine.cast_flag = 1;
    engine.pf = VeParallelFactor(param.input0.shape, param.output.shape);
  }
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1,
                 VeCapacity(1, param.input0.dtype, engine.pf));
  // DescribeTensor rewrites the whole placement, so the mode chosen earlier is read back and
  // passed in again.
  const uint8_t out_mode = io.output.ram_mode;
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, out_mode,
                 VeCapacity(out_mode, param.output.dtype, engine.pf));
}

void SoftMaxOp::DescribeData(const Layers& inputs, const Layers& outputs) {
  // The factor follows the shapes in `reduce`, while the lengths below follow `param`; both must
  // be filled before this call.
  engine.pf = VeParallelFactor(reduce.input0.shape, reduce.output.shape);
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1,
                 VeCapacity(1, param.input0.dtype, engine.pf));
  // No layer backs this operand: it gets a RAM bank and capacity, but is marked invalid and
  // receives no address or length here.
  io.extra_input.data_kind = 3;
  io.extra_input.valid = false;
  io.extra_input.ram_mode = 2;
  io.extra_input.ram_size = VeCapacity(2, param.input0.dtype, engine.pf);
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, 0, 0);
}

namespace {

// Weights or bias: constant data when `const_len` is not 0, else the whole
// layer by its device address (nothing is read on the host).
void TakeCoefficients(NetParamData<unsigned char>& m, int32_t const_addr, int32_t const_len, const Layers& inputs,
                      size_t index) {
  if (const_len != 0) {
    if (const_len < 0) VORDA_FATAL("constant data of %d bytes", const_len);
    m.len = const_len;
    m.addr = static_cast<uint32_t>(const_addr);
    m.allocated = true;
    return;
  }
  const HXLayer& layer = LayerAt(inputs, index, "inputs");
  int64_t count = 1;
  for (int32_t e : layer.tensor_.shape_) {
    if (e < 0) VORDA_FATAL("layer %s: extent %d", layer.name_.c_str(), e);
    count *= e;
    // Stopping here keeps the product within 64 bits, as both factors are below 2^31. TensorBytes
    // then refuses the count, even if a later extent is 0.
    if (count >= kMaxBytes) break;
  }
  const uint32_t bytes = TensorBytes(layer.name_, count, LayerElementSize(layer.tensor_.dataType_));
  if (layer.dataSize_ < 0 || static_cast<uint32_t>(layer.dataSize_) < bytes) {
    VORDA_FATAL("layer %s: %u bytes of data needed, %d present", layer.name_.c_str(), bytes, layer.dataSize_);
  }
  m.data.reset();
  m.len = static_cast<int32_t>(bytes);
  m.addr = layer.deviceAddr_;
  m.allocated = true;
  m.name = layer.name_;
  m.data_kind = 4;
}

}  // namespace

void ConvOp::DescribeData(const VORDADynamicParam& p, const Layers& inputs, const Layers& outputs) {
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1, TeCapacity(1));
  const uint8_t out_mode = io.output.ram_mode;
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, out_mode, TeCapacity(out_mode));
  const auto& d = p.shape_derive_data_;
  if (d.const1_len_ < 0) VORDA_FATAL("constant data of %d bytes", d.const1_len_);
  freg.len = d.const1_len_;
  freg.addr = static_cast<uint32_t>(d.const1_addr_);
  freg.allocated = true;
  // A constant length of 0 selects the input layer instead, so without constant bias a third input
  // must exist or LayerAt refuses the op.
  TakeCoefficients(coeff, d.const0_addr_, d.const0_len_, inputs, 1);
  TakeCoefficients(bias, d.const2_addr_, d.const2_len_, inputs, 2);
}

// `engine.mode` decides where the table goes: mode 15 describes it as a second input in RAM bit 2,
// other modes record it in `table`. The mode must therefore be settled before this call.
void LutOp::DescribeData(const VORDADynamicParam& p, const Layers& inputs, const Layers& outputs) {
  const auto& d = p.shape_derive_data_;
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1, TeCapacity(1));
  if (engine.mode == 15) {
    // The table is read as a second input.
    DescribeConstant(io.extra_input, d.const0_addr_, d.const0_len_, 2, TeCapacity(2));
  }
  // DescribeTensor would overwrite the output's capacity with 0, so the earlier value is saved and
  // restored.
  const uint32_t kept_capacity = io.output.ram_size;
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, engine.te_flag ? 8 : 0, 0);
  io.output.ram_size = kept_capacity;
  if (engine.mode != 15) {
    if (d.const0_len_ < 0) VORDA_FATAL("constant data of %d bytes", d.const0_len_);
    table.len = d.const0_len_;
    table.addr = static_cast<uint32_t>(d.const0_addr_);
    table.allocated = true;
  }
}

void PoolOp::DescribeData(const Layers& inputs, const Layers& outputs) {
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1, TeCapacity(1));
  const uint8_t out_mode = io.output.ram_mode;
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, out_mode, TeCapacity(out_mode));
}

// With six inputs, DynInit may have replaced the output's H and W by values read from layers 4 and
// 5; the output length follows those, not the layer's own shape.
void RoiBilinearOp::DescribeData(const Layers& inputs, const Layers& outputs) {
  DescribeTensor(io.input, LayerAt(inputs, 0, "inputs"), param.input0, 1, TeCapacity(1));
  const uint8_t out_mode = engine.te_flag ? 2 : 0;
  DescribeTensor(io.output, LayerAt(outputs, 0, "outputs"), param.output, out_mode, TeCapacity(out_mode));
}

}  // namespace backend
}  // namespace vorda
