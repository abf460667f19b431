// Another local user, for tests of what someone who may write a folder that a
// program uses (the working folder, mode 0777) can do to the program's files.
// The suite runs as root: a forked child drops to an unused uid and gid and
// acts there; the files it makes are that user's. Without root the tests that
// need it skip with a reason.
#ifndef ZN_TEST_OTHER_USER_H_
#define ZN_TEST_OTHER_USER_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace zn_test {

// A uid (and gid) no account uses.
constexpr uid_t kOtherUid = 20400;

// Why a test that needs another user cannot run here, or "" when it can.
inline std::string OtherUserUnavailable() {
  return ::geteuid() == 0 ? std::string() : std::string("needs root, to act as another user (uid 20400)");
}

// Makes path (under the working folder) a folder that anyone may write, as a
// shared working folder is (mode 0777, not sticky), with the working folder
// made passable for others (mode 0711). Its absolute path, or "" with *why
// when the other user cannot reach it (a folder above closed to others).
inline std::string MakeSharedFolder(const std::string& path, std::string* why);

// In a forked child only: becomes kOtherUid for good. False when it could not.
inline bool BecomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
         ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0 && ::geteuid() == kOtherUid;
}

// Runs body as kOtherUid in a forked child and waits for it: body's result
// as the exit status (125 when the child could not become the user, 128 + the
// signal that ended it).
inline int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(BecomeOtherUser() ? body() : 125);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string MakeSharedFolder(const std::string& path, std::string* why) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chmod(".", 0711) != 0 ||
      (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) || ::chmod(path.c_str(), 0777) != 0) {
    *why = "cannot make the shared folder " + path;
    return std::string();
  }
  const std::string full = path.rfind('/', 0) == 0 ? path : std::string(cwd) + "/" + path;
  if (RunAsOtherUser([&] { return ::access(full.c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0) {
    *why = "uid 20400 cannot reach " + full + " (a folder above it is closed to others)";
    return std::string();
  }
  return full;
}

// The other user acting while the test goes on: step runs as kOtherUid in a
// forked child, again and again, until Stop() (or the test's end) or at most
// max_steps times. Stop() gives the number of steps the child made, or -1
// when it could not become the user or died.
class OtherUserLoop {
 public:
  OtherUserLoop(const std::function<void()>& step, long max_steps) {
    int stop[2];
    int count[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    if (::pipe2(count, O_CLOEXEC) != 0) {
      ::close(stop[0]);
      ::close(stop[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(count[0]);
      if (!BecomeOtherUser()) ::_exit(125);
      long steps = 0;
      struct pollfd p = {stop[0], POLLIN, 0};
      // The stop pipe is looked at every 64 steps: it ends the loop when the
      // test closes it (or ends).
      while (steps < max_steps && !((steps & 63) == 0 && ::poll(&p, 1, 0) > 0)) {
        step();
        ++steps;
      }
      (void)!::write(count[1], &steps, sizeof steps);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(count[1]);
    if (pid_ < 0) {
      ::close(stop[1]);
      ::close(count[0]);
      return;
    }
    stop_ = stop[1];
    count_ = count[0];
  }
  ~OtherUserLoop() { Stop(); }
  OtherUserLoop(const OtherUserLoop&) = delete;
  OtherUserLoop& operator=(const OtherUserLoop&) = delete;

  long Stop() {
    if (pid_ <= 0) return -1;
    ::close(stop_);
    long steps = -1;
    if (::read(count_, &steps, sizeof steps) != static_cast<ssize_t>(sizeof steps)) steps = -1;
    ::close(count_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? steps : -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int count_ = -1;
};

}  // namespace zn_test

#endif  // ZN_TEST_OTHER_USER_H_
