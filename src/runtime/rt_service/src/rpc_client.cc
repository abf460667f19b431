// Client side of the runtime server's status calls: one channel per server
// address, a fresh context with the configured deadline per call.
#include "rt_service/rpc_client.h"

#include <grpcpp/grpcpp.h>

#include "common/logging.h"

namespace rt_service {

namespace {

constexpr int kDefaultDeadlineS = 120;

}  // namespace

RpcClient::RpcClient(const std::string& target, std::chrono::milliseconds deadline)
    : target_(target),
      deadline_(deadline),
      stub_(RtService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

RpcClient::~RpcClient() = default;

template <typename Req, typename Rep, typename Method>
bool RpcClient::Call(Method method, const Req& request, Rep& reply) {
  grpc::ClientContext context;
  if (deadline_.count() > 0) context.set_deadline(std::chrono::system_clock::now() + deadline_);
  const grpc::Status status = (stub_.get()->*method)(&context, request, &reply);
  if (!status.ok()) {
    runtime::log::debug("RPC:{}", status.error_message());
    return false;
  }
  return true;
}

bool RpcClient::GetMemInfo(const RtsGetMemInfoRequest& request, RtsGetMemInfoReply& reply) {
  return Call(&RtService::Stub::GetMemInfo, request, reply);
}

bool RpcClient::GetUtilRate(const RtsGetUtilRateRequest& request, RtsGetUtilRateReply& reply) {
  return Call(&RtService::Stub::GetUtilRate, request, reply);
}

bool RpcClient::GetTaskCount(const RtsGetTaskCountRequest& request, RtsGetTaskCountReply& reply) {
  return Call(&RtService::Stub::GetTaskCount, request, reply);
}

bool RpcClient::GetOsInfo(const RtsGetOsInfoRequest& request, RtsGetOsInfoReply& reply) {
  return Call(&RtService::Stub::GetOsInfo, request, reply);
}

bool RpcClient::GetModelListInfo(const RtsGetModelListInfoRequest& request,
                                 RtsGetModelListInfoReply& reply) {
  return Call(&RtService::Stub::GetModelListInfo, request, reply);
}

bool RpcClient::GetDevInfo(const RtsGetDevInfoRequest& request, RtsGetDevInfoReply& reply) {
  return Call(&RtService::Stub::GetDevInfo, request, reply);
}

RpcClientSgt& RpcClientSgt::Instance() {
  // Never destroyed: channels must not be torn down during static
  // destruction, after the gRPC library may already have shut down.
  static RpcClientSgt* instance = new RpcClientSgt();
  return *instance;
}

std::string RpcClientSgt::ConfiguredTarget() {
  const std::string ip = runtime::GetEnv<std::string>("server_ip").value_or("localhost");
  const std::string port = runtime::GetEnv<std::string>("server_port").value_or("10088");
  if (ip.empty() || port.empty()) return std::string();
  return ip + ":" + port;
}

RpcClient* RpcClientSgt::GetClient(int id) {
  if (id < 0) return nullptr;
  // The configuration is read once per process, so the address is fixed too.
  static const std::string target = ConfiguredTarget();
  if (target.empty()) return nullptr;
  auto& self = Instance();
  std::lock_guard<std::mutex> lock(self.mu_);
  auto& slot = self.clients_[target];
  if (!slot) {
    const int deadline_s = runtime::GetEnv<int>("deadline").value_or(kDefaultDeadlineS);
    slot = std::make_unique<RpcClient>(target, std::chrono::seconds(deadline_s > 0 ? deadline_s : 0));
  }
  return slot.get();
}

}  // namespace rt_service
