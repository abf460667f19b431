// The process an object's threads belong to. A child made with fork() has
// none of its parent's threads: objects it inherited that own threads (pools,
// workers, timers, pending runs) must neither join, wait for nor signal them
// in the child, and are left as they are instead.
#pragma once

#include <sys/types.h>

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

}  // namespace runtime
