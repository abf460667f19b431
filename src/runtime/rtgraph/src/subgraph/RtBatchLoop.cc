// The batch-loop layer (op 272): cuts its data inputs into equal slices along
// the first dimension and runs one nested graph per slice, each pass writing
// its slice of the op's outputs in place.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/element_count.h"
#include "common/logging.h"
#include "common/shape_text.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Bytes of shape in elements of sim_type; false on overflow or a type
// without size.
bool CheckedBytes(const std::vector<int64_t>& shape, int sim_type, int64_t& bytes) {
  const int64_t element = RtIOTensorHelper::GetElementSize(sim_type);
  return element > 0 && zn::CheckedShapeBytes(shape, element, &bytes);
}

// One record moved on by one slice per pass.
struct SliceBinding {
  std::string name;          // nested tensor
  RtIOTensor* tensor = nullptr;
  uint64_t base_phy = 0;
  uint8_t* base_vir = nullptr;
  int64_t slice = 0;
  bool output = false;
  // An output the nested graph hands on from one of its data inputs: its
  // record is that input's, moved on with the input's slice; the pass copies
  // the slice into the output's.
  bool handed_on = false;
  // Of an output: the op output and the shape of its slice, for the lines.
  std::string op_name;
  std::vector<int64_t> slice_shape;
};

}  // namespace

RtBatchLoop::RtBatchLoop(RtBatchLoopAttr&& attr) : RtControlFlowLayer(std::move(attr), "RtBatchLoop::DebugMsg()") {}

std::shared_ptr<RtLayer> RtBatchLoop::Clone(void* owner) {
  RtGraph::RtGraphImpl* runner = OwnerRunner(owner);
  if (runner == nullptr || !attr_.sub_graph_impl) {
    cerror("Batch loop subgraph is empty and cannot be clone.!");
    return nullptr;
  }
  try {
    RtBatchLoopAttr copy = attr_;
    copy.parent_graph = runner;
    copy.sub_graph_impl = PrepareNestedRunner(attr_.sub_graph_impl, runner);
    if (!copy.sub_graph_impl) return nullptr;
    return std::make_shared<RtBatchLoop>(std::move(copy));
  } catch (const std::out_of_range& e) {
    cerror("Batch loop subgraph is empty and cannot be clone.! %s", e.what());
    return nullptr;
  }
}

void RtBatchLoop::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtBatchLoop::Run(RtIOMap& io) {
  try {
    return RunPasses(io);
  } catch (const std::out_of_range& e) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>(fmt::format(
                     "Batch loop subgraph run error, please input params is invalid or empty.! {}", e.what())));
    return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY;
  }
}

HX_ErrorCode RtBatchLoop::PrepareOutputs(RtIOMap& io, int64_t passes) {
  RtGraph::RtGraphImpl* parent = attr_.parent_graph;
  const char* nested = attr_.sub_graph_impl ? attr_.sub_graph_impl->graph_name.c_str() : "?";
  for (const auto& name : attr_.output_names) {
    RtIOTensor& t = io.at(name);
    const RtIOInfo& info = attr_.io_property.at(name);
    uint64_t caller = 0, caller_bytes = 0;
    const bool to_caller = parent->const_property->layers_io_property.at(name).is_graph_output_io &&
                           parent->FindCallerOutput(name, caller, caller_bytes) && caller != 0;
    // Only CPU operators copy a static slot into the caller's memory: the
    // passes of a graph output write the caller's memory itself, static or
    // not, or the caller would get none of their rows.
    if (info.is_static_data && !to_caller) {
      bool positive = true;
      for (int64_t d : info.static_shape) positive = positive && d >= 1;
      if (positive) {
        if (!t.data || t.data->phy_address == 0 || t.data->vir_address == nullptr) {
          cerror("Batch loop output(%s) data is empty!", name.c_str());
          return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
        }
        // The passes write all of the slot: in memory sized at run time it
        // must lie inside that memory.
        if (!FitsRunTimeRoom(info, parent, io, t.data_offset, t.bytes)) {
          cerror("Batch loop output(%s) of %ld bytes at offset %lu does not fit the memory of %s!", name.c_str(),
                 static_cast<long>(t.bytes), static_cast<unsigned long>(t.data_offset),
                 info.reuse_tensor_name.c_str());
          return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
        }
        continue;
      }
      std::string dims;
      for (int64_t d : info.static_shape) dims += fmt::format("{}, ", d);
      cerror("Cur_op output io(%s) is static, but it's shape include < 1 value.!", name.c_str());
      cerror("shape: [%s]", dims.c_str());
    }
    if (info.static_shape.empty()) {
      cerror("Batch loop output(%s) shape is empty!", name.c_str());
      return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_SHAPE_IS_EMPTY;
    }
    std::vector<int64_t> shape = info.static_shape;
    shape[0] = passes;
    int64_t bytes = 0;
    if (!CheckedBytes(shape, info.data_type, bytes)) {
      cerror("Batch loop output(%s) of %ld passes has no representable size!", name.c_str(),
             static_cast<long>(passes));
      // The passes write rows of a block sized before they run: an open
      // dimension of the place gives no size to take.
      const bool open = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
      cerror("%s: its output %s has the place %s%s, which sizes no block for the %ld passes of nested graph %s!",
             LayerWritingText(parent, attr_.output_names).c_str(), name.c_str(),
             zn::ShapeText(info.static_shape).c_str(), open ? " with an open dimension" : "", static_cast<long>(passes),
             nested);
      return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY;
    }
    t.shape = shape;
    t.bytes = bytes;
    if (bytes == 0) {
      cerror("Batch loop output(%s) bytes is 0x%lx.! (%s, nested graph %s)", name.c_str(),
             static_cast<unsigned long>(bytes), LayerWritingText(parent, attr_.output_names).c_str(), nested);
      continue;
    }
    if (!t.data) {
      cwarn("Batch loop output(%s) iotensor.data is empty!", name.c_str());
      t.data = std::make_shared<RtIOData>();
    }
    if (parent->const_property->layers_io_property.at(name).is_graph_output_io) {
      if (!to_caller) continue;
      void* vir = nullptr;
      // The passes write straight into the caller's memory, which must hold
      // them all. The mapping lasts for the request: the layers reading this
      // output afterwards find it mapped, and the runner releases it once.
      if ((caller_bytes != 0 && static_cast<uint64_t>(bytes) > caller_bytes) ||
          !parent->MapCallerMemory(caller, static_cast<uint64_t>(bytes), vir)) {
        cerror("graph output %s cache map error, phy: %ld!", name.c_str(), static_cast<long>(caller));
        return HX_INFER_DDR_OUTPUT_MAP_ERROR;
      }
      t.data->phy_address = caller;
      t.data->vir_address = vir;
      t.data_offset = 0;
      continue;
    }
    auto* pool = attr_.mem_pool.get();
    if (pool == nullptr) {
      cerror("Dynamic memory pool is empty!");
      return HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY;
    }
    unsigned long phy = 0;
    void* vir = nullptr;
    if (pool->NoLockMalloc(static_cast<unsigned long>(bytes), phy, &vir) != 1 || vir == nullptr) {
      cerror("Batch loop output(%s) malloc 0x%lx DDR memory fail!", name.c_str(), static_cast<unsigned long>(bytes));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_DDR_OUTPUT_MALLOC_ERROR;
    }
    parent->NoteRequestBlock(phy, static_cast<uint64_t>(bytes));
    t.data->phy_address = phy;
    t.data->vir_address = vir;
    t.data_offset = 0;
  }
  return HX_SUCCESS;
}

HX_ErrorCode RtBatchLoop::RunPasses(RtIOMap& io) {
  RtGraph::RtGraphImpl* g = attr_.sub_graph_impl.get();
  const size_t n = attr_.input_names.size();
  const size_t m = attr_.output_names.size();
  auto report = [&](LogFmt<Level::error> message) {
    report_error(&attr_, std::string(), io, last_error_, std::move(message));
  };
  if (attr_.parent_graph == nullptr || g == nullptr || !g->const_property || n <= 4 || m == 0 ||
      n != g->const_property->graph_input_names.size() || m != g->const_property->graph_output_names.size()) {
    report(LogFmt<Level::error>("Batch loop subgraph run error, please input params is invalid or empty.!"));
    return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY;
  }
  // An empty batched input runs its passes over empty slices.
  for (size_t k = 4; k < n; ++k) {
    if (!NestedInputsPresent({attr_.input_names[k]}, io)) {
      cwarn("BatchLoop input data is empty!");
      return HX_INFER_SUBGRAPH_INPUT_IS_EMPTY;
    }
  }
  static const char* const kMessages[4] = {
      "Batch loop subgraph loop max is empty!", "Batch loop subgraph loop condition is empty!",
      "Batch loop subgraph loop start index is empty!", "Batch loop subgraph loop step is empty!"};
  int64_t c[4] = {0, 0, 0, 0};
  const bool valid = ReadLoopControls(attr_.input_names, io, kMessages, c);
  int64_t loop_max = c[0];
  const int64_t condition = c[1], start = c[2], step = c[3];
  // The largest value stands for the first dimension of input 4.
  const RtIOTensor& first_input = io.at(attr_.input_names[4]);
  if (loop_max == std::numeric_limits<int64_t>::max() && !first_input.shape.empty()) {
    loop_max = first_input.shape[0];
  }
  int64_t passes = 0;
  if (!valid || start >= loop_max || condition == 0 || start < 0 || step <= 0 ||
      loop_max == std::numeric_limits<int64_t>::max() || __builtin_add_overflow(loop_max - start, step - 1, &passes)) {
    report(LogFmt<Level::error>("Batch loop input params is empty.!"));
    return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY;
  }
  passes /= step;

  const RtGraphConstProperty& p = *g->const_property;
  RtIOMap& nested_io = g->run_layers_io_;
  // Every batched input gives each pass at least one row.
  for (size_t k = 4; k < n; ++k) {
    const std::string& name = attr_.input_names[k];
    const RtIOTensor& s = io.at(name);
    if (s.shape.empty() || !s.data) {
      cerror("Batch loop input(%s) data is empty!", name.c_str());
      report(LogFmt<Level::error>("Cur_op input map to batach loop subgraph input is error.!"));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_DATA_IS_EMPTY;
    }
    if (s.shape[0] < passes) {
      cerror("Batch loop input(%s) has %ld rows for %ld passes!", name.c_str(), static_cast<long>(s.shape[0]),
             static_cast<long>(passes));
      report(LogFmt<Level::error>("Batch loop input params is empty.!"));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY;
    }
    if (s.shape[0] % passes != 0) {
      const int64_t used = s.shape[0] / passes * passes;
      cwarn("Batch loop input(%s): rows %ld to %ld of its %ld rows are not processed (%ld passes)!", name.c_str(),
            static_cast<long>(used), static_cast<long>(s.shape[0] - 1), static_cast<long>(s.shape[0]),
            static_cast<long>(passes));
    }
  }

  HX_ErrorCode code = PrepareOutputs(io, passes);
  if (code != HX_SUCCESS) {
    report(LogFmt<Level::error>("Malloc batach loop type op output memory is faild.!"));
    return code;
  }

  std::vector<SliceBinding> bound;
  for (size_t k = 4; k < n; ++k) {
    const std::string& name = attr_.input_names[k];
    const std::string& nested = p.graph_input_names[k];
    const RtIOTensor& s = io.at(name);
    RtIOTensor& d = nested_io.at(nested);
    const RtIOInfo& prop = p.layers_io_property.at(nested);
    if (!d.data) {
      cerror("Batch loop subinput(%s) data is empty!", nested.c_str());
      report(LogFmt<Level::error>("Cur_op input map to batach loop subgraph input is error.!"));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_SUBINPUT_DATA_IS_EMPTY;
    }
    d.dtype = prop.data_type;
    d.shape = s.shape;
    d.shape[0] = s.shape[0] / passes;
    int64_t slice = 0;
    int64_t all = 0;
    // The slices read lie inside the op input's memory.
    if (!CheckedBytes(d.shape, d.dtype, slice) || __builtin_mul_overflow(slice, passes, &all) || all > s.bytes) {
      cerror("Batch loop input(%s) data is empty!", name.c_str());
      cerror("Batch loop input(%s): %ld passes of its slice need more than its %ld bytes!", name.c_str(),
             static_cast<long>(passes), static_cast<long>(s.bytes));
      report(LogFmt<Level::error>("Cur_op input map to batach loop subgraph input is error.!"));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_DATA_IS_EMPTY;
    }
    d.bytes = slice;
    d.data_offset = 0;
    uint8_t* vir = s.data->vir_address ? static_cast<uint8_t*>(s.data->vir_address) + s.data_offset : nullptr;
    const uint64_t phy = s.data->phy_address ? s.data->phy_address + s.data_offset : 0;
    bound.push_back({nested, &d, phy, vir, slice, false, false, std::string(), {}});
  }
  for (size_t k = 0; k < m; ++k) {
    const std::string& name = attr_.output_names[k];
    const std::string& nested = p.graph_output_names[k];
    const RtIOTensor& t = io.at(name);
    RtIOTensor& u = nested_io.at(nested);
    int64_t slice = 0;
    int64_t all = 0;
    std::vector<int64_t> shape = t.shape;
    if (!shape.empty()) shape[0] = t.shape[0] / passes;
    if (!t.data || !u.data || t.shape.empty() || !CheckedBytes(shape, u.dtype, slice) ||
        __builtin_mul_overflow(slice, passes, &all) || all > t.bytes) {
      cerror("Batch loop output(%s) data is empty!", name.c_str());
      report(LogFmt<Level::error>("Cur_op output map to batach loop subgraph output is error.!"));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
    }
    // The passes write every row of the output (a static one keeps the rows
    // of its file): rows past the last whole slice would keep what the
    // output's memory held before the run.
    if (t.shape[0] % passes != 0) {
      const std::string why =
          fmt::format("output {} of the shape {} takes {} passes of {} rows: rows {} to {} would stay unwritten", name,
                      zn::ShapeText(t.shape), passes, shape[0], shape[0] * passes, t.shape[0] - 1);
      cerror("Batch loop output(%s) data is empty!", name.c_str());
      cerror("Batch loop: %s!", why.c_str());
      report(LogFmt<Level::error>(fmt::format("Cur_op output map to batach loop subgraph output is error.! {}", why)));
      return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
    }
    uint8_t* vir = t.data->vir_address ? static_cast<uint8_t*>(t.data->vir_address) + t.data_offset : nullptr;
    const uint64_t phy = t.data->phy_address ? t.data->phy_address + t.data_offset : 0;
    SliceBinding b{nested, &u, phy, vir, slice, true, false, name, shape};
    if (p.graph_input_set.count(nested) != 0) {
      // The load refused a handed-on control: this is a data input, bound above.
      b.handed_on = true;
      bound.push_back(std::move(b));
      continue;
    }
    u.shape = shape;
    u.bytes = slice;
    u.data_offset = 0;
    u.data->loop_mark = kBatchLoopSliceMark;
    bound.push_back(std::move(b));
  }

  int64_t i = start;
  for (int64_t pass = 0; pass < passes; ++pass) {
    cdebug("the process loop is executing %d times.", static_cast<int>(i + 1));
    const int64_t advance = pass;  // slices already done
    for (auto& b : bound) {
      if (b.handed_on) continue;
      b.tensor->data->phy_address = b.base_phy ? b.base_phy + static_cast<uint64_t>(advance * b.slice) : 0;
      b.tensor->data->vir_address = b.base_vir ? b.base_vir + advance * b.slice : nullptr;
    }
    std::string error_text;
    code = g->Run(nested_io, error_text);
    if (code != HX_SUCCESS) {
      // A slice of no bytes (of an empty op output) has no memory: a value
      // with elements finds nowhere to go.
      std::string detail = fmt::format(" in pass {} of {}", pass + 1, passes);
      for (const auto& b : bound) {
        if (!b.output || b.slice != 0) continue;
        detail += fmt::format(", its output {} filling a slice of {} of 0 bytes (shape {})", b.name, b.op_name,
                              zn::ShapeText(b.slice_shape));
      }
      LogNestedRunFailure(attr_.parent_graph, attr_.output_names, g->graph_name, code, detail);
      report(LogFmt<Level::error>(fmt::format("Sync infer batch loop run error, error code: {} ! err info: {}",
                                              static_cast<int>(code), error_text)));
      return code;
    }
    // A nested layer that put its output into memory of its own (CPU
    // operators take a block for an output that is not static) leaves the
    // slice to be filled here. Each pass's value fills its slice exactly: a
    // smaller one would leave the rest of the slice as the caller's block
    // held it before the run, under a result of success.
    for (auto& b : bound) {
      if (!b.output) continue;
      RtIOTensor& u = *b.tensor;
      uint8_t* want = b.base_vir ? b.base_vir + advance * b.slice : nullptr;
      if (u.bytes != b.slice) {
        const std::string why = fmt::format(
            "pass {} of {} of nested graph {} gives its output {} of {} bytes (shape {}) for a slice of {} of {} "
            "bytes (shape {}): a pass's value must fill its slice exactly",
            pass + 1, passes, g->graph_name, b.name, u.bytes, zn::ShapeText(u.shape), b.op_name, b.slice,
            zn::ShapeText(b.slice_shape));
        cerror("Batch loop output(%s) data is empty!", b.name.c_str());
        if (u.bytes > b.slice) {
          cerror("Batch loop nested output(%s) of %ld bytes is larger than its slice of %ld bytes!", b.name.c_str(),
                 static_cast<long>(u.bytes), static_cast<long>(b.slice));
        }
        cerror("Batch loop: %s!", why.c_str());
        report(LogFmt<Level::error>(fmt::format("Cur_op output map to batach loop subgraph output is error.! {}", why)));
        return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
      }
      if (u.data->vir_address != want) {
        if (want == nullptr || (u.bytes > 0 && u.data->vir_address == nullptr)) {
          cerror("Batch loop output(%s) data is empty!", b.name.c_str());
          report(LogFmt<Level::error>("Cur_op output map to batach loop subgraph output is error.!"));
          return HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY;
        }
        if (u.bytes > 0) {
          std::memmove(want, static_cast<uint8_t*>(u.data->vir_address) + u.data_offset, static_cast<size_t>(u.bytes));
        }
        // A handed-on record stays the input's, which the next pass moves on.
        if (!b.handed_on) u.data_offset = 0;
      }
    }
    if (__builtin_add_overflow(i, step, &i) || i >= loop_max) break;
  }

  StatiscSubgraphPerfStat(attr_.parent_graph->perf_stats, g->perf_stats);

  auto* pool = attr_.mem_pool.get();
  for (const auto& name : attr_.free_names) {
    const RtIOInfo& info = attr_.io_property.at(name);
    if (info.is_static_data || info.is_const_data) continue;
    const RtIOTensor& t = io.at(name);
    // Only blocks taken from the pool during this request go back to it.
    if (!t.data || t.data->phy_address == 0 || pool == nullptr ||
        !attr_.parent_graph->TakeRequestBlock(t.data->phy_address)) {
      continue;
    }
    pool->NoLockFree(Addr(t.data->phy_address));
  }
  return HX_SUCCESS;
}

}  // namespace rt_graph
