// OS information through the runtime server's status client.
#include <atomic>
#include <cstdio>
#include <string>

#include "os_info.h"
#include "rt_service/rpc_client.h"

namespace {

// One line per process: the sampler asks once a second per device, and a
// server that is not running would otherwise fill the output.
void ReportNoServer(const std::string& target) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  if (target.empty()) {
    std::printf("CPU usage needs a running znrt_server, and no server address is configured "
                "(rt_basic/server_ip, rt_basic/server_port); it is shown as 0\n");
  } else {
    std::printf("CPU usage needs a running znrt_server at %s (rt_basic/server_ip, rt_basic/server_port); "
                "it is shown as 0\n",
                target.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

OsInfo QueryOsInfo(int dev_id) {
  OsInfo info;
  rt_service::RpcClient* client = rt_service::RpcClientSgt::GetClient(dev_id);
  if (client == nullptr) {
    ReportNoServer(rt_service::RpcClientSgt::ConfiguredTarget());
    return info;
  }
  rt_service::RtsGetOsInfoRequest request;
  request.set_dev_id(dev_id);
  request.set_query(3);
  rt_service::RtsGetOsInfoReply reply;
  if (!client->GetOsInfo(request, reply)) {
    ReportNoServer(client->Target());
    return info;
  }
  if (reply.has_os_info()) {
    info.first = reply.os_info().mem_total();
    info.second = reply.os_info().mem_used();
    info.cpu_load = reply.os_info().cpu_rate();
  }
  return info;
}
