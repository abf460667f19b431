// The device-management service's value records (namespace runtime::dms):
// devices and dies as the host sees them, the status rows gathered from the
// dies' runtime servers, registered client processes and their device memory,
// with the text forms the service writes into its log messages.
//
// Log forms come from the logging library's reflection (common/log_detail.h):
// a record reads as its full type name and its fields in braces, 64-bit
// integers as "0x" hexadecimal, texts quoted. Fields left out of a form are
// left out on purpose (the forms are what the service's logs have always
// carried).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log_detail.h"
#include "znmem_host.h"

namespace runtime::dms {

enum class Zone : int { SCPD = 0, AI = 1, CODEC = 2, MAX = 3 };

enum class Property : int { min = 0, device = 1, vesk = 2, sensor = 3, model = 4, max = 5 };

// One accelerator device (the value of the manager's device map).
struct VeskInfo {
  int32_t dev_id = 0;       // host-sorted device id
  int32_t chip_index = 0;   // chip of the device's die on its board
  int32_t board_index = 0;
  int32_t engine_id = 0;    // engine index on the die; negative: none
  std::map<Zone, std::string> zone_list;  // memory zone of each kind the device has
  std::string ip;           // address of the die's runtime server
  bool status = false;      // the runtime server answers
  bool is_master = false;
};

// One row of the device table.
struct DeviceInfo {
  bool status = false;  // the die's server answered every query for this row
  int32_t dev_id = 0;
  int32_t zone_id = 0;  // the device's engine_id
  std::string zone_name;
  uint64_t mem_inuse = 0;  // bytes
  uint64_t mem_total = 0;  // bytes
  double te_util_rate = 0.0;  // fractions 0..1
  double ve_util_rate = 0.0;
  int32_t task_count = 0;
  double cpu_util_rate = 0.0;
  uint64_t os_use = 0;    // bytes
  uint64_t os_total = 0;  // bytes
};

// One die's sensor readings.
struct SensorInfo {
  int32_t board_id = 0;
  int32_t chip_id = 0;
  std::string ip;
  std::map<std::string, double> sensor;
};

// One model loaded on a device.
struct ModelInfo {
  std::vector<std::string> model_name_list;
  uint64_t model_id = 0;
  uint32_t model_reuse = 0;
  uint64_t infer_request_count = 0;
  uint64_t infer_reply_count = 0;
  double fps = 0.0;
  uint64_t avg_time = 0;  // ms
  uint64_t min_time = 0;  // ms; all ones: no run timed yet
  uint64_t max_time = 0;  // ms
  uint64_t dev_id = 0;    // host-sorted id of the device that runs it
};

// One device's share of a client process's memory.
struct MemroyInfo {
  uint32_t dev_id = 0;
  uint64_t mem_used = 0;    // number of blocks held
  uint64_t tatol_size = 0;  // bytes of those blocks
};

// One registered client process.
struct ProgramInfo {
  std::string program_name;
  std::string uuid;
  std::string start_time;    // TimespecText
  std::string lastest_time;  // TimespecText
  std::vector<MemroyInfo> mem_info;  // ascending dev_id
};

// A wall-clock instant as a client sends it.
struct Timespec {
  int64_t seconds = 0;  // since the epoch
  int32_t nanos = 0;
};

// "YYYY-MM-DD HH:MM:SS.<nanos>" in local time, nanos in plain decimal (5 ns
// gives ".5"). Seconds that local time cannot convert are written in decimal
// ("<seconds>.<nanos>"): a client's time stamp never makes a list fail.
std::string TimespecText(const Timespec& t);

// What the heartbeat service keeps per registered process.
struct HeartbeatMsg {
  std::string name;
  Timespec start_timespec;
  Timespec latest_timespec;
};

// One client process's memory on one device. info and lock are both present
// or both empty (the device's host board did not open); size is the sum of
// the block sizes.
//
// The tag owns its blocks and its board: destroying a tag with a lock frees
// every block in ascending address order and then closes the board (failures
// are logged, never thrown). So a tag is moved, never copied; a moved-from tag
// holds no lock and releases nothing.
struct MemoryTag {
  std::shared_ptr<VeskInfo> info;
  uint64_t size = 0;
  std::map<uint64_t, uint64_t> blocks;  // device address -> bytes
  std::shared_ptr<std::shared_mutex> lock;
  znmem_host_board host_board{-1, -1};

  MemoryTag() = default;
  MemoryTag(MemoryTag&&) = default;
  MemoryTag(const MemoryTag&) = delete;
  MemoryTag& operator=(const MemoryTag&) = delete;
  ~MemoryTag();
};

// One client process's memory on every device, by dev_id. Shared between the
// heartbeat service's map and running memory calls; the last holder's release
// frees everything.
struct HeartbeatTag {
  std::map<uint64_t, MemoryTag> tag;

  HeartbeatTag() = default;
  HeartbeatTag(const HeartbeatTag&) = delete;
  HeartbeatTag& operator=(const HeartbeatTag&) = delete;
  ~HeartbeatTag();
};

// ---- log forms ----

inline auto RtLogReflect(const VeskInfo*) {
  return log::detail::Reflection("runtime::dms::VeskInfo", RT_LOG_FIELD(VeskInfo, dev_id),
                                 RT_LOG_FIELD(VeskInfo, engine_id), RT_LOG_FIELD(VeskInfo, chip_index),
                                 RT_LOG_FIELD(VeskInfo, board_index), RT_LOG_FIELD(VeskInfo, zone_list),
                                 RT_LOG_FIELD(VeskInfo, ip), RT_LOG_FIELD(VeskInfo, status));
}

inline auto RtLogReflect(const DeviceInfo*) {
  return log::detail::Reflection("runtime::dms::DeviceInfo", RT_LOG_FIELD(DeviceInfo, dev_id),
                                 RT_LOG_FIELD(DeviceInfo, zone_name), RT_LOG_FIELD(DeviceInfo, mem_inuse),
                                 RT_LOG_FIELD(DeviceInfo, mem_total), RT_LOG_FIELD(DeviceInfo, te_util_rate),
                                 RT_LOG_FIELD(DeviceInfo, ve_util_rate), RT_LOG_FIELD(DeviceInfo, task_count),
                                 RT_LOG_FIELD(DeviceInfo, status));
}

inline auto RtLogReflect(const SensorInfo*) {
  return log::detail::Reflection("runtime::dms::SensorInfo", RT_LOG_FIELD(SensorInfo, board_id),
                                 RT_LOG_FIELD(SensorInfo, chip_id), RT_LOG_FIELD(SensorInfo, ip),
                                 RT_LOG_FIELD(SensorInfo, sensor));
}

inline auto RtLogReflect(const ModelInfo*) {
  return log::detail::Reflection("runtime::dms::ModelInfo", RT_LOG_FIELD(ModelInfo, model_name_list),
                                 RT_LOG_FIELD(ModelInfo, model_id), RT_LOG_FIELD(ModelInfo, model_reuse),
                                 RT_LOG_FIELD(ModelInfo, infer_request_count),
                                 RT_LOG_FIELD(ModelInfo, infer_reply_count), RT_LOG_FIELD(ModelInfo, fps));
}

inline auto RtLogReflect(const MemroyInfo*) {
  return log::detail::Reflection("runtime::dms::MemroyInfo", RT_LOG_FIELD(MemroyInfo, dev_id),
                                 RT_LOG_FIELD(MemroyInfo, mem_used), RT_LOG_FIELD(MemroyInfo, tatol_size));
}

inline auto RtLogReflect(const ProgramInfo*) {
  return log::detail::Reflection("runtime::dms::ProgramInfo", RT_LOG_FIELD(ProgramInfo, program_name),
                                 RT_LOG_FIELD(ProgramInfo, uuid), RT_LOG_FIELD(ProgramInfo, start_time),
                                 RT_LOG_FIELD(ProgramInfo, lastest_time), RT_LOG_FIELD(ProgramInfo, mem_info));
}

// The two times have no text form of their own inside the record: they print
// as the logging library's type-and-address text.
inline auto RtLogReflect(const HeartbeatMsg*) {
  return log::detail::Reflection("runtime::dms::HeartbeatMsg", RT_LOG_FIELD(HeartbeatMsg, name),
                                 RT_LOG_FIELD(HeartbeatMsg, start_timespec),
                                 RT_LOG_FIELD(HeartbeatMsg, latest_timespec));
}

// An empty info prints as null.
inline auto RtLogReflect(const MemoryTag*) {
  return log::detail::Reflection("runtime::dms::MemoryTag", RT_LOG_FIELD(MemoryTag, info),
                                 RT_LOG_FIELD(MemoryTag, size), RT_LOG_FIELD(MemoryTag, blocks));
}

inline auto RtLogReflect(const HeartbeatTag*) {
  return log::detail::Reflection("runtime::dms::HeartbeatTag", RT_LOG_FIELD(HeartbeatTag, tag));
}

}  // namespace runtime::dms

// A Timespec given to a log message on its own reads as its date-time text.
template <>
struct fmt::formatter<runtime::dms::Timespec> {
  fmt::formatter<fmt::string_view> text_formatter;

  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
    return text_formatter.parse(ctx);
  }

  template <typename FormatContext>
  auto format(const runtime::dms::Timespec& t, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string text = runtime::dms::TimespecText(t);
    return text_formatter.format(fmt::string_view(text.data(), text.size()), ctx);
  }
};
