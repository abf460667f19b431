// Devices of the die as the runtime sees them: which ids exist, their memory
// zone, runs in flight in this process and the utilisation of their engines;
// and the registry of loaded models for the status report.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "internal.h"
#include "rtgraph/rt_hw_layers.h"
#include "runtime_rts_server/rts_service.h"

namespace hx_rt {

namespace {

// Highest device id probed; the device-memory manager serves ids 0..1 today.
constexpr int kMaxProbedDevice = 7;

// Runs of this process on one device, and whether a model of this process
// started the device's engines. Streams of one model start and finish runs
// all the time: each start or finish is one atomic step on one word.
struct alignas(64) Activity {
  // Queued runs in the high half, running ones in the low half: a run moves
  // from queued to running in one step, so the task count never skips it.
  std::atomic<uint64_t> counts{0};
  // Set once the local runtime service has started the device's engines:
  // only then has it a figure to read, and a process that starts no engines
  // never makes the service just to be told 0.
  std::atomic<bool> engines_started{false};
};

constexpr uint64_t kOneQueued = uint64_t{1} << 32;
constexpr uint64_t kRunningMask = kOneQueued - 1;

Activity& ActivityOf(int dev) {
  static Activity probed[kMaxProbedDevice + 1];
  if (dev >= 0 && dev <= kMaxProbedDevice) return probed[dev];
  // Ids the probe never hands out: kept apart, nodes never move.
  static std::mutex others_mu;
  static std::map<int, Activity> others;
  std::lock_guard<std::mutex> lock(others_mu);
  return others[dev];
}

bool DevicePresent(int id) {
  void* handle = nullptr;
  return id >= 0 && HXGetResource(static_cast<unsigned int>(id), &handle) == HX_DEVMEM_SUCCESS &&
         handle != nullptr;
}

bool ZoneInfo(int id, HXMemDdrInfo_* info, std::string* zone_name) {
  char zone[32] = {};
  if (id < 0 || HXGetZoneName(static_cast<unsigned int>(id), zone) != HX_DEVMEM_SUCCESS) return false;
  std::memset(info, 0, sizeof *info);
  if (HXGetDevInfoByZoneName(static_cast<unsigned int>(id), info, zone) != HX_DEVMEM_SUCCESS) return false;
  if (zone_name) zone_name->assign(zone, strnlen(zone, sizeof zone));
  return true;
}

}  // namespace

void DeviceRunQueued(int dev) { ActivityOf(dev).counts.fetch_add(kOneQueued, std::memory_order_relaxed); }

void DeviceRunStarted(int dev, bool from_queue) {
  // One more running, one fewer queued (if it was).
  const uint64_t step = from_queue ? 1 - kOneQueued : 1;  // modulo 2^64
  ActivityOf(dev).counts.fetch_add(step, std::memory_order_relaxed);
}

void DeviceRunFinished(int dev) { ActivityOf(dev).counts.fetch_sub(1, std::memory_order_relaxed); }

int DeviceTaskCount(int dev) {
  const uint64_t c = ActivityOf(dev).counts.load(std::memory_order_relaxed);
  return static_cast<int>((c >> 32) + (c & kRunningMask));
}

void DeviceEnginesStarted(int dev) { ActivityOf(dev).engines_started.store(true, std::memory_order_release); }

// ---- Device -------------------------------------------------------------------------

Device::~Device() = default;

DeviceImpl::DeviceImpl(int id) : id_(id) {}
DeviceImpl::~DeviceImpl() = default;
int DeviceImpl::DevId() { return id_; }
int DeviceImpl::TaskCount() { return DeviceTaskCount(id_); }

std::pair<float, float> DeviceImpl::UtilizationRate() {
  // Each engine's own figure from the local runtime service: its busy time
  // over the service's last sample period. An engine that ran nothing in
  // that period gives 0, and so do both engines of a device whose engines no
  // model of this process started (its graphs ran on the CPU only).
  if (!ActivityOf(id_).engines_started.load(std::memory_order_acquire)) return {0.0f, 0.0f};
  const std::pair<double, double> rates = rt_graph::LocalService().GetDevUtilRate(static_cast<unsigned>(id_));
  return {static_cast<float>(rates.first), static_cast<float>(rates.second)};
}

std::pair<double, double> DieUtilizationRate(int dev) {
  if (dev < 0 || dev > kMaxProbedDevice) return {0.0, 0.0};  // no device the probe hands out
  if (ActivityOf(dev).engines_started.load(std::memory_order_acquire)) {
    return rt_graph::LocalService().GetDevUtilRate(static_cast<unsigned>(dev));
  }
  // The engines run in another process (on a die, always the case for the
  // runtime server): its fronts write their figures to the die's files.
  return rts_service::ReadDieUtilRate(static_cast<unsigned>(dev));
}

void DeviceImpl::MemInfo(uint64_t* total, uint64_t* free) {
  HXMemDdrInfo_ info{};
  const bool ok = ZoneInfo(id_, &info, nullptr);
  if (total) *total = ok ? info.size : 0;
  if (free) *free = ok ? info.free_size : 0;
}

std::vector<int> GetDeviceCount() {
  std::vector<int> ids;
  for (int id = 0; id <= kMaxProbedDevice; ++id) {
    if (DevicePresent(id)) ids.push_back(id);
  }
  return ids;
}

Device* GetDevice(int id) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<DeviceImpl>> devices;
  std::lock_guard<std::mutex> lock(mu);
  auto it = devices.find(id);
  if (it != devices.end()) return it->second.get();
  if (id > kMaxProbedDevice || !DevicePresent(id)) return nullptr;
  auto& slot = devices[id];
  slot = std::make_unique<DeviceImpl>(id);
  return slot.get();
}

DeviceManager& DeviceManager::GetInstance() {
  static DeviceManager m;
  return m;
}

bool DeviceManager::CheckDeviceId(int id) { return id <= kMaxProbedDevice && DevicePresent(id); }

DeviceInfo* DeviceManager::GetDeviceInfo(int id) {
  static std::mutex mu;
  static std::map<int, DeviceInfo> infos;
  Device* dev = GetDevice(id);
  if (dev == nullptr) return nullptr;
  HXMemDdrInfo_ zone{};
  std::string zone_name;
  const bool ok = ZoneInfo(id, &zone, &zone_name);
  const auto rates = dev->UtilizationRate();
  const int tasks = dev->TaskCount();
  std::lock_guard<std::mutex> lock(mu);
  DeviceInfo& info = infos[id];
  info.dev_id = id;
  info.zone_name = ok ? zone_name : std::string();
  info.mem_total = ok ? zone.size : 0;
  info.mem_free = ok ? zone.free_size : 0;
  info.task_count = tasks;
  info.ce_rate = rates.first;
  info.ppe_rate = rates.second;
  return &info;
}

// ---- Loaded models ------------------------------------------------------------------------

namespace {
std::mutex& ModelsMutex() {
  static std::mutex m;
  return m;
}
std::set<ModelImpl::State*>& Models() {
  static std::set<ModelImpl::State*> s;
  return s;
}
}  // namespace

void RegisterModel(ModelImpl::State* state) {
  std::lock_guard<std::mutex> lock(ModelsMutex());
  Models().insert(state);
}

// ---- Run record ---------------------------------------------------------------------

RunRecord::Stripe& RunRecord::Mine() {
  // Threads take stripes in turn at their first run: a few streams land on
  // stripes of their own.
  static std::atomic<unsigned> next{0};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[mine];
}

void RunRecord::Requested() { Mine().requests.fetch_add(1, std::memory_order_relaxed); }

void RunRecord::Replied(double ms, int64_t end) {
  Stripe& s = Mine();
  std::lock_guard<std::mutex> lock(s.mu);
  const bool first = s.replies == 0;
  s.total_ms += ms;
  s.min_ms = first ? ms : std::min(s.min_ms, ms);
  s.max_ms = first ? ms : std::max(s.max_ms, ms);
  if (first || end >= s.last_end) {
    s.last_ms = ms;
    s.last_end = end;
  }
  ++s.replies;
}

RunRecord::Totals RunRecord::Read() const {
  Totals t;
  bool any = false;
  int64_t last_end = 0;
  // Replies first: a request is counted before its run starts, so every
  // reply read here has its request among those read after.
  for (const Stripe& s : stripes_) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.replies == 0) continue;
    t.replies += s.replies;
    t.total_ms += s.total_ms;
    t.min_ms = any ? std::min(t.min_ms, s.min_ms) : s.min_ms;
    t.max_ms = any ? std::max(t.max_ms, s.max_ms) : s.max_ms;
    if (!any || s.last_end > last_end) {
      t.last_ms = s.last_ms;
      last_end = s.last_end;
    }
    any = true;
  }
  for (const Stripe& s : stripes_) t.requests += s.requests.load(std::memory_order_acquire);
  return t;
}

void UnregisterModel(ModelImpl::State* state) {
  std::lock_guard<std::mutex> lock(ModelsMutex());
  Models().erase(state);
}

std::vector<ModelRunRecord> GetLoadedModels() {
  std::vector<ModelRunRecord> out;
  std::lock_guard<std::mutex> lock(ModelsMutex());
  for (ModelImpl::State* s : Models()) {
    ModelRunRecord r;
    r.model_name = s->name;
    r.model_path = s->path;
    r.dev_id = s->dev_id;
    const RunRecord::Totals t = s->runs.Read();
    r.request_count = t.requests;
    r.reply_count = t.replies;
    r.total_run_ms = t.total_ms;
    r.last_run_ms = t.last_ms;
    r.min_run_ms = t.min_ms;
    r.max_run_ms = t.max_ms;
    r.mem_bytes = (s->owns_const_mem ? s->const_mem.mem_size : 0) + s->pool_bytes.load();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace hx_rt
