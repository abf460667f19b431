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

// A failed check, written as an error report line (file and line in the
// header, then the text); the caller goes on and reports failure its own way.
void ReportCheck(const char* source_file, int line, const std::string& text);

}  // namespace desc_detail
}  // namespace zndriver
