// How the description code reaches the library's console logger and check
// reports. The description graph and the shape derivation never end the
// process: a failed check is written as an error report line and the
// operation gives up instead.
#pragma once

#include <string>

namespace zndriver {
namespace desc_detail {

enum : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5 };

// True when a message of this level passes the console logger's level. Only
// TRACE to WARN call sites ask; ERROR lines are always printed.
bool LogLevelAllows(int level);

// One console logger line. The format starts with ":%d: " and its first
// argument is the source line.
void LogLine(int level, const char* source_file, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Failed checks, written as the library's check reports (not-null form and
// comparison form) that do not end the process; the caller gives up its
// operation instead.
void ReportNotNull(const char* source_file, int line, const char* expression);
void ReportComparison(const char* source_file, int line, const char* a, const char* op, const char* b,
                      const char* message);

}  // namespace desc_detail
}  // namespace zndriver
