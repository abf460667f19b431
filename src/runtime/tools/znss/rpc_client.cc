/*
 * Asks the configured runtime servers for device, model and sensor figures over gRPC and turns the
 * replies into tables of cells by slot. The constructor lists the local devices, makes one handle
 * per server address and starts a thread that probes the servers about once a second. The get_
 * methods work on a copy of the handle map and call the servers last seen up; format_to_records
 * then makes the columns that the console draws. handles_lock guards the map, while local_devices
 * is filled before the thread starts and is read without a lock.
 */
#include "rpc_client.h"

#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/logging.h"
#include "rt_service/model_fields.h"
#include "rt_service/tcp_probe.h"

namespace znss {

namespace {

using Clock = std::chrono::steady_clock;

template <typename... Args>
void LogWarn(runtime::log::LogFmt<runtime::log::Level::warn> f, Args&&... args) {
  runtime::log::detail::LogDirect(f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(runtime::log::LogFmt<runtime::log::Level::info> f, Args&&... args) {
  runtime::log::detail::LogDirect(f, std::forward<Args>(args)...);
}

// Every remote call gets its own context with a 3 s deadline.
std::unique_ptr<grpc::ClientContext> CallContext() {
  // A ClientContext serves a single call and cannot be reused. Callers pass it as a temporary,
  // which lives until the blocking call has returned.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  return ctx;
}

bool CallOk(const grpc::Status& status) {
  if (status.ok()) return true;
  runtime::log::debug("RPC:{}", status.error_message());
  return false;
}

// The four calls of one device; a failed GetOsInfo alone reads as zeros.
bool QueryDevice(DeviceInfo& info, rt_service::RtService::Stub* stub) {
  if (stub == nullptr) {
    runtime::log::error("stub is nullptr");
    return false;
  }
  {
    rt_service::RtsGetMemInfoRequest req;
    rt_service::RtsGetMemInfoReply rep;
    req.set_dev_id(info.device_index);
    // A failure from here on leaves info partly filled; the caller drops it and adds a
    // Replacement.
    if (!CallOk(stub->GetMemInfo(CallContext().get(), req, &rep))) return false;
    info.ai_total = rep.total();
    info.ai_used = rep.total() - rep.free();
  }
  {
    rt_service::RtsGetUtilRateRequest req;
    rt_service::RtsGetUtilRateReply rep;
    req.set_dev_id(info.device_index);
    if (!CallOk(stub->GetUtilRate(CallContext().get(), req, &rep))) return false;
    info.te_util = rep.te_rate();
    info.ve_util = rep.ve_rate();
  }
  {
    rt_service::RtsGetTaskCountRequest req;
    rt_service::RtsGetTaskCountReply rep;
    req.set_dev_id(info.device_index);
    if (!CallOk(stub->GetTaskCount(CallContext().get(), req, &rep))) return false;
    info.task_count = rep.task_count();
  }
  {
    rt_service::RtsGetOsInfoRequest req;
    rt_service::RtsGetOsInfoReply rep;
    req.set_dev_id(info.device_index);
    req.set_query(3);
    // Clearing drops whatever the failed call left in the reply, so the lines below read zeros and
    // the device still counts as answered.
    if (!CallOk(stub->GetOsInfo(CallContext().get(), req, &rep))) rep.Clear();
    info.os_total = rep.os_info().mem_total();
    info.os_used = rep.os_info().mem_used();
    info.cpu_util = rep.os_info().cpu_rate();
  }
  return true;
}

// Stands in for a device whose query failed: the address is kept, and all else has DeviceInfo's
// defaults, status and ids included.
DeviceInfo Replacement(const std::string& ip) {
  DeviceInfo r;
  r.ip = ip;
  return r;
}

}  // namespace

RpcClient::RpcClient() {
  {
    ZNDeviceManager manager;
    manager.searchZNDevices();
    for (const auto& dev : manager.getZNDevices()) {
      std::string ip = dev.getIPAddr();
      // Lookups compare the address text, so a device without an address matches only a server
      // configured as 0.0.0.0.
      if (ip.empty()) ip = "0.0.0.0";
      local_devices[ip].push_back(dev);
    }
    updateDeviceInfo();
    threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "UpdateDeviceInfo");
      while (!stop.load()) {
        const auto start = Clock::now();
        updateDeviceInfo();
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // A pass of 300 ms leaves 700 ms to wait; one of 1200 ms gives -200, and the next pass
        // starts at once.
        const auto left = std::chrono::milliseconds(1000 - spent);
        if (left.count() <= 0) continue;
        // Waits the rest of the second, cut short by the destructor.
        std::unique_lock<std::mutex> lock(stop_mu_);
        stop_cv_.wait_for(lock, left, [this] { return stop.load(); });
      }
    });
  }
}

RpcClient::~RpcClient() {
  {
    // Setting stop under the lock keeps the notification from falling between the thread's test
    // and its wait. The joins have to finish before the members that the thread uses are
    // destroyed; a probe pass under way is not cut short.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop = true;
  }
  stop_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

int RpcClient::checkIpStatus(const std::string& ip, const std::string& port) {
  return rt_service::ProbeTcp(ip, port) ? 1 : 0;
}

// Keeps a handle whose server is up, and puts a new handle with a new channel in place of one that
// is missing or down. A known server that is down is therefore probed twice per pass.
void RpcClient::updateDeviceInfo() {
  const Config& config = Config::get();
  const std::string port = config.port;
  for (const auto& [name, ip] : config.ip_maps) {
    {
      // This shared lock has to end before the unique one below: std::shared_mutex cannot be
      // upgraded, and the thread would wait for itself.
      std::shared_lock<std::shared_mutex> lock(handles_lock);
      const auto it = handles.find(ip);
      if (it != handles.end() && it->second) {
        const bool up = checkIpStatus(ip, port) == 1;
        it->second->connected = up;
        if (up) continue;
        LogInfo("{}({}) connection is interrupted", name, ip);
      }
    }
    auto handle = std::make_shared<Handle>();
    handle->connected = checkIpStatus(ip, port) == 1;
    handle->name = name;
    handle->stub = std::make_shared<rt_service::RtService::Stub>(
        grpc::CreateChannel(ip + ":" + port, grpc::InsecureChannelCredentials()));
    std::unique_lock<std::shared_mutex> lock(handles_lock);
    handles[ip] = std::move(handle);
  }
}

// Returns a copy so that calls of up to 3 s run without the lock. The updater can replace entries
// meanwhile, and the shared_ptr keeps an old handle alive.
std::map<std::string, std::shared_ptr<RpcClient::Handle>> RpcClient::Handles() {
  std::shared_lock<std::shared_mutex> lock(handles_lock);
  return handles;
}

std::vector<DeviceInfo> RpcClient::get_device_info() {
  std::vector<DeviceInfo> out;
  for (const auto& [ip, handle] : Handles()) {
    DeviceInfo rec;
    rec.status = handle->connected.load();
    rec.name = handle->name;
    rec.ip = ip;
    // Adds one row either way, so a device that fails does not vanish from the list; only a
    // success raises answered_.
    auto query = [&](DeviceInfo& r) {
      if (QueryDevice(r, handle->stub.get())) {
        ++answered_;
        out.push_back(r);
      } else {
        LogWarn("Failed to request device({}:{}) info", ip, r.device_id);
        out.push_back(Replacement(ip));
      }
    };
    const auto local = local_devices.find(ip);
    // With the server down, or no local devices under its address, two devices with ids 0 and 1
    // are assumed.
    if (!rec.status || local == local_devices.end()) {
      for (int i = 0; i < 2; ++i) {
        rec.device_id = rec.device_index = i;
        rec.ve_index = std::to_string(i);
        rec.zone = i == 0 ? "AI2" : "AI1";
        if (!rec.status) {
          out.push_back(rec);
        } else {
          // rec serves both rounds. No figures carry over, because a success overwrites them all
          // and a failure adds a Replacement instead.
          query(rec);
        }
      }
      continue;
    }
    for (const auto& dev : local->second) {
      DeviceInfo r = rec;  // a device without vector engine keeps "None"
      r.device_id = dev.getHostSortedDeviceID();
      // This index goes into the requests, while device_id is what the configured device set is
      // tested against.
      r.device_index = dev.getDeviceID();
      r.chip_id = dev.getChipID();
      r.board_id = dev.getBoardID();
      const ZNDeviceInfo ve = dev.getVEInfo();
      if (ve.getIndex() >= 0) {
        r.ve_index = std::to_string(static_cast<int>(ve.getIndex()));
        r.zone = ve.getZone();
      }
      query(r);
    }
  }
  return out;
}

std::vector<ModelInfo> RpcClient::get_model_info() {
  std::vector<ModelInfo> out;
  for (const auto& [ip, handle] : Handles()) {
    if (!handle->connected.load() || !handle->stub) continue;
    rt_service::RtsGetModelListInfoRequest req;
    rt_service::RtsGetModelListInfoReply rep;
    if (!CallOk(handle->stub->GetModelListInfo(CallContext().get(), req, &rep))) continue;
    ++answered_;
    std::map<uint64_t, uint64_t> index_to_id;
    const auto local = local_devices.find(ip);
    if (local == local_devices.end()) {
      index_to_id = {{0, 0}, {1, 1}};
    } else {
      for (const auto& dev : local->second) {
        index_to_id[static_cast<uint64_t>(static_cast<int64_t>(dev.getDeviceID()))] =
            static_cast<uint64_t>(static_cast<int64_t>(dev.getHostSortedDeviceID()));
      }
    }
    for (const auto& m : rep.model_info()) {
      const auto dev = index_to_id.find(m.dev_id());
      // Reported ids become host sorted ones: if local device 1 has host id 3, a model on dev_id 1
      // gets device_id 3. A model whose id is not in the map is left out.
      if (dev == index_to_id.end()) continue;
      ModelInfo info;
      rt_service::CopyModelFigures(m, &info);
      info.device_id = dev->second;
      info.name = handle->name;
      info.ip = ip;
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::vector<SensorInfo> RpcClient::get_sensor_info() {
  std::vector<SensorInfo> out;
  for (const auto& [ip, handle] : Handles()) {
    if (!handle->connected.load() || !handle->stub) continue;
    rt_service::RtsGetDevInfoRequest req;
    rt_service::RtsGetDevInfoReply rep;
    if (!CallOk(handle->stub->GetDevInfo(CallContext().get(), req, &rep))) continue;
    ++answered_;
    SensorInfo info;
    info.name = handle->name;
    info.ip = ip;
    // One record covers the whole server; if a sensor name comes twice, the later value stays.
    for (const auto& s : rep.hwmon_info()) info.sensor[s.name()] = s.value();
    out.push_back(std::move(info));
  }
  return out;
}

// Each record kept adds one cell to every slot used here, so an index means the same record in
// each column. A new slot has to be filled for each record too, or its cells would shift against
// the rest.
SlotTable format_to_records(const std::vector<DeviceInfo>& devices) {
  const Config& config = Config::get();
  SlotTable t;
  for (const auto& d : devices) {
    if (config.device_set.count(static_cast<uint64_t>(static_cast<int64_t>(d.device_id))) == 0) continue;
    t[status].push_back(std::string(d.status ? "Activate" : "Down"));
    t[name].push_back(d.name);
    t[ip].push_back(d.ip);
    t[port].push_back(config.port);
    t[device_id].push_back(d.device_id);
    t[device_index].push_back(d.device_index);
    t[chip_id].push_back(d.chip_id);
    t[board_id].push_back(d.board_id);
    t[ve_index].push_back(d.ve_index);
    t[zone].push_back(d.zone);
    t[ai_used].push_back(d.ai_used);
    t[ai_total].push_back(d.ai_total);
    t[os_used].push_back(d.os_used);
    t[os_total].push_back(d.os_total);
    t[task_count].push_back(d.task_count);
    t[te_util].push_back(d.te_util);
    t[ve_util].push_back(d.ve_util);
    t[cpu_util].push_back(d.cpu_util);
  }
  return t;
}

SlotTable format_to_records(const std::vector<ModelInfo>& models) {
  struct TmpRecord {
    double fps = 0.0;
    uint64_t infer_request_count = 0;
    uint64_t infer_reply_count = 0;
    std::string name;
    std::string ip;
  };
  // The largest key sorts last in the map, so the grand total is appended last, and the console,
  // which draws from the last row up, shows it first.
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const Config& config = Config::get();
  SlotTable t;
  std::map<uint64_t, TmpRecord> totals;
  for (const auto& m : models) {
    if (config.device_set.count(m.device_id) == 0) continue;
    // Each model counts twice, for its device and for the grand total. With 10 and 15 fps on
    // device 0 and 5 on device 1, the totals are 25, 5 and 30. Name and address are those of the
    // last model added.
    for (uint64_t key : {m.device_id, kAll}) {
      TmpRecord& total = totals[key];
      total.fps += m.fps;
      total.infer_request_count += m.infer_request_count;
      total.infer_reply_count += m.infer_reply_count;
      total.name = m.name;
      total.ip = m.ip;
    }
    t[port].push_back(config.port);
    t[name].push_back(m.name);
    t[ip].push_back(m.ip);
    t[model_id].push_back(m.model_id);
    t[model_device].push_back(m.device_id);
    t[model_name].push_back(runtime::log::detail::to_string(m.model_name_list));
    t[model_use].push_back(static_cast<uint64_t>(m.model_reuse));
    t[avg_ms].push_back(m.avg_time);
    t[min_ms].push_back(m.min_time);
    t[max_ms].push_back(m.max_time);
    t[fps].push_back(m.fps < 0.0 ? 0.0 : m.fps);
    t[infer_req].push_back(m.infer_request_count);
    t[infer_done].push_back(m.infer_reply_count);
    t[task_count].push_back(m.infer_request_count - m.infer_reply_count);  // wraps modulo 2^64
  }
  for (const auto& [key, total] : totals) {
    // Columns without a total still need a cell here, or they would be shorter than the others.
    // RenderCell passes the text through.
    const std::string none = "None";
    t[port].push_back(config.port);
    t[name].push_back(total.name);
    t[ip].push_back(total.ip);
    t[model_id].push_back(none);
    t[model_name].push_back(none);
    t[avg_ms].push_back(none);
    t[min_ms].push_back(none);
    t[max_ms].push_back(none);
    t[model_device].push_back(key == kAll ? std::string("All") : std::to_string(key));
    t[model_use].push_back(std::string("ALL"));
    t[fps].push_back(total.fps < 0.0 ? 0.0 : total.fps);
    t[infer_req].push_back(total.infer_request_count);
    t[infer_done].push_back(total.infer_reply_count);
    t[task_count].push_back(total.infer_request_count - total.infer_reply_count);
  }
  return t;
}

SlotTable format_to_records(const std::vector<SensorInfo>& sensors) {
  // Pairs the name that a server reports with its slot. A reported sensor that is not listed here
  // does not reach the table.
  static const std::pair<const char*, slots> kSensors[] = {
      {"AI0", ai0},   {"AI1", ai1},   {"CPU0", cpu0}, {"CPU1", cpu1},   {"CPU2", cpu2},
      {"Board", board}, {"CURR", curr}, {"DDR0", ddr0}, {"DDR1", ddr1}, {"DDR2", ddr2},
      {"POWER", power}, {"SP0", spo0},  {"VIN", vin},   {"VOUT", vout}};
  const Config& config = Config::get();
  SlotTable t;
  for (const auto& s : sensors) {
    t[name].push_back(s.name);
    t[ip].push_back(s.ip);
    t[port].push_back(config.port);
    for (const auto& [sensor, slot] : kSensors) {
      const auto it = s.sensor.find(sensor);
      if (it == s.sensor.end()) {
        // A sensor that the server did not report still takes a cell, which keeps the columns
        // aligned.
        t[slot].push_back(std::string("NULL"));
      } else {
        t[slot].push_back(it->second);
      }
    }
  }
  return t;
}

}  // namespace znss
