// Dumps of engine command records on standard output: one line per valid DMA
// descriptor, and the descriptors of a tensor-engine block.
#include <cstdio>

#include "talvo_common/engine_records.h"

namespace zndriver {

namespace {

const char* DataFlagName(int32_t flag) {
  switch (flag) {
    case VORDADmaDesc::FROM_CONST: return "FROM_CONST";
    case VORDADmaDesc::FROM_DATA: return "FROM_DATA";
    case VORDADmaDesc::FROM_OUTSIDE: return "FROM_OUTSIDE";
    case VORDADmaDesc::TO_OUTPUT: return "TO_OUTPUT";
    case VORDADmaDesc::FROM_SPM: return "FROM_SPM";
    case VORDADmaDesc::TO_SPM: return "TO_SPM";
    default: return "NONE";
  }
}

}  // namespace

void VORDADmaDesc::DumpDmaDescInfo(const std::string& label) const {
  if (!valid_) return;
  printf(" [ %s ] : { valid = %d, offset_addr = 0x%lx, addr = 0x%lx, len = 0x%x, loop = 0x%x, "
         "loop3d = 0x%x, stride = 0x%lx, stride3d = 0x%lx, sif_ch = 0x%x, addr_step = 0x%lx, "
         "data_flag = %s }\n",
         label.c_str(), 1, static_cast<unsigned long>(offset_addr_),
         static_cast<unsigned long>(addr_), len_, loop_, loop3d_,
         static_cast<unsigned long>(stride_), static_cast<unsigned long>(stride3d_), sif_ch_,
         static_cast<unsigned long>(addr_step_), DataFlagName(data_flag));
}

void VORDATensorEngineParam::DumpTEParamInfo() const {
  printf(" --------------------------- te start -------------------- \n");
  printf(" --layer_num:%d, block_num:%d--\n", static_cast<int>(layer_num_),
         static_cast<int>(block_num_));
  input_info_.DumpDmaDescInfo("in: " + input_tensor_name_);
  elmw_info_.DumpDmaDescInfo("elmw: " + elmw_tensor_name_);
  coeff_info_.DumpDmaDescInfo("coeff: " + coeff_tensor_name_);
  bias_info_.DumpDmaDescInfo("bias: " + bias_tensor_name_);
  output_info_.DumpDmaDescInfo("output: " + output_tensor_name_);
  printf(" --------------------------------------------------------- \n");
  freg_info_.DumpDmaDescInfo("freg_info");
  extra_input_info_.DumpDmaDescInfo("extra_input_info");
  third_input_info_.DumpDmaDescInfo("third_input_info");
  lut_info_.DumpDmaDescInfo("lut_info");
  sreg_info_.DumpDmaDescInfo("sreg_info");
  printf(" ---------------------------- te end --------------------- \n");
  fflush(stdout);
}

}  // namespace zndriver
