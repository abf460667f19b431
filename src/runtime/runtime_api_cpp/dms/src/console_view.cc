// The manager's console view: the drawing thread and the key reader.
#include "dms/console_view.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include <fmt/chrono.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include "common/log_manager.h"
#include "common/logging.h"
#include "dms/dms_manager.h"
#include "dms/info_tables.h"

namespace runtime::dms {

std::atomic<int> property_type{static_cast<int>(Property::device)};

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFramePeriod{1000};
constexpr std::chrono::milliseconds kKeyPeriod{200};
constexpr int kFirstView = static_cast<int>(Property::device);
constexpr int kLastView = static_cast<int>(Property::model);

// Moves the selection by step; the ends hold.
void StepView(int step) {
  int current = property_type.load();
  while (!property_type.compare_exchange_weak(current, std::clamp(current + step, kFirstView, kLastView))) {
  }
}

void ApplyKey(char key) {
  if (key == 'n') {
    StepView(1);
  } else if (key == 'p') {
    StepView(-1);
  } else if (key >= '0' + kFirstView && key <= '0' + kLastView) {
    property_type.store(key - '0');
  }
}

// Puts back standard input's terminal settings as they were found, on every
// way out of a poll.
class StdinRestore {
 public:
  explicit StdinRestore(const termios& settings) : settings_(settings) {}
  ~StdinRestore() { ::tcsetattr(STDIN_FILENO, TCSANOW, &settings_); }
  StdinRestore(const StdinRestore&) = delete;
  StdinRestore& operator=(const StdinRestore&) = delete;

 private:
  const termios settings_;
};

// One poll: takes at most one key, without waiting for a line or a key. The
// terminal itself is told not to wait (no line mode, VMIN and VTIME 0): the
// file status flags are never touched, since standard input usually shares
// its open file with standard output and error, and O_NONBLOCK there would
// let a frame or a log line written meanwhile fail.
void ReadKey() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;  // no terminal, no keys
  const StdinRestore restore(saved);
  termios single_keys = saved;
  single_keys.c_lflag &= ~static_cast<tcflag_t>(ICANON);  // echo and the rest as they are
  single_keys.c_cc[VMIN] = 0;
  single_keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &single_keys) != 0) return;
  char key = 0;
  if (::read(STDIN_FILENO, &key, 1) == 1) ApplyKey(key);
}

// A console log level of trace or debug: the log lines are the view.
bool ConsoleShowsDebugLogs() { return runtime::log::LogMananger::Instance().GetConfig().console_cfg.level < 2; }

// Takes the SIGPIPE that a failed write left pending on this thread (where
// it is blocked), so that it is never delivered.
void TakePendingBrokenPipe() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  const timespec now{0, 0};
  while (::sigtimedwait(&broken_pipe, nullptr, &now) == SIGPIPE) {
  }
}

std::string Red(const char* text) { return fmt::format(fmt::fg(fmt::terminal_color::red), "{}", text); }

}  // namespace

void DMSManager::SleepUnlessStopped(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(run_mu_);
  run_cv_.wait_for(lock, period, [this] { return stop.load(); });
}

void DMSManager::PrintVeskInfo() {
  const int view = property_type.load();
  std::string text = fmt::format("DMS Server is listening on port {} - {:%H:%M:%S}", settings_.dms_server_port,
                                 fmt::localtime(std::time(nullptr)));
  text += fmt::format("\n---Press {} or {} to switch revious or next views\n", Red("p"), Red("n"));
  for (int v = kFirstView; v <= kLastView; ++v) {
    text += fmt::format("* [{}] {} info    ", v, runtime::log::detail::to_string(static_cast<Property>(v)));
  }
  if (ConsoleShowsDebugLogs()) {
    // The model list's debug lines are what the console shows; no frame.
    (void)GetModelInfoList();
    SleepUnlessStopped(kFramePeriod);
    return;
  }
  text += "\n";
  text += QueryDMSInfo(*this, static_cast<Property>(view));
  // One write per frame, so that a frame never interleaves with log lines.
  const std::string frame = fmt::format("\033[2J\033[H{}", text);
  ssize_t written;
  do {
    written = ::write(STDERR_FILENO, frame.data(), frame.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(frame.size())) {
    if (written < 0 && errno == EPIPE) TakePendingBrokenPipe();
    // The next frame clears the screen and draws again.
    runtime::log::debug("Console view frame dropped: {} of {} bytes written", written, frame.size());
  }
}

void DMSManager::PrintLoop() {
  // A frame written to a pipe nobody reads fails (EPIPE) instead of ending
  // the process: SIGPIPE stays pending on this thread until taken.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
  while (!stop.load()) {
    const auto start = Clock::now();
    try {
      PrintVeskInfo();
    } catch (const std::exception& e) {
      // A list that failed this second (a die, the serving process) must not
      // end the view or the service.
      runtime::log::error("Console view frame skipped: {}", e.what());
    } catch (...) {
      runtime::log::error("Console view frame skipped: unknown exception");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (took.count() <= 999) SleepUnlessStopped(kFramePeriod - took);
  }
}

void DMSManager::KeyLoop() {
  while (!stop.load()) {
    ReadKey();
    SleepUnlessStopped(kKeyPeriod);
  }
}

}  // namespace runtime::dms
