// The service's information tables: the device, vesk, sensor or model list as
// a terminal text table (title line, coloured header line, one line per
// record; the model table adds total lines). The lists come from the manager
// itself when this process runs the servers, otherwise from the client
// functions, i.e. from the process that serves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dms/dms_records.h"

namespace runtime::dms {

class DMSManager;

// Where a table takes its list from; each function fetches the whole list
// afresh, records in the order they are listed.
struct InfoLists {
  std::function<std::vector<DeviceInfo>()> devices;
  std::function<std::vector<VeskInfo>()> vesks;
  std::function<std::vector<SensorInfo>()> sensors;
  std::function<std::vector<ModelInfo>()> models;
};

// The manager's own lists (its dies' runtime servers).
InfoLists ManagerLists(DMSManager& manager);
// The client functions (dms/dms_client.h): the serving process's lists.
InfoLists ClientLists();

// "<property> infomation : \n", the header line, "\n", then the table's lines,
// or "No information available" when there are none (also for min and max).
// Exceptions of the list functions pass to the caller.
std::string InfoTableText(Property property, const InfoLists& lists);

// The table from the manager's lists while it runs the servers, else from the
// client functions.
std::string QueryDMSInfo(DMSManager& manager, Property property);

// The same for the process-wide manager (DMSManager::Instance()).
std::string QueryDMSInfo(Property property);

}  // namespace runtime::dms
