// Eigen compute pools: four non-blocking Eigen pools of 8 threads, built on
// first use and alternated per side (device id 0, any other id).
#define EIGEN_USE_THREADS
#include "cpu_op/thread_pool_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <unsupported/Eigen/CXX11/Tensor>

namespace {

// Eigen's thread environment: plain std::threads, tasks as std::function.
struct HXThreadEnvironment {
  struct EnvThread {
    explicit EnvThread(std::function<void()> f) : thread_(std::move(f)) {}
    ~EnvThread() { thread_.join(); }

   private:
    std::thread thread_;
  };
  struct Task {
    std::function<void()> f;
  };

  EnvThread* CreateThread(std::function<void()> f) { return new EnvThread(std::move(f)); }
  Task CreateTask(std::function<void()> f) { return Task{std::move(f)}; }
  void ExecuteTask(const Task& t) { t.f(); }
};

constexpr int kEigenThreads = 8;

class EigenThreadPool : public Eigen::ThreadPoolTempl<HXThreadEnvironment> {
 public:
  EigenThreadPool()
      : Eigen::ThreadPoolTempl<HXThreadEnvironment>(kEigenThreads, /*allow_spinning=*/true),
        device_(new Eigen::ThreadPoolDevice(this, kEigenThreads)) {}
  // The device goes first; the base then stops and joins the workers.
  ~EigenThreadPool() override { device_.reset(); }

  Eigen::ThreadPoolDevice* device() const { return device_.get(); }

 private:
  std::unique_ptr<Eigen::ThreadPoolDevice> device_;
};

std::atomic<uint64_t> dev0_idx{0};
std::atomic<uint64_t> dev1_idx{0};

Eigen::ThreadPoolDevice* PoolDevice(int slot) {
  static std::unique_ptr<EigenThreadPool> spDevice[4];
  static std::once_flag once[4];
  std::call_once(once[slot], [slot] { spDevice[slot] = std::make_unique<EigenThreadPool>(); });
  return spDevice[slot]->device();
}

}  // namespace

Eigen::ThreadPoolDevice* GetEngineCPU(int device_id) {
  if (device_id == 0) {
    const uint64_t v = dev0_idx.fetch_add(1, std::memory_order_relaxed);
    return PoolDevice(v % 2 == 1 ? 0 : 1);
  }
  const uint64_t v = dev1_idx.fetch_add(1, std::memory_order_relaxed);
  return PoolDevice(v % 2 == 1 ? 2 : 3);
}
