// Runs zn_peer_client (tests/common/peer_client.cc), a client of the gRPC
// services as another local user, from tests that run as root:
//
//   if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
//   std::string out;
//   EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "status", target, 5, &out), 0) << out;
//   zn_test::HoldingPeer held(PEER_CLIENT_PATH, zn_test::kOtherUser, "silent", port, 20);
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zn_test/silent_connections.h"

extern char** environ;

namespace zn_test {

// Users no test process runs as: nobody, and two numbers beside it.
inline constexpr int kOtherUser = 65534;
inline constexpr int kThirdUser = 65533;
inline constexpr int kFourthUser = 65532;
inline constexpr const char kNeedsRoot[] =
    "clients of other local users are started by dropping a child's privileges, which needs root";

inline bool CanActAsOtherUsers() { return ::geteuid() == 0; }

// The bound of a newcomer's answer during a flood: a second. The sanitizers
// make the service and the client process several times slower, and a suite
// run beside other flooding tests slower again, so their builds allow
// three. A closed connection fails the call at once (UNAVAILABLE, the call
// does not wait for a connection), whatever the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kAnswerMs = 3000;
#else
inline constexpr int kAnswerMs = 1000;
#endif

// zn_peer_client UID KIND TARGET COUNT, standard input and output on pipes
// (*to, *from) when asked; its pid, or -1.
// wrap: a command that runs it (for example {"/usr/sbin/ip", "netns", "exec",
// NAME}), none by default.
inline pid_t SpawnPeerClient(const std::string& path, int uid, const std::string& kind, const std::string& target,
                             int count, int* to, int* from, int call_ms = 0,
                             const std::vector<std::string>& wrap = {}) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((to != nullptr && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (to != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> args = wrap;
  for (const std::string& a : {path, std::to_string(uid), kind, target, std::to_string(count)}) args.push_back(a);
  if (call_ms > 0) args.push_back(std::to_string(call_ms));
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (to != nullptr) {
    ::close(in[0]);
    *to = in[1];
  }
  ::close(out[1]);
  *from = out[0];
  return pid;
}

// The exit code of pid within bound (128 + signal); killed and -1 after it.
inline int WaitPeerClient(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// write(2) to a pipe whose reader may be gone: that fails with EPIPE here
// instead of ending the whole test process with SIGPIPE (a test that dies of
// it prints nothing of why). The signal is held back on the calling thread
// for the write alone, and one it raised is taken before it is let through.
inline ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t n) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const ssize_t written = ::write(fd, data, n);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return written;
}

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// COUNT calls of KIND ("status", "list", "register") as uid, each on a
// connection of its own (and each bounded to call_ms when given); the exit
// code (0: every call answered), its output in *out.
inline int RunPeerClient(const std::string& path, int uid, const std::string& kind, const std::string& target,
                         int count, std::string* out, int call_ms = 0, const std::vector<std::string>& wrap = {}) {
  int from = -1;
  const pid_t pid = SpawnPeerClient(path, uid, kind, target, count, nullptr, &from, call_ms, wrap);
  if (pid < 0) return -1;
  const int code = WaitPeerClient(pid, std::chrono::seconds(180));
  *out = ReadAll(from);  // a few lines: they fit the pipe while it runs
  ::close(from);
  return code;
}

// count connections to 127.0.0.1:port held by a process of uid until Close:
// kind "silent", connections that sent the HTTP/2 handshake and nothing
// else; "bound", the same bound to the loopback device and to addresses of
// 127/8; "hold", registered heartbeat streams; "work", streams with memory
// and memory calls at each look (ClosedByService: what failed); "churn",
// connections reset as fast as they open.
class HoldingPeer {
 public:
  HoldingPeer(const std::string& path, int uid, const std::string& kind, int port, int count)
      : HoldingPeer(path, uid, kind, "127.0.0.1:" + std::to_string(port), count) {}
  HoldingPeer(const std::string& path, int uid, const std::string& kind, const std::string& target, int count,
              const std::vector<std::string>& wrap = {}) {
    pid_ = SpawnPeerClient(path, uid, kind, target, count, &to_, &from_, 0, wrap);
    if (pid_ > 0) opened_ = Number(Line(), "opened ");
  }
  ~HoldingPeer() { Close(); }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  int Opened() const { return opened_; }
  // The connections the service has closed so far ("silent"); -1 once the
  // process has gone.
  int ClosedByService() {
    if (pid_ <= 0) return -1;
    if (WriteWithoutSigpipe(to_, "\n", 1) != 1) return -1;
    return Number(Line(), "closed ");
  }
  // Waits at most bound until the service has closed count of them.
  bool WaitClosedByService(int count, std::chrono::seconds bound) {
    return WaitForCount([this] { return ClosedByService(); }, count, bound);
  }
  // Ends the process and its connections.
  void Close() {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    WaitPeerClient(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }

 private:
  std::string Line() {
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  static int Number(const std::string& line, const std::string& word) {
    return line.rfind(word, 0) == 0 ? std::atoi(line.c_str() + word.size()) : -1;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int opened_ = -1;
};

}  // namespace zn_test
