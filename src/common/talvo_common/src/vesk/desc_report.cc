// Console logger lines and check reports of the description code.
#include "desc_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvo_common/check_report.h"

namespace zndriver {
namespace desc_detail {

// TODO(desc): switch to the library's console logger once it is in; until
// then lines go straight to standard output.
bool LogLevelAllows(int level) {
  static const int threshold = [] {
    const char* v = std::getenv("ZNRT_LOG_LEVEL");
    if (v == nullptr) return 7;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || n < 0 || n > 5) return 7;
    return static_cast<int>(n);
  }();
  return threshold <= level;
}

void LogLine(int level, const char* source_file, const char* format, ...) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::printf("[%s] %s%s", kNames[level < 0 || level > 5 ? 4 : level], source_file, text);
  std::fflush(stdout);
}

void ReportCheck(const char* source_file, int line, const std::string& text) {
  internal::debug(0, "E", source_file, line) << text;
}

}  // namespace desc_detail
}  // namespace zndriver
