// A scripted runtime server for tests of the runtime server's clients (the
// device-management service, the status console): the real RtService over
// gRPC on a given 127.0.0.x address and port, answering from a table instead
// of a runtime. Per method it can fail (UNAVAILABLE) or wait before answering;
// it can be stopped and started again on the same address (a die going down
// and coming back). Needs znrt_rt_service.
//
//   zn_test::RtScript script;
//   script.devices[0] = {1 << 30, 1 << 29, 0.25, 0.5, 3};
//   script.sensors = {{"temp", 40.0}, {"temp", 41.0}};   // names may repeat
//   script.failing = {"GetTaskCount"};
//   zn_test::ScriptedRtServer die("127.0.0.2", port, script);
//   ASSERT_TRUE(die.Start());
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rt_service.grpc.pb.h"

namespace zn_test {

struct ScriptedDevice {
  uint64_t mem_total = 0;  // bytes
  uint64_t mem_free = 0;   // bytes
  double te_rate = 0.0;
  double ve_rate = 0.0;
  uint32_t task_count = 0;
};

struct ScriptedModel {
  std::vector<std::string> names;
  uint64_t model_id = 0;
  uint64_t requests = 0;
  uint64_t replies = 0;
  double fps = 0.0;
  uint64_t avg_ms = 0;
  uint64_t min_ms = 0;
  uint64_t max_ms = 0;
  uint64_t dev_id = 0;  // device index on the die; any value, known or not
  uint32_t reuse = 0;
};

struct RtScript {
  std::map<int32_t, ScriptedDevice> devices;  // by device index; others answer NOT_FOUND
  uint64_t os_mem_total = 0;
  uint64_t os_mem_used = 0;
  double cpu_rate = 0.0;
  std::vector<ScriptedModel> models;                     // in reply order
  std::vector<std::pair<std::string, double>> sensors;   // in reply order
  std::set<std::string> failing;                         // method names answered UNAVAILABLE
  std::map<std::string, std::chrono::milliseconds> delays;  // by method name
};

class ScriptedRtServer {
 public:
  // Port 0: a port the kernel chooses when the server starts (Address and
  // Port then give it), so that no other process can take it first.
  ScriptedRtServer(std::string ip, int port, RtScript script = RtScript())
      : state_(std::make_shared<State>()), ip_(std::move(ip)), port_(port),
        address_(ip_ + ":" + std::to_string(port)) {
    state_->script = std::move(script);
  }
  ~ScriptedRtServer() { Stop(); }
  ScriptedRtServer(const ScriptedRtServer&) = delete;
  ScriptedRtServer& operator=(const ScriptedRtServer&) = delete;

  // Listens on the address; false when it cannot (port taken).
  bool Start() {
    Stop();
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = false;
    }
    service_ = std::make_unique<Service>(state_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(ip_ + ":" + std::to_string(port_), grpc::InsecureServerCredentials(), &port);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) {
      server_.reset();
      service_.reset();
      return false;
    }
    // A restart after Stop listens on the same port again.
    port_ = port;
    address_ = ip_ + ":" + std::to_string(port);
    return true;
  }

  // Stops listening; delayed answers are cut short.
  void Stop() {
    if (!server_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_.reset();
    service_.reset();
  }

  void SetScript(RtScript script) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->script = std::move(script);
  }

  // Calls of a method answered or failed so far.
  int Calls(const std::string& method) {
    std::lock_guard<std::mutex> lock(state_->mu);
    const auto it = state_->calls.find(method);
    return it == state_->calls.end() ? 0 : it->second;
  }

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    RtScript script;
    std::map<std::string, int> calls;
  };

  class Service : public rt_service::RtService::Service {
   public:
    explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

    grpc::Status GetMemInfo(grpc::ServerContext*, const rt_service::RtsGetMemInfoRequest* request,
                            rt_service::RtsGetMemInfoReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetMemInfo", &s); !status.ok()) return status;
      const auto it = s.devices.find(request->dev_id());
      if (it == s.devices.end()) return NotFound(request->dev_id());
      reply->set_total(it->second.mem_total);
      reply->set_free(it->second.mem_free);
      return grpc::Status::OK;
    }
    grpc::Status GetUtilRate(grpc::ServerContext*, const rt_service::RtsGetUtilRateRequest* request,
                             rt_service::RtsGetUtilRateReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetUtilRate", &s); !status.ok()) return status;
      const auto it = s.devices.find(request->dev_id());
      if (it == s.devices.end()) return NotFound(request->dev_id());
      reply->set_te_rate(it->second.te_rate);
      reply->set_ve_rate(it->second.ve_rate);
      return grpc::Status::OK;
    }
    grpc::Status GetTaskCount(grpc::ServerContext*, const rt_service::RtsGetTaskCountRequest* request,
                              rt_service::RtsGetTaskCountReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetTaskCount", &s); !status.ok()) return status;
      const auto it = s.devices.find(request->dev_id());
      if (it == s.devices.end()) return NotFound(request->dev_id());
      reply->set_task_count(it->second.task_count);
      return grpc::Status::OK;
    }
    grpc::Status GetOsInfo(grpc::ServerContext*, const rt_service::RtsGetOsInfoRequest*,
                           rt_service::RtsGetOsInfoReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetOsInfo", &s); !status.ok()) return status;
      reply->mutable_os_info()->set_mem_total(s.os_mem_total);
      reply->mutable_os_info()->set_mem_used(s.os_mem_used);
      reply->mutable_os_info()->set_cpu_rate(s.cpu_rate);
      return grpc::Status::OK;
    }
    grpc::Status GetModelListInfo(grpc::ServerContext*, const rt_service::RtsGetModelListInfoRequest*,
                                  rt_service::RtsGetModelListInfoReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetModelListInfo", &s); !status.ok()) return status;
      for (const auto& m : s.models) {
        auto* e = reply->add_model_info();
        for (const auto& n : m.names) e->add_model_name(n);
        e->set_model_id(m.model_id);
        e->set_infer_request_count(m.requests);
        e->set_infer_reply_count(m.replies);
        e->set_fps(m.fps);
        e->set_avg_time(m.avg_ms);
        e->set_min_time(m.min_ms);
        e->set_max_time(m.max_ms);
        e->set_dev_id(m.dev_id);
        e->set_model_reuse(m.reuse);
      }
      return grpc::Status::OK;
    }
    grpc::Status GetDevInfo(grpc::ServerContext*, const rt_service::RtsGetDevInfoRequest*,
                            rt_service::RtsGetDevInfoReply* reply) override {
      RtScript s;
      if (auto status = Enter("GetDevInfo", &s); !status.ok()) return status;
      for (const auto& [name, value] : s.sensors) {
        auto* e = reply->add_hwmon_info();
        e->set_name(name);
        e->set_value(value);
      }
      return grpc::Status::OK;
    }

   private:
    // Counts the call, waits its scripted delay (cut short by Stop) and copies
    // the script; not OK when the method is scripted to fail.
    grpc::Status Enter(const std::string& method, RtScript* script) {
      std::unique_lock<std::mutex> lock(state_->mu);
      ++state_->calls[method];
      const auto delay = state_->script.delays.find(method);
      if (delay != state_->script.delays.end()) {
        const auto until = std::chrono::steady_clock::now() + delay->second;
        state_->cv.wait_until(lock, until, [&] { return state_->stopping; });
      }
      if (state_->script.failing.count(method) != 0) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, method + " scripted to fail");
      }
      *script = state_->script;
      return grpc::Status::OK;
    }
    static grpc::Status NotFound(int32_t id) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "device " + std::to_string(id) + " not found");
    }

    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
  std::string ip_;
  int port_ = 0;
  std::string address_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zn_test
