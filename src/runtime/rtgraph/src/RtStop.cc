// Stop requests of runs: one flag for the process, and the calling thread's
// scopes; and the loop-pass budget of the calling thread's run.
#include "rtgraph/rt_stop.h"

#include <chrono>
#include <string>

#include "common/logging.h"
#include "common/rt_config.h"

namespace rt_graph {

namespace {

std::atomic<bool> g_stop_all{false};
// Scopes form a linked list through outer_, the innermost first. Each thread has its own list, so
// a scope stops only work that asks on the thread that opened it.
thread_local RunStopScope* t_scope = nullptr;
// Shared by the thread's scopes, so nesting more of them does not make polls more frequent.
thread_local int64_t t_next_poll_ns = 0;
thread_local RunPassBudget* t_budget = nullptr;

constexpr int64_t kPollNs = 50 * 1000 * 1000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StopAllRuns() { g_stop_all.store(true, std::memory_order_release); }

bool AllRunsStopped() { return g_stop_all.load(std::memory_order_acquire); }

RunStopScope::RunStopScope(const std::atomic<bool>* flag, bool (*poll)(void*), void* arg)
    : flag_(flag), poll_(poll), arg_(arg), outer_(t_scope) {
  t_scope = this;
}

// Puts back the scope found at construction, so scopes must end in reverse order and on their own
// thread.
RunStopScope::~RunStopScope() { t_scope = outer_; }

bool RunStopRequested() { return g_stop_all.load(std::memory_order_acquire) || ScopeStopRequested(); }

bool ScopeStopRequested() {
  bool polled = false;
  // Flags and latches are read on every call; only polls are held to one round per 50 ms, so a
  // stop known only to a poll may be seen that much later.
  for (RunStopScope* s = t_scope; s != nullptr; s = s->outer_) {
    if (s->flag_ != nullptr && s->flag_->load(std::memory_order_acquire)) return true;
    if (s->latched_) return true;
    if (s->poll_ == nullptr) continue;
    // The clock is read once per walk. Without polled, the first poll would move the due time
    // ahead and the outer scopes' polls would be skipped.
    if (!polled) {
      const int64_t now = NowNs();
      if (now < t_next_poll_ns) continue;
      t_next_poll_ns = now + kPollNs;
      polled = true;
    }
    if (s->poll_(s->arg_)) {
      // Keeps the answer for the calls in between, when no poll is due.
      s->latched_ = true;
      return true;
    }
  }
  return false;
}

uint64_t ProcessLoopPassBudget() {
  // Read at the first call and kept for the life of the process.
  static const uint64_t budget = [] {
    const auto value = rt_service::RtConfigPaser::Instance().GetCfgJson({"rt_basic", "max_loop_passes"});
    if (!value) return kMaxRunLoopPasses;
    // Only a JSON integer: a float, a text or a bool read as a number would
    // set a budget the file does not say.
    if (value->is_number_unsigned() && value->get<uint64_t>() >= kMinLoopPassBudget &&
        value->get<uint64_t>() <= kMaxLoopPassBudget) {
      return value->get<uint64_t>();
    }
    // Bounded: the value goes into one line.
    constexpr size_t kShown = 64;
    const std::string shown =
        value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, kShown);
    runtime::log::cerror("rt_basic/max_loop_passes %s in ./rt_config.json is refused: the budget is an integer from "
                         "1 to 9223372036854775807 (2^63-1) passes; runs keep the default of %llu passes.",
                         shown.c_str(), static_cast<unsigned long long>(kMaxRunLoopPasses));
    return kMaxRunLoopPasses;
  }();
  return budget;
}

// A budget opened inside another one is inert: its passes argument is ignored and the outer count
// goes on. Zero passes on the outermost one picks the process budget.
RunPassBudget::RunPassBudget(uint64_t passes) : outermost_(t_budget == nullptr) {
  if (!outermost_) return;
  t_budget = this;
  budget_ = passes != 0 ? passes : ProcessLoopPassBudget();
  left_ = budget_;
}

RunPassBudget::~RunPassBudget() {
  if (outermost_) t_budget = nullptr;
}

bool RunPassBudget::TakePass() {
  // Without an open budget on this thread no pass is granted, the same answer as for a spent one.
  if (t_budget == nullptr || t_budget->left_ == 0) return false;
  --t_budget->left_;
  return true;
}

uint64_t RunPassBudget::Budget() { return t_budget != nullptr ? t_budget->budget_ : 0; }

}  // namespace rt_graph
