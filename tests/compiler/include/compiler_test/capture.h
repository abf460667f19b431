// What a compiler call prints: its standard output (report lines, unsupported
// codes) and standard error (data-type lines), and the report line format.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tavcompiler/fatal.h"

namespace compiler_test {

struct Printed {
  std::string out;
  std::string err;
};

// Runs f with both streams captured; an exception of f passes on after the
// capture has ended.
template <typename F>
Printed CapturePrinted(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Printed p;
  try {
    std::forward<F>(f)();
  } catch (...) {
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    throw;
  }
  p.err = testing::internal::GetCapturedStderr();
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

// Outcome of a call that the compiler may reject.
struct Rejection {
  bool rejected = false;
  std::string text;  // the case's text (CompileError::what())
  Printed printed;
};

template <typename F>
Rejection RunRejectable(F&& f) {
  Rejection r;
  r.printed = CapturePrinted([&] {
    try {
      std::forward<F>(f)();
    } catch (const vorda::CompileError& e) {
      r.rejected = true;
      r.text = e.what();
    }
  });
  return r;
}

// The part of a report line after the source position and function name.
inline std::string ReportTail(const std::string& text) { return "\033[0m\033[1;31m[ERROR] " + text + "\n\033[0m"; }

// A whole report line.
inline std::string ReportLine(const std::string& file, int line, const std::string& func, const std::string& text) {
  return "[" + file + ":" + std::to_string(line) + "] [" + func + "()] " + ReportTail(text);
}

}  // namespace compiler_test
