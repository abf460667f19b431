// Runs a piece of code in a forked child with its standard output and error
// captured in files, so that exit paths (abort) and stream text can be checked.
#ifndef ZN_TEST_CHILD_PROCESS_H_
#define ZN_TEST_CHILD_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// The libraries' copy of the environment taken at start-up, when the test
// links them (env/startup_env.h).
namespace zn {
namespace env {
void Retake() __attribute__((weak));
}  // namespace env
}  // namespace zn

namespace zn_test {

struct ChildResult {
  int status = 0;
  std::string out;
  std::string err;
  bool Aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
  bool ExitedOk() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Occurrences of word in text (non-overlapping), e.g. of a log line.
inline int CountOf(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// env: variables set (value non-null) or removed (value null) in the child.
inline ChildResult RunChild(const std::function<void()>& body,
                            const std::vector<std::pair<std::string, const char*>>& env = {}) {
  static int counter = 0;
  const std::string out_path = "child_out." + std::to_string(getpid()) + "." + std::to_string(counter);
  const std::string err_path = "child_err." + std::to_string(getpid()) + "." + std::to_string(counter);
  ++counter;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(90);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    for (const auto& kv : env) {
      if (kv.second) {
        setenv(kv.first.c_str(), kv.second, 1);
      } else {
        unsetenv(kv.first.c_str());
      }
    }
    // The libraries read the environment as it was at start-up: the child,
    // alone in its process, has them take it again with its changes.
    if (!env.empty() && zn::env::Retake != nullptr) zn::env::Retake();
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  ChildResult r;
  waitpid(pid, &r.status, 0);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

// Runs a program from an argument vector in a child with the given
// environment changes and mode-creation mask.
inline ChildResult RunProgram(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, const char*>>& env = {},
                              mode_t mask = 022) {
  return RunChild(
      [&] {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        umask(mask);
        execv(argv[0], argv.data());
        _exit(127);
      },
      env);
}

// Starts a program from an argument vector in the background with standard
// output and error appended to out_path; its pid, or -1.
inline pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SpawnProgram with the program's descriptor limit (soft and hard) set to
// nofile, so that the program runs out of descriptors early.
inline pid_t SpawnProgramWithDescriptorLimit(const std::vector<std::string>& args, const std::string& out_path,
                                             int nofile) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls between fork and exec.
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) _exit(90);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  const rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(91);
  execv(argv[0], argv.data());
  _exit(127);
}

// Exit code of pid (128 + signal when a signal ended it), -1 on error.
inline int WaitExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A program a test started in the background (SpawnProgram, a fork of its
// own), ended with SIGKILL and reaped when the guard goes unless it was
// reaped before (WaitWithin): a test that fails an ASSERT, which returns
// before the test's own kill, leaves nothing running behind it.
class StartedProgram {
 public:
  explicit StartedProgram(pid_t pid) : pid_(pid) {}
  ~StartedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // The pid, -1 when it could not be started or has been reaped.
  pid_t pid() const { return pid_; }
  // Sends sig while it has not been reaped.
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether it has not ended yet (looked at without waiting).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = Code(status);
    return false;
  }
  // Waits at most bound_ms for its end: its exit code (128 + the signal
  // that ended it), or -1 after killing it when it did not end in time.
  int WaitWithin(long bound_ms) {
    for (long waited = 0; pid_ > 0; waited += 10) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = Code(status);
        break;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        status_ = -1;
        break;
      }
      if (waited >= bound_ms) {
        ::kill(pid_, SIGKILL);
        WaitExit(pid_);
        pid_ = -1;
        status_ = -1;
        break;
      }
      ::usleep(10000);
    }
    return status_;
  }

 private:
  static int Code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  pid_t pid_;
  int status_ = -1;
};

}  // namespace zn_test

#endif  // ZN_TEST_CHILD_PROCESS_H_
