// A command-line client of the runtime server's status calls, in the manner
// of grpcurl: it asks the server configured in ./rt_config.json (through
// RpcClientSgt) and prints each reply as one line of text.
//
//   rt_status_client [device-id]   all six calls for that device (default 0)
// Exit status 0 when every call succeeded, 1 otherwise, 2 on bad arguments.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt_service/rpc_client.h"

namespace {

int Usage(const char* program, int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "Usage: %s [device-id]\n"
               "Calls GetMemInfo, GetUtilRate, GetTaskCount, GetOsInfo, GetModelListInfo and GetDevInfo on\n"
               "the runtime server named by ./rt_config.json (rt_basic/server_ip, rt_basic/server_port)\n"
               "and prints one line per reply.\n",
               program);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int dev = 0;
  if (argc > 2) return Usage(argv[0], 2);
  if (argc == 2) {
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) return Usage(argv[0], 0);
    char* end = nullptr;
    const long v = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v < 0 || v > 1000000) return Usage(argv[0], 2);
    dev = static_cast<int>(v);
  }
  rt_service::RpcClient* client = rt_service::RpcClientSgt::GetClient(dev);
  if (client == nullptr) {
    std::printf("Failed to get client %d\n", dev);
    return 1;
  }
  int failures = 0;

  rt_service::RtsGetMemInfoRequest mem_req;
  mem_req.set_dev_id(dev);
  rt_service::RtsGetMemInfoReply mem;
  if (client->GetMemInfo(mem_req, mem)) {
    std::printf("GetMemInfo total=%" PRIu64 " free=%" PRIu64 "\n", mem.total(), mem.free());
  } else {
    std::printf("GetMemInfo failed\n");
    ++failures;
  }

  rt_service::RtsGetUtilRateRequest util_req;
  util_req.set_dev_id(dev);
  rt_service::RtsGetUtilRateReply util;
  if (client->GetUtilRate(util_req, util)) {
    std::printf("GetUtilRate te=%.6f ve=%.6f\n", util.te_rate(), util.ve_rate());
  } else {
    std::printf("GetUtilRate failed\n");
    ++failures;
  }

  rt_service::RtsGetTaskCountRequest task_req;
  task_req.set_dev_id(dev);
  rt_service::RtsGetTaskCountReply task;
  if (client->GetTaskCount(task_req, task)) {
    std::printf("GetTaskCount count=%u\n", task.task_count());
  } else {
    std::printf("GetTaskCount failed\n");
    ++failures;
  }

  rt_service::RtsGetOsInfoRequest os_req;
  os_req.set_dev_id(dev);
  os_req.set_query(3);
  rt_service::RtsGetOsInfoReply os;
  if (client->GetOsInfo(os_req, os)) {
    std::printf("GetOsInfo mem_total=%" PRIu64 " mem_used=%" PRIu64 " cpu=%.6f\n", os.os_info().mem_total(),
                os.os_info().mem_used(), os.os_info().cpu_rate());
  } else {
    std::printf("GetOsInfo failed\n");
    ++failures;
  }

  rt_service::RtsGetModelListInfoReply models;
  if (client->GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), models)) {
    std::printf("GetModelListInfo models=%d\n", models.model_info_size());
    for (const auto& m : models.model_info()) {
      std::printf("model id=%" PRIu64 " name=%s dev=%" PRIu64 " requests=%" PRIu64 " replies=%" PRIu64
                  " reuse=%u\n",
                  m.model_id(), m.model_name_size() > 0 ? m.model_name(0).c_str() : "", m.dev_id(),
                  m.infer_request_count(), m.infer_reply_count(), m.model_reuse());
    }
  } else {
    std::printf("GetModelListInfo failed\n");
    ++failures;
  }

  rt_service::RtsGetDevInfoReply sensors;
  if (client->GetDevInfo(rt_service::RtsGetDevInfoRequest(), sensors)) {
    std::printf("GetDevInfo sensors=%d\n", sensors.hwmon_info_size());
    for (const auto& s : sensors.hwmon_info()) std::printf("sensor %s=%f\n", s.name().c_str(), s.value());
  } else {
    std::printf("GetDevInfo failed\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
