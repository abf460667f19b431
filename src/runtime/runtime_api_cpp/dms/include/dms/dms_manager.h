// The device-management service's owner: decides at start-up whether this
// process serves the list and heartbeat services or only monitors the one that
// does, finds the host's devices once, probes every die's runtime server once a
// second, and gathers the device, vesk, sensor, model and program lists.
//
// Threads of a serving process: the caller of Run (joins the others),
// "RpcServerRunning" (the list service and its completion-queue thread),
// "RpcServerHeartbeat" (the heartbeat service), each service's accepting
// thread (rpc_listener/connection_listener.h), "UpdateServerStatus" (the
// poller), and in the terminal's foreground "PrintVeskInfo" and
// "GetKeyPressed" (the console view, dms/console_view.h). A monitoring process
// runs the poller (and the console view) only. Lock order: the
// heartbeat service's tag_lock before info_lock; runtime-server calls run
// without any lock, on stubs copied under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "dms/dms_records.h"
#include "dms/dms_settings.h"
#include "dms/heartbeat_server.h"
#include "rpc_listener/connection_listener.h"
#include "rt_service/rpc_client.h"
#include "zndevice.h"

namespace hx_rt {
class DMSServer;
// Runs the process-wide manager; returns when all its threads have ended.
void DMSServerRun();
}  // namespace hx_rt

namespace runtime::dms {

// One die's runtime server, keyed by its address.
struct DMSIpInfo {
  std::string ip;
  std::string board;  // decimal board index
  std::string chip;   // decimal chip index
  std::shared_ptr<rt_service::RpcClient> stub;  // empty until discovery made it
  bool status = false;  // reachable
};

// The devices of the host. The default searches this machine (libzndevice);
// tests give device records of their own.
using DeviceDiscovery = std::function<std::vector<ZNDevice>()>;
std::vector<ZNDevice> SearchLocalDevices();

// The device's record as the manager files it: host-sorted id, chip index
// modulo 3 (sign of the id), the VE index as engine, zones of the SP, VE and
// encoder entries whose index is not negative, an empty address as "0.0.0.0",
// status false.
VeskInfo VeskFromDevice(const ZNDevice& device);

// "ZNDeviceInfo(index=..,ddr=..,zone=..,node=..)" and the multi-line device
// text of the discovery log.
std::string DeviceInfoText(const ZNDeviceInfo& info);
std::string DeviceText(const ZNDevice& device);

// Each runtime-server call waits at most this long.
constexpr std::chrono::seconds kRuntimeCallDeadline{3};

class DMSManager {
 public:
  // The process-wide manager, with the configured settings and the local search.
  static DMSManager* Instance();

  explicit DMSManager(DMSSettings settings = ConfiguredDMSSettings(),
                      DeviceDiscovery discover = &SearchLocalDevices);
  ~DMSManager();  // Shutdown first
  DMSManager(const DMSManager&) = delete;
  DMSManager& operator=(const DMSManager&) = delete;

  // Serves (nothing accepts on the list service's address yet) or monitors
  // (a copy of this service answers there), and returns when every started
  // thread has been joined, after Shutdown. A manager runs once; a Shutdown
  // before Run makes Run return at once.
  void Run();
  // Stops the servers and the loops and waits until Run has joined its
  // threads; a second call returns at once.
  void Shutdown();

  // True when a TCP connection to ip:port is accepted within one second.
  static bool CheckIPStatus(const std::string& ip, const std::string& port);

  // One discovery (while nothing was found) or status change for the IP.
  void UpdateVeskInfo(const DMSIpInfo& ip_info);
  // One polling pass: discovery while nothing is known, then one probe per die.
  void UpdateServerStatus();

  std::map<unsigned long, VeskInfo> GetVeskInfoMap();
  std::vector<VeskInfo> GetVeskInfoList();
  std::vector<DeviceInfo> GetDeviceInfoList();
  std::vector<SensorInfo> GetSensorInfoList();
  std::vector<ModelInfo> GetModelInfoList();
  std::vector<ProgramInfo> GetProgramInfoList();

  // Draws one frame of the console view on standard error (console_view.cc).
  void PrintVeskInfo();

  // Why Run could neither serve nor monitor (one line naming the address):
  // another program listens on the list port but does not answer the list
  // service, or nothing answered there but the list or the heartbeat port
  // cannot be listened on (another program holds it); empty otherwise. Run
  // then returns at once, having started nothing.
  std::string ServeError();
  // Where Run tells, in one line, that it only monitors because another copy
  // serves the list port (for the program to print); otherwise the line is
  // only logged at debug level. Set before Run.
  void SetNotice(std::function<void(const std::string&)> notice);
  // True once Run has created the servers in this process.
  bool ServerRunning() const { return server_running.load(); }
  // Threads Run has started so far.
  size_t StartedThreadCount();
  const DMSSettings& Settings() const { return settings_; }
  DMSHeartbeatServer& HeartbeatService() { return heartbeat_service; }

 private:
  void StartThread(const char* name, std::function<void()> body);
  // Listens on the heartbeat port and starts the heartbeat server fed by it;
  // false with one line in *error when it cannot.
  bool ListenHeartbeat(std::string* error);
  void PollLoop();
  // The console view's threads (console_view.cc).
  void PrintLoop();
  void KeyLoop();
  // One line for the notice of SetNotice.
  void Notify(const std::string& line);
  // Sleeps for period or until stop is set.
  void SleepUnlessStopped(std::chrono::milliseconds period);
  // ip_map entry of ip copied under info_lock shared; false when absent.
  bool FindServer(const std::string& ip, std::shared_ptr<rt_service::RpcClient>* stub, bool* up);

  std::map<unsigned long, VeskInfo> vesk_map;
  std::map<std::string, DMSIpInfo> ip_map;
  std::vector<std::thread> threads;
  std::shared_mutex info_lock;
  std::atomic<bool> stop{false};
  std::unique_ptr<hx_rt::DMSServer> dms_server;
  std::unique_ptr<grpc::Server> heartbeat_server;
  DMSHeartbeatServer heartbeat_service;
  std::atomic<bool> server_running{false};
  zn::rpc::ConnectionListener heartbeat_listener_;  // feeds heartbeat_server

  const DMSSettings settings_;
  const DeviceDiscovery discover_;
  // Guards threads, dms_server, heartbeat_server and the run state below.
  std::mutex run_mu_;
  std::condition_variable run_cv_;  // stop set, Run finished
  bool run_started_ = false;
  bool run_finished_ = false;
  size_t started_threads_ = 0;
  std::string serve_error_;
  std::function<void(const std::string&)> notice_;
};

}  // namespace runtime::dms
