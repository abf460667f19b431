// The op fronts DynCompiler dispatches to: one row per op code, and the
// compile step shared by DynCompiler and the tests (which pass rows of their
// own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "talvo_common/engine_records.h"
#include "vesk/desc_types.h"

namespace vorda {
namespace backend {

using LayerList = std::vector<std::shared_ptr<zndriver::HXLayer>>;

// An op's Forward: builds the op in its default state and compiles it.
using DynForward = zndriver::VORDADeviceNode (*)(const zndriver::VORDADynamicParam& param, const LayerList& inputs,
                                                 const LayerList& outputs);

struct DynFrontRow {
  bool tensor_engine;  // type_ 1; any other type_ is the vector engine
  int32_t code;        // shape_derive_type_
  DynForward forward;
};

// Engine and code select a row; no row: the unsupported line and an empty
// node. The ALU codes 4 and 5 give an empty node without a line. A rejected
// case (CompileError), lack of memory or any other exception of the front
// gives an empty node. Blocks are numbered in list order.
zndriver::VORDADeviceNode CompileDynamic(const DynFrontRow* rows, size_t row_count,
                                         const zndriver::VORDADynamicParam& param, const LayerList& inputs,
                                         const LayerList& outputs);

}  // namespace backend
}  // namespace vorda
