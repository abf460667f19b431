// Builds without the runtime server's client: no server can be asked.
#include <cstdio>

#include "os_info.h"

OsInfo QueryOsInfo(int dev_id) {
  std::printf("Failed to get client %d\n", dev_id);
  return OsInfo{};
}
