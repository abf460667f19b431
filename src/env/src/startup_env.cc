#include "env/startup_env.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>

extern char** environ;

namespace zn {
namespace env {

namespace {

using Snapshot = std::unordered_map<std::string, std::string>;

// Never freed once published: a thread may still be reading one that a
// Retake() replaced (a few per process, in tests).
std::atomic<const Snapshot*> g_snapshot{nullptr};
std::mutex g_take_mutex;

const Snapshot* TakeLocked() {
  static auto* all = new std::vector<std::unique_ptr<const Snapshot>>;
  auto s = std::make_unique<Snapshot>();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // The first of two entries of one name is the one getenv finds.
    s->emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  tzset();
  all->push_back(std::move(s));
  const Snapshot* now = all->back().get();
  g_snapshot.store(now, std::memory_order_release);
  return now;
}

const Snapshot& Current() {
  if (const Snapshot* s = g_snapshot.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> lock(g_take_mutex);
  if (const Snapshot* s = g_snapshot.load(std::memory_order_acquire)) return *s;
  return *TakeLocked();
}

// Taken while the library loads. OpenSSL reads the name of its configuration
// file (OPENSSL_CONF) from the environment where it is first used, which may
// be a load's decryption or the emulated die's crypto engine on any thread:
// it is set up here instead.
const bool g_taken_at_load = (Current(), OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), true);

// glibc calls each function of a shared object's .init_array with the
// process's argc, argv and environment, for a library a program links as for
// one dlopen() loads; nothing else gives a library the arguments before main.
const std::vector<std::string>* g_arguments = nullptr;

void TakeArguments(int argc, char** argv, char**) {
  auto* arguments = new std::vector<std::string>;
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) arguments->emplace_back(argv[i]);
  g_arguments = arguments;
}

__attribute__((section(".init_array"), used)) void (*g_take_arguments)(int, char**, char**) = &TakeArguments;

}  // namespace

std::optional<std::string> Get(const char* name) {
  const Snapshot& s = Current();
  const auto it = s.find(name);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

std::string GetOr(const char* name, const std::string& fallback) {
  auto v = Get(name);
  return v ? *std::move(v) : fallback;
}

const std::vector<std::string>& StartArguments() {
  static const std::vector<std::string> none;
  return g_arguments != nullptr ? *g_arguments : none;
}

void Retake() {
  std::lock_guard<std::mutex> lock(g_take_mutex);
  TakeLocked();
}

}  // namespace env
}  // namespace zn
