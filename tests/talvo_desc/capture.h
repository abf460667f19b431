// What a call prints on standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
