// Helpers shared by the logger tests: running logger_probe as a real child
// process in a prepared directory, and small file utilities.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"

namespace logger_test {

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProbeEnv {
  std::string name;
  std::optional<std::string> value;  // empty: unset the variable
};

// Runs logger_probe with args in dir. unprivileged makes file modes apply
// when the tests run as root (the probe loses the file-permission overrides).
ProcResult RunProbe(const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<ProbeEnv>& env = {}, bool unprivileged = false);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// Creates dir (and parents) under the working directory; returns its absolute path.
std::string MakeDir(const std::string& dir, unsigned mode = 0755);
std::vector<std::string> ListDir(const std::string& dir);

// A configuration that writes into ./<dir> with a pattern showing level,
// file:line and function, and keeps the console quiet.
runtime::log::LogConfig TestConfig(const std::string& dir, int file_level = 1, int console_level = 6);

// The dated main log file of this process for a configuration.
std::string LogFilePath(const runtime::log::FileConfig& cfg);

}  // namespace logger_test
