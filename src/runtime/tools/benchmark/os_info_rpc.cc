// OS information through the runtime server's status client.
#include <cstdio>

#include "os_info.h"
#include "rt_service/rpc_client.h"

OsInfo QueryOsInfo(int dev_id) {
  OsInfo info;
  rt_service::RpcClient* client = rt_service::RpcClientSgt::GetClient(dev_id);
  if (client == nullptr) {
    std::printf("Failed to get client %d\n", dev_id);
    return info;
  }
  rt_service::RtsGetOsInfoRequest request;
  request.set_dev_id(dev_id);
  request.set_query(3);
  rt_service::RtsGetOsInfoReply reply;
  if (!client->GetOsInfo(request, reply)) {
    std::printf("Failed to get znrt server info \n");
    return info;
  }
  if (reply.has_os_info()) {
    info.first = reply.os_info().mem_total();
    info.second = reply.os_info().mem_used();
    info.cpu_load = reply.os_info().cpu_rate();
  }
  return info;
}
