// The bring-up log: one process-wide stream, one whole line per call.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "boardstart/boardstart.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

std::mutex g_log_mutex;
FILE* g_log = nullptr;  // guarded

const char* LevelName(LogLevel level) {
  switch (level) {
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

}  // namespace

int init_log(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = path;
  const size_t slash = p.rfind('/');
  // The log's folder is made when missing, so that no line of a run is lost.
  if (slash != std::string::npos && slash > 0) zn::platform::MakeDirs(p.substr(0, slash));
  // The die's log (placed as MapPath places it), appended to through the
  // platform's opener of a program's own logs: a link at the name is
  // replaced, never followed, and a FIFO or device there is refused.
  const int fd = zn::platform::OpenLogFile(zn::platform::MapPath(path));
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
  if (f == nullptr && fd >= 0) close(fd);
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (g_log != nullptr) std::fclose(g_log);
  g_log = f;
  if (f == nullptr) {
    std::printf("Failed to open log file: %s\n", path);
    return -1;
  }
  return 0;
}

void close_log() {
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (g_log != nullptr) std::fclose(g_log);
  g_log = nullptr;
}

void get_current_time(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  struct timespec ts;
  zn::platform::ClockGetTime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  if (std::strftime(buffer, length, "%Y-%m-%d %H:%M:%S", &local) == 0) buffer[0] = '\0';
}

void log_message(LogLevel level, const char* format, ...) {
  char stamp[32];
  get_current_time(stamp, sizeof stamp);
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (g_log == nullptr) {
    std::printf("Log file not initialized.\n");
    return;
  }
  // One call per line: lines of different boards never interleave.
  std::fprintf(g_log, "[%s] [%s] %s\n", stamp, LevelName(level), message.c_str());
  std::fflush(g_log);
}
