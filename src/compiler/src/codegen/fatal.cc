// The fatal hook: one report line on standard output, then CompileError.
#include "tavcompiler/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vorda {

namespace {

// The result points into the argument and lives no longer than it does: "a/b.cc" gives "b.cc", and
// a path without a slash comes back whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// The flush gets the line out before FatalReport throws.
void PrintReportLine(const char* file, int line, const char* func, const std::string& text) {
  std::printf("[%s:%d] [%s()] \033[0m\033[1;31m[ERROR] %s\n\033[0m", BaseName(file), line, func, text.c_str());
  std::fflush(stdout);
}

// Formats in two passes, first to measure and then to write. The first vsnprintf consumes its
// argument list, hence the copy for the second, and the extra byte holds the terminator. An empty
// or failed format yields an empty text, and the function still throws.
void FatalReport(const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    std::vector<char> buf(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, again);
    text.assign(buf.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  PrintReportLine(file, line, func, text);
  throw CompileError(text);
}

}  // namespace vorda
