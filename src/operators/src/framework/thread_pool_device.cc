// Eigen compute pools: four non-blocking Eigen pools of 8 threads, built on
// first use and alternated per side (device id 0, any other id); and the
// slice runner on them.
#define EIGEN_USE_THREADS
#include "cpu_op/thread_pool_device.h"

#include <pthread.h>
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

  EnvThread* CreateThread(std::function<void()> f) {
    return new EnvThread([f = std::move(f)] {
      // A woken worker does not preempt the thread that woke it (the
      // operator's caller, which goes on with its own ranges meanwhile):
      // it runs on an idle processor, or waits its turn on a busy one.
      // Where the policy cannot be set, the worker keeps the default one.
      sched_param param{};
      (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
      f();
    });
  }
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

class EigenThreadPool;

}  // namespace

namespace cpu_op {
namespace {

// How long a worker done with a call stays awake for the next (see SliceSide).
constexpr std::chrono::microseconds kLinger{100};

// Ranges per thread (for balance when a thread is late or slow), and at most
// as many ranges as the claim mask has bits.
constexpr int kSlicesPerThread = 4;
constexpr int64_t kMaxSlices = 64;

// A call whose helpers did not pay (it took longer than the calling thread
// alone would have) makes the next calls of its side and thread count run
// on the calling thread alone: 1, 2, 4, ... up to this many calls, until a
// shared call pays again. A busy machine, where workers come late or are
// preempted, thus costs one slow call now and then instead of every call
// (at most one in 1024 while it stays busy).
constexpr int kMaxBackoff = 1024;
constexpr std::chrono::milliseconds kBackoffTime{5};

// Busy-wait rounds before a waiting thread checks the clock or yields.
constexpr int kSpinRounds = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct PoolWatch;

// One RunSlices call, shared with the threads that help it. A thread that
// comes after every range was claimed touches only the claim mask and the
// counters, so the caller may return (and body's context end) while such a
// thread is still on its way.
struct SliceTeam {
  int64_t units = 0;
  int slices = 0;
  int threads = 0;
  void (*body)(void*, int64_t, int64_t) = nullptr;
  void* context = nullptr;
  EigenThreadPool* pool = nullptr;
  PoolWatch* watch = nullptr;
  std::atomic<uint64_t> claimed{0};
  std::atomic<int> finished{0};
  // Threads that joined besides the caller; at most threads - 1 take part.
  std::atomic<int> helpers{0};
  // Helpers that may still be handed to the pool (see WakeNext).
  std::atomic<int> to_wake{0};

  uint64_t All() const { return slices == 64 ? ~uint64_t{0} : (uint64_t{1} << slices) - 1; }
  int Unclaimed() const { return __builtin_popcountll(All() & ~claimed.load(std::memory_order_relaxed)); }

  bool Run(int s) {
    const uint64_t bit = uint64_t{1} << s;
    if (claimed.fetch_or(bit, std::memory_order_acq_rel) & bit) return false;
    body(context, units * s / slices, units * (s + 1) / slices);
    finished.fetch_add(1, std::memory_order_release);
    return true;
  }

  // Claims and runs ranges until none is left: first the ones this processor
  // owns (every threads-th range from the processor's number modulo threads),
  // then any other. Returns the count run.
  int Work() {
    const uint64_t all = All();
    const int cpu = sched_getcpu();
    const int own = cpu < 0 ? 0 : cpu % threads;
    int ran = 0;
    for (int s = own; s < slices; s += threads) ran += Run(s);
    for (int k = 1; k < slices; ++k) {
      if (claimed.load(std::memory_order_relaxed) == all) break;
      ran += Run((own + k) % slices);
    }
    return ran;
  }

  // A pool worker's entry: false when the call has all the threads it asked
  // for already.
  bool Join() { return helpers.fetch_add(1, std::memory_order_relaxed) < threads - 1; }
};

void WakeNext(const std::shared_ptr<SliceTeam>& team);

// The latest RunSlices call of one side (the two pools of device id 0, or the
// two of the other ids). Waking a sleeping worker costs tens of microseconds
// on this kind of machine, of the waker's time as much as of the woken's;
// so a worker done with a call stays awake for kLinger and joins the side's
// next call at once, on whichever of the side's two pools that call was
// handed, and a call that finds enough workers lingering wakes none.
struct SliceSide {
  std::atomic<uint64_t> generation{0};
  // Workers lingering now: no more than one call's helpers, so that
  // late-woken workers of the side's other pool do not spin beside them.
  std::atomic<int> lingering{0};
  std::mutex mutex;
  std::shared_ptr<SliceTeam> team;  // under mutex
  // Per thread count: calls still to run on the calling thread alone, and
  // the length of the latest such run (see RunSlices).
  struct alignas(64) Backoff {
    std::atomic<int> skip{0};
    std::atomic<int> length{0};
  };
  Backoff backoff[kMaxSlices + 1];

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

// Lingers after a call: kLinger of waiting for the side's next call (joined
// at once) or for a task in its own pool (left to the pool's loop).
void Linger(PoolWatch* watch) {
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
      std::shared_ptr<SliceTeam> team = side->Current();
      if (team && team->Join()) {
        // A place the chain no longer has to wake a worker for.
        team->to_wake.fetch_sub(1, std::memory_order_relaxed);
        team->Work();
      }
      until = std::chrono::steady_clock::now() + kLinger;
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// A woken worker's part of a call: it wakes the next helper first (the
// chain), then claims ranges, then lingers.
void WokenHelper(std::shared_ptr<SliceTeam> team) {
  PoolWatch* watch = team->watch;
  if (team->Join()) {
    WakeNext(team);
    team->Work();
  }
  team.reset();
  Linger(watch);
}

// Hands one more helper to the call's pool while places are left and at
// least two ranges are unclaimed. Each woken helper calls it as it starts:
// the caller pays for one wake-up, not for all, and on a busy machine,
// where workers come late, the call ends with fewer of them.
void WakeNext(const std::shared_ptr<SliceTeam>& team) {
  if (team->Unclaimed() < 2) return;
  if (team->to_wake.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
  team->pool->Schedule([team] { WokenHelper(team); });
}

}  // namespace

void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads_wanted,
               void (*body)(void* context, int64_t first, int64_t last), void* context) {
  if (units <= 0) return;
  // Calls running at once (several streams) share the machine: each takes
  // its part of the device's threads, so that together they do not wake
  // more helpers than there are workers.
  static std::atomic<int> in_flight{0};
  struct InFlight {
    int others = in_flight.fetch_add(1, std::memory_order_relaxed);
    ~InFlight() { in_flight.fetch_sub(1, std::memory_order_relaxed); }
  } call;
  static const int device_threads = DeviceThreads();
  const int64_t share = call.others == 0 ? kMaxSlices : std::max(1, device_threads / (call.others + 1));
  const int threads = static_cast<int>(std::min<int64_t>({units, threads_wanted, share, kMaxSlices}));
  auto* pool = dynamic_cast<EigenThreadPool*>(device.getPool());
  SliceSide* side = pool != nullptr ? pool->watch()->side : nullptr;
  SliceSide::Backoff* backoff = side != nullptr && threads > 1 ? &side->backoff[threads] : nullptr;
  if (threads <= 1) {
    body(context, 0, units);
    return;
  }
  const int slices = static_cast<int>(std::min<int64_t>({units, int64_t{threads} * kSlicesPerThread, kMaxSlices}));
  if (backoff != nullptr && backoff->skip.load(std::memory_order_relaxed) > 0) {
    // The same ranges, all on the calling thread.
    backoff->skip.fetch_sub(1, std::memory_order_relaxed);
    for (int s = 0; s < slices; ++s) body(context, units * s / slices, units * (s + 1) / slices);
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  auto team = std::make_shared<SliceTeam>();
  team->units = units;
  team->threads = threads;
  team->slices = slices;
  team->body = body;
  team->context = context;
  team->to_wake.store(threads - 1, std::memory_order_relaxed);
  if (pool != nullptr) {
    team->pool = pool;
    team->watch = pool->watch();
    // Lingering workers join at once; the chain wakes workers for the
    // places they leave.
    const bool enough = side->lingering.load(std::memory_order_relaxed) >= threads - 1;
    side->Publish(team);
    if (!enough) WakeNext(team);
  } else {
    for (int i = 1; i < threads; ++i) {
      device.getPool()->Schedule([team] {
        if (team->Join()) team->Work();
      });
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const int mine = team->Work();
  const auto worked = std::chrono::steady_clock::now();
  for (int round = 0; team->finished.load(std::memory_order_acquire) != team->slices; ++round) {
    if (round < kSpinRounds * 64) CpuRelax();
    else std::this_thread::yield();
  }
  if (backoff == nullptr) return;
  // Whether the helpers paid: the whole call (wake-up and wait included)
  // against the calling thread's time per range times the ranges.
  const auto took = std::chrono::steady_clock::now() - begin;
  if (mine == 0 || took <= (worked - start) * team->slices / mine) {
    backoff->length.store(0, std::memory_order_relaxed);
  } else {
    // No more calls than about kBackoffTime of this one's kind: long calls
    // (large, bandwidth-bound work) try again soon.
    const int64_t budget = std::max<int64_t>(1, kBackoffTime / std::max(took, std::chrono::steady_clock::duration(1)));
    const int length = static_cast<int>(
        std::min<int64_t>({kMaxBackoff, budget, std::max(1, 2 * backoff->length.load(std::memory_order_relaxed))}));
    backoff->length.store(length, std::memory_order_relaxed);
    backoff->skip.store(length, std::memory_order_relaxed);
  }
}

int ThreadsForBytes(int64_t bytes, int max_threads) {
  if (bytes < kParallelMinBytes || max_threads < 2) return 1;
  return static_cast<int>(std::min<int64_t>(max_threads, std::max<int64_t>(2, bytes / kBytesPerThread)));
}

}  // namespace cpu_op
