// Levelled diagnostics and check reports: the threshold, the header of a
// message, the shared file sinks and the report that ends the process.
#include "talvo_common/check_report.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "env/startup_env.h"
#include "platform/files.h"

namespace zndriver {
namespace internal {

namespace {

// Source path that the sink's own messages name (the facility's home file).
constexpr const char* kSinkSource = "src/common/talvo_common/src/vesk/debug";

// Written once per process and key into each of the two files, so that the
// lines of consecutive processes can be told apart (173 bytes).
const char kBanner[] =
    "\n***************************************************************\n"
    "                    \xE5\x90\xAF\xE5\x8A\xA8\xE4\xBA\x86\xE4\xB8\x80\xE4\xB8\xAA"
    "\xE6\x96\xB0\xE8\xBF\x9B\xE7\xA8\x8B\n"
    "***************************************************************";

struct TimeStream {
  std::string base;
  std::string dir;
  int fd = -1;  // the sink's .log file, emptied when the sink is made
  ~TimeStream() {
    if (fd >= 0) close(fd);
  }
};

// Appends text and a line feed in one write (O_APPEND keeps it whole).
void WriteLine(int fd, const std::string& text) {
  const std::string line = text + '\n';
  (void)zn::platform::WriteAll(fd, line.data(), line.size());
}

// The registry of open sinks, keyed by directory immediately followed by base.
// One mutex serialises its first use, its growth and every write, so lines of
// concurrent messages never interleave inside a file.
struct SinkRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<TimeStream>> os_map;
};

SinkRegistry& Sinks() {
  // Built on first use and never destroyed: messages may still be written
  // from other static destructors at exit.
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

std::atomic<CompileTimeErrorReporter*> custom_error_reporter{nullptr};

// Settings from the environment as it was at start-up: a report is made on
// any thread (loads, compiles), while the caller may change the environment.
std::string EnvOr(const char* name, const char* fallback) { return zn::env::GetOr(name, fallback); }

// The leading decimal integer of the value; no digits gives 0.
int ParseLevel(const char* v) {
  if (v == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  if (end == v) return 0;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

std::string HourlyName(const std::string& base) {
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%F.%H", &tm_now);
  return base + "." + stamp + ".log";
}

// The report files' names are the program's own: never written through a
// link, into a FIFO or into a file another user planted there (a link or
// such a file is replaced; platform/files.h, OpenLogFile).
void AppendToFile(const std::string& path, const std::string& text) {
  const int fd = zn::platform::OpenLogFile(path);
  if (fd < 0) return;  // an output file that cannot be opened drops the text
  WriteLine(fd, text);
  close(fd);
}

}  // namespace

int debug::debug_level() {
  // Thread-safe one-time read; afterwards a plain load.
  static const int cached_debug_level = [] {
    const auto v = zn::env::Get("ZN_DEBUG_LEVEL");
    return ParseLevel(v ? v->c_str() : nullptr);
  }();
  return cached_debug_level;
}

debug::debug(int verbosity, const char* tag, const char* file, int line)
    : debug(verbosity, tag, file, line, kDescriptionStyle) {}

debug::debug(int verbosity, const char* tag, const char* file, int line, DiagStyle style)
    : enabled_(debug_level() >= verbosity),
      base_(EnvOr("ZN_LOG_OUTPUT_BASE", "-")),
      dir_(EnvOr("ZN_LOG_OUTPUT_DIR", ".")),
      style_(style) {
  if (!enabled_) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm tm_now;
  localtime_r(&secs, &tm_now);
  char stamp[64];
  size_t n = strftime(stamp, sizeof(stamp), "%F %H:%M:%S", &tm_now);
  if (style_.with_millis) {
    snprintf(stamp + n, sizeof(stamp) - n, ":%03d", static_cast<int>(tv.tv_usec / 1000));
  }
  const char* f = file ? file : "";
  const char* slash = strrchr(f, '/');
  const char* leaf = slash ? slash + 1 : f;
  text_ << "[" << (tag ? tag : "") << " |" << stamp << "| " << leaf << ":" << line << "] ";
}

debug::~debug() { flush(); }

void debug::flush() {
  if (enabled_) flush_to_stream(text_.str(), base_, dir_, style_);
}

bool makePath(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  switch (errno) {
    case ENOENT: {
      size_t pos = path.find_last_of('/');
      if (pos == std::string::npos) return false;
      if (!makePath(path.substr(0, pos))) return false;
      return mkdir(path.c_str(), 0755) == 0;
    }
    case EEXIST: {
      struct stat st;
      return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    default:
      return false;
  }
}

void flush_to_stream(const std::string& text, const std::string& base, const std::string& dir,
                     DiagStyle style) {
  SinkRegistry& sinks = Sinks();
  std::lock_guard<std::mutex> lock(sinks.mu);
  if (base == "-") {
    std::string line = text + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    return;
  }
  const std::string key = dir + base;
  auto it = sinks.os_map.find(key);
  if (it == sinks.os_map.end()) {
    if (style.make_dir && dir != "." && !makePath(dir)) {
      printf("\n[%s(%d)]:can't make path\n\n", kSinkSource, 163);
      fflush(stdout);
    }
    auto sink = std::make_unique<TimeStream>();
    sink->base = base;
    sink->dir = dir;
    sink->fd = zn::platform::OpenLogFile(dir + "/" + base + ".log", true);
    if (sink->fd >= 0) WriteLine(sink->fd, kBanner);
    AppendToFile(dir + "/" + HourlyName(base), std::string(kBanner));
    it = sinks.os_map.emplace(key, std::move(sink)).first;
  }
  TimeStream& sink = *it->second;
  if (sink.fd >= 0) WriteLine(sink.fd, text);
  AppendToFile(sink.dir + "/" + HourlyName(sink.base), text);
}

void set_custom_compile_time_error_reporter(CompileTimeErrorReporter* reporter) {
  custom_error_reporter.store(reporter);
}

bool exceptions_enabled() { return false; }

void error_abort() { abort(); }

ErrorReport::ErrorReport(const char* file, int line, const char* condition_string, int flags)
    : ErrorReport(file, line, condition_string, flags, kDescriptionStyle) {}

ErrorReport::ErrorReport(const char* file, int line, const char* condition_string, int flags,
                         DiagStyle style)
    : msg_(0, (flags & Warning) ? "W" : "E", file, line, style), flags_(flags) {
  if (!msg_.enabled()) return;
  const char sep =
      (custom_error_reporter.load() == nullptr && isatty(STDERR_FILENO)) ? '\n' : ' ';
  const char* kind = (flags & Warning) ? "Warning" : "Error";
  msg_ << kind << "\n";
  if (flags & User) {
    if (condition_string) msg_ << "Condition failed: " << condition_string << "\n";
    msg_ << kind << ":" << sep;
  } else {
    msg_ << sep;
    if (condition_string) msg_ << "Condition failed: " << condition_string << ":" << sep;
  }
}

ErrorReport::~ErrorReport() {
  std::string text = msg_.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The text is written here once; the message's own destructor must not
  // write it again.
  const bool enabled = msg_.enabled_;
  msg_.enabled_ = false;
  const bool warning = (flags_ & Warning) != 0;
  const bool ends_process = !warning && (flags_ & Recoverable) == 0;
  CompileTimeErrorReporter* reporter = custom_error_reporter.load();
  if (reporter != nullptr) {
    if (!warning) {
      reporter->error(text.c_str());
      if (ends_process) error_abort();
      return;
    }
    reporter->warning(text.c_str());
  }
  if (enabled) flush_to_stream(text, msg_.base_, msg_.dir_, msg_.style_);
  if (ends_process) error_abort();
}

}  // namespace internal
}  // namespace zndriver
