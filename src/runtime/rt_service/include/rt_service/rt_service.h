// The runtime server's RPC status service (RtService in rt_service.proto),
// served with gRPC. It answers from the runtime API of this process (devices,
// their memory, utilisation and task counts, loaded models) and from the
// machine (OS memory and CPU load through the platform seam).
//
// Status calls never wait for a running inference: they only read counters
// that the runtime keeps up to date. Calls are answered by a fixed pool of
// threads; calls beyond what the pool is answering wait in the service's
// queue instead of being refused. Connections come through the project's own
// listener (rpc_listener/connection_listener.h), which bounds what the service
// holds of them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace rt_service {

// The start record. The program fills the first six fields in this order.
struct ServiceConfig {
  // Address of the die's local task service; carried for it, not used by the
  // status calls.
  std::string rts_address;
  int max_threads = 8;          // carried for the task service; the call pool is pool_threads
  int keepalive_s = 180;        // ping period of connections with calls under way, seconds (<= 0: 60)
  int completion_queues = 2;    // completion queues the pool threads share out (at most one per thread)
  std::string persist_dir;      // carried for the task service; nothing is written there
  std::string temp_dir;         // carried for the task service; nothing is written there
  // Listen address "host:port" (port 0: any free port). Empty: the
  // configuration's address (see ReadConfiguredSettings).
  std::string listen_address;
  // Threads answering calls. 0: the configuration's pool size.
  int pool_threads = 0;
};

// What the service reads from ./rt_config.json.
struct ConfiguredSettings {
  // "rt_service/server_address", a string "host:port" with a non-empty host
  // and a port 1..65535; "0.0.0.0:10088" (every interface) when the key is
  // missing.
  std::string listen_address;
  // "rt_service/infer_pool", an integer 0..kMaxPoolThreads (0 gives one
  // thread); kDefaultPoolThreads when the key is missing.
  int pool_threads = 0;
};

constexpr int kDefaultPoolThreads = 32;
constexpr int kMaxPoolThreads = 1024;

// Reads and checks the settings. False, with one line naming the key, the
// value and what is expected in *error, when a present value is unusable: an
// address is never widened or a pool size guessed.
bool ReadConfiguredSettings(ConfiguredSettings* out, std::string* error);

// Checks a listen address "host:port": a non-empty host (an IPv6 address in
// brackets) without blanks, and a decimal port 1..65535, or 0 (any free port)
// when allow_any_port. False with the reason in *error.
bool CheckListenAddress(const std::string& address, bool allow_any_port, std::string* error);

class RtServiceImpl {
 public:
  RtServiceImpl();
  ~RtServiceImpl();  // stops the service first
  RtServiceImpl(const RtServiceImpl&) = delete;
  RtServiceImpl& operator=(const RtServiceImpl&) = delete;

  // Starts serving and returns when the service has ended (after Stop).
  // False when the address or the configuration is unusable, the address
  // cannot be bound (also when another process listens on it: the port is
  // never shared), or the service was stopped before it started; true after
  // a served run that Stop ended. The reason of a failure is in LastError.
  bool Start(const ServiceConfig& config);

  // Why the last Start failed (one line), empty after a served run.
  std::string LastError();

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
  bool serving_ = false;  // a Start is under way
  std::string last_error_;
  std::unique_ptr<Handlers> handlers_;
};

}  // namespace rt_service
