// Records to and from the device-management messages (dms.proto): the one
// place that says which record field travels in which message field.
#pragma once

#include "dms.pb.h"
#include "dms/dms_records.h"

namespace runtime::dms {

// The OS values of a DeviceInfo do not travel.
void ToMessage(const DeviceInfo& in, ::dms::DMSDeviceInfo* out);
void ToMessage(const VeskInfo& in, ::dms::DMSVeskInfo* out);
void ToMessage(const SensorInfo& in, ::dms::DMSSensorInfo* out);
// mem_used travels in 32 bits (a block count).
void ToMessage(const ProgramInfo& in, ::dms::DMSProgramInfo* out);

DeviceInfo FromMessage(const ::dms::DMSDeviceInfo& in);
// Zone numbers outside SCPD..CODEC are dropped; a repeated zone keeps the first name.
VeskInfo FromMessage(const ::dms::DMSVeskInfo& in);
// A repeated sensor name keeps the later value.
SensorInfo FromMessage(const ::dms::DMSSensorInfo& in);
ProgramInfo FromMessage(const ::dms::DMSProgramInfo& in);

}  // namespace runtime::dms
