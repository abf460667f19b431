// Node under construction and the ownership of its register-image copies.
#include "tavcompiler/node_builder.h"

#include <cstdlib>
#include <utility>

#include "tavcompiler/reg_map.h"

namespace vorda {
namespace backend {

NodeBuilder::NodeBuilder(int32_t type, const CmdGenerator& gen) : gen_(gen) { node_.type_ = type; }

NodeBuilder::~NodeBuilder() {
  for (void* image : images_) std::free(image);
}

void NodeBuilder::HandOver(HxMemory<unsigned char>& image) {
  // Room first: once the copy exists, keeping it must not fail.
  images_.reserve(images_.size() + 1);
  HandOverImage(image);
  if (image.allocated && image.addr != 0)
    images_.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(image.addr)));
}

zndriver::VORDAVectorEngineParam& NodeBuilder::AddVe(const BaseOpParam* block, const IOData& io,
                                                     HxMemory<unsigned char>* sreg, NetParamData<unsigned char>* coeff,
                                                     unsigned long coeff_base, unsigned long extra_coeff_base) {
  zndriver::VORDAVectorEngineParam record;
  gen_.CreateVEParam(record, block, io, sreg, coeff, coeff_base, extra_coeff_base);
  node_.ve_params_.push_back(std::move(record));
  return node_.ve_params_.back();
}

zndriver::VORDATensorEngineParam& NodeBuilder::AddTe(const BaseOpParam* block, const IOData& io, Parallelism pf,
                                                     HxMemory<unsigned char>* sreg, HxMemory<unsigned char>* lut,
                                                     HxMemory<unsigned char>* freg, NetParamData<unsigned char>* coeff,
                                                     NetParamData<unsigned char>* bias, bool coeff_resident,
                                                     bool last_block_preloaded, bool preload_next_block,
                                                     unsigned long coeff_base, int coeff_len) {
  zndriver::VORDATensorEngineParam record;
  gen_.CreateTEParam(record, block, io, pf, sreg, freg, coeff, bias, lut, coeff_resident, last_block_preloaded,
                     preload_next_block, coeff_base, coeff_len);
  node_.te_params_.push_back(std::move(record));
  return node_.te_params_.back();
}

zndriver::VORDADeviceNode NodeBuilder::Finish() {
  images_.clear();
  return std::move(node_);
}

}  // namespace backend
}  // namespace vorda
