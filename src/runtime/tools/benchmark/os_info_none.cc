// Builds without the runtime server's client: no server can be asked.
#include <atomic>
#include <cstdio>

#include "os_info.h"

OsInfo QueryOsInfo(int /*dev_id*/) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::printf("CPU usage needs a running znrt_server, which this build cannot reach; it is shown as 0\n");
    std::fflush(stdout);
  }
  return OsInfo{};
}
