// The asynchronous list service: call-data state machines on one completion
// queue, drained by one handling thread.
#include "dms/dms_server.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/logging.h"
#include "dms/dms_manager.h"
#include "dms/dms_wire.h"

namespace hx_rt {

namespace {

// What differs between the four methods: the messages, the request call of
// the service, the manager's list and the reply's repeated field.
struct DeviceMethod {
  using Request = ::dms::DMSGetDeviceRequest;
  using Reply = ::dms::DMSGetDeviceReply;
  template <typename... A>
  static void Post(DMSServer* s, A... a) {
    s->RequestGetDeviceList(a...);
  }
  static auto List(runtime::dms::DMSManager& m) { return m.GetDeviceInfoList(); }
  static auto* Add(Reply& r) { return r.add_device_info(); }
};
struct VeskMethod {
  using Request = ::dms::DMSGetVeskRequest;
  using Reply = ::dms::DMSGetVeskReply;
  template <typename... A>
  static void Post(DMSServer* s, A... a) {
    s->RequestGetVeskList(a...);
  }
  static auto List(runtime::dms::DMSManager& m) { return m.GetVeskInfoList(); }
  static auto* Add(Reply& r) { return r.add_vesk_info(); }
};
struct SensorMethod {
  using Request = ::dms::DMSGetSensorRequest;
  using Reply = ::dms::DMSGetSensorReply;
  template <typename... A>
  static void Post(DMSServer* s, A... a) {
    s->RequestGetSensorList(a...);
  }
  static auto List(runtime::dms::DMSManager& m) { return m.GetSensorInfoList(); }
  static auto* Add(Reply& r) { return r.add_sensor_info(); }
};
struct ProgramMethod {
  using Request = ::dms::DMSGetProgramRequest;
  using Reply = ::dms::DMSGetProgramReply;
  template <typename... A>
  static void Post(DMSServer* s, A... a) {
    s->RequestGetProgramList(a...);
  }
  static auto List(runtime::dms::DMSManager& m) { return m.GetProgramInfoList(); }
  static auto* Add(Reply& r) { return r.add_program_info(); }
};

template <typename Method>
class ListCallData : public DMSCallData {
 public:
  ListCallData(DMSServer* service, grpc::ServerCompletionQueue* cq) : DMSCallData(service, cq), responder_(&ctx) {
    Proceed();
  }

  void Proceed() override {
    if (status_ == INIT) {
      status_ = PROCESS;
      Method::Post(service, &ctx, &request_, &responder_, cq, cq, static_cast<void*>(this));
    } else if (status_ == PROCESS) {
      // Every method keeps one request waiting, until shut-down begins.
      if (!service->ShuttingDown()) new ListCallData<Method>(service, cq);
      for (const auto& record : Method::List(service->Manager())) runtime::dms::ToMessage(record, Method::Add(reply_));
      status_ = FINISH;
      responder_.Finish(reply_, grpc::Status::OK, this);
    } else {
      if (FINISH != status_) {
        std::fprintf(stderr, "DMSCallData: assertion \"FINISH == status_\" failed\n");
        std::abort();
      }
      delete this;
    }
  }

 private:
  typename Method::Request request_;
  typename Method::Reply reply_;
  grpc::ServerAsyncResponseWriter<typename Method::Reply> responder_;
};

}  // namespace

using GetDeviceCallData = ListCallData<DeviceMethod>;
using GetVeskCallData = ListCallData<VeskMethod>;
using GetSensorCallData = ListCallData<SensorMethod>;
using GetProgramInfoCallData = ListCallData<ProgramMethod>;

DMSServer::DMSServer(runtime::dms::DMSManager& manager) : manager_(manager) {}

DMSServer::~DMSServer() {
  Shutdown();
  if (handler_.joinable()) handler_.join();
}

bool DMSServer::Listen(std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (server) return true;
  const std::string address = manager_.Settings().DmsTarget();
  if (shutdown_flag.load()) {
    *error = "shut down before listening on " + address;
    return false;
  }
  // The listener of our own bounds the connections the service holds and
  // keeps accepting when the process runs out of descriptors.
  if (!listener_.Listen(manager_.Settings().listen_address, manager_.Settings().dms_server_port, error)) {
    runtime::log::debug("DMS server {}", *error);
    return false;
  }
  grpc::ServerBuilder builder;
  // Every call is unary: a call whose request never comes does not hold its
  // connection for ever. The grace covers calls that wait behind others on
  // the one handling thread while each asks the dies (3 s per call at most).
  zn::rpc::ConnectionBounds bounds = zn::rpc::UnaryServiceBounds();
  bounds.age_grace = std::chrono::seconds(20);
  zn::rpc::ApplyServerBounds(bounds, &builder);
  builder.RegisterService(this);
  cq = builder.AddCompletionQueue(true);
  server = builder.BuildAndStart();
  if (!server) {
    *error = "cannot start the server for " + address;
    runtime::log::debug("DMS server {}", *error);
    listener_.Stop();
    cq->Shutdown();
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
    }
    return false;
  }
  // The first requests are posted before Shutdown can close the queue.
  new GetDeviceCallData(this, cq.get());
  new GetVeskCallData(this, cq.get());
  new GetSensorCallData(this, cq.get());
  new GetProgramInfoCallData(this, cq.get());
  handler_ = std::thread(&DMSServer::HandleRpcs, this);
  listener_.Serve(server.get());
  return true;
}

void DMSServer::Run() {
  std::string error;
  if (!Listen(&error)) return;
  server->Wait();
  if (handler_.joinable()) handler_.join();
}

void DMSServer::HandleRpcs() {
  void* tag = nullptr;
  bool ok = false;
  // Next returns false once the queue is shut down and drained.
  while (cq->Next(&tag, &ok)) {
    auto* call = static_cast<DMSCallData*>(tag);
    if (!ok) {
      // A request cancelled by shut-down, or a reply that could not be sent.
      delete call;
      continue;
    }
    call->Proceed();
  }
}

void DMSServer::Shutdown() {
  if (shutdown_flag.exchange(true)) return;
  runtime::log::debug("Shutdown server");
  std::lock_guard<std::mutex> lock(mu_);
  // No connection is handed to the server once it shuts down.
  listener_.Stop();
  if (server) server->Shutdown();
  if (server && cq) cq->Shutdown();
}

}  // namespace hx_rt
