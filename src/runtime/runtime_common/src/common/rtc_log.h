// Logging of the runtime common library: one place that binds the library's
// messages to the process logger. Levels: 0 trace, 1 debug, 2 info, 3 warning,
// 4 error, 5 critical.
//   RTC_CLOG(level, "printf %d", x)   printf conversions
//   RTC_FLOG(level, "fmt {}", x)      "{}" placeholders
#ifndef ZNRT_RUNTIME_COMMON_RTC_LOG_H_
#define ZNRT_RUNTIME_COMMON_RTC_LOG_H_

#include <fmt/format.h>

#include <string>

namespace znrtc {

void LogLine(int level, const char* file, int line, const char* func, const std::string& text);
std::string PrintfText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace znrtc

#define RTC_CLOG(level, ...) \
  ::znrtc::LogLine((level), __FILE__, __LINE__, __func__, ::znrtc::PrintfText(__VA_ARGS__))
#define RTC_FLOG(level, ...) \
  ::znrtc::LogLine((level), __FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__))

#endif  // ZNRT_RUNTIME_COMMON_RTC_LOG_H_
