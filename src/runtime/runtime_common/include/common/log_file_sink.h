// The rotating, dated log file sink of the logger manager. The file is named
// <file_dir>/<process>[_<pid>]_<file_name> with the creation date put before
// the extension; past max_file_size it moves into the backup directory as
// backup 1, older backups shift up, at most max_files are kept.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "common/log_manager.h"

namespace runtime::log {

// Instantiated for std::mutex (main and trace file sinks) and spdlog's
// null_mutex. Never logs through the logger itself: its failures go to
// standard error (a sink runs on a pool worker, under the sink lock).
template <typename Mutex>
class LogFileSinkImpl : public spdlog::sinks::base_sink<Mutex> {
 public:
  static constexpr size_t kStreamBufferSize = 65536;

  explicit LogFileSinkImpl(const FileConfig& config);
  ~LogFileSinkImpl() override;

  // Closes the file, shifts the backups, moves the file to backup 1 and
  // reopens it empty.
  void Rotate();
  // The dated path of the log file.
  std::string GetDateName() const;
  // The path of backup i.
  std::string GetBackUpFileName(int i);
  // The usable backup directory, created and probed for write access on
  // every call; falls back towards the working directory when not writable.
  std::string GetBakUpDir();
  // Moves source to target with "mv -f -- source target" run from an
  // argument vector (no shell); false, with a line on standard error, when
  // mv fails.
  static bool RenameFile(const std::string& source, const std::string& target);

  uint64_t CurrentSize() const { return current_size_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  spdlog::file_event_handlers MakeHandlers();

  std::string file_path_;
  std::string backup_dir_;
  int64_t max_file_size_;
  int64_t max_files_;
  int64_t max_day_;
  uint64_t current_size_ = 0;
  std::string date_;
  FileConfig config_;
  std::unique_ptr<char[]> stream_buffer_;  // outlives file_ (declared first)
  std::FILE* fp_ = nullptr;                // the wrapper's open stream, null while closed
  spdlog::details::file_helper file_;
  std::atomic<bool> opened_{false};
};

extern template class LogFileSinkImpl<std::mutex>;
extern template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
