// The runtime's log written to files under one folder while a test looks:
// each line is "[level] message"; Close() ends the logger and gives the text.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/log_manager.h"

namespace zn_test {

class LogFile {
 public:
  explicit LogFile(std::string dir = "./logs", const std::string& name = "main.log") : dir_(std::move(dir)) {
    runtime::log::LogConfig cfg;
    cfg.pattern = "[%l] %v";
    cfg.console_cfg.level = 6;
    cfg.file_cfg.level = 1;
    cfg.file_cfg.file_dir = dir_;
    cfg.file_cfg.file_name = name;
    runtime::log::LogMananger::Instance().Load(cfg);
  }
  std::string Close() {
    runtime::log::LogMananger::Instance().Shutdown();
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

 private:
  std::string dir_;
};

}  // namespace zn_test
