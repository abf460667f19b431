// Console logger lines and check reports of the description code.
#include "desc_report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "talvo_common/check_report.h"
#include "talvo_common/log_space.h"

namespace zndriver {
namespace desc_detail {

bool LogLevelAllows(int level) { return log_space::Logger::GetInstance().GetLogLevel() <= level; }

void LogLine(int level, const char* source_file, const char* format, ...) {
  // The logger cuts a line at 4,095 characters; the text cannot be longer.
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_space::Logger::GetInstance().LogPrint(level, log_space::Gettid(), log_space::SourceFile(source_file), "%s",
                                            text);
}

void ReportNotNull(const char* source_file, int line, const char* expression) {
  const std::string condition = std::string("(") + expression + ") != nullptr";
  internal::ErrorReport(source_file, line, condition.c_str(), internal::ErrorReport::Recoverable)
      << "Check notnull: " << expression << " ";
}

void ReportComparison(const char* source_file, int line, const char* a, const char* op, const char* b,
                      const char* message) {
  const std::string condition = std::string("(") + a + ")" + op + "(" + b + ")";
  internal::ErrorReport(source_file, line, condition.c_str(), internal::ErrorReport::Recoverable)
      << "Check failed: " << a << " " << op << " " << b << " " << message;
}

}  // namespace desc_detail
}  // namespace zndriver
