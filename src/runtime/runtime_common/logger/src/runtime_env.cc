#include "common/runtime_env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace runtime {

namespace {

std::shared_ptr<const Environment> Read() {
  auto env = std::make_shared<Environment>();
  if (const char* path = std::getenv("PATH")) env->path = path;
  const char* real = std::getenv("ZNRT_REAL_UTIL");
  env->real_util = real != nullptr && std::strcmp(real, "ON") == 0;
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
  auto fresh = Read();
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  s.env = std::move(fresh);
}

}  // namespace runtime
