// The runtime server's status service: answers the six status calls from
// the runtime API of this process and from the machine's counters.
#include "rt_service/rt_service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/die_arith.h"
#include "common/logging.h"
#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "os_stats.h"
#include "rt_service.grpc.pb.h"

namespace rt_service {

namespace {

constexpr char kDefaultListenAddress[] = "0.0.0.0:10088";
// Calls under way when the service stops get this long to finish.
constexpr std::chrono::seconds kShutdownGrace{2};

// Whole milliseconds, rounded; negative and NaN give 0, huge values all ones.
uint64_t MsToU64(double ms) { return zn::SaturatingCast<uint64_t>(std::floor(ms + 0.5)); }

std::string ModelDisplayName(const hx_rt::ModelRunRecord& r) {
  if (!r.model_name.empty()) return r.model_name;
  const auto slash = r.model_path.find_last_of('/');
  return slash == std::string::npos ? r.model_path : r.model_path.substr(slash + 1);
}

// One entry of the model list: the loads of one model file on one device.
struct ModelGroup {
  std::string name;
  uint64_t dev_id = 0;
  uint32_t loads = 0;
  uint64_t requests = 0;
  uint64_t replies = 0;
  double total_ms = 0.0;
  double min_ms = -1.0;  // negative: no finished run known
  double max_ms = 0.0;
};

grpc::Status NoDevice(int32_t id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("device {} not found", id));
}

grpc::Status Failed(const char* call, const std::exception& e) {
  runtime::log::error("{} failed: {}", call, e.what());
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{} failed: {}", call, e.what()));
}

}  // namespace

std::string ConfiguredListenAddress() {
  auto address = runtime::GetEnv<std::string>({"rt_service", "server_address"});
  if (!address || address->empty()) return kDefaultListenAddress;
  return *address;
}

struct RtServiceImpl::Handlers final : public RtService::Service {
  CpuLoadMeter cpu;

  grpc::Status GetMemInfo(grpc::ServerContext*, const RtsGetMemInfoRequest* request,
                          RtsGetMemInfoReply* reply) override {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request->dev_id());
      if (device == nullptr) return NoDevice(request->dev_id());
      uint64_t total = 0, free = 0;
      device->MemInfo(&total, &free);
      reply->set_total(total);
      reply->set_free(free > total ? total : free);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetMemInfo", e);
    }
  }

  grpc::Status GetUtilRate(grpc::ServerContext*, const RtsGetUtilRateRequest* request,
                           RtsGetUtilRateReply* reply) override {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request->dev_id());
      if (device == nullptr) return NoDevice(request->dev_id());
      const auto rates = device->UtilizationRate();
      reply->set_te_rate(rates.first);
      reply->set_ve_rate(rates.second);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetUtilRate", e);
    }
  }

  grpc::Status GetTaskCount(grpc::ServerContext*, const RtsGetTaskCountRequest* request,
                            RtsGetTaskCountReply* reply) override {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request->dev_id());
      if (device == nullptr) return NoDevice(request->dev_id());
      const int count = device->TaskCount();
      reply->set_task_count(count > 0 ? static_cast<uint32_t>(count) : 0u);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetTaskCount", e);
    }
  }

  // The OS is the die's, shared by its devices: answered for any index.
  grpc::Status GetOsInfo(grpc::ServerContext*, const RtsGetOsInfoRequest*,
                         RtsGetOsInfoReply* reply) override {
    try {
      OsMemory memory;
      if (!ReadOsMemory(&memory)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot read the OS memory counters");
      }
      OsInfo* info = reply->mutable_os_info();
      info->set_mem_total(memory.total);
      info->set_mem_used(memory.used);
      info->set_cpu_rate(cpu.Load());
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetOsInfo", e);
    }
  }

  grpc::Status GetModelListInfo(grpc::ServerContext*, const RtsGetModelListInfoRequest*,
                                RtsGetModelListInfoReply* reply) override {
    try {
      // Loads of the same file on the same device are one entry whose reuse
      // count is the number of loads; entries keep the order of first load.
      std::vector<ModelGroup> groups;
      std::map<std::tuple<int32_t, std::string, std::string>, size_t> index;
      for (const auto& r : hx_rt::GetLoadedModels()) {
        if (r.dev_id < 0) continue;
        auto key = std::make_tuple(r.dev_id, r.model_path, r.model_name);
        auto it = index.find(key);
        if (it == index.end()) {
          it = index.emplace(std::move(key), groups.size()).first;
          ModelGroup g;
          g.name = ModelDisplayName(r);
          g.dev_id = static_cast<uint64_t>(r.dev_id);
          groups.push_back(std::move(g));
        }
        ModelGroup& g = groups[it->second];
        ++g.loads;
        g.requests += r.request_count;
        g.replies += r.reply_count;
        g.total_ms += r.total_run_ms;
        if (r.reply_count > 0) {
          if (g.min_ms < 0.0 || r.min_run_ms < g.min_ms) g.min_ms = r.min_run_ms;
          if (r.max_run_ms > g.max_ms) g.max_ms = r.max_run_ms;
        }
      }
      uint64_t id = 0;
      for (const auto& g : groups) {
        RtsModelInfo* m = reply->add_model_info();
        m->add_model_name(g.name);
        m->set_model_id(id++);
        m->set_infer_request_count(g.requests);
        m->set_infer_reply_count(g.replies);
        m->set_fps(g.total_ms > 0.0 ? static_cast<double>(g.replies) * 1000.0 / g.total_ms : 0.0);
        m->set_avg_time(g.replies > 0 ? MsToU64(g.total_ms / static_cast<double>(g.replies)) : 0);
        m->set_min_time(g.min_ms < 0.0 ? std::numeric_limits<uint64_t>::max() : MsToU64(g.min_ms));
        m->set_max_time(MsToU64(g.max_ms));
        m->set_dev_id(g.dev_id);
        m->set_model_reuse(g.loads);
      }
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetModelListInfo", e);
    }
  }

  // No sensor source is present in this build; the list is empty.
  grpc::Status GetDevInfo(grpc::ServerContext*, const RtsGetDevInfoRequest*, RtsGetDevInfoReply*) override {
    return grpc::Status::OK;
  }
};

RtServiceImpl::RtServiceImpl() : handlers_(std::make_unique<Handlers>()) {}

RtServiceImpl::~RtServiceImpl() { Stop(); }

bool RtServiceImpl::Start(const ServiceConfig& config) {
  const std::string address = config.listen_address.empty() ? ConfiguredListenAddress() : config.listen_address;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(handlers_.get());
  if (config.max_threads > 0) {
    grpc::ResourceQuota quota("rt_service");
    quota.SetMaxThreads(config.max_threads);
    builder.SetResourceQuota(quota);
  }
  if (config.completion_queues > 0) {
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, config.completion_queues);
  }
  if (config.keepalive_s > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                               std::min(config.keepalive_s, std::numeric_limits<int>::max() / 1000) * 1000);
  }

  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_ || server_ != nullptr) {
    settled_ = true;
    cv_.notify_all();
    return false;
  }
  // Built under the lock so that a Stop from another thread either comes
  // before (and Start returns) or finds server_ set.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    runtime::log::error("RtService cannot listen on {}", address);
    port_ = 0;
    settled_ = true;
    cv_.notify_all();
    return false;
  }
  server_ = server.get();
  port_ = port;
  settled_ = true;
  cv_.notify_all();
  lock.unlock();

  runtime::log::debug("RtService listening on {} (port {})", address, port);
  server->Wait();

  lock.lock();
  server_ = nullptr;
  port_ = 0;
  lock.unlock();
  runtime::log::debug("RtService on {} stopped", address);
  return true;
}

void RtServiceImpl::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool first = !stopped_;
  stopped_ = true;
  cv_.notify_all();
  // Shutdown under the lock: Start cannot drop the server before it returns.
  if (first && server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
}

int RtServiceImpl::WaitForPort() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return settled_ || stopped_; });
  return stopped_ ? 0 : port_;
}

}  // namespace rt_service
