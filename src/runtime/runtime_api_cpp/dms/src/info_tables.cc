// The information tables of the device-management service.
#include "dms/info_tables.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/die_arith.h"
#include "common/log_detail.h"
#include "dms/dms_client.h"
#include "dms/dms_manager.h"
#include "dms/table_layout.h"

namespace runtime::dms {

namespace {

// Key of the all-devices totals: the largest key, so its line comes last.
constexpr uint64_t kAllDevices = UINT64_MAX;
// min_time before any run was timed.
constexpr uint64_t kNoMinTime = UINT64_MAX;

// Totals of the model table for one device (or all of them).
struct TmpRecord {
  double fps_sum = 0.0;
  // Sums of unsigned counts; kept unsigned so that they wrap (defined) and
  // shown as signed, the form the totals line has always had.
  uint64_t request_sum = 0;
  uint64_t reply_sum = 0;
};

// Bytes as whole MiB (truncated; beyond the 32-bit range it saturates).
std::string MiB(uint64_t bytes) {
  return fmt::format("{}MiB", zn::SaturatingCast<int32_t>(static_cast<double>(bytes) * std::ldexp(1.0, -20)));
}

// A fraction 0..1 as "50.000000 %".
std::string Percent(double fraction) { return fmt::format("{:f} %", fraction * 100.0); }

// fps with two decimals; a negative value (no measurement) as 0.00.
std::string Fps(double fps) { return fmt::format("{:.2f}", fps < 0 ? 0.0 : fps); }

// Appends one line: the row's cells in layout order.
void AddLine(const TableLayout& layout, const TableRow& row, std::string& body) {
  body += RenderRow(layout, row);
  body += "\n";
}

void DeviceTable(const std::vector<DeviceInfo>& list, TableLayout& layout, std::string& body) {
  for (const DeviceInfo& d : list) {
    TableRow row;
    auto add = [&row](TableCell cell) { row.insert(std::move(cell)); };
    if (d.status) {
      add(MakeCell(layout, "status", std::string("Activate")));
      add(MakeCell(layout, "device", std::to_string(d.dev_id)));
      add(MakeCell(layout, "zone_id", std::to_string(d.zone_id)));
      add(MakeCell(layout, "zone_name", d.zone_name));
      add(MakeCell(layout, "ai_use", MiB(d.mem_inuse)));
      add(MakeCell(layout, "ai_total", MiB(d.mem_total)));
      add(MakeCell(layout, "os_use", MiB(d.os_use)));
      add(MakeCell(layout, "os_total", MiB(d.os_total)));
      add(MakeCell(layout, "te_util_rate", Percent(d.te_util_rate)));
      add(MakeCell(layout, "ve_util_rate", Percent(d.ve_util_rate)));
      add(MakeCell(layout, "cpu_util_rate", Percent(d.cpu_util_rate)));
      add(MakeCell(layout, "task_count", std::to_string(d.task_count)));
    } else {
      // A down device has columns of its own for memory ("mem_use",
      // "mem_total") and none for the die's CPU and OS memory.
      add(MakeCell(layout, "status", std::string("Down")));
      add(MakeCell(layout, "device", std::to_string(d.dev_id)));
      add(MakeCell(layout, "zone_id", std::to_string(d.zone_id)));
      add(MakeCell(layout, "zone_name", d.zone_name));
      for (const char* header : {"mem_use", "mem_total", "te_util_rate", "ve_util_rate", "task_count"}) {
        add(MakeCell(layout, header, "None"));
      }
    }
    AddLine(layout, row, body);
  }
}

void VeskTable(const std::vector<VeskInfo>& list, TableLayout& layout, std::string& body) {
  for (const VeskInfo& v : list) {
    TableRow row;
    auto add = [&row](TableCell cell) { row.insert(std::move(cell)); };
    add(MakeCell(layout, "status", std::string(v.status ? "Activate" : "Down")));
    add(MakeCell(layout, "device", std::to_string(v.dev_id)));
    add(MakeCell(layout, "ip", v.ip));
    add(MakeCell(layout, "board", v.board_index));
    add(MakeCell(layout, "chip", v.chip_index));
    add(MakeCell(layout, "zone_id", v.engine_id < 0 ? std::string("None") : std::to_string(v.engine_id)));
    add(MakeCell(layout, "master", v.is_master));
    body += RenderRow(layout, row);
    // One column per zone kind, named as the zone; each rendered on its own
    // and appended to the same line.
    for (const Zone zone : {Zone::SCPD, Zone::AI, Zone::CODEC}) {
      const auto it = v.zone_list.find(zone);
      const std::string name = it == v.zone_list.end() || it->second.empty() ? std::string("None") : it->second;
      body += RenderRow(layout, TableRow{MakeCell(layout, log::detail::to_string(zone), name)});
    }
    body += "\n";
  }
}

void SensorTable(const std::vector<SensorInfo>& list, TableLayout& layout, std::string& body) {
  for (const SensorInfo& s : list) {
    TableRow row;
    row.insert(MakeCell(layout, "board", s.board_id));
    row.insert(MakeCell(layout, "chip", s.chip_id));
    body += RenderRow(layout, row);
    // One column per sensor name, as wide as the name; values in whole units.
    for (const auto& [name, value] : s.sensor) {
      body += RenderRow(layout, TableRow{MakeCell(layout, name, zn::SaturatingCast<int32_t>(value))});
    }
    body += "\n";
  }
}

void ModelTable(const std::vector<ModelInfo>& list, TableLayout& layout, std::string& body) {
  std::map<uint64_t, TmpRecord> totals;
  for (const ModelInfo& m : list) {
    for (const uint64_t key : {m.dev_id, kAllDevices}) {
      TmpRecord& t = totals[key];
      t.fps_sum += m.fps;  // a negative fps lowers the totals too
      t.request_sum += m.infer_request_count;
      t.reply_sum += m.infer_reply_count;
    }
    TableRow row;
    auto add = [&row](TableCell cell) { row.insert(std::move(cell)); };
    add(MakeCell(layout, "device", m.dev_id));
    add(MakeCell(layout, "id:model_name",
                 fmt::format("{}:{}", m.model_id, log::detail::to_string(m.model_name_list))));
    add(MakeCell(layout, "use", m.model_reuse));
    add(MakeCell(layout, "avg[ms]", m.avg_time));
    add(MakeCell(layout, "max[ms]", m.max_time));
    add(MakeCell(layout, "min[ms]", m.min_time == kNoMinTime ? uint64_t{0} : m.min_time));
    add(MakeCell(layout, "fps", Fps(m.fps)));
    add(MakeCell(layout, "infer[done/req]", fmt::format("{}/{}", m.infer_reply_count, m.infer_request_count)));
    AddLine(layout, row, body);
  }
  for (const auto& [key, t] : totals) {
    TableRow row;
    auto add = [&row](TableCell cell) { row.insert(std::move(cell)); };
    add(MakeCell(layout, "device", key == kAllDevices ? std::string("ALL") : std::to_string(key)));
    add(MakeCell(layout, "id:model_name", "All"));
    for (const char* header : {"use", "avg[ms]", "max[ms]", "min[ms]"}) add(MakeCell(layout, header, "None"));
    add(MakeCell(layout, "fps", Fps(t.fps_sum)));
    add(MakeCell(layout, "infer[done/req]",
                 fmt::format("{}/{}", static_cast<int64_t>(t.reply_sum), static_cast<int64_t>(t.request_sum))));
    AddLine(layout, row, body);
  }
}

}  // namespace

InfoLists ManagerLists(DMSManager& manager) {
  return {[&manager] { return manager.GetDeviceInfoList(); }, [&manager] { return manager.GetVeskInfoList(); },
          [&manager] { return manager.GetSensorInfoList(); }, [&manager] { return manager.GetModelInfoList(); }};
}

InfoLists ClientLists() {
  return {[] { return runtime::dms::GetDeviceInfoList(); }, [] { return runtime::dms::GetVeskInfoList(); },
          [] { return runtime::dms::GetSensorInfoList(); }, [] { return runtime::dms::GetModelInfoList(); }};
}

std::string InfoTableText(Property property, const InfoLists& lists) {
  TableLayout layout;
  std::string body;
  switch (property) {
    case Property::device:
      DeviceTable(lists.devices(), layout, body);
      break;
    case Property::vesk:
      VeskTable(lists.vesks(), layout, body);
      break;
    case Property::sensor:
      SensorTable(lists.sensors(), layout, body);
      break;
    case Property::model:
      ModelTable(lists.models(), layout, body);
      break;
    default:
      break;
  }
  if (body.empty()) body = "No information available";
  return fmt::format("{} infomation : \n{}\n{}", log::detail::to_string(property), RenderHeader(layout), body);
}

std::string QueryDMSInfo(DMSManager& manager, Property property) {
  return InfoTableText(property, manager.ServerRunning() ? ManagerLists(manager) : ClientLists());
}

std::string QueryDMSInfo(Property property) { return QueryDMSInfo(*DMSManager::Instance(), property); }

}  // namespace runtime::dms
