// Levels, colours, helpers, the cached time text and the synchronous console
// logger of the description library.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "env/startup_env.h"
#include "log_format.h"
#include "talvo_common/log_space.h"

namespace log_space {

// Builds log lines and prints them to stdout at once, and supplies the parts the asynchronous
// logger shares. LogPrint takes the logger's lock, lets UtcTimer refresh its cached time text, and
// has FormatLine join level, time, thread and file with the caller's text. The g_output and
// g_flush hooks serve the asynchronous logger: they start on stdout and AsyncLogger::Init points
// them at the log file, while LogPrint prints directly. The thresholds are read from the
// environment at load, and LogPrint does not test them itself.
const std::unordered_map<int, std::string> g_log_level_to_str_name_map = {
    {kTrace, "TRACE"}, {kDebug, "DEBUG"}, {kInfo, "INFO"},
    {kWarn, "WARN"},   {kError, "ERROR"}, {kFatal, "FATAL"},
};

const std::unordered_map<int, std::string> g_colors_map = {
    {kTrace, color_font::kWhite},      {kDebug, color_font::kCyan},
    {kInfo, color_font::kGreen},       {kWarn, color_font::kYellowBold},
    {kError, color_font::kRedBold},    {kFatal, color_font::kBoldOnRed},
    {kLogOff, color_font::kReset},
};

// An unset, non-numeric or out-of-range value gives kLogOff. std::stoi stops at the first
// character that is not a digit, so "2abc" reads as 2.
LogLevel InitGetLogLevel() {
  const auto value = zn::env::Get("ZNRT_LOG_LEVEL");
  if (!value) return kLogOff;
  int level = kLogOff;
  try {
    level = std::stoi(*value);
  } catch (const std::invalid_argument&) {
    fprintf(stderr, "env ZNRT_LOG_LEVEL Invalid argument: stoi\n");
    return kLogOff;
  } catch (const std::out_of_range&) {
    fprintf(stderr, "env ZNRT_LOG_LEVEL Out of range: stoi\n");
    return kLogOff;
  }
  return (level >= kTrace && level <= kFatal) ? level : kLogOff;
}

// Both levels are read at library load, each with its own reading (an invalid
// value is therefore reported twice).
std::atomic<int> g_logLevel{InitGetLogLevel()};
std::atomic<int> g_async_log_level{InitGetLogLevel()};

namespace {
// One buffer per thread, so a text from StrerrorTl may be overwritten by the next call on the same
// thread but not by other threads.
thread_local char t_errnobuf[512];
}  // namespace

std::string Hostname() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) == 0) {
    // gethostname may leave a cut name without a terminator.
    buf[sizeof(buf) - 1] = '\0';
    return buf;
  }
  return "unknownhost";
}

pid_t Pid() { return getpid(); }

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

const char* StrerrorTl(int saved_errno) {
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(saved_errno, t_errnobuf, sizeof(t_errnobuf));
  return text;
}

void DefaultOutput(const char* text, int length) {
  fwrite(text, 1, static_cast<size_t>(length), stdout);
  fflush(stdout);
}

void DefaultFlush() { fflush(stdout); }

// Atomic because Init swaps the hooks while other threads may be loading them.
std::atomic<OutputFunc> g_output{DefaultOutput};
std::atomic<FlushFunc> g_flush{DefaultFlush};

// Fills the whole text, so utc_fmt() is valid before the first GetCurrTime. The text is local
// time, unlike the stamp in the log file names, which uses gmtime_r.
UtcTimer::UtcTimer() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  sys_acc_sec_ = static_cast<uint64_t>(tv.tv_sec);
  sys_acc_min_ = sys_acc_sec_ / 60;
  time_t secs = tv.tv_sec;
  struct tm tm_time;
  localtime_r(&secs, &tm_time);
  ResetUtcFmt(tm_time);
}

// Returns the seconds since the epoch and renews the cached text only when the second changes. It
// modifies the object, so both loggers call it under a lock.
uint64_t UtcTimer::GetCurrTime(int* milliseconds) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (milliseconds) *milliseconds = static_cast<int>(tv.tv_usec / 1000);
  const uint64_t sec = static_cast<uint64_t>(tv.tv_sec);
  if (sec == sys_acc_sec_) return sec;
  sys_acc_sec_ = sec;
  // Within the same minute only the two second digits change: going from 124 to 125 keeps minute 2
  // and writes "05". A new minute, forward or back, goes through localtime_r again.
  if (sec / 60 == sys_acc_min_) {
    ResetUtcFmtSec(static_cast<int>(sec % 60));
  } else {
    sys_acc_min_ = sec / 60;
    time_t secs = tv.tv_sec;
    struct tm tm_time;
    localtime_r(&secs, &tm_time);
    ResetUtcFmt(tm_time);
  }
  return sec;
}

void UtcTimer::ResetUtcFmt(struct tm& tm_time) {
  char text[64];
  snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", tm_time.tm_year + 1900,
           tm_time.tm_mon + 1, tm_time.tm_mday, tm_time.tm_hour, tm_time.tm_min, tm_time.tm_sec);
  // A year beyond four digits would not fit: keep the first 19 characters.
  memcpy(utc_fmt_, text, sizeof(utc_fmt_) - 1);
  utc_fmt_[sizeof(utc_fmt_) - 1] = '\0';
}

void UtcTimer::ResetUtcFmtSec(int second) {
  char digits[16];
  snprintf(digits, sizeof(digits), "%02d", second);
  // In "2024-01-05 12:34:56" the seconds stand at indexes 17 and 18.
  utc_fmt_[17] = digits[0];
  utc_fmt_[18] = digits[1];
}

namespace {

// An unknown level gives an empty text. The pointer refers to a string inside the constant map, so
// the caller must not free it.
const char* LevelName(int level) {
  auto it = g_log_level_to_str_name_map.find(level);
  return it == g_log_level_to_str_name_map.end() ? "" : it->second.c_str();
}

const char* LevelColor(int level) {
  auto it = g_colors_map.find(level);
  return it == g_colors_map.end() ? "" : it->second.c_str();
}

}  // namespace

// Adds no line feed; the caller's format has to bring it.
void FormatLine(char* buf, size_t size, bool color, int level, const char* time_text, int ms,
                int thread_id, const SourceFile& file, const char* format, va_list args) {
  int n;
  if (color) {
    n = snprintf(buf, size, "[%s%s%s] [%s.%03d] [%u] %s", LevelColor(level), LevelName(level),
                 color_font::kReset, time_text, ms, static_cast<unsigned>(thread_id), file.data_);
  } else {
    n = snprintf(buf, size, "[%s] [%s.%03d] [%u] %s", LevelName(level), time_text, ms,
                 static_cast<unsigned>(thread_id), file.data_);
  }
  // If the head cannot be formatted, the line still carries the caller's text.
  if (n < 0) {
    buf[0] = '\0';
    n = 0;
  }
  // snprintf returns the length the head needed, which may exceed the buffer; without this test
  // size - n could wrap. With size 4096 and a head of 60, the caller's text gets 4036 bytes
  // including the terminator.
  if (static_cast<size_t>(n) < size - 1) vsnprintf(buf + n, size - n, format, args);
}

Logger::Logger() { buf_[0] = '\0'; }

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

void Logger::LogPrint(LogLevel level, int thread_id, SourceFile file, const char* format, ...) {
  {
    // One line at a time: the buffer and the timer are shared by all threads.
    std::lock_guard<std::mutex> lock(mutex_);
    int ms = 0;
    timer_.GetCurrTime(&ms);
    buf_[0] = '\0';
    va_list args;
    va_start(args, format);
    FormatLine(buf_, sizeof(buf_), color_, level, timer_.utc_fmt(), ms, thread_id, file, format,
               args);
    va_end(args);
    // The finished line is passed as an argument, so a percent sign in it is not read as a format.
    printf("%s", buf_);
  }
  if (level == kFatal) {
    // abort does not have to flush stdio, so the fatal line could otherwise be lost.
    fflush(stdout);
    abort();
  }
}

}  // namespace log_space
