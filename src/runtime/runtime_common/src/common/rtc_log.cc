/*
 * Formats printf-style text and hands it to the process logger; the text is built before the level
 * is checked, so a dropped line still costs its formatting.
 */
#include "common/rtc_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/log_manager.h"

namespace znrtc {

std::string PrintfText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // Each vsnprintf pass uses up its argument list, so the measuring pass and the writing pass need
  // one each.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

void LogLine(int level, const char* file, int line, const char* func, const std::string& text) {
  // The process logger; a failure inside logging goes to standard error.
  try {
    auto& manager = runtime::log::LogMananger::Instance();
    if (manager.GetLevel() > level) return;
    manager.Log(runtime::log::SourceLoc{file, line, func}, level, text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s call failed: %s\n", func, e.what());
  }
}

}  // namespace znrtc
