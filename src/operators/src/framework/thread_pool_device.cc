// Eigen compute pools: four non-blocking Eigen pools of 8 threads, built on
// first use and alternated per side (device id 0, any other id); and the
// slice runner on them.
#define EIGEN_USE_THREADS
#include "cpu_op/thread_pool_device.h"
#include "cpu_op/partner_threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <unsupported/Eigen/CXX11/Tensor>

#include "env/startup_env.h"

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
      // operator's caller, which goes on with its own pieces meanwhile):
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
// Read once per process, while the library loads (below): the first operator
// call may come from a pool thread of the graph runtime, which must not read
// an environment the caller may be changing.
int DeviceThreads() {
  static const int threads = [] {
    const std::string text = zn::env::GetOr("ZN_COMPUTE_THREADS", "");
    const char* v = text.c_str();
    if (*v == '\0') return kEigenThreads;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > kEigenThreads) {
      std::fprintf(stderr, "ZN_COMPUTE_THREADS=%s ignored: not a count from 1 to %d\n", v, kEigenThreads);
      return kEigenThreads;
    }
    return static_cast<int>(n);
  }();
  return threads;
}
[[maybe_unused]] const int g_device_threads_at_load = DeviceThreads();

class EigenThreadPool;

}  // namespace

namespace cpu_op {
namespace {

// How long a worker done with a call stays awake for the next (see SliceSide).
constexpr std::chrono::microseconds kLinger{100};

// At most this many slices.
constexpr int kMaxSlices = 64;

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

// The caller's wait for the last pieces of its call, which are already
// running elsewhere: spins a while, then yields its processor between looks
// (a helper preempted mid-piece needs it).
template <typename Done>
void SpinUntil(const Done& done) {
  for (int round = 0; !done(); ++round) {
    if (round < kSpinRounds * 64) CpuRelax();
    else std::this_thread::yield();
  }
}

// A lock for a few instructions' worth of work that every lingering worker
// takes at the same moment when a call starts: waiters spin instead of
// sleeping in the kernel (a sleeping waiter wakes tens of microseconds late).
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) CpuRelax();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct PoolWatch;

int PieceCount(int64_t units, int slices) {
  return static_cast<int>(std::min<int64_t>(units, int64_t{slices} * kPiecesPerSlice));
}

// The claim cursor of one slice, on a cache line of its own: the next piece
// to claim, up to end (the first piece of the next slice).
struct alignas(64) SliceCursor {
  std::atomic<int> next{0};
  int first = 0;
  int end = 0;
};

// One RunSlices call, shared with the threads that help it. A thread that
// comes after every piece was claimed touches only the cursors and the
// counters, so the caller may return (and body's context end) while such a
// thread is still on its way.
struct SliceTeam {
  int64_t units = 0;
  int slices = 0;
  int pieces = 0;
  int threads = 0;
  void (*body)(void*, int64_t, int64_t) = nullptr;
  void* context = nullptr;
  EigenThreadPool* pool = nullptr;
  PoolWatch* watch = nullptr;
  // Where each slice ran last (per slice count); null without a side.
  std::atomic<int>* home = nullptr;
  SliceCursor cursor[kMaxSlices];
  std::atomic<int> finished{0};
  // Threads that joined besides the caller; at most threads - 1 take part.
  std::atomic<int> helpers{0};
  // Helpers that may still be handed to the pool (see WakeNext).
  std::atomic<int> to_wake{0};

  void Plan(int64_t n, int s) {
    units = n;
    slices = s;
    pieces = PieceCount(n, s);
    for (int i = 0; i < s; ++i) {
      cursor[i].first = pieces * i / s;
      cursor[i].end = pieces * (i + 1) / s;
      cursor[i].next.store(cursor[i].first, std::memory_order_relaxed);
    }
  }

  bool Untouched(int s) const { return cursor[s].next.load(std::memory_order_relaxed) == cursor[s].first; }

  // Claims and runs the pieces of slice s that are left; the thread that
  // claims its first piece becomes its home. Returns the count run.
  int Drain(int s, int cpu) {
    SliceCursor& c = cursor[s];
    int ran = 0;
    for (int p; (p = c.next.fetch_add(1, std::memory_order_acq_rel)) < c.end;) {
      if (p == c.first && home != nullptr) home[s].store(cpu, std::memory_order_relaxed);
      body(context, units * p / pieces, units * (p + 1) / pieces);
      finished.fetch_add(1, std::memory_order_release);
      ++ran;
    }
    return ran;
  }

  // Claims and runs pieces until none is left: first the slices whose home
  // is this processor (the ones it read the last time, still in its cache),
  // then slices nobody started (they become this processor's), then pieces
  // of slices others are on. Returns the count run.
  int Work() {
    const int cpu = sched_getcpu();
    // Threads start their search for slices apart, not all on slice 0.
    const int start = cpu < 0 ? 0 : cpu % slices;
    int ran = 0;
    if (home != nullptr && cpu >= 0) {
      for (int s = 0; s < slices; ++s) {
        if (home[s].load(std::memory_order_relaxed) == cpu) ran += Drain(s, cpu);
      }
    }
    for (int k = 0; k < slices; ++k) {
      const int s = (start + k) % slices;
      if (Untouched(s)) ran += Drain(s, cpu);
    }
    for (int k = 0; k < slices; ++k) {
      if (finished.load(std::memory_order_relaxed) == pieces) break;
      ran += Drain((start + k) % slices, cpu);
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
  SpinLock lock;
  std::shared_ptr<SliceTeam> team;  // under lock
  // Per slice count: the processor that started each slice the last time
  // (-1: none yet). Calls of one kind back to back (the same tensor read
  // again) thus read each slice on the core whose cache holds it.
  std::atomic<int> home[kMaxSlices + 1][kMaxSlices];
  // Per thread count: calls still to run on the calling thread alone, and
  // the length of the latest such run (see RunSlices).
  struct alignas(64) Backoff {
    std::atomic<int> skip{0};
    std::atomic<int> length{0};
  };
  Backoff backoff[kMaxSlices + 1];

  SliceSide() {
    for (auto& row : home) {
      for (auto& h : row) h.store(-1, std::memory_order_relaxed);
    }
  }

  void Publish(std::shared_ptr<SliceTeam> t) {
    {
      std::lock_guard<SpinLock> guard(lock);
      team = std::move(t);
    }
    generation.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<SliceTeam> Current() {
    std::lock_guard<SpinLock> guard(lock);
    return team;
  }
};

// What a lingering worker watches: its side, and the count of tasks other
// than RunSlices' own handed to its pool (it goes back to the pool's queue as
// soon as that changes).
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

  // A RunSlices helper: lingering workers stay for it (they serve the same
  // calls).
  void ScheduleHelper(std::function<void()> fn) {
    Eigen::ThreadPoolTempl<HXThreadEnvironment>::ScheduleWithHint(std::move(fn), 0, kEigenThreads);
  }

  Eigen::ThreadPoolDevice* device() const { return device_.get(); }
  cpu_op::PoolWatch* watch() const { return watch_; }

 private:
  cpu_op::PoolWatch* watch_;
  std::unique_ptr<Eigen::ThreadPoolDevice> device_;
};

// The two sides' call counters, each on a cache line of its own: every
// operator call of every stream increments one, and nothing else written
// often should share its line.
struct alignas(64) CallCounter {
  std::atomic<uint64_t> v{0};
};
CallCounter dev0_idx, dev1_idx;

// Defined before the pools are built, so that they outlive them: lingering
// workers read them until the pools have joined them.
cpu_op::SliceSide sides[2];
cpu_op::PoolWatch watches[4] = {{&sides[0], {}}, {&sides[0], {}}, {&sides[1], {}}, {&sides[1], {}}};

// A pool and the process that started its workers. A child made with fork()
// has none of them: at its exit the pool is left as it is (joining would
// end the child with a crash).
struct PoolSlot {
  std::unique_ptr<EigenThreadPool> pool;
  pid_t pid = 0;
  ~PoolSlot() {
    if (pool && pid != ::getpid()) {
      EigenThreadPool* kept = pool.release();
#if defined(__SANITIZE_ADDRESS__)
      __lsan_ignore_object(kept);  // left for good on purpose
#else
      (void)kept;
#endif
    }
  }
};

Eigen::ThreadPoolDevice* PoolDevice(int slot) {
  static PoolSlot spDevice[4];
  static std::once_flag once[4];
  // Every operator call asks for a pool: once it is built, one load answers
  // (std::call_once sets thread-local state on every call, done or not).
  static std::atomic<Eigen::ThreadPoolDevice*> built[4];
  if (Eigen::ThreadPoolDevice* device = built[slot].load(std::memory_order_acquire)) return device;
  std::call_once(once[slot], [slot] {
    spDevice[slot].pool = std::make_unique<EigenThreadPool>(&watches[slot]);
    spDevice[slot].pid = ::getpid();
  });
  Eigen::ThreadPoolDevice* device = spDevice[slot].pool->device();
  built[slot].store(device, std::memory_order_release);
  return device;
}

}  // namespace

Eigen::ThreadPoolDevice* GetEngineCPU(int device_id) {
  if (device_id == 0) {
    const uint64_t v = dev0_idx.v.fetch_add(1, std::memory_order_relaxed);
    return PoolDevice(v % 2 == 1 ? 0 : 1);
  }
  const uint64_t v = dev1_idx.v.fetch_add(1, std::memory_order_relaxed);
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
        // A place no worker has to be woken for any more.
        team->to_wake.fetch_sub(1, std::memory_order_relaxed);
        team->Work();
      }
      until = std::chrono::steady_clock::now() + kLinger;
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// A woken worker's part of a call: it hands two more helpers to the pool
// first, then claims pieces, then lingers.
void WokenHelper(std::shared_ptr<SliceTeam> team) {
  PoolWatch* watch = team->watch;
  if (team->Join()) {
    WakeNext(team);
    WakeNext(team);
    team->Work();
  }
  team.reset();
  Linger(watch);
}

// Hands one more helper to the call's pool while places are left and at
// least two pieces per place are left. The caller hands one, each woken
// helper two as it starts (a tree: the last of 7 helpers is three wake-ups
// late, not seven): the caller pays for one wake-up, not for all, and on a
// busy machine, where workers come late, the call ends with fewer of them.
void WakeNext(const std::shared_ptr<SliceTeam>& team) {
  const int left = team->pieces - team->finished.load(std::memory_order_relaxed);
  if (left < 2 * kPiecesPerSlice) return;
  if (team->to_wake.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
  team->pool->ScheduleHelper([team] { WokenHelper(team); });
}

// ---- Partners: helper threads leased to one calling thread ----------------
//
// A stream (a thread that runs operators call after call) leases up to
// kPartnersPerCaller helper threads of its own for as long as it lives. A
// call posts to as many of them as it shares its pieces with: each partner
// first runs the same share of the pieces every call (the same data, read
// from its own core's cache again), then takes what is left of the others'.
// A partner done with a call spins for kLinger waiting for its caller's next
// one, then sleeps. Streams never post to each other's partners, so several
// streams at once neither wait for nor displace one another's helpers.
constexpr int kMaxPartners = 16;
constexpr int kPartnersPerCaller = 3;

// Streams that ran a call within kActiveWindow count as running now: the
// machine's threads are shared out among them (a stream spends part of each
// run outside the operators, so calls in flight at one instant undercount).
constexpr std::chrono::microseconds kActiveWindow{1000};
constexpr int kCallerSlots = 16;

struct alignas(64) CallerSlot {
  std::atomic<bool> taken{false};
  std::atomic<int64_t> last_call{0};  // steady-clock nanoseconds
};
CallerSlot caller_slots[kCallerSlots];

// One call shared with partners; lives on the caller's stack until every
// partner that took it has reported back.
struct PartnerCall {
  void (*body)(void*, int64_t, int64_t) = nullptr;
  void* context = nullptr;
  int64_t units = 0;
  int pieces = 0;
  int parts = 0;  // the caller and its posted partners
  SliceCursor share[kPartnersPerCaller + 1];
  std::atomic<int> reported{0};

  // Participant k's own share first, then what is left of the others'.
  void Work(int k) {
    for (int i = 0; i < parts; ++i) {
      SliceCursor& c = share[(k + i) % parts];
      for (int p; (p = c.next.fetch_add(1, std::memory_order_relaxed)) < c.end;) {
        body(context, units * p / pieces, units * (p + 1) / pieces);
      }
    }
  }
};

struct alignas(64) Partner {
  std::atomic<PartnerCall*> post{nullptr};
  std::atomic<int> part{0};  // its participant index in the posted call
  std::atomic<bool> sleeping{false};
  std::atomic<bool> leased{false};
  // Whether its thread runs; touched only by the stream that leased it.
  bool started = false;
  std::mutex mutex;
  std::condition_variable wake;
};

// Set in the child of a fork: the partner threads did not come along (and
// a partner's mutex may have been held), so the child's calls use the pools.
std::atomic<bool> forked_child{false};

// Never destroyed: a partner may sleep on its condition variable while the
// process exits.
Partner* Partners() {
  static Partner* const partners = [] {
    (void)pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
    return new Partner[kMaxPartners];
  }();
  return partners;
}

// Set on a thread while it runs pieces of a call shared with partners: a
// body that makes a call of its own there must not post to the partners the
// outer call is using (nor lease partners for a partner), so such a call
// goes to the pools.
thread_local bool in_partner_call = false;

void PartnerLoop(void* arg) {
  Partner* p = static_cast<Partner*>(arg);
  // Named so that a stream's helpers can be told apart in ps, top and perf.
  (void)pthread_setname_np(pthread_self(), kPartnerThreadName);
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  auto until = std::chrono::steady_clock::now() + kLinger;
  while (true) {
    PartnerCall* call = nullptr;
    for (int i = 0; i < kSpinRounds && p->post.load(std::memory_order_relaxed) == nullptr; ++i) CpuRelax();
    if (p->post.load(std::memory_order_relaxed) != nullptr) {
      call = p->post.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (call != nullptr) {
      in_partner_call = true;
      call->Work(p->part.load(std::memory_order_relaxed));
      in_partner_call = false;
      // The last touch of the call: the caller may return after it.
      call->reported.fetch_add(1, std::memory_order_release);
      until = std::chrono::steady_clock::now() + kLinger;
      continue;
    }
    if (std::chrono::steady_clock::now() < until) continue;
    // Sleep until posted to. The flag and the post are both sequentially
    // consistent, on both sides: a caller that posts after this check sees
    // the flag and notifies under the mutex, so no post is slept through.
    std::unique_lock<std::mutex> lock(p->mutex);
    p->sleeping.store(true, std::memory_order_seq_cst);
    p->wake.wait(lock, [p] { return p->post.load(std::memory_order_seq_cst) != nullptr; });
    p->sleeping.store(false, std::memory_order_relaxed);
    until = std::chrono::steady_clock::now() + kLinger;
  }
}

bool StartDetachedThread(void (*loop)(void*), void* arg) {
  try {
    std::thread(loop, arg).detach();
    return true;
  } catch (const std::system_error&) {  // a thread limit, or no memory for its stack
    return false;
  }
}

std::atomic<PartnerThreadStarter> partner_starter{StartDetachedThread};

// What one calling thread holds: its partners and its slot among the
// running streams; given back when the thread ends.
struct CallerLease {
  int partners[kPartnersPerCaller];
  int count = 0;
  int slot = -1;
  bool asked = false;

  // Where a partner's thread cannot be started, the lease is given back
  // whole and left unasked: this call goes to the pools, and a later one
  // (the limit may have passed) asks again.
  void Ask() {
    asked = true;
    for (int s = 0; s < kCallerSlots; ++s) {
      if (!caller_slots[s].taken.exchange(true, std::memory_order_acq_rel)) {
        slot = s;
        break;
      }
    }
    if (slot < 0) return;  // too many streams: the side's shared workers serve this one
    Partner* all = Partners();
    const int want = std::min(kPartnersPerCaller, DeviceThreads() - 1);
    for (int i = 0; i < kMaxPartners && count < want; ++i) {
      if (all[i].leased.exchange(true, std::memory_order_acq_rel)) continue;
      partners[count++] = i;
      if (!all[i].started) {
        if (!partner_starter.load(std::memory_order_acquire)(PartnerLoop, &all[i])) {
          GiveBack();
          asked = false;
          return;
        }
        all[i].started = true;
      }
    }
    if (count == 0) GiveBack();  // every partner leased: the slot is another stream's to take
  }
  void GiveBack() {
    Partner* all = count > 0 ? Partners() : nullptr;
    for (int i = 0; i < count; ++i) all[partners[i]].leased.store(false, std::memory_order_release);
    count = 0;
    if (slot >= 0) {
      caller_slots[slot].last_call.store(0, std::memory_order_relaxed);
      caller_slots[slot].taken.store(false, std::memory_order_release);
      slot = -1;
    }
  }
  ~CallerLease() { GiveBack(); }
};

// The threads a stream's calls share out among the running streams: the
// pool's thread count, or fewer where the process may run on fewer
// processors (its affinity mask, read once), so that streams together do
// not run more threads than there are processors.
int ShareableThreads() {
  static const int threads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return cpus > 0 ? std::min(DeviceThreads(), cpus) : DeviceThreads();
  }();
  return threads;
}

// The streams that ran a call within kActiveWindow, this one counted; marks
// this one's call.
int ActiveStreams(const CallerLease& lease) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(kActiveWindow).count();
  // Rewritten an eighth of a window at most: the other streams read this
  // line on every call, and a line nobody writes stays in their caches.
  std::atomic<int64_t>& mine = caller_slots[lease.slot].last_call;
  if (now - mine.load(std::memory_order_relaxed) >= window / 8) mine.store(now, std::memory_order_relaxed);
  int active = 0;
  for (const CallerSlot& s : caller_slots) {
    const int64_t t = s.last_call.load(std::memory_order_relaxed);
    if (t != 0 && now - t < window) ++active;
  }
  return std::max(active, 1);
}

// Runs the call on the calling thread and up to threads - 1 of its
// partners; false (nothing run) when the thread has no partners or the call
// is for more threads than it has.
bool RunWithPartners(int64_t units, int threads, void (*body)(void*, int64_t, int64_t), void* context) {
  if (in_partner_call || forked_child.load(std::memory_order_relaxed)) return false;
  thread_local CallerLease lease;
  if (!lease.asked) lease.Ask();
  if (lease.count == 0) return false;
  const int share = std::max(1, ShareableThreads() / ActiveStreams(lease));
  const int parts = std::min(threads, share);
  // Work for more threads than a stream has partners (large work while few
  // streams run) goes to the pools' workers, all of them if need be.
  if (parts > lease.count + 1) return false;
  const int slices = static_cast<int>(std::min<int64_t>({units, int64_t{threads} * kSlicesPerThread, kMaxSlices}));
  PartnerCall call;
  call.body = body;
  call.context = context;
  call.units = units;
  call.pieces = PieceCount(units, slices);
  call.parts = parts;
  for (int k = 0; k < parts; ++k) {
    call.share[k].first = call.pieces * k / parts;
    call.share[k].end = call.pieces * (k + 1) / parts;
    call.share[k].next.store(call.share[k].first, std::memory_order_relaxed);
  }
  struct InCall {
    InCall() { in_partner_call = true; }
    ~InCall() { in_partner_call = false; }
  } in_call;
  if (parts <= 1) {
    call.Work(0);
    return true;
  }
  Partner* all = Partners();
  for (int k = 1; k < parts; ++k) {
    Partner& p = all[lease.partners[k - 1]];
    p.part.store(k, std::memory_order_relaxed);
    p.post.store(&call, std::memory_order_seq_cst);
    if (p.sleeping.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.wake.notify_one();
    }
  }
  call.Work(0);
  // Take back the posts no partner took yet; wait for those that did.
  int took = 0;
  for (int k = 1; k < parts; ++k) {
    if (all[lease.partners[k - 1]].post.exchange(nullptr, std::memory_order_acq_rel) != &call) ++took;
  }
  SpinUntil([&] { return call.reported.load(std::memory_order_acquire) == took; });
  return true;
}

}  // namespace

void RunSlices(const Eigen::ThreadPoolDevice& device, int64_t units, int threads_wanted,
               void (*body)(void* context, int64_t first, int64_t last), void* context) {
  if (units <= 0) return;
  const int wanted = static_cast<int>(std::min<int64_t>({units, threads_wanted, kMaxSlices}));
  if (wanted <= 1) {
    body(context, 0, units);
    return;
  }
  if (RunWithPartners(units, wanted, body, context)) return;
  // A thread without partners (more streams than kCallerSlots, or every
  // partner leased): the side's shared workers.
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
    // The same pieces, all on the calling thread.
    backoff->skip.fetch_sub(1, std::memory_order_relaxed);
    const int pieces = PieceCount(units, slices);
    for (int p = 0; p < pieces; ++p) body(context, units * p / pieces, units * (p + 1) / pieces);
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  auto team = std::make_shared<SliceTeam>();
  team->Plan(units, slices);
  team->threads = threads;
  team->body = body;
  team->context = context;
  team->to_wake.store(threads - 1, std::memory_order_relaxed);
  if (pool != nullptr) {
    team->pool = pool;
    team->watch = pool->watch();
    team->home = side->home[slices];
    // Lingering workers join at once; woken workers take the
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
  SpinUntil([&] { return team->finished.load(std::memory_order_acquire) == team->pieces; });
  if (backoff == nullptr) return;
  // Whether the helpers paid: the whole call (wake-up and wait included)
  // against the calling thread's time per piece times the pieces.
  const auto took = std::chrono::steady_clock::now() - begin;
  if (mine == 0 || took <= (worked - start) * team->pieces / mine) {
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

PartnerThreadStarter SetPartnerThreadStarter(PartnerThreadStarter start) {
  return partner_starter.exchange(start != nullptr ? start : StartDetachedThread, std::memory_order_acq_rel);
}

int ThreadsForBytes(int64_t bytes, int max_threads) {
  if (bytes < kParallelMinBytes || max_threads < 2) return 1;
  return static_cast<int>(std::min<int64_t>(max_threads, std::max<int64_t>(2, bytes / kBytesPerThread)));
}

}  // namespace cpu_op
