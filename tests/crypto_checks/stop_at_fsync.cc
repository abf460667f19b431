// Preloaded into a program under test: the program stops itself (SIGSTOP) at
// each fsync, before it happens, so that a test waiting on it sees it halted
// with a file written and not yet committed, and can kill it right there.
#include <dlfcn.h>
#include <signal.h>

extern "C" int fsync(int fd) {
  using FsyncFn = int (*)(int);
  static const FsyncFn real = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
  raise(SIGSTOP);
  return real(fd);
}
