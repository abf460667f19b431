// Helpers shared by the logger tests: running logger_probe as a real child
// process in a prepared directory, and small file utilities.
#pragma once

#include <sys/types.h>

#include <functional>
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

// A logger_probe started and not yet waited for.
struct StartedProbe {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts logger_probe with args in dir. unprivileged makes file modes apply
// when the tests run as root (the probe loses the file-permission overrides).
// prepare (when given) runs in the probe's process in dir before the probe
// starts (before unprivileged takes effect); false ends it with status 124.
StartedProbe StartProbe(const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<ProbeEnv>& env = {}, bool unprivileged = false,
                        const std::function<bool()>& prepare = nullptr);
// Waits for a started probe (killing it after 120 s: "hung" on its standard
// error then) and collects what it wrote.
ProcResult WaitProbe(const StartedProbe& probe);
// StartProbe, then WaitProbe.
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
