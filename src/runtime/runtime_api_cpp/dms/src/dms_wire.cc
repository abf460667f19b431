// Records to and from the device-management messages.
#include "dms/dms_wire.h"

namespace runtime::dms {

void ToMessage(const DeviceInfo& in, ::dms::DMSDeviceInfo* out) {
  out->set_status(in.status);
  out->set_dev_id(in.dev_id);
  out->set_zone_id(in.zone_id);
  out->set_zone_name(in.zone_name);
  out->set_mem_inuse(in.mem_inuse);
  out->set_mem_total(in.mem_total);
  out->set_task_count(in.task_count);
  out->set_te_util_rate(in.te_util_rate);
  out->set_ve_util_rate(in.ve_util_rate);
}

// Zones are appended, not replaced, so `out` has to be a fresh message, as the one ListCallData
// gets from Add; filling the same message twice would list every zone twice.
void ToMessage(const VeskInfo& in, ::dms::DMSVeskInfo* out) {
  out->set_dev_id(in.dev_id);
  out->set_chip_index(in.chip_index);
  out->set_board_index(in.board_index);
  out->set_engine_id(in.engine_id);
  out->set_ip(in.ip);
  out->set_status(in.status);
  out->set_is_master(in.is_master);
  for (const auto& [zone, name] : in.zone_list) {
    auto* z = out->add_zone_list();
    z->set_zone(static_cast<int32_t>(zone));
    z->set_name(name);
  }
}

// Readings are appended as name and value pairs, so this too needs an `out` without earlier
// readings.
void ToMessage(const SensorInfo& in, ::dms::DMSSensorInfo* out) {
  out->set_ip(in.ip);
  out->set_board_id(in.board_id);
  out->set_chip_id(in.chip_id);
  for (const auto& [name, value] : in.sensor) {
    auto* s = out->add_sensor();
    s->set_name(name);
    s->set_value(value);
  }
}

void ToMessage(const ProgramInfo& in, ::dms::DMSProgramInfo* out) {
  out->set_program_name(in.program_name);
  out->set_uuid(in.uuid);
  out->set_start_time(in.start_time);
  out->set_lastest_time(in.lastest_time);
  for (const auto& m : in.mem_info) {
    auto* mi = out->add_memory_info();
    mi->set_dev_id(m.dev_id);
    // GetProgramInfoList fills mem_used with the number of live blocks, not bytes; the bytes go in
    // tatol_size. Two blocks of 4096 bytes on a device travel as mem_used 2 and tatol_size 8192.
    mi->set_mem_used(static_cast<uint32_t>(m.mem_used));
    mi->set_tatol_size(m.tatol_size);
  }
}

// A field the sender left unset arrives as its protobuf default and is copied like a real value,
// so the record cannot tell the two apart.
DeviceInfo FromMessage(const ::dms::DMSDeviceInfo& in) {
  DeviceInfo out;
  out.status = in.status();
  out.dev_id = in.dev_id();
  out.zone_id = in.zone_id();
  out.zone_name = in.zone_name();
  out.mem_inuse = in.mem_inuse();
  out.mem_total = in.mem_total();
  out.task_count = in.task_count();
  out.te_util_rate = in.te_util_rate();
  out.ve_util_rate = in.ve_util_rate();
  return out;
}

VeskInfo FromMessage(const ::dms::DMSVeskInfo& in) {
  VeskInfo out;
  out.dev_id = in.dev_id();
  out.chip_index = in.chip_index();
  out.board_index = in.board_index();
  out.engine_id = in.engine_id();
  out.ip = in.ip();
  out.status = in.status();
  out.is_master = in.is_master();
  for (const auto& z : in.zone_list()) {
    // The number comes off the wire, so it is checked before the cast to Zone: SCPD is the lowest
    // accepted and MAX itself is dropped. An entry outside that range is skipped while the rest of
    // the record is kept.
    if (z.zone() < static_cast<int32_t>(Zone::SCPD) || z.zone() >= static_cast<int32_t>(Zone::MAX)) continue;
    out.zone_list.emplace(static_cast<Zone>(z.zone()), z.name());
  }
  return out;
}

SensorInfo FromMessage(const ::dms::DMSSensorInfo& in) {
  SensorInfo out;
  out.ip = in.ip();
  out.board_id = in.board_id();
  out.chip_id = in.chip_id();
  // A name sent twice keeps its last value, because the assignment overwrites the earlier one.
  for (const auto& s : in.sensor()) out.sensor[s.name()] = s.value();
  return out;
}

ProgramInfo FromMessage(const ::dms::DMSProgramInfo& in) {
  ProgramInfo out;
  out.program_name = in.program_name();
  out.uuid = in.uuid();
  out.start_time = in.start_time();
  out.lastest_time = in.lastest_time();
  // The braces fill the element by position, so this order has to match the order of its members,
  // as in GetProgramInfoList.
  for (const auto& m : in.memory_info()) out.mem_info.push_back({m.dev_id(), m.mem_used(), m.tatol_size()});
  return out;
}

}  // namespace runtime::dms
