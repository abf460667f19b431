// Eigen compute pools: four non-blocking Eigen pools of 8 threads, built on
// first use and alternated per side (device id 0, any other id); and the
// slice runner on them.
#define EIGEN_USE_THREADS
#include "cpu_op/thread_pool_device.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The threads one operator call runs on (the calling thread counted): 8, or
// 1 to 8 from ZN_COMPUTE_THREADS so that benchmarks can compare with a peer
// on fewer threads. The pools keep their 8 workers either way.
int DeviceThreads() {
  const char* v = std::getenv("ZN_COMPUTE_THREADS");
  if (v == nullptr || *v == '\0') return kEigenThreads;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > kEigenThreads) {
    std::fprintf(stderr, "ZN_COMPUTE_THREADS=%s ignored: not a count from 1 to %d\n", v, kEigenThreads);
    return kEigenThreads;
  }
  return static_cast<int>(n);
}

}  // namespace

namespace cpu_op {
namespace {

// One RunSlices call, shared with the threads that help it. A thread that
// comes after every range was claimed touches only the claim mask, so the
// caller may return (and body's context end) while such a thread is still on
// its way.
struct SliceTeam {
  int64_t units = 0;
  int slices = 0;
  int threads = 0;
  void (*body)(void*, int64_t, int64_t) = nullptr;
  void* context = nullptr;
  std::atomic<uint64_t> claimed{0};
  std::atomic<int> finished{0};
  std::atomic<int> helpers{0};

  bool Run(int s) {
    const uint64_t bit = uint64_t{1} << s;
    if (claimed.fetch_or(bit, std::memory_order_acq_rel) & bit) return false;
    body(context, units * s / slices, units * (s + 1) / slices);
    finished.fetch_add(1, std::memory_order_release);
    return true;
  }

  // Claims and runs ranges until none is left: first the ones this processor
  // owns (every threads-th range from the processor's number modulo threads),
  // then any other.
  void Work() {
    const uint64_t all = slices == 64 ? ~uint64_t{0} : (uint64_t{1} << slices) - 1;
    const int cpu = sched_getcpu();
    const int own = cpu < 0 ? 0 : cpu % threads;
    for (int s = own; s < slices; s += threads) Run(s);
    for (int k = 1; k < slices; ++k) {
      if (claimed.load(std::memory_order_relaxed) == all) return;
      Run((own + k) % slices);
    }
  }

  // Work by a pool worker: at most threads - 1 of them take part (scheduled
  // or lingering), so a call never runs on more threads than it asked for.
  void Help() {
    if (helpers.fetch_add(1, std::memory_order_relaxed) >= threads - 1) return;
    Work();
  }
};

// The latest RunSlices call of one side (the two pools of device id 0, or the
// two of the other ids). Waking a sleeping worker costs tens to hundreds of
// microseconds, more than a whole call over a few MiB; so a worker done with
// a call stays awake for kLinger and joins the side's next call at once, on
// whichever of the side's two pools that call was handed.
struct SliceSide {
  std::atomic<uint64_t> generation{0};
  // Workers lingering now: no more than one call's helpers, so that
  // late-woken workers of the side's other pool do not spin beside them.
  std::atomic<int> lingering{0};
  std::mutex mutex;
  std::shared_ptr<SliceTeam> team;  // under mutex

  void Publish(std::shared_ptr<SliceTeam> t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      team = std::move(t);
    }
    generation.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<SliceTeam> Current() {
    std::lock_guard<std::mutex> lock(mutex);
    return team;
  }
};

// What a lingering worker watches: its side, and the count of tasks handed
// to its pool (it goes back to the pool's queue as soon as that changes).
struct PoolWatch {
  SliceSide* side = nullptr;
  std::atomic<uint64_t> scheduled{0};
};

constexpr std::chrono::microseconds kLinger{100};

// Ranges per thread (for balance when a thread is late or slow), and at most
// as many ranges as the claim mask has bits.
constexpr int kSlicesPerThread = 4;
constexpr int64_t kMaxSlices = 64;

// Busy-wait rounds before a waiting thread checks the clock or yields.
constexpr int kSpinRounds = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace
}  // namespace cpu_op

namespace {

class EigenThreadPool : public Eigen::ThreadPoolTempl<HXThreadEnvironment> {
 public:
  explicit EigenThreadPool(cpu_op::PoolWatch* watch)
      : Eigen::ThreadPoolTempl<HXThreadEnvironment>(kEigenThreads, /*allow_spinning=*/true),
        watch_(watch),
        device_(new Eigen::ThreadPoolDevice(this, DeviceThreads())) {}
  // The device goes first; the base then stops and joins the workers.
  ~EigenThreadPool() override { device_.reset(); }

  // Counts the tasks handed to the pool (see PoolWatch).
  void ScheduleWithHint(std::function<void()> fn, int start, int limit) override {
    watch_->scheduled.fetch_add(1, std::memory_order_release);
    Eigen::ThreadPoolTempl<HXThreadEnvironment>::ScheduleWithHint(std::move(fn), start, limit);
  }

  Eigen::ThreadPoolDevice* device() const { return device_.get(); }
  cpu_op::PoolWatch* watch() const { return watch_; }

 private:
  cpu_op::PoolWatch* watch_;
  std::unique_ptr<Eigen::ThreadPoolDevice> device_;
};

std::atomic<uint64_t> dev0_idx{0};
std::atomic<uint64_t> dev1_idx{0};

// Defined before the pools are built, so that they outlive them: lingering
// workers read them until the pools have joined them.
cpu_op::SliceSide sides[2];
cpu_op::PoolWatch watches[4] = {{&sides[0], {}}, {&sides[0], {}}, {&sides[1], {}}, {&sides[1], {}}};

Eigen::ThreadPoolDevice* PoolDevice(int slot) {
  static std::unique_ptr<EigenThreadPool> spDevice[4];
  static std::once_flag once[4];
  std::call_once(once[slot], [slot] { spDevice[slot] = std::make_unique<EigenThreadPool>(&watches[slot]); });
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

namespace cpu_op {
namespace {

// A pool worker's part of a call: its ranges, then kLinger of waiting for
// the side's next call (joined at once) or for a task in its own pool (left
// to the pool's loop).
void HelpAndLinger(std::shared_ptr<SliceTeam> team, PoolWatch* watch) {
  team->Help();
  team.reset();
  SliceSide* side = watch->side;
  static const int max_lingering = DeviceThreads() - 1;
  if (side->lingering.fetch_add(1, std::memory_order_relaxed) >= max_lingering) {
    side->lingering.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  struct Leave {
    SliceSide* side;
    ~Leave() { side->lingering.fetch_sub(1, std::memory_order_relaxed); }
  } leave{side};
  uint64_t seen = side->generation.load(std::memory_order_acquire);
  const uint64_t scheduled = watch->scheduled.load(std::memory_order_acquire);
  auto until = std::chrono::steady_clock::now() + kLinger;
  while (true) {
    for (int i = 0; i < kSpinRounds; ++i) CpuRelax();
    if (watch->scheduled.load(std::memory_order_acquire) != scheduled) return;
    const uint64_t now_seen = side->generation.load(std::memory_order_acquire);
    if (now_seen != seen) {
      seen = now_seen;
      team = side->Current();
      if (team) team->Help();
      until = std::chrono::steady_clock::now() + kLinger;
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads_wanted,
               void (*body)(void* context, int64_t first, int64_t last), void* context) {
  if (units <= 0) return;
  const int threads = static_cast<int>(std::min<int64_t>({units, threads_wanted, kMaxSlices}));
  if (threads <= 1) {
    body(context, 0, units);
    return;
  }
  auto team = std::make_shared<SliceTeam>();
  team->units = units;
  team->threads = threads;
  team->slices = static_cast<int>(std::min<int64_t>({units, int64_t{threads} * kSlicesPerThread, kMaxSlices}));
  team->body = body;
  team->context = context;
  auto* pool = dynamic_cast<EigenThreadPool*>(device.getPool());
  if (pool != nullptr) {
    // Lingering workers join first; the tasks wake the rest of the pool.
    PoolWatch* watch = pool->watch();
    watch->side->Publish(team);
    for (int i = 1; i < threads; ++i) pool->Schedule([team, watch] { HelpAndLinger(team, watch); });
  } else {
    for (int i = 1; i < threads; ++i) device.getPool()->Schedule([team] { team->Help(); });
  }
  team->Work();
  for (int round = 0; team->finished.load(std::memory_order_acquire) != team->slices; ++round) {
    if (round < kSpinRounds * 64) CpuRelax();
    else std::this_thread::yield();
  }
}

}  // namespace cpu_op
