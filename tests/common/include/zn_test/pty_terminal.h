// A program run on a pseudo-terminal of its own, as the session leader and the
// terminal's foreground process group, driven by typed keys and read from its
// screen output. Link with util (forkpty).
#ifndef ZN_TEST_PTY_TERMINAL_H_
#define ZN_TEST_PTY_TERMINAL_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zn_test {

class PtyTerminal {
 public:
  enum class Mode {
    kRaw,     // no line mode, no echo, no signal keys; output post-processing on
    kCooked,  // the kernel's defaults, as a shell leaves it: line mode, echo, ^C
  };
  // A terminal of rows x 200 in the given mode. before_exec runs in the
  // child just before the program starts.
  explicit PtyTerminal(const std::vector<std::string>& args, unsigned short rows = 24, Mode mode = Mode::kRaw,
                       const std::function<void()>& before_exec = {}) {
    termios tio{};
    cfmakeraw(&tio);
    tio.c_oflag |= OPOST | ONLCR;
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, mode == Mode::kRaw ? &tio : nullptr, &ws);
    if (pid_ == 0) {
      if (before_exec) before_exec();
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    tcgetattr(master_, &before_);
  }
  ~PtyTerminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  bool ok() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  void Send(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until the screen output since the last match holds `part`; what
  // came up to and including it is then seen().
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20),
               bool report = true) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
      if (Take(part)) return true;
      open = ReadSome(100);
    }
    if (Take(part)) return true;
    if (report) ADD_FAILURE() << "not seen: " << part << "\nscreen: " << screen_;
    return false;
  }
  // Everything the program writes during `period` (consumed).
  std::string Collect(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until && ReadSome(50)) {
    }
    std::string out;
    out.swap(screen_);
    return out;
  }
  // Types keys again until their effect shows (a key may come while the
  // program is not listening for it).
  bool Press(const std::string& keys, const std::string& effect) {
    for (int i = 0; i < 10; ++i) {
      Send(keys);
      if (WaitFor(effect, std::chrono::seconds(3), false)) return true;
    }
    ADD_FAILURE() << "no effect of " << keys << ": " << effect << "\nscreen: " << screen_;
    return false;
  }
  const std::string& seen() const { return seen_; }
  // Exit code (128 + signal) once the program ends, -1 when it is still
  // running after 20 s; `nudge` is typed every three seconds meanwhile (a quit
  // key that came too early).
  int Wait(const std::string& nudge = "") {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(20);
    auto next_nudge = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (Clock::now() < until) {
      if (!nudge.empty() && Clock::now() >= next_nudge) {
        Send(nudge);
        next_nudge += std::chrono::seconds(3);
      }
      // Reading keeps the program from blocking on a full terminal; once its
      // side is closed it may still be ending.
      if (!ReadSome(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    ADD_FAILURE() << "still running; screen: " << screen_;
    return -1;
  }
  // The terminal's local modes now (line mode ICANON, echo, signals).
  tcflag_t LocalModes() {
    termios now{};
    tcgetattr(master_, &now);
    return now.c_lflag;
  }
  // The local modes (line mode, echo, signals) are as they were at the start.
  bool Restored() {
    termios now{};
    tcgetattr(master_, &now);
    return now.c_lflag == before_.c_lflag;
  }

 private:
  bool Take(const std::string& part) {
    const auto at = screen_.find(part);
    if (at == std::string::npos) return false;
    seen_ = screen_.substr(0, at + part.size());
    screen_.erase(0, at + part.size());
    return true;
  }
  // False once the program's side is closed (it ended).
  bool ReadSome(int timeout_ms) {
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  termios before_{};
  std::string screen_, seen_;
};

}  // namespace zn_test

#endif  // ZN_TEST_PTY_TERMINAL_H_
