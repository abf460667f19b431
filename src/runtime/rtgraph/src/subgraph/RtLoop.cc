// The loop layer (op 244): runs one nested graph again and again, each pass
// on the outputs of the pass before, while the nested graph's condition holds
// and the index stays below its bound.
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/shape_text.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/op_types.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_stop.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// A pool block holding a carried value between two passes, so that the next
// pass never writes into the op's input, a constant, or the memory its own
// layers read the value from.
struct CarriedBuffer {
  uint64_t phy = 0;
  void* vir = nullptr;
  int64_t capacity = 0;
};

// For each position of a loop body's outputs, whether its value may be handed
// to the next pass by address (1) or must be copied aside (0). Found once
// for each runner's copy of the layer.
std::vector<uint8_t> CarriedByAddress(const RtGraphConstProperty& body) {
  const size_t n = body.graph_output_names.size();
  std::vector<uint8_t> by_address(n, 0);
  std::unordered_map<std::string, size_t> position;
  for (size_t k = 0; k < n; ++k) {
    // An input handed on at its own position stays where it lies.
    if (k < body.graph_input_names.size() && body.graph_output_names[k] == body.graph_input_names[k]) {
      by_address[k] = 1;
      continue;
    }
    position.emplace(body.graph_output_names[k], k);
  }
  const auto cpu = static_cast<int32_t>(HXOpType::CUSTOM_OPERATOR);
  for (const auto& entry : body.origin_layer_map) {
    auto type = body.origin_layer_type_map.find(entry.first);
    if (!entry.second || type == body.origin_layer_type_map.end() || type->second != cpu) continue;
    for (const auto& name : entry.second->GetOutputNames()) {
      auto at = position.find(name);
      auto prop = body.layers_io_property.find(name);
      if (at == position.end() || prop == body.layers_io_property.end() || prop->second.is_static_data) continue;
      // A CPU output outside the static pool takes a block of the run on
      // every pass: no later pass writes where this one left it.
      by_address[at->second] = 1;
    }
  }
  return by_address;
}

}  // namespace

bool ReadLoopControls(const std::vector<std::string>& inputs, const RtIOMap& io, const char* const messages[4],
                      int64_t values[4]) {
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    auto it = io.find(inputs[static_cast<size_t>(k)]);
    const ControlRead read = ReadControl(it == io.end() ? nullptr : &it->second, values[k]);
    if (read == ControlRead::kAbsent) cerror("%s", messages[k]);
    if (read == ControlRead::kInvalid) {
      cerror("Loop control %s must be an integer or bool tensor holding one whole element!",
             inputs[static_cast<size_t>(k)].c_str());
      valid = false;
    }
  }
  cdebug("Loop subgraph's loop_max: %ld, loop_condition: %d, start_index: %ld, step_index: %ld",
         static_cast<long>(values[0]), static_cast<int>(values[1] != 0), static_cast<long>(values[2]),
         static_cast<long>(values[3]));
  return valid;
}

RtLoop::RtLoop(RtLoopAttr&& attr) : RtControlFlowLayer(std::move(attr), "RtLoop::DebugMsg()") {}

std::string RtLoop::LoopName() {
  RtGraph::RtGraphImpl* owner = attr_.parent_graph;
  int index = -1;
  const bool found = owner != nullptr && owner->FindOpIndex(this, index);
  return fmt::format("Loop layer {} of graph {} (body {})", found ? std::to_string(index) : std::string("?"),
                     owner != nullptr ? owner->graph_name : std::string("?"),
                     attr_.sub_graph_impl ? attr_.sub_graph_impl->graph_name : std::string("?"));
}

std::shared_ptr<RtLayer> RtLoop::Clone(void* owner) {
  RtGraph::RtGraphImpl* runner = OwnerRunner(owner);
  if (runner == nullptr || !attr_.sub_graph_impl) {
    cerror("Loop subgraph is empty and cannot be clone.!");
    return nullptr;
  }
  try {
    RtLoopAttr copy = attr_;
    copy.parent_graph = runner;
    copy.sub_graph_impl = PrepareNestedRunner(attr_.sub_graph_impl, runner);
    if (!copy.sub_graph_impl) return nullptr;
    std::vector<uint8_t> by_address;
    std::vector<size_t> apart;
    if (copy.sub_graph_impl->const_property) {
      by_address = CarriedByAddress(*copy.sub_graph_impl->const_property);
      apart = OutputsHandedOnFromBelow(*copy.sub_graph_impl->const_property);
    }
    auto loop = std::make_shared<RtLoop>(std::move(copy));
    loop->by_address_ = std::move(by_address);
    loop->apart_ = std::move(apart);
    return loop;
  } catch (const std::out_of_range& e) {
    cerror("Loop subgraph is empty and cannot be clone.! %s", e.what());
    return nullptr;
  }
}

void RtLoop::SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  attr_.mem_pool = std::move(pool);
}

HX_ErrorCode RtLoop::Run(RtIOMap& io) {
  try {
    return RunPasses(io);
  } catch (const std::out_of_range& e) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>(fmt::format(
                     "Loop subgraph run error, input params is invalid or empty.! {}", e.what())));
    return HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY;
  }
}

HX_ErrorCode RtLoop::RunPasses(RtIOMap& io) {
  RtGraph::RtGraphImpl* g = attr_.sub_graph_impl.get();
  const size_t n = attr_.input_names.size();
  if (g == nullptr || !g->const_property || n <= 4 || attr_.output_names.size() <= 4 ||
      n != g->const_property->graph_input_names.size() ||
      attr_.output_names.size() != g->const_property->graph_output_names.size() ||
      g->const_property->graph_output_names.size() != n) {
    report_error(&attr_, std::string(), io, last_error_,
                 LogFmt<Level::error>("Loop subgraph run error, input params is invalid or empty.!"));
    return HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY;
  }
  static const char* const kMessages[4] = {
      "Loop subgraph loop max is empty!", "Loop subgraph loop condition is empty!",
      "Loop subgraph loop start index is empty!", "Loop subgraph loop step is empty!"};
  int64_t c[4] = {0, 0, 0, 0};
  const bool valid = ReadLoopControls(attr_.input_names, io, kMessages, c);
  const int64_t loop_max = c[0], start = c[2], step = c[3];
  int64_t condition = c[1];
  if (!valid || start >= loop_max || condition == 0 || step <= 0 || start < 0) {
    report_error(&attr_, std::string(), io, last_error_, LogFmt<Level::error>("Loop input params is empty.!"));
    return HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY;
  }

  const RtGraphConstProperty& p = *g->const_property;
  RtIOMap& nested_io = g->run_layers_io_;
  // Two buffers for each position, one for the odd passes and one for the
  // even: a pass's value may lie in the buffer its input came in (a nested
  // graph handing that input on), which the copy for the next pass must not
  // overwrite.
  std::vector<CarriedBuffer> carried(2 * n);
  auto* pool = attr_.mem_pool.get();
  // Carried buffers go back to the pool when the call ends, unless an op
  // output was handed one of them.
  auto release = [&]() {
    for (auto& b : carried) {
      if (b.phy == 0 || pool == nullptr) continue;
      bool in_use = false;
      for (const auto& name : attr_.output_names) {
        auto it = io.find(name);
        in_use = in_use || (it != io.end() && it->second.data && it->second.data->phy_address == b.phy);
      }
      if (!in_use) pool->NoLockFree(Addr(b.phy));
      b = CarriedBuffer{};
    }
  };
  auto fail = [&](HX_ErrorCode code, LogFmt<Level::error> message) {
    report_error(&attr_, std::string(), io, last_error_, std::move(message));
    release();
    return code;
  };

  // The run's budget when the loop runs inside a run, else one of its own.
  const RunPassBudget budget;
  int64_t i = start;
  int64_t pass = 0;
  for (bool first = true;; first = false) {
    if (!first && RunStopRequested()) {
      return fail(HX_UNKNOWN_ERROR, LogFmt<Level::error>(fmt::format("Loop subgraph {} after {} passes!",
                                                                     kRunStoppedText, pass)));
    }
    if (!RunPassBudget::TakePass()) {
      return fail(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
                  LogFmt<Level::error>(fmt::format("{} ends the run after {} of its passes: the run's loops have made "
                                                   "{} passes, the most a run makes!",
                                                   LoopName(), pass, RunPassBudget::Budget())));
    }
    ++pass;
    cdebug("Loop subgraph exec cnt (%d).!", pass);
    for (size_t k = 0; k < n; ++k) {
      const std::string& name = p.graph_input_names[k];
      RtIOTensor& d = nested_io.at(name);
      const RtIOInfo& prop = p.layers_io_property.at(name);
      if (!d.data) d.data = std::make_shared<RtIOData>();
      if (first) {
        const RtIOTensor& s = io.at(attr_.input_names[k]);
        if (!s.data) {
          return fail(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
                      LogFmt<Level::error>("Loop subgraph run error, input params is invalid or empty.!"));
        }
        d.shape = s.shape;
        d.bytes = s.bytes;
        d.is_const_output = s.is_const_output;
        PointAtTensor(s, d);
        d.dtype = prop.data_type;
        continue;
      }
      const std::string& out_name = p.graph_output_names[k];
      const RtIOTensor& u = nested_io.at(out_name);
      const RtIOInfo& out_prop = p.layers_io_property.at(out_name);
      if (!u.data) {
        return fail(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
                    LogFmt<Level::error>("Loop subgraph run error, input params is invalid or empty.!"));
      }
      d.dtype = u.dtype;
      d.shape = u.shape;
      d.bytes = u.bytes;
      // A value that the next pass's layers may rewrite while they read it
      // moves into a buffer of this input's own: a static slot, and the
      // output of a loop, condition, subgraph or batch loop, which lies in
      // its nested graph's slots (or wherever that graph found it).
      const bool by_address = k < by_address_.size() && by_address_[k] != 0 && !out_prop.is_static_data;
      if (!by_address && &u != &d) {
        CarriedBuffer& b = carried[(static_cast<size_t>(pass) & 1) * n + k];
        if (u.bytes > 0 && u.data->vir_address == nullptr) {
          return fail(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
                      LogFmt<Level::error>("Loop subgraph run error, input params is invalid or empty.!"));
        }
        const uint8_t* from =
            u.data->vir_address != nullptr ? static_cast<const uint8_t*>(u.data->vir_address) + u.data_offset : nullptr;
        if (u.bytes > b.capacity) {
          unsigned long phy = 0;
          void* vir = nullptr;
          if (pool == nullptr || pool->NoLockMalloc(static_cast<unsigned long>(u.bytes), phy, &vir) != 1 ||
              vir == nullptr) {
            return fail(HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY,
                        LogFmt<Level::error>(fmt::format("Loop carried input({}) malloc 0x{:x} DDR memory fail!", name,
                                                         u.bytes)));
          }
          // The value is copied before the smaller buffer goes back: it may
          // lie there.
          std::memcpy(vir, from, static_cast<size_t>(u.bytes));
          if (b.phy != 0) pool->NoLockFree(Addr(b.phy));
          b = CarriedBuffer{phy, vir, u.bytes};
        } else if (u.bytes > 0 && from != b.vir) {
          std::memmove(b.vir, from, static_cast<size_t>(u.bytes));
        }
        d.data->phy_address = b.phy;
        d.data->vir_address = b.vir;
        d.data_offset = 0;
      } else {
        // The output's offset goes with its address.
        PointAtTensor(u, d);
      }
    }
    std::string error_text;
    const HX_ErrorCode code = g->Run(nested_io, error_text);
    if (code != HX_SUCCESS) {
      LogNestedRunFailure(attr_.parent_graph, attr_.output_names, g->graph_name, code, fmt::format(" in pass {}", pass));
      return fail(code, LogFmt<Level::error>(fmt::format("infer loop sugraph run error, error code: {} ! err info: {}",
                                                         static_cast<int>(code), error_text)));
    }
    const RtIOTensor& next = nested_io.at(p.graph_output_names[1]);
    // An empty condition (which may have no memory) holds no element 0.
    if (next.data && (next.data->vir_address != nullptr || IsEmptyValue(next))) {
      if (ReadControl(&next, condition) != ControlRead::kOk) {
        return fail(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY,
                    LogFmt<Level::error>(fmt::format(
                        "Loop input params is empty.! {}: its condition {} of the shape {} after pass {} holds no "
                        "element 0 of an integer or bool type",
                        LoopName(), p.graph_output_names[1], zn::ShapeText(next.shape), pass)));
      }
    }
    // An index that would leave the 64-bit range has passed every bound.
    if (__builtin_add_overflow(i, step, &i)) break;
    if (condition == 0 || i >= loop_max) break;
  }
  // The passes' figures and table rows join the enclosing runner's, which
  // prints and writes them; left in the nested runner they would pile up.
  if (attr_.parent_graph != nullptr) StatiscSubgraphPerfStat(attr_.parent_graph->perf_stats, g->perf_stats);
  const HX_ErrorCode mapped = OutputMapping(attr_.output_names, p.graph_output_names, io, nested_io, attr_, g->graph_name);
  // A value a pass left where the loop's inputs lie (a subgraph or condition
  // of the body handing on its input, in the first pass or at a position
  // handed on by address) moves into memory of its own: the enclosing
  // graph's plan may give those inputs' memory to a later layer while the
  // loop's output is still read.
  const HX_ErrorCode kept = mapped == HX_SUCCESS ? KeepOutputsOffInputs(attr_, apart_, io) : mapped;
  if (kept != HX_SUCCESS) {
    return fail(kept, LogFmt<Level::error>(
                          "Loop subgraph output iotensor map to main graph cur_op output iotensor is error.!"));
  }
  release();
  return HX_SUCCESS;
}

}  // namespace rt_graph
