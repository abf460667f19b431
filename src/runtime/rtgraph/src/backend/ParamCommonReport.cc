// Failure reports, timing rows and trace events of the software layers.
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "rtgraph/param_common.h"

namespace rt_graph {

namespace {

// Dimensions {2, 3} give "[2, 3]" and an empty list gives "[]".
std::string JoinDims(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

// Entries come out in name order, whatever order the layer lists them in. A null tensor is printed
// as (NULL), so a report can be built for a layer whose tensors are not there yet.
std::string IOMapText(const std::map<std::string, const RtIOTensor*>& tensors) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, t] : tensors) {
    if (!first) out += ", ";
    first = false;
    out += runtime::log::detail::to_string(name) + ": ";
    if (t == nullptr) {
      out += "(NULL)";
      continue;
    }
    out += fmt::format("(dtype={},shape={},strides={},bytes={},is_const_output={},data_offset=0x{:},phy_address=0x{:x})",
                       SimDataTypeToStringName(t->dtype), JoinDims(t->shape), JoinDims(t->strides), t->bytes,
                       t->is_const_output ? "true" : "false", t->data_offset,
                       t->data ? t->data->phy_address : uint64_t{0});
  }
  return out + "}";
}

// The op index is left out when there is no owner or the owner does not find the layer. An input
// that io lacks is shown as "(none)" instead of failing, since this text describes layers that
// already went wrong.
std::string LayerShapesText(RtLayerOwner* owner, const RtLayer* layer, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const RtIOMap& io) {
  std::string text = "layer";
  int index = 0;
  if (owner != nullptr && owner->FindOpIndex(layer, index)) text += fmt::format(" op index {}", index);
  text += " (outputs";
  for (const auto& name : outputs) text += " " + name;
  text += "), input shapes:";
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto it = io.find(inputs[i]);
    text += (i ? ", " : " ") + inputs[i];
    text += it == io.end() ? std::string(" (none)")
                           : " " + JoinDims(it->second.shape) + " " + SimDataTypeToStringName(it->second.dtype);
  }
  return text;
}

// Only the value 1 turns the detail on; an absent setting counts as 0. The setting is asked for on
// every call.
bool DetailErrorEnabled() { return runtime::GetEnv<int>({"rt_basic", "detail_error"}).value_or(0) == 1; }

std::string BuildErrorReport(const std::string& message, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, bool is_dynamic_op, const std::string* params,
                             const RtIOMap& io) {
  // The map holds pointers into io, so it must not outlive this call. A name listed twice appears
  // once.
  auto collect = [&io](const std::vector<std::string>& names) {
    std::map<std::string, const RtIOTensor*> m;
    for (const auto& n : names) {
      auto it = io.find(n);
      m[n] = it == io.end() ? nullptr : &it->second;
    }
    return m;
  };
  const std::string io_text = fmt::format("IOINFO(\ninputs:{}\noutputs:{}\nis_dynamic_op:{}\n)",
                                          IOMapText(collect(inputs)), IOMapText(collect(outputs)),
                                          is_dynamic_op ? "true" : "false");
  return fmt::format("{}.detail : {} {} ", message, io_text,
                     params != nullptr ? "params(" + *params + ")" : std::string());
}

// The times are in nanoseconds and the cost in milliseconds: a span of 2500000 ns adds 2.5 to
// sw_cost.
void AddSwTiming(RtLayerOwner* owner, const RtLayer* layer, std::string& name, int64_t start_ns, int64_t end_ns,
                 std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
  if (owner == nullptr) return;
  const double cost = static_cast<double>(end_ns - start_ns) / 1000000.0;
  PerformanceStats& perf = owner->Perf();
  perf.sw_cost += cost;
  // The total above grows even with the dump off; only the row per op depends on the switch. A
  // layer the owner cannot find adds to the total but gets no row.
  if (!g_dump_perf_info_enable) return;
  int index = 0;
  if (!owner->FindOpIndex(layer, index)) return;
  const float cost_ms = static_cast<float>(cost);
  RecordOpPerfCostTimeInfo(index, name, start_ns, end_ns, cost_ms, perf.op_cost_stream, inputs, outputs);
}

// Lets callers skip the formatting when nobody would receive the text: events go out at log level
// 0 or when a trace log is open.
bool TraceEventsEnabled() {
  auto& logger = runtime::log::LogMananger::Instance();
  return logger.GetLevel() == 0 || logger.HasTraceLog();
}

void print_time(const std::string& name, unsigned int device, long begin_us, long end_us) {
  if (!TraceEventsEnabled()) return;
  auto& logger = runtime::log::LogMananger::Instance();
  // Writes a begin and an end event with the same name, pid and tid, which is how trace viewers
  // pair them; the times are in microseconds. Doubled braces are fmt's escape for one literal
  // brace. Each row ends with a comma, so rows can be joined into a JSON array.
  const std::string text =
      fmt::format("{{\"name\": \"{0}\", \"ph\": \"B\", \"pid\": \"DEV{1}\", \"tid\": \"{0}\", \"ts\": {2}}},\n"
                  "{{\"name\": \"{0}\", \"ph\": \"E\", \"pid\": \"DEV{1}\", \"tid\": \"{0}\", \"ts\": {3}}},\n",
                  name, device, begin_us, end_us);
  logger.Log(runtime::log::SourceLoc::current(), 0, text);
}

}  // namespace rt_graph
