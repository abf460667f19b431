// The runtime server's RPC status service (RtService in rt_service.proto),
// served with gRPC. It answers from the runtime API of this process (devices,
// their memory, utilisation and task counts, loaded models) and from the
// machine (OS memory and CPU load through the platform seam).
//
// Status calls never wait for a running inference: they only read counters
// that the runtime keeps up to date.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace grpc {
class Server;
}

namespace rt_service {

// The start record. The program fills the first six fields in this order.
struct ServiceConfig {
  // Address of the die's local task service; carried for it, not used by the
  // status calls.
  std::string rts_address;
  int max_threads = 8;          // upper bound of threads serving calls
  int keepalive_s = 180;        // keepalive ping period of idle connections, seconds
  int completion_queues = 2;    // completion queues of the synchronous server
  std::string persist_dir;      // carried for the task service; nothing is written there
  std::string temp_dir;         // carried for the task service; nothing is written there
  // Listen address "host:port" (port 0: any free port). Empty: the
  // configuration key "rt_service/server_address" of ./rt_config.json, or
  // "0.0.0.0:10088" when that is missing.
  std::string listen_address;
};

class RtServiceImpl {
 public:
  RtServiceImpl();
  ~RtServiceImpl();  // stops the service first
  RtServiceImpl(const RtServiceImpl&) = delete;
  RtServiceImpl& operator=(const RtServiceImpl&) = delete;

  // Starts serving and returns when the service has ended (after Stop).
  // False when the address cannot be bound or the service was stopped before
  // it started; true after a served run that Stop ended.
  bool Start(const ServiceConfig& config);

  // Ends the service: no new calls are accepted, calls under way get a short
  // grace period, then Start returns. Safe from any thread, before, during
  // or after Start; a later Start returns false at once.
  void Stop();

  // Waits until Start is serving or has failed; the bound port, or 0 when
  // it failed or was stopped. For callers that started on port 0.
  int WaitForPort();

  struct Handlers;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool settled_ = false;  // Start is serving or has given up
  int port_ = 0;
  grpc::Server* server_ = nullptr;  // set while serving, guarded by mu_
  std::unique_ptr<Handlers> handlers_;
};

// The listen address of the configuration ("rt_service/server_address",
// default "0.0.0.0:10088").
std::string ConfiguredListenAddress();

}  // namespace rt_service
