// Assembly of a tensor-engine node from a block list, shared by the
// convolution, pooling and ROI bilinear code generators: each block's image
// is handed over, its transfers aligned and its record filled and appended.
#pragma once

#include <cstdlib>
#include <utility>

#include "talvo_common/engine_records.h"
#include "tavcompiler/cmd_generator.h"
#include "tavcompiler/reg_map.h"
#include "tavcompiler/tiling.h"

namespace vorda {
namespace backend {

// A node under construction (type 1). The register images its records point
// to belong to the node's receiver once Take() hands it over; a build that
// stops early (a rejected block) frees them.
class TeNodeBuilder {
 public:
  TeNodeBuilder() { node_.type_ = 1; }
  TeNodeBuilder(const TeNodeBuilder&) = delete;
  TeNodeBuilder& operator=(const TeNodeBuilder&) = delete;
  ~TeNodeBuilder() {
    for (auto& record : node_.te_params_) FreeImage(record.sreg_info_.addr_);
  }

  // What a block's record takes besides the block and its image.
  struct RecordArgs {
    Parallelism pf;
    HxMemory<unsigned char>* freg = nullptr;
    NetParamData<unsigned char>* coeff = nullptr;
    NetParamData<unsigned char>* bias = nullptr;
    bool coeff_resident = false;
    unsigned long coeff_base = 0;
    int coeff_len = 0;
  };

  // Hands the image over, aligns the block's transfers to 512 bits and
  // appends the block's record.
  void Append(BlockOp& block, HxMemory<unsigned char>& image, const CmdGenerator& gen, const RecordArgs& args) {
    HandOverImage(image);
    try {
      GlobalInterface::AlignDmaLen(block.io.input, block.param->input0, 512, false);
      GlobalInterface::AlignDmaLen(block.io.output, block.param->output, 512, false);
      zndriver::VORDATensorEngineParam record;
      gen.CreateTEParam(record, block.param.get(), block.io, args.pf, &image, args.freg, args.coeff, args.bias,
                        nullptr, args.coeff_resident, false, false, args.coeff_base, args.coeff_len);
      node_.te_params_.push_back(std::move(record));
    } catch (...) {
      FreeImage(image.addr);
      throw;
    }
  }

  zndriver::VORDADeviceNode Take() {
    zndriver::VORDADeviceNode out = std::move(node_);
    node_ = zndriver::VORDADeviceNode();
    return out;
  }

 private:
  static void FreeImage(uint64_t addr) { std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(addr))); }

  zndriver::VORDADeviceNode node_;
};

}  // namespace backend
}  // namespace vorda
