// The rotating, dated log file sink of the logger manager. The file is named
// <file_dir>/<process>[_<pid>]_<file_name> with the creation date put before
// the extension; past max_file_size it moves into the backup directory as
// backup 1, older backups shift up, at most max_files are kept.
//
// The log's folder is often one that others may write (the working folder),
// so the sink opens the log once through the platform's safe open (never
// through a link, never another user's file, never waiting on a FIFO) and
// writes through that descriptor alone: nothing opens the log by name again
// until the name no longer holds that file (compared by device and inode,
// without following a link), and then only through the same safe open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

  // Shifts the backups, moves the file to backup 1 (renamed, or copied from
  // the open descriptor where the backup folder is on another file system)
  // and reopens it empty.
  void Rotate();
  // The dated path of the log file.
  std::string GetDateName() const;
  // The path of backup i.
  std::string GetBackUpFileName(int i);
  // The usable backup directory, created and probed for write access on
  // every call (without a file at a fixed name); falls back towards the
  // working directory when not writable.
  std::string GetBakUpDir();
  // Moves source to target with rename(2): what is at target (a link
  // included) is replaced, never followed; false, with a line on standard
  // error, when the rename fails.
  static bool RenameFile(const std::string& source, const std::string& target);

  uint64_t CurrentSize() const { return current_size_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the dated path through the safe open (emptied when truncate is
  // set), closing a file open before; the open file's device and inode are
  // kept for IsStillAtName.
  void OpenFile(bool truncate);
  // Flushes and closes the open file, if any.
  void CloseFile();
  // Whether the dated path still names the open file (lstat: a link there is
  // another file).
  bool IsStillAtName() const;
  // Bytes in the open file as the system counts them (what the stream has
  // not written out yet not included).
  uint64_t FileSize() const;
  void WriteOut(const spdlog::memory_buf_t& bytes);
  // Moves the open file to target (Rotate's last move); a failure is a line
  // on standard error.
  void MoveToBackup(const std::string& target);
  void FlushFile();

  std::string file_path_;
  std::string backup_dir_;
  int64_t max_file_size_;
  int64_t max_files_;
  int64_t max_day_;
  uint64_t current_size_ = 0;
  std::string date_;
  FileConfig config_;
  std::unique_ptr<char[]> stream_buffer_;  // the open stream's full buffer
  std::string file_name_;                  // the dated path, once opened
  std::FILE* fp_ = nullptr;                // the open stream, null while closed
  dev_t file_dev_ = 0;                     // the open file's identity
  ino_t file_ino_ = 0;
  std::atomic<bool> opened_{false};
};

extern template class LogFileSinkImpl<std::mutex>;
extern template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
