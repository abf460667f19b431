// Compiler entry: chooses the op front by engine and op code, runs it and
// numbers the blocks. Model content never ends the process: every rejected
// case becomes an empty node here.
#include "tavcompiler/dyn_compiler.h"

#include <cstdio>
#include <exception>
#include <new>

#include "tavcompiler/dyn_front.h"
#include "tavcompiler/dyn_ops.h"
#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

namespace {

// Op codes of the vector engine's ALU op; its codes 4 and 5 have no compiler.
constexpr int32_t kAluCode = 3;

// One row per op front, added as the ops are built. Rows without a forward
// are skipped (the list cannot be empty in C++).
constexpr DynFrontRow kFronts[] = {
    {true, 0, nullptr},
    {false, 2, BilinearFpOp::Forward},
    {false, 3, AluOp::Forward},
    {false, 4, CastOp::Forward},
    {false, 5, CastOp::Forward},
    {false, 6, CastOp::Forward},
    {false, 7, CastOp::Forward},
    {false, 15, ReduceFPOp::Forward},
    {false, 16, SoftMaxOp::Forward},
    {true, 17, LutOp::Forward},
    {true, 13, ConvOp::Forward},
    {true, 8, PoolOp::Forward},
    {true, 11, RoiBilinearOp::Forward},
};

}  // namespace

zndriver::VORDADeviceNode CompileDynamic(const DynFrontRow* rows, size_t row_count,
                                         const zndriver::VORDADynamicParam& param, const LayerList& inputs,
                                         const LayerList& outputs) {
  zndriver::VORDADeviceNode node;
  const bool tensor_engine = param.type_ == 1;
  const int32_t code = param.shape_derive_type_;
  if (!tensor_engine && code == kAluCode) {
    const int32_t alu_op = param.shape_derive_data_.alu_op;
    if (alu_op == 4 || alu_op == 5) return node;
  }
  const DynFrontRow* row = nullptr;
  for (size_t i = 0; i < row_count; ++i) {
    if (rows[i].forward != nullptr && rows[i].tensor_engine == tensor_engine && rows[i].code == code) {
      row = &rows[i];
      break;
    }
  }
  if (row == nullptr) {
    if (tensor_engine) {
      std::printf("ce unsupport shape_derive_type:%d!!!\n", code);
    } else {
      std::printf("ppe unsupport shape_derive_type:%d!!!\n", code);
    }
    std::fflush(stdout);
    return node;
  }
  // The fronts read the first input and output (and further inputs by
  // index): a node whose lists miss them is refused here, not read.
  bool layers_present = !inputs.empty() && !outputs.empty();
  for (const LayerList* list : {&inputs, &outputs}) {
    for (const auto& layer : *list) layers_present = layers_present && layer != nullptr;
  }
  if (!layers_present) {
    PrintReportLine(__FILE__, __LINE__, __func__, "the op needs its input and output layers.");
    return node;
  }
  try {
    node = row->forward(param, inputs, outputs);
  } catch (const CompileError&) {
    // The report line is already out.
    return zndriver::VORDADeviceNode();
  } catch (const std::bad_alloc&) {
    PrintReportLine(__FILE__, __LINE__, __func__, "out of memory while compiling the op.");
    return zndriver::VORDADeviceNode();
  } catch (const std::exception& e) {
    PrintReportLine(__FILE__, __LINE__, __func__, std::string("compile failed: ") + e.what());
    return zndriver::VORDADeviceNode();
  } catch (...) {
    PrintReportLine(__FILE__, __LINE__, __func__, "compile failed.");
    return zndriver::VORDADeviceNode();
  }
  if (node.type_ == 1) {
    for (size_t i = 0; i < node.te_params_.size(); ++i) node.te_params_[i].block_num_ = static_cast<uint32_t>(i);
  } else if (node.type_ == 2) {
    for (size_t i = 0; i < node.ve_params_.size(); ++i) node.ve_params_[i].block_num_ = static_cast<uint32_t>(i);
  }
  return node;
}

}  // namespace backend
}  // namespace vorda

extern "C" zndriver::VORDADeviceNode DynCompiler(const zndriver::VORDADynamicParam& param,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& inputs,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& outputs) {
  using vorda::backend::kFronts;
  return vorda::backend::CompileDynamic(kFronts, sizeof(kFronts) / sizeof(kFronts[0]), param, inputs, outputs);
}
