// Client functions of the device-management service: the lists of the
// process that serves on "<dms/listen_address>:<dms/dms_server_port>"
// (dms/dms_settings.h), each call with a 3 s deadline. A call that fails
// (nothing serves, deadline, any error) gives an empty list; the failure is
// logged at debug level as "RPC:<message>".
#pragma once

#include <string>
#include <vector>

#include "dms/dms_records.h"

namespace runtime::dms {

std::vector<DeviceInfo> GetDeviceInfoList();
std::vector<VeskInfo> GetVeskInfoList();
std::vector<SensorInfo> GetSensorInfoList();
// The service's wire carries no model list: always empty.
std::vector<ModelInfo> GetModelInfoList();

// True when the list service answers a vesk-list call at target ("host:port")
// within the same deadline.
bool ListServiceAnswers(const std::string& target);

}  // namespace runtime::dms
