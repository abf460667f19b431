// The status console's side of the runtime servers: one RtService stub per
// configured server address with its reachability, the accelerator devices of
// this machine, the three status queries and their slot tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config.h"
#include "rt_service.grpc.pb.h"
#include "zndevice.h"

namespace znss {

// One table cell. The query formatting never stores a boolean.
using Cell = std::variant<std::string, bool, int32_t, double, uint64_t>;
// Slot to its cells, one per row in row order.
using SlotTable = std::map<slots, std::vector<Cell>>;

struct DeviceInfo {
  bool status = false;
  std::string name;
  std::string ip;
  int32_t device_id = -1;
  int32_t device_index = -1;
  int32_t chip_id = -1;
  int32_t board_id = -1;
  std::string ve_index = "None";
  std::string zone = "None";
  uint64_t ai_used = 0;   // bytes
  uint64_t ai_total = 0;  // bytes
  uint64_t os_used = 0;   // bytes
  uint64_t os_total = 0;  // bytes
  uint64_t task_count = 0;
  double te_util = 0.0;  // fraction, 1.0 = 100 %
  double ve_util = 0.0;
  double cpu_util = 0.0;
};

struct ModelInfo {
  std::vector<std::string> model_name_list;
  uint64_t model_id = 0;
  uint32_t model_reuse = 0;
  uint64_t infer_request_count = 0;
  uint64_t infer_reply_count = 0;
  double fps = 0.0;
  uint64_t avg_time = 0;  // ms
  uint64_t min_time = 0;
  uint64_t max_time = 0;
  uint64_t device_id = 0;  // host-sorted id
  std::string name;
  std::string ip;
};

struct SensorInfo {
  std::string name;
  std::string ip;
  std::map<std::string, double> sensor;
};

class RpcClient {
 public:
  struct Handle {
    std::shared_ptr<rt_service::RtService::Stub> stub;
    std::string name;
    std::atomic<bool> connected{false};
  };

  // Discovers the local devices, runs one update pass, starts the updater.
  RpcClient();
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // One pass: a reachable server keeps its handle, any other gets a fresh
  // channel and stub.
  void updateDeviceInfo();
  static int checkIpStatus(const std::string& ip, const std::string& port);

  std::vector<DeviceInfo> get_device_info();
  std::vector<ModelInfo> get_model_info();
  std::vector<SensorInfo> get_sensor_info();

  // The handles as the queries see them (a copy taken under the lock).
  std::map<std::string, std::shared_ptr<Handle>> Handles();
  // Server queries (one device's figures, a model list, a sensor list) that
  // got their reply so far. A server that accepts connections but never
  // replies, replies with something else than the service or too late passes
  // the reachability probe; only a reply shows that it serves.
  uint64_t AnsweredQueries() const { return answered_.load(); }

 private:
  std::map<std::string, std::shared_ptr<Handle>> handles;
  std::shared_mutex handles_lock;
  std::map<std::string, std::vector<ZNDevice>> local_devices;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered_{0};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
};

SlotTable format_to_records(const std::vector<DeviceInfo>& devices);
SlotTable format_to_records(const std::vector<ModelInfo>& models);
SlotTable format_to_records(const std::vector<SensorInfo>& sensors);

}  // namespace znss
