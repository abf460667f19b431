// The process-wide logger manager and its configuration records. The manager
// turns a LogConfig into an asynchronous main logger (colour console on
// standard error plus a rotating dated file), an optional trace logger that
// writes a JSON array into trace.json, their worker pools and a flush thread.
// The routing member templates (Log, Log2) are what the front end in
// common/logging.h calls.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/spdlog.h>

#include "common/log_detail.h"

namespace runtime::log {

// The logging library's level numbers.
enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, critical = 5, off = 6 };

// Where a log call was made: the path the file was compiled under, the line
// and the plain name of the enclosing function ("operator()" in a lambda).
struct SourceLoc {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;

  // Used as a default argument, gives the location of the call that used it.
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                     const char* function = __builtin_FUNCTION()) {
    return SourceLoc{file, line, function};
  }
};

inline constexpr const char kDefaultPattern[] = "[%n] [%Y-%m-%d %H:%M:%S.%e] [%t] [%s:%#] [%l] : %v";

struct ConsoleConfig {
  int level = 2;
};

struct FileConfig {
  int level = 1;                    // a file sink exists only for levels 1 to 5
  int max_day = 10;                 // carried and printed; never acted upon
  int64_t max_files = 3;            // numbered backups kept by rotation
  int64_t max_file_size = 1048576;  // bytes; 2147483647, 0 and negative: never rotate
  std::string file_name = "trace.log";
  std::string backup_dir = "backup/";
  bool truncate = false;
  std::string file_dir = "./";
  bool pid_enable = false;
};

struct LogConfigParser;

struct LogConfig {
  std::string logger_name = "ZNRT";
  std::string pattern = kDefaultPattern;
  ConsoleConfig console_cfg;
  FileConfig file_cfg;
  int thread_pool_size = 4;
  int queue_size = 8192;  // never read from the configuration file
  bool trace_log_enable = false;
  bool enable = true;

  LogConfig() = default;
  explicit LogConfig(const LogConfigParser& parsed);
};

bool operator==(const ConsoleConfig& a, const ConsoleConfig& b);
bool operator==(const FileConfig& a, const FileConfig& b);
bool operator==(const LogConfig& a, const LogConfig& b);
inline bool operator!=(const LogConfig& a, const LogConfig& b) { return !(a == b); }

// The holder the configuration file's logger keys are read into.
struct LogConfigParser {
  std::string logger_name = "ZNRT";
  std::string pattern = kDefaultPattern;
  ConsoleConfig console_cfg;
  FileConfig file_cfg;
  bool trace_log_enable = false;
  bool enable = true;
  int thread_pool_size = 4;

  // Overlays the "rt_basic/logger/..." keys of ./rt_config.json; a field
  // keeps its default when its key is missing or does not convert.
  void Pasre();
};

inline auto RtLogReflect(const ConsoleConfig*) {
  return detail::Reflection("console", RT_LOG_FIELD(ConsoleConfig, level));
}
inline auto RtLogReflect(const FileConfig*) {
  return detail::Reflection("file", RT_LOG_FIELD(FileConfig, level), RT_LOG_FIELD(FileConfig, max_day),
                            RT_LOG_FIELD(FileConfig, max_files), RT_LOG_FIELD(FileConfig, max_file_size),
                            RT_LOG_FIELD(FileConfig, file_name), RT_LOG_FIELD(FileConfig, backup_dir),
                            RT_LOG_FIELD(FileConfig, truncate), RT_LOG_FIELD(FileConfig, file_dir),
                            RT_LOG_FIELD(FileConfig, pid_enable));
}
inline auto RtLogReflect(const LogConfig*) {
  return detail::Reflection("config", RT_LOG_FIELD(LogConfig, logger_name), RT_LOG_FIELD(LogConfig, pattern),
                            RT_LOG_FIELD(LogConfig, console_cfg), RT_LOG_FIELD(LogConfig, file_cfg),
                            RT_LOG_FIELD(LogConfig, trace_log_enable), RT_LOG_FIELD(LogConfig, enable));
}

struct LogTimer {
  // Today's local date, "%Y-%m-%d".
  static std::string GetDate();
};

// The running executable's file name (from /proc/<pid>/exe); empty on failure.
std::string GetProcessName();

// Loads config into the process logger; a failure is reported on standard
// error ("Failed to load config : ...") and the previous loggers stay.
void UpdateRtLogConfig(const LogConfig& config);

// A reader-writer lock that lets a waiting writer in before new readers, so
// that Load and Shutdown are not starved by threads that log continuously.
class LoggerLock {
 public:
  LoggerLock();
  ~LoggerLock();
  LoggerLock(const LoggerLock&) = delete;
  LoggerLock& operator=(const LoggerLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }
  // In a child made with fork(): readers that held the lock in the parent do
  // not exist here, so the lock starts again unlocked.
  void ResetInChild();

 private:
  pthread_rwlock_t rw_;
};

class LogMananger {
 public:
  // The process-wide manager, built on first use from the defaults overlaid
  // by ./rt_config.json. Its loggers are closed (Shutdown) at process exit.
  static LogMananger& Instance();

  // (Re)builds the loggers for config. An unchanged configuration rebuilds
  // nothing. The new loggers are built before the old ones are closed, so a
  // failure (an exception to the caller) leaves the previous loggers running.
  // Safe while other threads log.
  void Load(const LogConfig& config);

  // Closes the trace array, flushes, stops the flush thread and drops loggers
  // and pools. The effective level keeps its value. Safe while others log.
  void Shutdown();

  // The level the front end compares with: min(console, file) clamped to
  // 0..6; 2147483647 until a configuration with loggers has been loaded.
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }

  // A copy of the configuration of the last successful Load.
  LogConfig GetConfig() const;

  // Whether the trace log exists (the loaded configuration has
  // trace_log_enable): a lock-free test for per-run callers.
  bool HasTraceLog() const { return has_trace_.load(std::memory_order_acquire); }

  // Routes one finished message: level 0 only to the trace logger (dropped
  // without one), levels 1 to 5 to the main logger when at or above GetLevel().
  template <typename T>
  void Log(SourceLoc loc, int level, T&& msg);

  // Routes with "{}" formatting of args.
  template <typename... Args>
  void Log(SourceLoc loc, int level, std::string_view format, Args&&... args);

  // printf-style formatting (fmt's printf), then Log. A formatting failure is
  // reported on standard error as "[file:line]: <reason>" and nothing is logged.
  template <typename... Args>
  void Log2(SourceLoc loc, int level, std::string_view format, Args&&... args);
  // fmt's printf over type-erased arguments: the formatting engine is built
  // once, in the logger's library, not in every file that logs.
  static std::string FormatPrintf(std::string_view format, fmt::printf_args args);
  // "{}" formatting of type-erased arguments, handed to logger as its own
  // formatting would be (a failure goes to the logging library's error
  // handler): like FormatPrintf, the formatting engine is built here once
  // rather than in every file that logs with arguments.
  static void LogFormatted(spdlog::logger& logger, const SourceLoc& loc, int level, std::string_view format,
                           fmt::format_args args);
  // Hands a finished message to the main logger. The line names the thread
  // that logged it as the system knows it in this process (the process id
  // for the main thread, a forked child's own), where the logging library
  // would keep, in a forked child, the id of the parent's thread.
  static void LogText(spdlog::logger& logger, const SourceLoc& loc, int level, spdlog::string_view_t text);

  // The direct family's route: to the main logger only; without args the text
  // is the message verbatim, with args it is a "{}" format.
  template <typename... Args>
  void LogToMain(SourceLoc loc, int level, std::string_view format, Args&&... args);

  LogMananger(const LogMananger&) = delete;
  LogMananger& operator=(const LogMananger&) = delete;

 private:
  struct Backend;

  // fork(): the parent's logging threads (pool workers, flush thread) do not
  // exist in the child. The child leaves what belongs to them as it is (never
  // joined nor destroyed) and builds loggers of its own at its first message.
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  void RebuildInChild();
  // Leaves the running loggers and the flush thread to the threads that own
  // them, which are not in this process. Call with ctl_ held.
  void AbandonBackend();

  LogMananger();
  ~LogMananger();
  void StartFlushThread();
  void StopFlushThread();
  void FlushLoop();
  static std::unique_ptr<Backend> BuildBackend(const LogConfig& config);
  std::unique_ptr<Backend> TakeBackend();
  static void CloseBackend(std::unique_ptr<Backend> old, const LogConfig& old_config, int level);

  static spdlog::source_loc ToSpd(const SourceLoc& loc) {
    return spdlog::source_loc{loc.file, loc.line, loc.function};
  }
  static void ReportFailure(const SourceLoc& loc, const std::exception& e) {
    std::fprintf(stderr, "%s call failed: %s\n", loc.function ? loc.function : "", e.what());
  }

  std::atomic<int> level_{2147483647};
  LogConfig config_;
  bool loaded_ = false;  // config_ describes what is built (false before the first Load)

  // Guarded by rw_: readers copy nothing, they log while holding it shared.
  mutable LoggerLock rw_;
  std::shared_ptr<spdlog::logger> trace_logger_;
  std::shared_ptr<spdlog::logger> main_logger_;
  std::shared_ptr<spdlog::details::thread_pool> trace_pool_;
  std::shared_ptr<spdlog::details::thread_pool> main_pool_;
  std::shared_ptr<spdlog::sinks::sink> trace_sink_;
  std::atomic<bool> has_trace_{false};

  mutable std::mutex ctl_;  // serialises Load, Shutdown and GetConfig
  std::thread flush_thread_;
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::atomic<bool> stop_{false};
  // The process that started the flush thread and the pools' workers; a
  // Shutdown in another one (a child made with fork()) does not join them.
  pid_t owner_pid_ = 0;
  // Set in a child made with fork(): the next Instance() builds its loggers.
  std::atomic<bool> rebuild_in_child_{false};
};

template <typename T>
void LogMananger::Log(SourceLoc loc, int level, T&& msg) {
  try {
    spdlog::string_view_t text(msg);
    if (level == 0) {
      if (!has_trace_.load(std::memory_order_acquire)) return;
      std::shared_lock<LoggerLock> guard(rw_);
      if (trace_logger_) trace_logger_->log(spdlog::source_loc{}, spdlog::level::debug, text);
      return;
    }
    if (level < GetLevel() || level > 5) return;
    std::shared_lock<LoggerLock> guard(rw_);
    if (main_logger_) LogText(*main_logger_, loc, level, text);
  } catch (const std::exception& e) {
    ReportFailure(loc, e);
  }
}

template <typename... Args>
void LogMananger::Log(SourceLoc loc, int level, std::string_view format, Args&&... args) {
  try {
    if (level == 0) {
      if (!has_trace_.load(std::memory_order_acquire)) return;
      Log(loc, 0, fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
      return;
    }
    if (level < GetLevel() || level > 5) return;
    std::shared_lock<LoggerLock> guard(rw_);
    if (main_logger_) LogFormatted(*main_logger_, loc, level, format, fmt::make_format_args(args...));
  } catch (const std::exception& e) {
    ReportFailure(loc, e);
  }
}

template <typename... Args>
void LogMananger::Log2(SourceLoc loc, int level, std::string_view format, Args&&... args) {
  if (!(level >= GetLevel() || (level == 0 && has_trace_.load(std::memory_order_acquire)))) return;
  std::string msg;
  try {
    // fmt's printf formats into a 500-byte stack buffer that moves to the
    // heap only for longer messages.
    msg = FormatPrintf(format, fmt::make_printf_args(args...));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s:%d]: %s\n", loc.file ? loc.file : "", loc.line, e.what());
    return;
  }
  Log(loc, level, std::move(msg));
}

template <typename... Args>
void LogMananger::LogToMain(SourceLoc loc, int level, std::string_view format, Args&&... args) {
  if (level < GetLevel() || level < 1 || level > 5) return;
  std::shared_lock<LoggerLock> guard(rw_);
  if (!main_logger_) return;
  if constexpr (sizeof...(Args) == 0) {
    LogText(*main_logger_, loc, level, spdlog::string_view_t(format.data(), format.size()));
  } else {
    LogFormatted(*main_logger_, loc, level, format, fmt::make_format_args(args...));
  }
}

}  // namespace runtime::log
