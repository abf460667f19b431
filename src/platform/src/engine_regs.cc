// Engine register accesses and the engine timer (see engine_regs.h).
#include "platform/engine_regs.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "emulator/engine.h"
#include "platform/platform.h"

namespace zn {
namespace platform {

namespace {

#if defined(__aarch64__)
inline void FullBarrier() { __asm__ __volatile__("dmb ish" ::: "memory"); }
#endif

struct ManualTimer {
  std::function<uint64_t()> count;
  uint64_t frequency = 0;
};

// Replaced timers are kept for the life of the process: a reader that loaded
// the pointer just before a replacement may still call through it.
std::atomic<const ManualTimer*> g_timer{nullptr};
std::mutex g_timer_mutex;
std::vector<std::unique_ptr<ManualTimer>>* g_timers = new std::vector<std::unique_ptr<ManualTimer>>;

}  // namespace

uint32_t RegRead32(const volatile void* addr) {
  if (IsEmulated()) {
    return __atomic_load_n(static_cast<const uint32_t*>(const_cast<const void*>(addr)), __ATOMIC_SEQ_CST);
  }
#if defined(__aarch64__)
  FullBarrier();
  return *static_cast<const volatile uint32_t*>(addr);
#else
  // Every register access is one sequentially consistent atomic access, so
  // each is ordered after every earlier one, as the barrier orders them above
  // (and one the thread sanitizer can follow, which a standalone fence is not).
  return __atomic_load_n(static_cast<const volatile uint32_t*>(addr), __ATOMIC_SEQ_CST);
#endif
}

void RegWrite32(volatile void* addr, uint32_t value) {
  if (IsEmulated()) {
    uint32_t* word = static_cast<uint32_t*>(const_cast<void*>(addr));
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
    emu::EngineRegisterStored(word, value);
    return;
  }
#if defined(__aarch64__)
  FullBarrier();
  *static_cast<volatile uint32_t*>(addr) = value;
  FullBarrier();
#else
  // A sequentially consistent store is ordered after every earlier access and
  // before every later register access: both barriers of the aarch64 path.
  __atomic_store_n(static_cast<volatile uint32_t*>(addr), value, __ATOMIC_SEQ_CST);
#endif
}

uint64_t EngineTimerCount() {
  if (const ManualTimer* t = g_timer.load(std::memory_order_acquire)) return t->count();
#if defined(__aarch64__)
  uint64_t v;
  __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(v));
  return v;
#else
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

uint64_t EngineTimerFrequency() {
  if (const ManualTimer* t = g_timer.load(std::memory_order_acquire)) return t->frequency;
#if defined(__aarch64__)
  uint64_t v;
  __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
#else
  return 1000000000ULL;
#endif
}

void SetEngineTimer(std::function<uint64_t()> count, uint64_t frequency) {
  std::lock_guard<std::mutex> g(g_timer_mutex);
  if (!count) {
    g_timer.store(nullptr, std::memory_order_release);
    return;
  }
  g_timers->push_back(std::make_unique<ManualTimer>(ManualTimer{std::move(count), frequency == 0 ? 1 : frequency}));
  g_timer.store(g_timers->back().get(), std::memory_order_release);
}

}  // namespace platform
}  // namespace zn
