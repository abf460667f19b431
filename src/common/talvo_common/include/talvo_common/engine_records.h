// Engine command records of hardware ops: what the hardware-op compiler hands
// to the graph runtime and what the description library derives shapes from
// and prints. One definition for the whole system; plain value types with
// member-wise copy. Descriptor addresses point at memory the records do not own.
#ifndef TALVO_COMMON_ENGINE_RECORDS_H_
#define TALVO_COMMON_ENGINE_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zndriver {

// One DMA transfer. All zero by default: an unused slot (valid_ false).
struct VORDADmaDesc {
  // Where the data lives (`data_flag`).
  enum DataFlag : int32_t {
    NONE = 0,
    FROM_CONST = 1,    // constant data
    FROM_DATA = 2,     // engine-internal data memory
    FROM_OUTSIDE = 3,  // a caller tensor
    TO_OUTPUT = 4,     // written to a caller tensor
    FROM_SPM = 5,      // read from the scratch-pad memory
    TO_SPM = 6,        // written to the scratch-pad memory
  };

  bool valid_ = false;
  uint64_t offset_addr_ = 0;  // device address of a copied register image
  uint64_t addr_ = 0;         // data address (host address of the image for sreg_info_)
  uint32_t len_ = 0;          // bytes per row
  uint32_t loop_ = 0;         // rows minus one
  uint32_t loop3d_ = 0;       // planes minus one
  uint64_t stride_ = 0;       // bytes between the end of a row and the start of the next
  uint64_t stride3d_ = 0;     // plane step in bytes
  uint32_t sif_ch_ = 0;       // engine-side channel fed by the transfer
  uint64_t addr_step_ = 0;    // address increment between parallel passes
  int32_t data_flag = NONE;   // DataFlag

  // Prints one line on standard output when the slot is valid.
  void DumpDmaDescInfo(const std::string& label) const;
};

struct VORDAByPassPbufParam {
  bool bypass_pbuf_ = false;
  std::vector<uint32_t> pbuf_address_;
};

// Command record of one tensor-engine block.
struct VORDATensorEngineParam {
  VORDADmaDesc input_info_;
  VORDADmaDesc coeff_info_;
  VORDADmaDesc bias_info_;
  VORDADmaDesc output_info_;
  VORDADmaDesc elmw_info_;
  VORDADmaDesc sreg_info_;
  VORDADmaDesc freg_info_;
  VORDADmaDesc extra_input_info_;
  VORDADmaDesc third_input_info_;
  VORDADmaDesc lut_info_;
  bool input_from_outside_ = false;
  std::string input_tensor_name_;
  bool elmw_from_outside_ = false;
  std::string elmw_tensor_name_;
  bool coeff_from_outside_ = false;
  std::string coeff_tensor_name_;
  std::string output_tensor_name_;
  std::string bias_tensor_name_;
  uint32_t coeff_repeated_times_ = 0;
  uint32_t pf_loop_cnt_ = 0;
  bool elmw_from_bn_ = false;
  bool last_block_preloaded_ = false;
  bool preload_next_block_ = false;
  bool coeff_too_large_ = false;
  bool elmw_too_large_ = false;
  bool is_bilinear_ = false;
  bool load_coef_repeated_ = false;
  bool output_at_last_ = false;
  bool load_input_first_ = false;
  VORDAByPassPbufParam bpbuf_info_;
  uint32_t layer_num_ = 0;
  uint32_t block_num_ = 0;
  uint32_t module_en_ = 0;

  // Prints the block numbers and the valid descriptors on standard output.
  void DumpTEParamInfo() const;
};

// Command record of one vector-engine block.
struct VORDAVectorEngineParam {
  VORDADmaDesc input_info_;
  VORDADmaDesc coeff_info_;
  VORDADmaDesc extra_coeff_info_;
  VORDADmaDesc output_info_;
  VORDADmaDesc sreg_info_;
  VORDADmaDesc extra_input_info_;
  VORDAByPassPbufParam bpbuf_info_;
  uint32_t layer_num_ = 0;
  uint32_t block_num_ = 0;
  uint32_t module_en_ = 0;
  uint32_t is_bilinear_ = 0;
  bool input_from_outside_ = false;
  std::string input_tensor_name_;
  bool elmw_from_outside_ = false;
  std::string elmw_tensor_name_;
  bool coeff_from_outside_ = false;
  std::string coeff_tensor_name_;
  std::string output_tensor_name_;
  bool elmw_from_bn_ = false;
  bool coeff_from_bn_ = false;
};

// One memory-to-memory copy.
struct VORDAMem2MemParam {
  VORDADmaDesc input_info_;
  VORDADmaDesc output_info_;
  std::string input_tensor_name_;
  std::string output_tensor_name_;
};

// The copies of one memory-to-memory layer.
struct VORDAMem2MemParams {
  std::vector<VORDAMem2MemParam> m2m_params_;
  int32_t type_ = 0;
  int32_t layer_number_ = 0;
  std::unordered_map<std::string, std::vector<std::string>> optimization_input_name_list;
  std::vector<std::string> output_name_list;
};

// One host/device copy.
struct VORDADataCopyParam {
  uint64_t host_addr_ = 0;
  uint64_t device_addr_ = 0;
  uint64_t len_ = 0;
  bool alloc_device_mem_ = false;
  int32_t dir_ = 0;
};

// The forty op parameters of a hardware layer, each in one 32-bit slot (the
// two booleans are padded to a slot).
struct ShapeDeriveData {
  bool roundMode = false;
  int32_t kh = 0;
  int32_t kw = 0;
  int32_t sh = 0;
  int32_t sw = 0;
  int32_t dh = 0;
  int32_t dw = 0;
  int32_t pt = 0;
  int32_t pb = 0;
  int32_t pl = 0;
  int32_t pr = 0;
  int32_t alu_op = 0;
  int32_t alu_mode = 0;
  int32_t fix_add_en = 0;
  int32_t fix_mul_en = 0;
  int32_t fix_cmp_en = 0;
  float fix_add_data = 0.0f;
  float fix_mul_data = 0.0f;
  float fix_cmp_data = 0.0f;
  int32_t broadcast_en = 0;
  int32_t align_corners = 0;
  int32_t half_pixel_center = 0;
  int32_t layer = 0;
  float input_scale_ = 0.0f;
  int32_t input_zp_ = 0;
  float output_scale_ = 0.0f;
  int32_t output_zp_ = 0;
  float weight_scale_ = 0.0f;
  int32_t weight_zp_ = 0;
  int32_t group_ = 0;
  int32_t const0_addr_ = 0;
  int32_t const0_len_ = 0;
  int32_t const1_addr_ = 0;
  int32_t const1_len_ = 0;
  int32_t const2_addr_ = 0;
  int32_t const2_len_ = 0;
  int32_t pool_mode_ = 0;
  bool coeff_reuse_ = false;
  int32_t actv_type_ = 0;
  int32_t alu_vecType_ = 0;
};

// The compiler's input for one dynamic op.
struct VORDADynamicParam {
  std::string layer_param_data_;
  // Engine of the op: 1 tensor engine, 2 vector engine (the graph runtime's
  // DynamicType; its node factory refuses other values). The compiler takes 1
  // as the tensor engine and any other value as the vector engine, shape
  // derivation 2 as the vector engine and any other as the tensor engine:
  // both agree on every value that reaches them.
  int32_t type_ = 0;
  ShapeDeriveData shape_derive_data_;
  int32_t shape_derive_type_ = 0;  // op code of the compiler entry
};

// One compiled hardware op.
struct VORDADeviceNode {
  // 0 empty, 1 tensor engine, 2 vector engine, 4 dynamic (compiled at run
  // time), 5 memory-to-memory copy
  int32_t type_ = 0;
  std::vector<VORDATensorEngineParam> te_params_;
  std::vector<VORDAVectorEngineParam> ve_params_;
  VORDADataCopyParam dc_param_;
  VORDADynamicParam dym_param_;
  VORDAMem2MemParams m2m_param_;
  std::vector<std::string> input_layers_;
  std::vector<std::string> output_layers_;
};

// Layouts the records are read with: field order and widths are fixed.
static_assert(sizeof(VORDADmaDesc) == 80, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, valid_) == 0, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, offset_addr_) == 8, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, addr_) == 16, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, len_) == 24, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, loop_) == 28, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, loop3d_) == 32, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, stride_) == 40, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, stride3d_) == 48, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, sif_ch_) == 56, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, addr_step_) == 64, "VORDADmaDesc layout");
static_assert(offsetof(VORDADmaDesc, data_flag) == 72, "VORDADmaDesc layout");

static_assert(sizeof(VORDADataCopyParam) == 32, "VORDADataCopyParam layout");
static_assert(offsetof(VORDADataCopyParam, len_) == 16, "VORDADataCopyParam layout");
static_assert(offsetof(VORDADataCopyParam, alloc_device_mem_) == 24, "VORDADataCopyParam layout");
static_assert(offsetof(VORDADataCopyParam, dir_) == 28, "VORDADataCopyParam layout");

static_assert(sizeof(ShapeDeriveData) == 40 * 4, "ShapeDeriveData: forty 32-bit slots");
static_assert(offsetof(ShapeDeriveData, kh) == 1 * 4, "ShapeDeriveData slot 1");
static_assert(offsetof(ShapeDeriveData, pr) == 10 * 4, "ShapeDeriveData slot 10");
static_assert(offsetof(ShapeDeriveData, alu_op) == 11 * 4, "ShapeDeriveData slot 11");
static_assert(offsetof(ShapeDeriveData, fix_add_data) == 16 * 4, "ShapeDeriveData slot 16");
static_assert(offsetof(ShapeDeriveData, layer) == 22 * 4, "ShapeDeriveData slot 22");
static_assert(offsetof(ShapeDeriveData, input_scale_) == 23 * 4, "ShapeDeriveData slot 23");
static_assert(offsetof(ShapeDeriveData, weight_zp_) == 28 * 4, "ShapeDeriveData slot 28");
static_assert(offsetof(ShapeDeriveData, const0_len_) == 31 * 4, "ShapeDeriveData slot 31");
static_assert(offsetof(ShapeDeriveData, const1_len_) == 33 * 4, "ShapeDeriveData slot 33");
static_assert(offsetof(ShapeDeriveData, const2_len_) == 35 * 4, "ShapeDeriveData slot 35");
static_assert(offsetof(ShapeDeriveData, coeff_reuse_) == 37 * 4, "ShapeDeriveData slot 37");
static_assert(offsetof(ShapeDeriveData, alu_vecType_) == 39 * 4, "ShapeDeriveData slot 39");

}  // namespace zndriver

#endif  // TALVO_COMMON_ENGINE_RECORDS_H_
