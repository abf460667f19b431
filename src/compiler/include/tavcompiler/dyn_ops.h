// The op fronts of the dynamic road: each op's records, parallel factor and
// operand descriptions (where the data lives, how long it is, which on-chip
// RAM banks and how many bytes of them it may use), i.e. the whole state an
// op hands to its code generator. Lengths and addresses are taken in 64 bits;
// a tensor of 2^31 bytes or more is refused.
#pragma once

#include <cstdint>

#include "tavcompiler/cmd_generator.h"
#include "tavcompiler/dyn_init.h"
#include "vesk/desc_archive.h"

namespace vorda {
namespace backend {

// Bytes per element of a layer's type for whole-layer reads: 1 for 0, 1, 33;
// 2 for 2, 34; 4 for 3, 4, 36; 8 for 8, 35, 40; otherwise a line on standard
// error and 0.
int LayerElementSize(zndriver::HXSimType type);

// Vector-engine RAM bytes of an operand: banks (bits 0 and 1 of `ram_mode`)
// x 32768 (pf 1) or 65536 (other pf) x element size; 4 less for pf 4.
uint32_t VeCapacity(uint8_t ram_mode, uint32_t dtype, int pf);
// Tensor-engine RAM bytes: banks (bits 0 to 3) x 524288.
uint32_t TeCapacity(uint8_t ram_mode);

// 32 when both C are multiples of 32; else 1 when either is not a multiple
// of 4; else 4.
uint8_t VeParallelFactor(const HxShape& in, const HxShape& out);

// A caller tensor: kind 4, valid, the layer's device address, the tensor's
// byte length, one row, `ram_mode` and `capacity`.
void DescribeTensor(DataInfo& d, const zndriver::HXLayer& layer, const HxInput& tensor, uint8_t ram_mode,
                    uint32_t capacity);
// Constant data: kind 2, valid, the (zero-extended 32-bit) device address,
// `len` bytes (refused when negative), one row.
void DescribeConstant(DataInfo& d, int32_t addr, int32_t len, uint8_t ram_mode, uint32_t capacity);

using Layers = LayerList;

struct AluOp {
  AluParam param;
  PpeVordaParam engine;
  IOData io;
  // DynInit, parallel factor and operands by `const2_len_`.
  void Describe(const zndriver::VORDADynamicParam& p, const Layers& inputs, const Layers& outputs);
  // The op of one dynamic call: Describe, then StaticCodegen.
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // One record per block, each with `layer` as its layer number; `desc` is not read.
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
  // Reshapes the three tensors for the full vector width (no front calls it).
  void ParallOptimise();
};

struct BilinearFpOp {
  BilinearFPParam param;
  BilinearFPVordaParam engine;
  IOData io;
  void Describe(const zndriver::VORDADynamicParam& p, const Layers& inputs, const Layers& outputs);
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // One record per block; `desc` is not read.
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
};

struct ReduceFPOp {
  ReduceFPParam param;
  PpeVordaParam engine;
  IOData io;
  void Describe(const zndriver::VORDADynamicParam& p, const Layers& inputs, const Layers& outputs);
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // One record per block; `desc` is not read.
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
};

// The ops below run their code generator's preparation between DynInit and
// the operand descriptions; DescribeData is the part after it.
struct CastOp {
  CastParam param;
  CastVordaParam engine;
  IOData io;
  // After DynInit and the parallel optimisation (which may set the output's
  // RAM mode): parallel factor by cast direction, then the operands.
  void DescribeData(const Layers& inputs, const Layers& outputs);
  // The op of one dynamic call: DynInit, ParallOptimise, DescribeData, StaticCodegen.
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // One record per block; `desc` is not read.
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
  // Input and output as rows of 32 channels unless the output C is a multiple of 32.
  void ParallOptimise();
};

struct SoftMaxOp {
  SoftMaxParam param;
  ReduceFPParam reduce;
  AluParam alu;
  PpeVordaParam engine;
  IOData io;
  // After DynInit and the preparation of the two steps.
  void DescribeData(const Layers& inputs, const Layers& outputs);
  // The op of one dynamic call: DynInit, Prepare, DescribeData, StaticCodegen.
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // The two step records from the op's record (reduction along the axis,
  // then the element-wise step); an axis code other than 1, 2, 3 is refused.
  int Prepare();
  // Step-2 shapes for one reduction block.
  void GetAluShape(const BaseOpParam* block);
  // Step-2 transfers for one block; `out_addr` advances by the block's input row.
  void GetAluIOData(const DataInfo& block_input, long& out_addr, IOData& io);
  // Two records per block, the reduction step then the element-wise step;
  // neither argument is read (the records take the op's layer number).
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
};

struct ConvOp {
  // The op of one dynamic call: DynInit, Prepare, operands, StaticCodegen.
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // Whether one pass's coefficients fit the coefficient buffer.
  static bool GetCoeffReuseFlag(const ConvParam& p, const ConvVordaParam& v);
  // Channels per pass, groups per pass, work mode and reuse of the op.
  static void Prepare(const ConvParam* p, ConvVordaParam* v);
  // One tensor-engine record per block; the coefficient, bias and function
  // memories move into the node's records (the op keeps none).
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);

  ConvVordaParam engine;
  ConvParam param;
  IOData io;
  NetParamData<unsigned char> coeff;
  NetParamData<unsigned char> bias;
  HxMemory<unsigned char> freg;
  // After DynInit and the preparation (which sets the output's RAM mode):
  // operands, function registers, weights and bias.
  void DescribeData(const zndriver::VORDADynamicParam& p, const Layers& inputs, const Layers& outputs);
};

struct LutOp {
  HxMemory<unsigned char> table;
  LutParam param;
  CeVordaParam engine;
  IOData io;
  void DescribeData(const zndriver::VORDADynamicParam& p, const Layers& inputs, const Layers& outputs);
  // The op of one dynamic call: DynInit, Prepare, DescribeData, StaticCodegen.
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // Parallel factors, pass count, work mode (5, or 15 with 2-byte data) and engine flag.
  static void Prepare(const BaseOpParam* param, CeVordaParam* engine);
  // Moves the table out of the op; `desc` is not read.
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer);
};

struct PoolOp {
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  static void Prepare(const PoolParam* p, CeVordaParam* engine);
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer) const;

  PoolParam param;
  CeVordaParam engine;
  IOData io;
  void DescribeData(const Layers& inputs, const Layers& outputs);
};

struct RoiBilinearOp {
  static zndriver::VORDADeviceNode Forward(const zndriver::VORDADynamicParam& p, const Layers& inputs,
                                           const Layers& outputs);
  // Whether the coefficients of the whole output fit the buffer.
  static bool GetCoeffReuseFlag(const RoiBilinearParam& p, const RoiBilinearVordaParam& engine);
  static void Prepare(const RoiBilinearParam* p, RoiBilinearVordaParam* engine);
  zndriver::VORDADeviceNode StaticCodegen(std::shared_ptr<zndriver::ConstDataDesc> desc, unsigned int layer) const;

  RoiBilinearParam param;
  RoiBilinearVordaParam engine;
  IOData io;
  void DescribeData(const Layers& inputs, const Layers& outputs);
};

}  // namespace backend
}  // namespace vorda
