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
//
// Several processes of a program (programs run side by side, a forked child)
// often write one log. Each writes whole lines, and only into the file that
// is at the name while it holds a shared lock of that file; a rotation holds
// the file's exclusive lock, moves it only while the name still holds it,
// and leaves a new file at the name (made, or taken where a sibling made it
// first), never emptying one. So every line ends up in the log or in a
// backup, once.
#pragma once

#include <sys/stat.h>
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
  // How long a process waits for another one's hold of the log's lock: a
  // rotation holds it for a few renames and at most one copy of the log.
  static constexpr int kLockWaitMs = 10000;

  explicit LogFileSinkImpl(const FileConfig& config);
  ~LogFileSinkImpl() override;

  // Moves the log to backup 1 after shifting the older backups and goes on
  // in a new file at the name, when the name still holds the sink's file;
  // otherwise goes on in the file now at the name (a sibling's rotation made
  // it). Where the move cannot be done (another process holds the lock past
  // its bound, a backup cannot be moved), the log stays as it is, the lines
  // go on into it, a line on standard error says why, and the rotation is
  // tried again once another max_file_size bytes are written.
  void Rotate();
  // The dated path of the log file.
  std::string GetDateName() const;
  // The path of backup i of the file the sink writes.
  std::string GetBackUpFileName(int i);
  // The usable backup directory, created and probed for write access on
  // every call (without a file at a fixed name); falls back towards the
  // working directory when not writable, or when another user may take the
  // backups out of it.
  std::string GetBakUpDir();
  // Moves source to target with rename(2): what is at target (a link
  // included) is replaced, never followed; false, with a line on standard
  // error, when the rename fails.
  static bool RenameFile(const std::string& source, const std::string& target);

  // Bytes in the file as the sink counts them (its own lines not yet written
  // out included).
  uint64_t CurrentSize() const { return current_size_; }
  // The path the sink writes: the dated path, or the process's own name
  // beside it where the dated path could not be taken ("" before the first
  // line).
  std::string FileName() const { return file_name_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the file at file_name_ through the safe open (emptied when
  // truncate is set) and makes it the sink's file, closing the one open
  // before. Where something that is not the program's own file holds the
  // dated path and cannot be replaced, the log goes on under the process's
  // own name beside it, with a line naming both.
  void OpenAtName(bool truncate);
  // Makes fd (open on the file at file_name_) the sink's file.
  void TakeFile(int fd);
  // Unlocks and closes the sink's file, if any.
  void CloseFile();
  // Whether file_name_ still names the sink's file (lstat: a link there is
  // another file); *st receives what is there.
  bool AtName(struct stat* st) const;
  // The sink's file's lock, waited for at most kLockWaitMs.
  bool LockFile(int operation);
  void UnlockFile();
  // Writes bytes into the file at the name under its shared lock, following
  // the name to a sibling's new file when the sink's file has moved.
  void WriteToLog(const char* data, size_t n);
  // Writes out what the buffer holds.
  void WriteBuffer();
  // Adds a formatted line to the buffer (written out when full).
  void Append(const spdlog::memory_buf_t& bytes);
  // One line on standard error: the log was not rotated, and why.
  void SayNotRotated(const std::string& why);
  // Moves the sink's file (at the name, its lock held) to target. 0, or -1
  // with *why.
  int MoveToBackup(const std::string& target, std::string* why);

  std::string file_path_;
  std::string backup_dir_;
  int64_t max_file_size_;
  int64_t max_files_;
  int64_t max_day_;
  uint64_t current_size_ = 0;
  // After a rotation that could not be done: the size below which it is not
  // tried again.
  uint64_t retry_size_ = 0;
  std::string date_;
  FileConfig config_;
  std::unique_ptr<char[]> stream_buffer_;  // lines not yet written out
  size_t buffered_ = 0;
  std::string file_name_;  // the path written, once opened
  int fd_ = -1;            // the open file, -1 while closed
  dev_t file_dev_ = 0;     // the open file's identity
  ino_t file_ino_ = 0;
  // The lock of the open file was not had within its bound once: later
  // writes into that file do not wait for it again.
  bool lock_given_up_ = false;
  std::atomic<bool> opened_{false};
};

extern template class LogFileSinkImpl<std::mutex>;
extern template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
