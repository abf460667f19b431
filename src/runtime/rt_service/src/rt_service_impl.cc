// The runtime server's status service: answers the six status calls from
// the runtime API of this process, the machine's counters and the die's
// sensors (libznhwmon), on gRPC's asynchronous server with a pool of
// threads of configured size.
#include "rt_service/rt_service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <thread>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/die_arith.h"
#include "common/logging.h"
#include "common/rt_config.h"
#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "os_stats.h"
#include "rpc_listener/tag_handoff.h"
#include "rpc_listener/connection_listener.h"
#include "rt_service.grpc.pb.h"
#include "znhwmon/sensor_readings.h"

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

bool CheckListenAddress(const std::string& address, bool allow_any_port, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (address.empty()) return fail("empty; expected \"host:port\"");
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("no port; expected \"host:port\"");
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // An empty host would listen on every interface: never taken as a default.
  if (host.empty() || host == "[]") return fail("no host; expected \"host:port\"");
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return fail("blank or control character in the host");
  }
  if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string::npos) {
    return fail("an IPv6 host must be in brackets: \"[::1]:port\"");
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return fail("the port is not a decimal number 1..65535");
  }
  const long value = std::stol(port);
  if (value > 65535 || (value == 0 && !allow_any_port)) return fail("port out of range 1..65535");
  return true;
}

bool ReadConfiguredSettings(ConfiguredSettings* out, std::string* error) {
  const auto& store = RtConfigPaser::Instance();
  ConfiguredSettings settings;
  const auto address = store.GetCfgJson({"rt_service", "server_address"});
  if (!address) {
    settings.listen_address = kDefaultListenAddress;
  } else {
    std::string why;
    if (!address->is_string()) {
      why = "not a string; expected \"host:port\"";
    } else if (CheckListenAddress(address->get<std::string>(), false, &why)) {
      settings.listen_address = address->get<std::string>();
    }
    if (settings.listen_address.empty()) {
      if (error) *error = fmt::format("invalid \"rt_service/server_address\" {} in ./rt_config.json: {}", address->dump(), why);
      return false;
    }
  }
  const auto pool = store.GetCfgJson({"rt_service", "infer_pool"});
  if (!pool) {
    settings.pool_threads = kDefaultPoolThreads;
  } else if (pool->is_number_integer() && pool->get<int64_t>() >= 0 && pool->get<int64_t>() <= kMaxPoolThreads) {
    settings.pool_threads = std::max<int>(1, static_cast<int>(pool->get<int64_t>()));
  } else {
    if (error) {
      *error = fmt::format("invalid \"rt_service/infer_pool\" {} in ./rt_config.json: expected an integer 0..{}",
                           pool->dump(), kMaxPoolThreads);
    }
    return false;
  }
  if (out) *out = std::move(settings);
  return true;
}

// The answers of the six calls, independent of the transport.
struct RtServiceImpl::Handlers {
  RtService::AsyncService service;
  CpuLoadMeter cpu;
  zn::hwmon::SharedSensorSampler sensors;

  grpc::Status GetMemInfo(const RtsGetMemInfoRequest& request, RtsGetMemInfoReply* reply) {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request.dev_id());
      if (device == nullptr) return NoDevice(request.dev_id());
      uint64_t total = 0, free = 0;
      device->MemInfo(&total, &free);
      reply->set_total(total);
      reply->set_free(free > total ? total : free);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetMemInfo", e);
    }
  }

  grpc::Status GetUtilRate(const RtsGetUtilRateRequest& request, RtsGetUtilRateReply* reply) {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request.dev_id());
      if (device == nullptr) return NoDevice(request.dev_id());
      // The die's figures: the engines run in the processes of the models,
      // seldom in the server's own.
      const auto rates = hx_rt::DieUtilizationRate(request.dev_id());
      reply->set_te_rate(rates.first);
      reply->set_ve_rate(rates.second);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetUtilRate", e);
    }
  }

  grpc::Status GetTaskCount(const RtsGetTaskCountRequest& request, RtsGetTaskCountReply* reply) {
    try {
      hx_rt::Device* device = hx_rt::GetDevice(request.dev_id());
      if (device == nullptr) return NoDevice(request.dev_id());
      const int count = device->TaskCount();
      reply->set_task_count(count > 0 ? static_cast<uint32_t>(count) : 0u);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetTaskCount", e);
    }
  }

  // The OS is the die's, shared by its devices: answered for any index.
  grpc::Status GetOsInfo(const RtsGetOsInfoRequest&, RtsGetOsInfoReply* reply) {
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

  grpc::Status GetModelListInfo(const RtsGetModelListInfoRequest&, RtsGetModelListInfoReply* reply) {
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

  // The die's sensors under the console's names; one sampling round (about
  // a second) serves every call of the same second.
  grpc::Status GetDevInfo(const RtsGetDevInfoRequest&, RtsGetDevInfoReply* reply) {
    try {
      for (const auto& r : sensors.Readings()) {
        HwMonInfo* info = reply->add_hwmon_info();
        info->set_name(r.name);
        info->set_value(r.value);
      }
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return Failed("GetDevInfo", e);
    }
  }
};

namespace {

// A call of the asynchronous service, as a completion-queue tag.
class CallBase {
 public:
  virtual ~CallBase() = default;
  // ok: the step this tag stands for succeeded.
  virtual void Proceed(bool ok) = 0;
};

// What the pool threads of one served run share.
struct Serving {
  RtServiceImpl::Handlers* handlers = nullptr;
  std::mutex mu;
  bool accepting = true;  // new calls are asked for only while true
};

// One unary call: asked for on a completion queue; when it arrives a pool
// thread asks for the next call of the same method, answers this one and
// finishes it; the finish returns the tag, which is then deleted. Calls that
// arrive while every pool thread is busy wait in the server's queue.
template <typename Req, typename Rep>
class UnaryCall final : public CallBase {
 public:
  using Ask = void (RtService::AsyncService::*)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                                                grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
  using Answer = grpc::Status (RtServiceImpl::Handlers::*)(const Req&, Rep*);

  static void Post(Serving* serving, grpc::ServerCompletionQueue* cq, Ask ask, Answer answer) {
    // Under the lock: once accepting is cleared no request reaches a queue
    // that is being shut down.
    std::lock_guard<std::mutex> lock(serving->mu);
    if (!serving->accepting) return;
    auto* call = new UnaryCall(serving, cq, ask, answer);
    zn::rpc::TagGiven(call);
    (serving->handlers->service.*ask)(&call->context_, &call->request_, &call->responder_, cq, cq, call);
  }

  void Proceed(bool ok) override {
    if (answered_ || !ok) {  // finished, or the server shut down before a call came
      // The finish can come back on another pool thread before the Finish
      // call that handed this call over has returned (it still reads the
      // reply and its own records): the call lives until then.
      while (answered_ && !finish_returned_.load(std::memory_order_acquire)) std::this_thread::yield();
      delete this;
      return;
    }
    Post(serving_, cq_, ask_, answer_);
    const grpc::Status status = (serving_->handlers->*answer_)(request_, &reply_);
    answered_ = true;
    zn::rpc::TagGiven(this);
    responder_.Finish(reply_, status, this);
    finish_returned_.store(true, std::memory_order_release);
  }

 private:
  UnaryCall(Serving* serving, grpc::ServerCompletionQueue* cq, Ask ask, Answer answer)
      : serving_(serving), cq_(cq), ask_(ask), answer_(answer), responder_(&context_) {}

  Serving* serving_;
  grpc::ServerCompletionQueue* cq_;
  Ask ask_;
  Answer answer_;
  grpc::ServerContext context_;
  Req request_;
  Rep reply_;
  grpc::ServerAsyncResponseWriter<Rep> responder_;
  bool answered_ = false;
  std::atomic<bool> finish_returned_{false};
};

template <typename Req, typename Rep>
void Post(Serving* serving, grpc::ServerCompletionQueue* cq,
          typename UnaryCall<Req, Rep>::Ask ask, typename UnaryCall<Req, Rep>::Answer answer) {
  UnaryCall<Req, Rep>::Post(serving, cq, ask, answer);
}

// Asks for one call of every method on cq.
void PostAll(Serving* serving, grpc::ServerCompletionQueue* cq) {
  using S = RtService::AsyncService;
  using H = RtServiceImpl::Handlers;
  Post<RtsGetMemInfoRequest, RtsGetMemInfoReply>(serving, cq, &S::RequestGetMemInfo, &H::GetMemInfo);
  Post<RtsGetUtilRateRequest, RtsGetUtilRateReply>(serving, cq, &S::RequestGetUtilRate, &H::GetUtilRate);
  Post<RtsGetTaskCountRequest, RtsGetTaskCountReply>(serving, cq, &S::RequestGetTaskCount, &H::GetTaskCount);
  Post<RtsGetOsInfoRequest, RtsGetOsInfoReply>(serving, cq, &S::RequestGetOsInfo, &H::GetOsInfo);
  Post<RtsGetModelListInfoRequest, RtsGetModelListInfoReply>(serving, cq, &S::RequestGetModelListInfo,
                                                             &H::GetModelListInfo);
  Post<RtsGetDevInfoRequest, RtsGetDevInfoReply>(serving, cq, &S::RequestGetDevInfo, &H::GetDevInfo);
}

void RunQueue(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    zn::rpc::TagTaken(tag);
    static_cast<CallBase*>(tag)->Proceed(ok);
  }
}

}  // namespace

RtServiceImpl::RtServiceImpl() : handlers_(std::make_unique<Handlers>()) {}

RtServiceImpl::~RtServiceImpl() { Stop(); }

std::string RtServiceImpl::LastError() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

bool RtServiceImpl::Start(const ServiceConfig& config) {
  std::unique_lock<std::mutex> lock(mu_);
  if (serving_) return false;  // one run at a time; the running one is untouched
  // Reported to the caller through LastError; the log keeps it at debug level
  // so that a program prints the reason once.
  auto give_up = [&](std::string why) {
    runtime::log::debug("RtService: {}", why);
    last_error_ = std::move(why);
    port_ = 0;
    settled_ = true;
    cv_.notify_all();
    return false;
  };
  if (stopped_) return give_up("stopped before it started");
  std::string error;
  ConfiguredSettings settings;
  if ((config.listen_address.empty() || config.pool_threads <= 0) && !ReadConfiguredSettings(&settings, &error)) {
    return give_up(error);
  }
  const std::string address = config.listen_address.empty() ? settings.listen_address : config.listen_address;
  if (!CheckListenAddress(address, true, &error)) return give_up(fmt::format("invalid address \"{}\": {}", address, error));
  const int threads = std::min(config.pool_threads > 0 ? config.pool_threads : settings.pool_threads, kMaxPoolThreads);
  // Every queue needs a thread of its own.
  const int queues = std::clamp(config.completion_queues, 1, threads);

  // The listener of our own bounds the connections the service holds and
  // keeps accepting when the process runs out of descriptors; a port another
  // process listens on is refused, never shared. Every call is unary and
  // answered in milliseconds: a connection moves on after an idle bound, and
  // a call whose request never comes is cut 5 s later.
  zn::rpc::ConnectionBounds bounds = zn::rpc::UnaryServiceBounds();
  if (config.keepalive_s > 0) {
    bounds.keepalive = std::chrono::seconds(std::min(config.keepalive_s, std::numeric_limits<int>::max() / 1000));
  }
  zn::rpc::ConnectionListener listener(bounds);
  if (!listener.Listen(address, &error)) return give_up(error);
  grpc::ServerBuilder builder;
  zn::rpc::ApplyServerBounds(bounds, &builder);
  builder.RegisterService(&handlers_->service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  for (int i = 0; i < queues; ++i) cqs.push_back(builder.AddCompletionQueue());
  auto drain_queues = [&cqs] {
    for (auto& cq : cqs) cq->Shutdown();
    for (auto& cq : cqs) RunQueue(cq.get());
  };

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    drain_queues();
    return give_up(fmt::format("cannot start the server for {}", address));
  }
  const int port = listener.Port();
  serving_ = true;
  port_ = port;
  last_error_.clear();
  settled_ = true;
  cv_.notify_all();
  lock.unlock();
  runtime::log::debug("RtService listening on {} (port {}, {} threads)", address, port, threads);

  Serving serving;
  serving.handlers = handlers_.get();
  for (auto& cq : cqs) PostAll(&serving, cq.get());
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(RunQueue, cqs[static_cast<size_t>(t % queues)].get());
  listener.Serve(server.get());

  lock.lock();
  cv_.wait(lock, [this] { return stopped_; });
  lock.unlock();
  // No connection is handed to the server once it shuts down.
  listener.Stop();
  {
    std::lock_guard<std::mutex> accept_lock(serving.mu);
    serving.accepting = false;
  }
  // Calls under way get the grace period; asked-for calls come back not ok.
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& th : pool) th.join();
  server.reset();
  cqs.clear();

  lock.lock();
  serving_ = false;
  port_ = 0;
  lock.unlock();
  runtime::log::debug("RtService on {} stopped", address);
  return true;
}

void RtServiceImpl::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

int RtServiceImpl::WaitForPort() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return settled_ || stopped_; });
  return stopped_ ? 0 : port_;
}

}  // namespace rt_service
