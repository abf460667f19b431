// Failure reports, timing rows and trace events of the software layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "common/logging.h"
#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_io.h"
#include "rtgraph/rt_layer.h"
#include "rtgraph/rt_stop.h"

namespace rt_graph {

// Nanoseconds of the system clock.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "{name: (dtype=...,...), ...}" of an ordered name -> tensor map.
std::string IOMapText(const std::map<std::string, const RtIOTensor*>& tensors);
// Which layer failed and on what, for shape-derivation failures: "layer op
// index 3 (outputs y), input shapes: a [2, 3] HXSimType::SIM_FLOAT, ...". The
// layer is named by its op index when its runner knows it, else by its outputs.
std::string LayerShapesText(RtLayerOwner* owner, const RtLayer* layer, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const RtIOMap& io);
// Reads "detail_error" of "rt_basic" (1: the detail goes into the report).
bool DetailErrorEnabled();
// params: the text inside "params(...)", or null when the report carries no
// parameters ("detail_error" off).
std::string BuildErrorReport(const std::string& message, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, bool is_dynamic_op, const std::string* params,
                             const RtIOMap& io);

// The level of a layer's line about a failure of the run: a run the program
// stopped as it ends its work ends in the layer it reached, whose report goes
// up as ever, but the line is no error.
inline runtime::log::Level FailureLineLevel() {
  return AllRunsStopped() ? runtime::log::Level::info : runtime::log::Level::error;
}

// Stores the long report as the layer's last error text, then logs the
// short message with its own source location. detail is a text (written
// quoted) or a callable giving the parameters' text (written as it is, made
// only when the report carries it).
template <typename AttrPtr, typename Detail>
void report_error(AttrPtr attr, const Detail& detail, const RtIOMap& io, std::string& last_error,
                  runtime::log::LogFmt<runtime::log::Level::error> message) {
  std::string params;
  const bool with_params = DetailErrorEnabled();
  if (with_params) {
    if constexpr (std::is_invocable_v<const Detail&>) {
      params = detail();
    } else {
      params = runtime::log::detail::to_string(std::string(detail));
    }
  }
  last_error = BuildErrorReport(message.fmt, attr->input_names, attr->output_names, attr->is_dynamic_op,
                                with_params ? &params : nullptr, io);
  runtime::log::LogMananger::Instance().Log(message.loc, static_cast<int>(FailureLineLevel()),
                                            std::string(message.fmt));
}

template <typename Attr, typename Layer>
struct TimeItSwArgs {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::string name;
  Attr* attr = nullptr;
  Layer* layer = nullptr;
};

void AddSwTiming(RtLayerOwner* owner, const RtLayer* layer, std::string& name, int64_t start_ns, int64_t end_ns,
                 std::vector<std::string>& inputs, std::vector<std::string>& outputs);

// The display name of a layer's timing row. Only the per-op cost table reads
// it, so it is made only while that table is on: a run of a small graph takes
// a few microseconds, and building names on every run is a visible share.
template <typename MakeName>
std::string TimingName(MakeName make) {
  return g_dump_perf_info_enable ? std::string(make()) : std::string();
}

template <typename Attr, typename Layer>
void TimeItSwPerfStatToFile(TimeItSwArgs<Attr, Layer>& args) {
  AddSwTiming(args.attr->owner, args.layer, args.name, args.start_ns, args.end_ns, args.attr->input_names,
              args.attr->output_names);
}

// A begin/end pair of trace events when the trace log is on.
void print_time(const std::string& name, unsigned int device, long begin_us, long end_us);
// True when print_time writes its events (logger level 0, or the trace log
// on): callers that build the track name per run skip that work otherwise.
bool TraceEventsEnabled();

}  // namespace rt_graph
