// Client of the runtime server's status calls (znrt_server, see
// rt_service/rt_service.h for the server side).
//
// Which server answers for device id N: every device of a die is served by
// the one runtime server of that die, so every device id maps to the same
// address, read from ./rt_config.json:
//   "rt_basic/server_ip"   (default "localhost")
//   "rt_basic/server_port" (default "10088", decimal text)
// giving "<server_ip>:<server_port>". The server's own listen address is
// "rt_service/server_address"; the two must agree on the port. Each call gets
// the deadline "rt_basic/deadline" in seconds (default 120).
//
// Usage (the benchmark tool's usage sampler):
//   auto* client = rt_service::RpcClientSgt::GetClient(dev_id);
//   if (client == nullptr) { ... no client for that id ... }
//   rt_service::RtsGetOsInfoRequest req;
//   req.set_dev_id(dev_id);
//   req.set_query(3);
//   rt_service::RtsGetOsInfoReply reply;
//   if (client->GetOsInfo(req, reply)) {
//     double cpu = reply.os_info().cpu_rate();   // mem_total(), mem_used() too
//   }
// A call returns true only when the server answered with status OK; a failed
// call is logged at debug level as "RPC:<error message>" and leaves the reply
// as the server left it (normally untouched).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rt_service.grpc.pb.h"
#include "rt_service.pb.h"

namespace rt_service {

// One channel and stub to one server address. Thread-safe: any number of
// threads may call at once.
class RpcClient {
 public:
  // target: "host:port". deadline: per call; zero or negative means none.
  RpcClient(const std::string& target, std::chrono::milliseconds deadline);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  const std::string& Target() const { return target_; }

  bool GetMemInfo(const RtsGetMemInfoRequest& request, RtsGetMemInfoReply& reply);
  bool GetUtilRate(const RtsGetUtilRateRequest& request, RtsGetUtilRateReply& reply);
  bool GetTaskCount(const RtsGetTaskCountRequest& request, RtsGetTaskCountReply& reply);
  bool GetOsInfo(const RtsGetOsInfoRequest& request, RtsGetOsInfoReply& reply);
  bool GetModelListInfo(const RtsGetModelListInfoRequest& request, RtsGetModelListInfoReply& reply);
  bool GetDevInfo(const RtsGetDevInfoRequest& request, RtsGetDevInfoReply& reply);

 private:
  template <typename Req, typename Rep, typename Method>
  bool Call(Method method, const Req& request, Rep& reply);

  std::string target_;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<RtService::Stub> stub_;
};

// The process-wide table of clients by device id.
class RpcClientSgt {
 public:
  // The client of the server of device id (see the top of this file), built
  // on first use and kept for the life of the process; null for a negative
  // id or when the configured address is empty.
  static RpcClient* GetClient(int id);

  // The address GetClient uses for every device id.
  static std::string ConfiguredTarget();

 private:
  static RpcClientSgt& Instance();
  RpcClientSgt() = default;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RpcClient>> clients_;  // by target
};

}  // namespace rt_service
