// The process-wide logger manager: building, swapping and closing the main and
// trace loggers, the flush thread, and the configuration overlay.
#include "common/log_manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <spdlog/details/console_globals.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "common/log_file_sink.h"
#include "common/process_owner.h"
#include "common/rt_config.h"

namespace runtime::log {

namespace {

constexpr int kMinPoolThreads = 1;
constexpr int kMaxPoolThreads = 1000;  // spdlog's thread pool rejects more
constexpr size_t kTracePoolSlots = 81900;
constexpr size_t kTracePoolThreads = 4;

}  // namespace

// ------------------------------------------------------------ configuration

LogConfig::LogConfig(const LogConfigParser& parsed)
    : logger_name(parsed.logger_name),
      pattern(parsed.pattern),
      console_cfg(parsed.console_cfg),
      file_cfg(parsed.file_cfg),
      thread_pool_size(parsed.thread_pool_size),
      queue_size(8192),
      trace_log_enable(parsed.trace_log_enable),
      enable(parsed.enable) {}

bool operator==(const ConsoleConfig& a, const ConsoleConfig& b) { return a.level == b.level; }

bool operator==(const FileConfig& a, const FileConfig& b) {
  return a.level == b.level && a.max_day == b.max_day && a.max_files == b.max_files &&
         a.max_file_size == b.max_file_size && a.file_name == b.file_name && a.backup_dir == b.backup_dir &&
         a.truncate == b.truncate && a.file_dir == b.file_dir && a.pid_enable == b.pid_enable;
}

bool operator==(const LogConfig& a, const LogConfig& b) {
  return a.logger_name == b.logger_name && a.pattern == b.pattern && a.console_cfg == b.console_cfg &&
         a.file_cfg == b.file_cfg && a.thread_pool_size == b.thread_pool_size && a.queue_size == b.queue_size &&
         a.trace_log_enable == b.trace_log_enable && a.enable == b.enable;
}

// A key the file leaves out takes the key table's default, as a generated
// file holds it (console and file level 4), not the holder's own: a file with
// a "dms" group only must not log at debug level.
void LogConfigParser::Pasre() {
  const std::string b = "rt_basic", l = "logger", c = "console", f = "file";
  if (auto v = runtime::GetEnvOrDefault<std::string>({b, l, "name"})) logger_name = *v;
  if (auto v = runtime::GetEnvOrDefault<std::string>({b, l, "pattern"})) pattern = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, c, "level"})) console_cfg.level = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "level"})) file_cfg.level = *v;
  if (auto v = runtime::GetEnvOrDefault<std::string>({b, l, f, "file_name"})) file_cfg.file_name = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "max_size"})) file_cfg.max_file_size = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "max_files"})) file_cfg.max_files = *v;
  if (auto v = runtime::GetEnvOrDefault<std::string>({b, l, f, "backup_dir"})) file_cfg.backup_dir = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "max_day"})) file_cfg.max_day = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "is_truncate"})) file_cfg.truncate = *v != 0;
  if (auto v = runtime::GetEnvOrDefault<std::string>({b, l, "output_dir"})) file_cfg.file_dir = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, f, "pid_enable"})) file_cfg.pid_enable = *v != 0;
  if (auto v = runtime::GetEnvOrDefault<bool>({b, l, "trace_log_enable"})) trace_log_enable = *v;
  if (auto v = runtime::GetEnvOrDefault<int>({b, l, "thread_pool_size"})) thread_pool_size = *v;
  if (auto v = runtime::GetEnvOrDefault<bool>({b, l, "enable"})) enable = *v;
}

std::string LogTimer::GetDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

std::string GetProcessName() {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(::getpid()));
  char target[256];
  ssize_t n = ::readlink(link, target, 255);
  if (n < 0) {
    std::fprintf(stderr, "Failed to read symbolic link: %s\n", std::strerror(errno));
    return {};
  }
  std::string path(target, static_cast<size_t>(n));
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

void UpdateRtLogConfig(const LogConfig& config) {
  try {
    LogMananger::Instance().Load(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load config : %s\n", e.what());
  }
}

LoggerLock::LoggerLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

LoggerLock::~LoggerLock() { pthread_rwlock_destroy(&rw_); }

void LoggerLock::ResetInChild() {
  // Not destroyed first: a lock a vanished reader held may not be destroyed.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

// ------------------------------------------------------------------ manager

// One set of loggers. Members are destroyed in reverse order: main logger,
// trace logger, trace pool, main pool; dropping a pool's last reference lets
// its workers write everything already queued and joins them.
struct LogMananger::Backend {
  std::shared_ptr<spdlog::details::thread_pool> main_pool;
  std::shared_ptr<spdlog::details::thread_pool> trace_pool;
  std::shared_ptr<spdlog::sinks::sink> trace_sink;
  std::shared_ptr<spdlog::logger> trace_logger;
  std::shared_ptr<spdlog::logger> main_logger;
};

namespace {

// The calling thread's id as the system knows it. The logging library keeps
// each thread's id for good, so the one thread of a child made with fork()
// would go on naming its parent's thread; this one is looked up again in a
// new process.
size_t ThisThreadId() {
  thread_local pid_t looked_up_in = 0;
  thread_local size_t tid = 0;
  const pid_t pid = runtime::ThisProcess();
  if (looked_up_in != pid) {
    looked_up_in = pid;
    tid = static_cast<size_t>(::syscall(SYS_gettid));
  }
  return tid;
}

// The logging library's logger has no public call that takes a finished
// message with a thread id of the caller's choosing; its own delivery of one
// (to the sinks or the pool's queue, and to the backtrace) is reached here.
class LoggerAccess : public spdlog::logger {
 public:
  static void Deliver(spdlog::logger& logger, const spdlog::details::log_msg& msg) {
    const auto log_it = &LoggerAccess::log_it_;
    const auto tracer = &LoggerAccess::tracer_;
    const bool enabled = logger.should_log(msg.level);
    const bool traced = (logger.*tracer).enabled();
    if (enabled || traced) (logger.*log_it)(msg, enabled, traced);
  }
  // The library's report of a message it could not format.
  static void ReportError(spdlog::logger& logger, const std::string& text) {
    const auto handler = &LoggerAccess::err_handler_;
    (logger.*handler)(text);
  }
};

// Effective level: the smaller of console and file level, clamped to 0..6.
int EffectiveLevel(const LogConfig& config) {
  int level = std::min(config.console_cfg.level, config.file_cfg.level);
  return std::max(0, std::min(6, level));
}

}  // namespace

// Builds every logger of config without writing anything, so that a failure
// leaves the running loggers untouched.
std::unique_ptr<LogMananger::Backend> LogMananger::BuildBackend(const LogConfig& config) {
  auto backend = std::make_unique<LogMananger::Backend>();
  if (!config.enable) return backend;
  // The pools' threads format local times with localtime_r, which reads no
  // environment: the time zone was read once at start-up (env/startup_env.h).

  int threads = config.thread_pool_size;
  if (threads < kMinPoolThreads || threads > kMaxPoolThreads) {
    const int clamped = threads < kMinPoolThreads ? kMinPoolThreads : kMaxPoolThreads;
    std::fprintf(stderr, "Logger thread_pool_size %d out of range %d-%d, using %d\n", threads, kMinPoolThreads,
                 kMaxPoolThreads, clamped);
    threads = clamped;
  }
  size_t slots = static_cast<size_t>(config.queue_size);
  if (config.queue_size < 1) {
    // A pool without a slot would block every logging call for good.
    std::fprintf(stderr, "Logger queue_size %d out of range, using 8192\n", config.queue_size);
    slots = 8192;
  }

  std::vector<spdlog::sink_ptr> sinks;
  const int file_level = config.file_cfg.level;
  if (file_level >= 1 && file_level <= 5) {
    auto file_sink = std::make_shared<LogFileSinkImpl<std::mutex>>(config.file_cfg);
    file_sink->set_level(static_cast<spdlog::level::level_enum>(file_level));
    sinks.push_back(file_sink);
  }
  backend->main_pool = std::make_shared<spdlog::details::thread_pool>(slots, static_cast<size_t>(threads));
  auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(static_cast<spdlog::level::level_enum>(config.console_cfg.level));
  sinks.push_back(console);

  auto main_logger = std::make_shared<spdlog::async_logger>(config.logger_name, sinks.begin(), sinks.end(),
                                                            backend->main_pool, spdlog::async_overflow_policy::block);
  main_logger->set_level(static_cast<spdlog::level::level_enum>(EffectiveLevel(config)));
  for (auto& sink : main_logger->sinks()) {
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(config.pattern, spdlog::pattern_time_type::local, "\n"));
  }
  main_logger->flush_on(spdlog::level::err);
  backend->main_logger = std::move(main_logger);

  if (config.trace_log_enable) {
    FileConfig trace_cfg;
    trace_cfg.level = 0;
    trace_cfg.max_day = 10;
    trace_cfg.max_files = 20;
    trace_cfg.max_file_size = -1;  // never rotates
    trace_cfg.file_name = "trace.json";
    trace_cfg.backup_dir = "./trace/";
    trace_cfg.truncate = true;
    trace_cfg.file_dir = config.file_cfg.file_dir;
    trace_cfg.pid_enable = false;
    backend->trace_pool = std::make_shared<spdlog::details::thread_pool>(kTracePoolSlots, kTracePoolThreads);
    // Four workers hand events to this sink at once: it takes a real mutex.
    auto trace_sink = std::make_shared<LogFileSinkImpl<std::mutex>>(trace_cfg);
    trace_sink->set_level(spdlog::level::trace);
    trace_sink->set_pattern("%v");
    backend->trace_sink = trace_sink;
    auto trace_logger = std::make_shared<spdlog::async_logger>(config.logger_name, trace_sink, backend->trace_pool,
                                                               spdlog::async_overflow_policy::block);
    trace_logger->set_level(spdlog::level::trace);
    backend->trace_logger = std::move(trace_logger);
  }
  return backend;
}

namespace {

// Writes one line straight into the trace sink, in order with everything the
// trace pool has already written (the pool is either drained or not started).
void WriteTraceLine(spdlog::sinks::sink& sink, const char* text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::debug,
                               spdlog::string_view_t(text));
  sink.log(msg);
  sink.flush();
}

}  // namespace

namespace {
LogMananger* g_manager = nullptr;  // the one manager, for the fork handlers
}  // namespace

LogMananger::LogMananger() {
  g_manager = this;
  // The manager is made once and never destroyed: the handlers may refer to
  // it for the rest of the process (and of its children).
  pthread_atfork(&LogMananger::BeforeFork, &LogMananger::AfterForkInParent, &LogMananger::AfterForkInChild);
  try {
    LogConfigParser parsed;
    parsed.Pasre();
    Load(LogConfig(parsed));
  } catch (...) {
    // Logging stays off; the process goes on.
  }
}

LogMananger::~LogMananger() { Shutdown(); }

std::string LogMananger::FormatPrintf(std::string_view format, fmt::printf_args args) {
  return fmt::vsprintf(format, args);
}

void LogMananger::LogFormatted(spdlog::logger& logger, const SourceLoc& loc, int level, std::string_view format,
                               fmt::format_args args) {
  if (!logger.should_log(static_cast<spdlog::level::level_enum>(level))) return;
  spdlog::memory_buf_t text;
  try {
    fmt::vformat_to(fmt::appender(text), fmt::string_view(format.data(), format.size()), args);
  } catch (const std::exception& e) {
    // As the library reports a failure of its own formatting.
    LoggerAccess::ReportError(logger, loc.file != nullptr ? fmt::format("{} [{}({})]", e.what(), loc.file, loc.line)
                                                          : std::string(e.what()));
    return;
  }
  LogText(logger, loc, level, spdlog::string_view_t(text.data(), text.size()));
}

void LogMananger::LogText(spdlog::logger& logger, const SourceLoc& loc, int level, spdlog::string_view_t text) {
  spdlog::details::log_msg msg(ToSpd(loc), logger.name(), static_cast<spdlog::level::level_enum>(level), text);
  msg.thread_id = ThisThreadId();
  LoggerAccess::Deliver(logger, msg);
}

LogMananger& LogMananger::Instance() {
  // The manager itself is never destroyed, so that components whose static
  // objects log while the process exits find it (without loggers) rather than
  // a destroyed object; the guard closes the loggers at exit.
  static LogMananger* instance = new LogMananger();
  struct CloseAtExit {
    ~CloseAtExit() { instance->Shutdown(); }
  };
  static CloseAtExit close_at_exit;
  if (instance->rebuild_in_child_.load(std::memory_order_acquire)) instance->RebuildInChild();
  return *instance;
}

// Taken around fork() so that the child gets the manager's records and the
// console in a consistent state: no Load or Shutdown half done, and no pool
// worker halfway through a line on the console (spdlog's console lock).
void LogMananger::BeforeFork() {
  LogMananger& m = *g_manager;
  m.ctl_.lock();
  spdlog::details::console_mutex::mutex().lock();
}

void LogMananger::AfterForkInParent() {
  LogMananger& m = *g_manager;
  spdlog::details::console_mutex::mutex().unlock();
  m.ctl_.unlock();
}

void LogMananger::AfterForkInChild() {
  LogMananger& m = *g_manager;
  spdlog::details::console_mutex::mutex().unlock();
  // Logging calls of the parent's other threads may have held the lock.
  m.rw_.ResetInChild();
  const bool had_loggers = m.loaded_ && m.config_.enable;
  m.AbandonBackend();
  m.owner_pid_ = ::getpid();
  m.rebuild_in_child_.store(had_loggers, std::memory_order_release);
  m.ctl_.unlock();
}

void LogMananger::AbandonBackend() {
  // The workers and the flush thread ran in the parent: joining them here
  // would wait for ever, and destroying a joinable handle ends the process.
  // Their objects stay allocated, unreachable, for the rest of the process.
  runtime::KeepForGood(TakeBackend().release());
  if (flush_thread_.joinable()) runtime::KeepForGood(new std::thread(std::move(flush_thread_)));
  stop_.store(false, std::memory_order_release);
  // Nothing is built any more: the next Load builds, even for the same
  // configuration.
  loaded_ = false;
}

void LogMananger::RebuildInChild() {
  LogConfig config;
  {
    std::lock_guard<std::mutex> lock(ctl_);
    if (!rebuild_in_child_.exchange(false, std::memory_order_acq_rel)) return;
    config = config_;
  }
  // The parent's files stay as they are: the child appends to the log file
  // (never empties it) and writes no trace array of its own into the
  // parent's trace file.
  config.file_cfg.truncate = false;
  config.trace_log_enable = false;
  try {
    Load(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load config : %s\n", e.what());
  }
}

LogConfig LogMananger::GetConfig() const {
  std::lock_guard<std::mutex> lock(ctl_);
  return config_;
}

std::unique_ptr<LogMananger::Backend> LogMananger::TakeBackend() {
  auto old = std::make_unique<Backend>();
  std::unique_lock<LoggerLock> guard(rw_);
  has_trace_.store(false, std::memory_order_release);
  old->main_logger = std::move(main_logger_);
  old->trace_logger = std::move(trace_logger_);
  old->trace_pool = std::move(trace_pool_);
  old->main_pool = std::move(main_pool_);
  old->trace_sink = std::move(trace_sink_);
  return old;
}

void LogMananger::CloseBackend(std::unique_ptr<Backend> old, const LogConfig& old_config, int level) {
  if (!old) return;
  if (old_config.enable && level <= 1 && old->main_logger) {
    try {
      LogText(*old->main_logger, SourceLoc{__FILE__, __LINE__, "Shutdown"}, 1, "log file close");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Shutdown call failed: %s\n", e.what());
    }
  }
  try {
    if (old->trace_logger) old->trace_logger->flush();
    if (old->main_logger) old->main_logger->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Shutdown call failed: %s\n", e.what());
  }
  auto trace_sink = std::move(old->trace_sink);
  // Drops the loggers and joins the pools' workers after they wrote every
  // queued message.
  old.reset();
  if (old_config.enable && trace_sink) {
    // The closing object and bracket come after every event, so the lines in
    // between ("{...},") form a JSON array.
    try {
      WriteTraceLine(*trace_sink, "{}]");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Shutdown call failed: %s\n", e.what());
    }
  }
}

void LogMananger::Load(const LogConfig& config) {
  std::lock_guard<std::mutex> lock(ctl_);
  if (!loaded_ || config != config_) {
    // Build first: a failure leaves the running loggers as they are.
    std::unique_ptr<Backend> fresh = BuildBackend(config);

    StopFlushThread();
    CloseBackend(TakeBackend(), config_, GetLevel());

    if (fresh->trace_sink) WriteTraceLine(*fresh->trace_sink, "[");
    {
      std::unique_lock<LoggerLock> guard(rw_);
      main_logger_ = std::move(fresh->main_logger);
      trace_logger_ = std::move(fresh->trace_logger);
      trace_pool_ = std::move(fresh->trace_pool);
      main_pool_ = std::move(fresh->main_pool);
      trace_sink_ = std::move(fresh->trace_sink);
      if (main_logger_) level_.store(EffectiveLevel(config), std::memory_order_relaxed);
      has_trace_.store(trace_logger_ != nullptr, std::memory_order_release);
    }
    StartFlushThread();
    config_ = config;
    loaded_ = true;
  }
  if (GetLevel() <= 1) {
    std::shared_lock<LoggerLock> guard(rw_);
    if (main_logger_) {
      LogText(*main_logger_, SourceLoc{__FILE__, __LINE__, "Load"}, 1, fmt::format("log={}", config));
    }
  }
}

void LogMananger::Shutdown() {
  std::lock_guard<std::mutex> lock(ctl_);
  if (owner_pid_ != 0 && owner_pid_ != ::getpid()) {
    // A child made without the fork handlers (a raw clone): the threads
    // are the parent's.
    AbandonBackend();
    return;
  }
  StopFlushThread();
  CloseBackend(TakeBackend(), config_, GetLevel());
  // Nothing is built any more: the next Load rebuilds even an unchanged
  // configuration, so logging can be brought back after a Shutdown.
  loaded_ = false;
}

void LogMananger::StartFlushThread() {
  stop_.store(false, std::memory_order_release);
  owner_pid_ = ::getpid();
  flush_thread_ = std::thread([this] { FlushLoop(); });
}

void LogMananger::StopFlushThread() {
  if (!flush_thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(flush_mu_);
    stop_.store(true, std::memory_order_release);
  }
  flush_cv_.notify_all();
  flush_thread_.join();
}

void LogMananger::FlushLoop() {
  using namespace std::chrono_literals;
  for (;;) {
    {
      // Five seconds between flushes; a stop request ends the wait at once.
      std::unique_lock<std::mutex> lock(flush_mu_);
      if (flush_cv_.wait_for(lock, 5s, [this] { return stop_.load(std::memory_order_acquire); })) return;
    }
    std::shared_lock<LoggerLock> guard(rw_);
    try {
      if (trace_logger_) trace_logger_->flush();
      if (main_logger_) main_logger_->flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "flush failed: %s\n", e.what());
    }
  }
}

}  // namespace runtime::log
