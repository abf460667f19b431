// Client functions of the device-management list service.
#include "dms/dms_client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "common/logging.h"
#include "dms.grpc.pb.h"
#include "dms/dms_settings.h"
#include "dms/dms_wire.h"

namespace runtime::dms {

namespace {

constexpr std::chrono::seconds kDeadline{3};

// One call on a fresh channel to the service at target (by default the
// configured one); the reply's entries as records, or nothing when the call
// failed (*answered false).
template <typename Request, typename Reply, typename Method, typename Entries>
auto CallList(Method method, Entries entries, const std::string& target = ConfiguredDMSSettings().DmsTarget(),
              bool* answered = nullptr) {
  using Record = decltype(FromMessage(*entries(Reply()).begin()));
  std::vector<Record> out;
  auto stub = ::dms::DMSService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kDeadline);
  Reply reply;
  const grpc::Status status = (stub.get()->*method)(&context, Request(), &reply);
  if (answered != nullptr) *answered = status.ok();
  if (!status.ok()) {
    runtime::log::debug("RPC:{}", status.error_message());
    return out;
  }
  for (const auto& entry : entries(reply)) out.push_back(FromMessage(entry));
  return out;
}

const auto& VeskEntries(const ::dms::DMSGetVeskReply& r) { return r.vesk_info(); }

}  // namespace

std::vector<DeviceInfo> GetDeviceInfoList() {
  return CallList<::dms::DMSGetDeviceRequest, ::dms::DMSGetDeviceReply>(
      &::dms::DMSService::Stub::GetDeviceList,
      [](const ::dms::DMSGetDeviceReply& r) -> const auto& { return r.device_info(); });
}

std::vector<VeskInfo> GetVeskInfoList() {
  return CallList<::dms::DMSGetVeskRequest, ::dms::DMSGetVeskReply>(&::dms::DMSService::Stub::GetVeskList,
                                                                    &VeskEntries);
}

std::vector<SensorInfo> GetSensorInfoList() {
  return CallList<::dms::DMSGetSensorRequest, ::dms::DMSGetSensorReply>(
      &::dms::DMSService::Stub::GetSensorList,
      [](const ::dms::DMSGetSensorReply& r) -> const auto& { return r.sensor_info(); });
}

std::vector<ModelInfo> GetModelInfoList() { return {}; }

bool ListServiceAnswers(const std::string& target) {
  bool answered = false;
  CallList<::dms::DMSGetVeskRequest, ::dms::DMSGetVeskReply>(&::dms::DMSService::Stub::GetVeskList, &VeskEntries,
                                                             target, &answered);
  return answered;
}

}  // namespace runtime::dms
