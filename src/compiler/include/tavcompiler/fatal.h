// The compiler's one fatal hook. Every case the compiler rejects prints one
// report line on standard output and raises CompileError; the entry point
// (DynCompiler) turns that into an empty node, so model content never ends
// the process.
#pragma once

#include <stdexcept>
#include <string>

namespace vorda {

// Raised by FatalReport after its line is printed; what() is the case's text.
class CompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prints "[file:line] [func()] <reset><bold red>[ERROR] <text>\n<reset>" on
// standard output, file being the base name of `file`, then throws
// CompileError. `fmt` is the case's own constant text with its placeholders.
[[noreturn]] void FatalReport(const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The report line alone, for failures that are not raised by FatalReport
// (out of memory inside a compilation).
void PrintReportLine(const char* file, int line, const char* func, const std::string& text);

}  // namespace vorda

#define VORDA_FATAL(...) ::vorda::FatalReport(__FILE__, __LINE__, __func__, __VA_ARGS__)
