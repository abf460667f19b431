// Engine command records of one block: the tensor-engine and vector-engine
// records built from the block's transfers, register image and coefficient
// data, the memory-to-memory copy record, and the two reshapes of a block's
// transfer description (per parallel factor, per engine alignment).
#pragma once

#include <cstdint>
#include <string>

#include "talvo_common/engine_records.h"
#include "tavcompiler/op_param.h"

namespace vorda {
namespace backend {

// Host data with a tensor name and a location kind (4 caller tensor,
// 1 scratch pad, 0 engine data, else constant).
template <typename T>
class NetParamData : public HxMemory<T> {
 public:
  std::string name;
  int32_t data_kind = 2;
};

// Channels per pass and pass count of a tensor-engine op.
struct Parallelism {
  int32_t pf_in = 0;
  int32_t pf_out = 0;
  int32_t pass_cnt = 0;
};

// Shape of one side of a memory-to-memory copy.
struct DmaChannel {
  int32_t channel = 0;  // not read
  uint64_t addr = 0;
  uint32_t len = 0;
  uint32_t loop = 0;
  uint64_t stride = 0;
  uint32_t loop3d = 0;
  uint64_t stride3d = 0;
};

class CmdGenerator {
 public:
  // Fills `record` (default state on entry). The pass count must be above 0
  // when coefficients, bias or function registers are given.
  void CreateTEParam(zndriver::VORDATensorEngineParam& record, const BaseOpParam* op, const IOData& io,
                     Parallelism pf, HxMemory<unsigned char>* sreg, HxMemory<unsigned char>* freg,
                     NetParamData<unsigned char>* coeff, NetParamData<unsigned char>* bias,
                     HxMemory<unsigned char>* lut, bool coeff_resident, bool last_block_preloaded,
                     bool preload_next_block, unsigned long coeff_base, int coeff_len) const;
  void CreateVEParam(zndriver::VORDAVectorEngineParam& record, const BaseOpParam* op, const IOData& io,
                     HxMemory<unsigned char>* sreg, NetParamData<unsigned char>* coeff, unsigned long coeff_base,
                     unsigned long extra_coeff_base) const;
  zndriver::VORDAMem2MemParam CreateM2MParam(const HxInput& first, const HxInput& second, const DataInfo& source,
                                             const DataInfo& destination, int offset, DmaChannel source_shape,
                                             DmaChannel destination_shape) const;

  uint32_t module_config_ = 0;  // module-enable mask of the engine
  int32_t op_mode_ = 0;         // tensor-engine work mode (255 on the vector engine)
  bool output_at_last_ = false;
};

}  // namespace backend

namespace GlobalInterface {

// Splits a row of `tensor`'s C channels into rows of `pf` channels (rows
// becoming planes when there were several) unless `skip` or C <= pf.
void ConvertDmaByPF(backend::DataInfo& info, const backend::HxInput& tensor, int pf, bool skip);

// Pads a transfer to a multiple of `align_bits` / 8 bytes: a single row
// grows, several rows (or planes) gain whole rows. The padded transfer may
// reach past the tensor by up to one row plus the alignment.
void AlignDmaLen(backend::DataInfo& info, const backend::HxInput& tensor, int align_bits, bool row_only);

}  // namespace GlobalInterface
}  // namespace vorda
