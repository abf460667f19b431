// The node a code generator builds: one command record per block, each with
// its register image handed over as a malloc'ed copy. Until the node is
// finished the builder owns those copies, so a compile rejected at a later
// block frees what the earlier blocks allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "tavcompiler/cmd_generator.h"

namespace vorda {
namespace backend {

class NodeBuilder {
 public:
  // `type`: 1 tensor engine, 2 vector engine; the generator fills the records.
  NodeBuilder(int32_t type, const CmdGenerator& gen);
  NodeBuilder(const NodeBuilder&) = delete;
  NodeBuilder& operator=(const NodeBuilder&) = delete;
  ~NodeBuilder();

  // Copies the image into a malloc'ed block (HandOverImage) that the builder
  // keeps until Finish; an empty image stays empty.
  void HandOver(HxMemory<unsigned char>& image);

  // CreateVEParam on a default record, appended.
  zndriver::VORDAVectorEngineParam& AddVe(const BaseOpParam* block, const IOData& io, HxMemory<unsigned char>* sreg,
                                          NetParamData<unsigned char>* coeff = nullptr, unsigned long coeff_base = 0,
                                          unsigned long extra_coeff_base = 0);
  // CreateTEParam on a default record, appended.
  zndriver::VORDATensorEngineParam& AddTe(const BaseOpParam* block, const IOData& io, Parallelism pf,
                                          HxMemory<unsigned char>* sreg, HxMemory<unsigned char>* lut,
                                          HxMemory<unsigned char>* freg = nullptr,
                                          NetParamData<unsigned char>* coeff = nullptr,
                                          NetParamData<unsigned char>* bias = nullptr, bool coeff_resident = false,
                                          bool last_block_preloaded = false, bool preload_next_block = false,
                                          unsigned long coeff_base = 0, int coeff_len = 0);

  // The node with its records in the order added; the image copies now
  // belong to whoever receives it.
  zndriver::VORDADeviceNode Finish();

  const CmdGenerator& gen() const { return gen_; }

 private:
  CmdGenerator gen_;
  zndriver::VORDADeviceNode node_;
  std::vector<void*> images_;
};

}  // namespace backend
}  // namespace vorda
