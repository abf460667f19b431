#include "common/process_owner.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace runtime {

namespace {

std::atomic<pid_t> g_pid{0};

void NoteChild() { g_pid.store(::getpid(), std::memory_order_relaxed); }

// Registered while the library loads, before any thread of the runtime.
const bool g_registered = [] {
  g_pid.store(::getpid(), std::memory_order_relaxed);
  pthread_atfork(nullptr, nullptr, &NoteChild);
  return true;
}();

}  // namespace

pid_t ThisProcess() {
  const pid_t pid = g_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : ::getpid();
}

}  // namespace runtime
