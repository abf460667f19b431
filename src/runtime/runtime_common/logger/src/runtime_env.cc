/*
 * Keeps the process's view of two environment settings as an immutable snapshot behind a
 * mutex-guarded shared pointer, so a reread swaps in a new snapshot while earlier callers keep
 * theirs unchanged.
 */
#include "common/runtime_env.h"

#include <mutex>

#include "env/startup_env.h"

namespace runtime {

namespace {

std::shared_ptr<const Environment> Read() {
  auto env = std::make_shared<Environment>();
  env->path = zn::env::GetOr("PATH", "");
  // Exactly "ON" gives true; "on", "1" or an unset variable gives false.
  env->real_util = zn::env::GetOr("ZNRT_REAL_UTIL", "") == "ON";
  return env;
}

struct Store {
  std::mutex mu;
  std::shared_ptr<const Environment> env = Read();
};

Store& TheStore() {
  static Store* store = new Store();  // used by threads that outlive static destruction
  return *store;
}

// Read while the library loads.
const bool g_read_at_load = (TheStore(), true);

}  // namespace

std::shared_ptr<const Environment> CurrentEnvironment() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.env;
}

void RereadEnvironment() {
  zn::env::Retake();
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto fresh = Read();
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  s.env = std::move(fresh);
}

}  // namespace runtime
