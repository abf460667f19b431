// The process an object's threads belong to. A child made with fork() has
// none of its parent's threads: objects it inherited that own threads (pools,
// workers, timers, pending runs) must neither join, wait for nor signal them
// in the child, and are left as they are instead.
#pragma once

#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace runtime {

// The calling process's id, kept up to date by a fork handler (cheaper than
// the system call).
pid_t ThisProcess();

// Records the process that makes it.
class ProcessOwner {
 public:
  ProcessOwner() : pid_(ThisProcess()) {}
  // Made by another process: a parent whose threads are not here.
  bool Inherited() const { return pid_ != ThisProcess(); }

 private:
  pid_t pid_;
};

// What a child leaves to its parent's threads stays allocated for good on
// purpose: the leak checker is told so (it would end the child with a
// failure status).
inline void KeepForGood(const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  if (object != nullptr) __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

}  // namespace runtime
