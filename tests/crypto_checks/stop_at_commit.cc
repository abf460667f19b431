// Preloaded into a program under test: the program stops itself (SIGSTOP) at
// each step of putting a file in place: before each fsync, and before and
// after each linkat and rename. A test waiting on it sees it halted between
// two steps and can kill it right there.
#include <dlfcn.h>
#include <signal.h>

#include <cerrno>

namespace {

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The call's result and errno survive the stop after it.
template <typename Call>
int StopAround(const Call& call) {
  raise(SIGSTOP);
  const int r = call();
  const int err = errno;
  raise(SIGSTOP);
  errno = err;
  return r;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  raise(SIGSTOP);
  return real(fd);
}

extern "C" int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return StopAround([&] { return real(old_dir, old_path, new_dir, new_path, flags); });
}

extern "C" int rename(const char* old_path, const char* new_path) {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  return StopAround([&] { return real(old_path, new_path); });
}
