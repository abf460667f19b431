// The asynchronous list service (DMSService in dms.proto): one completion
// queue and one handling thread serve GetDeviceList, GetVeskList,
// GetSensorList and GetProgramList strictly one call at a time, each answered
// from the manager's lists, always with status OK.
//
// Each call is a self-owning call-data object: INIT posts the request for the
// next call of its method, PROCESS (a call arrived) posts its successor,
// gathers the list and finishes the call, FINISH deletes it. The handling
// thread is the queue's only consumer: after Shutdown it drains the queue and
// deletes every object whose event comes back (cancelled requests included);
// no successor is posted once shut-down has begun.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "dms.grpc.pb.h"
#include "rpc_listener/connection_listener.h"

namespace runtime::dms {
class DMSManager;
}

namespace hx_rt {

using DMSAsyncService =
    ::dms::DMSService::WithAsyncMethod_GetDeviceList<::dms::DMSService::WithAsyncMethod_GetVeskList<
        ::dms::DMSService::WithAsyncMethod_GetSensorList<
            ::dms::DMSService::WithAsyncMethod_GetProgramList<::dms::DMSService::Service>>>>;

class DMSServer : public DMSAsyncService {
 public:
  // Answers from manager's lists.
  explicit DMSServer(runtime::dms::DMSManager& manager);
  ~DMSServer() override;  // Shutdown first

  // Listens on "<dms/listen_address>:<dms/dms_server_port>" and starts the
  // handling thread; true at once when it listens already. False, with one
  // line naming the address in *error, when it cannot listen there (the port
  // is taken), the server cannot be built, or Shutdown came first.
  bool Listen(std::string* error);
  // Listen, then waits until the server is shut down and joins the handling
  // thread. Returns at once when Listen fails.
  void Run();
  void HandleRpcs();
  // Stops accepting (calls under way complete) and shuts the queue down; the
  // handling thread then drains it. A second call does nothing.
  void Shutdown();

  runtime::dms::DMSManager& Manager() { return manager_; }
  bool ShuttingDown() const { return shutdown_flag.load(); }

 private:
  runtime::dms::DMSManager& manager_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::unique_ptr<grpc::Server> server;
  zn::rpc::ConnectionListener listener_;  // feeds server
  std::atomic<bool> shutdown_flag{false};
  std::mutex mu_;  // cq and server against Shutdown
  std::thread handler_;
};

// One call of one method.
class DMSCallData {
 public:
  enum CallStatus { INIT = 0, PROCESS = 1, FINISH = 2 };

  DMSCallData(DMSServer* service, grpc::ServerCompletionQueue* cq) : service(service), cq(cq) {}
  virtual ~DMSCallData() = default;
  // One step of the state machine; after construction and per completion.
  virtual void Proceed() = 0;

 protected:
  DMSServer* service;
  grpc::ServerCompletionQueue* cq;
  grpc::ServerContext ctx;
  CallStatus status_ = INIT;
};

}  // namespace hx_rt
