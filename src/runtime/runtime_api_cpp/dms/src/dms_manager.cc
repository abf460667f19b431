// The device-management manager: start-up role, discovery and polling, the
// status lists gathered from the dies' runtime servers.
#include "dms/dms_manager.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "common/logging.h"
#include "dms/dms_client.h"
#include "dms/dms_server.h"
#include "rt_service/model_fields.h"
#include "rt_service/tcp_probe.h"

namespace hx_rt {

void DMSServerRun() { runtime::dms::DMSManager::Instance()->Run(); }

}  // namespace hx_rt

namespace runtime::dms {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollPeriod{1000};
// A heartbeat stream turns at least once a second while its client sends.
constexpr std::chrono::seconds kHeartbeatShutdownGrace{3};

}  // namespace

std::vector<ZNDevice> SearchLocalDevices() {
  ZNDeviceManager manager;
  manager.searchZNDevices();
  return manager.getZNDevices();
}

VeskInfo VeskFromDevice(const ZNDevice& device) {
  const ZNDeviceInfo ve = device.getVEInfo();
  const ZNDeviceInfo sp = device.getSpInfo();
  const ZNDeviceInfo enc = device.getEncInfo();
  VeskInfo v;
  v.dev_id = device.getHostSortedDeviceID();
  v.board_index = device.getBoardID();
  v.chip_index = device.getChipID() % 3;  // sign of the chip id
  v.engine_id = ve.getIndex();
  v.ip = device.getIPAddr();
  if (v.ip.empty()) v.ip = "0.0.0.0";
  v.status = false;
  v.is_master = device.getIsMaster();
  if (sp.getIndex() >= 0) v.zone_list[Zone::SCPD] = sp.getZone();
  if (ve.getIndex() >= 0) v.zone_list[Zone::AI] = ve.getZone();
  if (enc.getIndex() >= 0) v.zone_list[Zone::CODEC] = enc.getZone();
  return v;
}

std::string DeviceInfoText(const ZNDeviceInfo& info) {
  return fmt::format("ZNDeviceInfo(index={},ddr={},zone={},node={})", static_cast<int>(info.getIndex()),
                     static_cast<int>(info.getDDRId()), info.getZone(), info.getDevNode());
}

std::string DeviceText(const ZNDevice& d) {
  return fmt::format(
      "ZNDevice(\nip: {} ,board: {}, chip: {},device :{}, \nos={},\nAI=[te={},ve={},sysdma={},sp={}]\n"
      "codec=[deca={},decb={},enc={},jpu={}]\npcie=[{},{},{}]\n,sort=[{},{}]other=[{},{}])",
      d.getIPAddr(), static_cast<int>(d.getBoardID()), static_cast<int>(d.getChipID()),
      static_cast<int>(d.getDeviceID()), DeviceInfoText(d.getOSInfo()), DeviceInfoText(d.getTEInfo()),
      DeviceInfoText(d.getVEInfo()), DeviceInfoText(d.getSysdmaInfo()), DeviceInfoText(d.getSpInfo()),
      DeviceInfoText(d.getDecaInfo()), DeviceInfoText(d.getDecbInfo()), DeviceInfoText(d.getEncInfo()),
      DeviceInfoText(d.getJpuInfo()), d.getOuterPCIeNode(), d.getInnerPCIeNode(),
      static_cast<int>(d.getDeviceState()), d.getHostSortedDeviceID(), d.getHostSortedChipID(), d.getProductSN(),
      d.getInterfaceBoardSN());
}

DMSManager* DMSManager::Instance() {
  // Never destroyed: its channels and servers must not be torn down by static
  // destruction, after the gRPC library's own state may be gone. Process exit
  // still shuts it down in order.
  static DMSManager* manager = [] {
    auto* m = new DMSManager();
    std::atexit([] { Instance()->Shutdown(); });
    return m;
  }();
  return manager;
}

DMSManager::DMSManager(DMSSettings settings, DeviceDiscovery discover)
    : heartbeat_service([this] { return GetVeskInfoList(); }, settings.heartbeat_max_streams),
      settings_(std::move(settings)),
      discover_(std::move(discover)) {}

DMSManager::~DMSManager() {
  Shutdown();
  // The servers go before the heartbeat service they carry.
  dms_server.reset();
  heartbeat_server.reset();
}

bool DMSManager::CheckIPStatus(const std::string& ip, const std::string& port) { return rt_service::ProbeTcp(ip, port); }

size_t DMSManager::StartedThreadCount() {
  std::lock_guard<std::mutex> lock(run_mu_);
  return started_threads_;
}

void DMSManager::StartThread(const char* name, std::function<void()> body) {
  // Called with run_mu_ held.
  threads.emplace_back([name, body = std::move(body)] {
    ::prctl(PR_SET_NAME, name);  // cut to the kernel's 15 characters
    body();
  });
  ++started_threads_;
}

void DMSManager::Run() {
  std::unique_lock<std::mutex> lock(run_mu_);
  if (run_started_ || stop.load()) return;
  run_started_ = true;
  server_running = false;
  lock.unlock();
  const bool taken = CheckIPStatus(settings_.listen_address, settings_.dms_server_port);
  // Only a copy of this service may make this one a monitor: any other
  // program on the list port leaves the host without the services.
  const bool served_elsewhere = taken && ListServiceAnswers(settings_.DmsTarget());
  lock.lock();
  if (!stop.load() && taken && !served_elsewhere) {
    serve_error_ = fmt::format("{} is held by a program that does not answer the device-management list service",
                               settings_.DmsTarget());
    runtime::log::debug("{}", serve_error_);
    stop.store(true);
  } else if (!stop.load()) {
    bool serving = true;
    if (served_elsewhere) {
      Notify(fmt::format("another copy serves on {}: this one only monitors", settings_.DmsTarget()));
    } else {
      runtime::log::debug("Create dms server");
      dms_server = std::make_unique<hx_rt::DMSServer>(*this);
      // Both services listen before any thread starts: a process that cannot
      // serve one of them ends instead of running on as a service that isn't.
      std::string error;
      serving = dms_server->Listen(&error) && ListenHeartbeat(&error);
      if (serving) {
        server_running = true;
        StartThread("RpcServerRunning", [server = dms_server.get()] { server->Run(); });
        StartThread("RpcServerHeartbeat", [server = heartbeat_server.get()] { server->Wait(); });
      } else {
        // The caller prints it: logged at debug level only, so that it shows once.
        runtime::log::debug("{}", error);
        serve_error_ = error;
        stop.store(true);
        heartbeat_listener_.Stop();
        if (heartbeat_server) heartbeat_server->Shutdown();
        heartbeat_server.reset();
        dms_server.reset();  // shuts it down and joins its handling thread
      }
    }
    if (serving) StartThread("UpdateServerStatus", [this] { PollLoop(); });
    // The console view and its key reader, only in the terminal's foreground.
    if (serving && ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp()) {
      StartThread("PrintVeskInfo", [this] { PrintLoop(); });
      StartThread("GetKeyPressed", [this] { KeyLoop(); });
    }
  }
  // Run is the only joiner; Shutdown waits for run_finished_.
  std::vector<std::thread> started = std::move(threads);
  threads.clear();
  lock.unlock();
  for (auto& t : started) {
    if (t.joinable()) t.join();
  }
  lock.lock();
  run_finished_ = true;
  run_cv_.notify_all();
}

void DMSManager::Shutdown() {
  if (stop.exchange(true)) return;
  std::unique_lock<std::mutex> lock(run_mu_);
  run_cv_.notify_all();  // wakes the poller's sleep
  if (dms_server) dms_server->Shutdown();
  heartbeat_service.Shotdown();
  // No connection is handed to the heartbeat server once it shuts down.
  heartbeat_listener_.Stop();
  // Streams end at their next turn with a last reply; one whose client sends
  // nothing would hold the shutdown for ever, so it is cancelled after a grace.
  if (heartbeat_server) heartbeat_server->Shutdown(std::chrono::system_clock::now() + kHeartbeatShutdownGrace);
  // Threads Run started are Run's to join; wait until it has.
  run_cv_.wait(lock, [this] { return !run_started_ || run_finished_; });
}

bool DMSManager::ListenHeartbeat(std::string* error) {
  // Called with run_mu_ held. The service's connections come through a
  // listener of our own, so that each memory call names the very connection
  // it came over (rpc_listener/connection_listener.h).
  if (!heartbeat_listener_.Listen(settings_.listen_address, settings_.heartbeat_server_port, error)) return false;
  // A registered stream's connection never gives way, and its boards take
  // descriptors beside it: more streams than the descriptors leave room for
  // could hold every place and keep every newcomer out, or leave the
  // process without descriptors for its own files. The places are known
  // once the first listener listened, the boards a stream opens once the
  // devices are found: found now, before any stream (the poll thread, which
  // alone changes the maps later, has not started).
  {
    std::unique_lock<std::shared_mutex> info(info_lock);
    if (ip_map.empty()) UpdateVeskInfo(DMSIpInfo());
  }
  const DMSHeartbeatServer::Fitted fitted = heartbeat_service.FitToDescriptors();
  if (fitted.configured != 0) {
    runtime::log::error("dms/heartbeat_max_streams {} is more than the {} streams that the {} connection places "
                        "of this process's descriptors leave room for (each stream holds {} descriptors of its "
                        "own beside its connection): at most {} are served, and {} connection places stay beside "
                        "their descriptors",
                        fitted.configured, heartbeat_service.MaxStreams(), fitted.places, fitted.beside,
                        heartbeat_service.MaxStreams(), fitted.connections);
  }
  heartbeat_server = zn::rpc::StartPortlessServer(&heartbeat_service);
  if (!heartbeat_server) {
    *error = "cannot start the heartbeat server";
    return false;
  }
  heartbeat_listener_.Serve(heartbeat_server.get());
  return true;
}

void DMSManager::SetNotice(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> lock(run_mu_);
  notice_ = std::move(notice);
}

void DMSManager::Notify(const std::string& line) {
  // Called with run_mu_ held.
  runtime::log::debug("{}", line);
  if (notice_) notice_(line);
}

std::string DMSManager::ServeError() {
  std::lock_guard<std::mutex> lock(run_mu_);
  return serve_error_;
}

void DMSManager::PollLoop() {
  while (!stop.load()) {
    const auto start = Clock::now();
    UpdateServerStatus();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed.count() > 999) continue;
    std::unique_lock<std::mutex> lock(run_mu_);
    run_cv_.wait_for(lock, kPollPeriod - elapsed, [this] { return stop.load(); });
  }
}

void DMSManager::UpdateVeskInfo(const DMSIpInfo& ip_info) {
  // Called with info_lock held exclusively.
  if (!vesk_map.empty()) {
    for (auto& [id, v] : vesk_map) {
      if (v.ip == ip_info.ip) v.status = ip_info.status;
    }
  } else {
    for (const ZNDevice& device : discover_()) {
      runtime::log::debug("ZN device :{}", DeviceText(device));
      VeskInfo v = VeskFromDevice(device);
      const std::string ip = v.ip;
      DMSIpInfo& server = ip_map[ip];
      server.ip = ip;
      server.board = std::to_string(v.board_index);
      server.chip = std::to_string(v.chip_index);
      server.status = false;
      server.stub = std::make_shared<rt_service::RpcClient>(ip + ":" + settings_.rt_server_port, kRuntimeCallDeadline);
      vesk_map[static_cast<unsigned long>(v.dev_id)] = std::move(v);
    }
  }
  runtime::log::debug("Update vesk info  {} && ip({},{})", vesk_map, ip_info.ip, ip_info.status);
}

void DMSManager::UpdateServerStatus() {
  // Only this thread changes the maps, so it reads them without the lock.
  if (ip_map.empty()) {
    std::unique_lock<std::shared_mutex> lock(info_lock);
    UpdateVeskInfo(DMSIpInfo());
  }
  for (auto& [ip, entry] : ip_map) {
    if (stop.load()) return;
    const bool reachable = CheckIPStatus(ip, settings_.rt_server_port);
    if (reachable != entry.status) {
      std::unique_lock<std::shared_mutex> lock(info_lock);
      entry.status = reachable;
      UpdateVeskInfo(entry);
    }
  }
}

std::map<unsigned long, VeskInfo> DMSManager::GetVeskInfoMap() {
  std::shared_lock<std::shared_mutex> lock(info_lock);
  return vesk_map;
}

bool DMSManager::FindServer(const std::string& ip, std::shared_ptr<rt_service::RpcClient>* stub, bool* up) {
  std::shared_lock<std::shared_mutex> lock(info_lock);
  const auto it = ip_map.find(ip);
  if (it == ip_map.end()) return false;
  *stub = it->second.stub;
  *up = it->second.status;
  return true;
}

std::vector<VeskInfo> DMSManager::GetVeskInfoList() {
  std::vector<VeskInfo> list;
  for (auto& [id, v] : GetVeskInfoMap()) list.push_back(std::move(v));
  runtime::log::debug("Vesk info : {}", list);
  return list;
}

std::vector<DeviceInfo> DMSManager::GetDeviceInfoList() {
  std::vector<DeviceInfo> list;
  for (const VeskInfo& v : GetVeskInfoList()) {
    if (v.engine_id < 0) continue;
    DeviceInfo down;
    down.dev_id = v.dev_id;
    down.zone_id = v.engine_id;
    const auto ai = v.zone_list.find(Zone::AI);
    if (ai != v.zone_list.end()) down.zone_name = ai->second;

    std::shared_ptr<rt_service::RpcClient> stub;
    bool up = false;
    if (!FindServer(v.ip, &stub, &up)) continue;
    if (!up) {
      list.push_back(down);
      continue;
    }
    if (!stub) continue;

    DeviceInfo row = down;
    rt_service::RtsGetMemInfoRequest mem_req;
    mem_req.set_dev_id(v.engine_id);
    rt_service::RtsGetMemInfoReply mem;
    rt_service::RtsGetUtilRateRequest util_req;
    util_req.set_dev_id(v.engine_id);
    rt_service::RtsGetUtilRateReply util;
    rt_service::RtsGetTaskCountRequest task_req;
    task_req.set_dev_id(v.engine_id);
    rt_service::RtsGetTaskCountReply task;
    rt_service::RtsGetOsInfoRequest os_req;
    os_req.set_dev_id(v.engine_id);
    os_req.set_query(3);
    rt_service::RtsGetOsInfoReply os;
    // The first failing call gives the down record; later calls are not made.
    if (!stub->GetMemInfo(mem_req, mem) || !stub->GetUtilRate(util_req, util) ||
        !stub->GetTaskCount(task_req, task) || !stub->GetOsInfo(os_req, os)) {
      list.push_back(down);
      continue;
    }
    row.status = true;
    row.mem_total = mem.total();
    row.mem_inuse = mem.total() - mem.free();
    row.te_util_rate = util.te_rate();
    row.ve_util_rate = util.ve_rate();
    row.task_count = static_cast<int32_t>(task.task_count());
    row.os_total = os.os_info().mem_total();
    row.os_use = os.os_info().mem_used();
    row.cpu_util_rate = os.os_info().cpu_rate();
    list.push_back(row);
  }
  runtime::log::debug("Device info : {}", list);
  return list;
}

namespace {

struct UpServer {
  std::string ip;
  std::string board;
  std::string chip;
  std::shared_ptr<rt_service::RpcClient> stub;
};

}  // namespace

// The reachable dies in address order, copied under the shared lock.
static std::vector<UpServer> UpServers(std::shared_mutex& lock_, const std::map<std::string, DMSIpInfo>& ip_map) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  std::vector<UpServer> up;
  for (const auto& [ip, entry] : ip_map) {
    if (entry.status && entry.stub) up.push_back({ip, entry.board, entry.chip, entry.stub});
  }
  return up;
}

std::vector<SensorInfo> DMSManager::GetSensorInfoList() {
  std::vector<SensorInfo> list;
  for (const UpServer& server : UpServers(info_lock, ip_map)) {
    rt_service::RtsGetDevInfoReply reply;
    if (!server.stub->GetDevInfo(rt_service::RtsGetDevInfoRequest(), reply)) continue;
    SensorInfo info;
    info.board_id = std::stoi(server.board);
    info.chip_id = std::stoi(server.chip);
    info.ip = server.ip;
    for (const auto& h : reply.hwmon_info()) info.sensor[h.name()] = h.value();  // the later value of a name wins
    list.push_back(std::move(info));
  }
  runtime::log::debug("Sensor info : {}", list);
  return list;
}

std::vector<ModelInfo> DMSManager::GetModelInfoList() {
  std::vector<ModelInfo> list;
  for (const UpServer& server : UpServers(info_lock, ip_map)) {
    rt_service::RtsGetModelListInfoReply reply;
    if (!server.stub->GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), reply)) continue;
    std::map<int64_t, uint64_t> dev_of_engine;  // device index on the die -> dev_id
    for (const auto& [id, v] : GetVeskInfoMap()) {
      if (v.ip == server.ip) dev_of_engine[v.engine_id] = static_cast<uint64_t>(v.dev_id);
    }
    for (const auto& m : reply.model_info()) {
      const auto dev = dev_of_engine.find(static_cast<int64_t>(m.dev_id()));
      if (m.dev_id() > static_cast<uint64_t>(INT64_MAX) || dev == dev_of_engine.end()) continue;
      ModelInfo info;
      rt_service::CopyModelFigures(m, &info);
      info.dev_id = dev->second;
      runtime::log::debug("Model info : {} , rep info : {} {} ", info, m.model_id(), info.model_name_list);
      list.push_back(std::move(info));
    }
  }
  return list;
}

std::vector<ProgramInfo> DMSManager::GetProgramInfoList() { return heartbeat_service.GetProgramInfoList(); }

}  // namespace runtime::dms
