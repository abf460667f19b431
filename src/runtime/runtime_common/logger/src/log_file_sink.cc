// The rotating, dated log file sink (see common/log_file_sink.h).
#include "common/log_file_sink.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "platform/files.h"

namespace runtime::log {

namespace fs = std::filesystem;

namespace {

// A backup is shifted only when it is a regular file under its own name (a
// link there is not followed to learn what it points at).
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// path with the date put before its extension.
std::string DatedPath(const std::string& path, const std::string& date) {
  const fs::path p(path);
  return fmt::format("{}/{}-{}{}", p.parent_path().string(), p.stem().string(), date, p.extension().string());
}

// The log's path before its date: <program>_<file> in the log folder, or, for
// "pid_enable" (and a log that cannot be made at its shared name), the
// process's own <program>_<pid>_<file>.
std::string LogPath(const FileConfig& config, bool with_pid) {
  return with_pid ? fmt::format("{}/{}_{}_{}", config.file_dir, GetProcessName(), static_cast<long>(::getpid()),
                                config.file_name)
                  : fmt::format("{}/{}_{}", config.file_dir, GetProcessName(), config.file_name);
}

// Backup i of the log whose file name is base, in the backup folder dir.
std::string BackupPath(const std::string& dir, const std::string& base, int64_t i) {
  return fmt::format("{}/{}.{}", dir, base, i);
}

// How often a write follows the name to another file before it writes into
// the sink's own file all the same: another user who may write the folder
// could swap files at the name for ever.
constexpr int kFollowRounds = 8;

}  // namespace

template <typename Mutex>
LogFileSinkImpl<Mutex>::LogFileSinkImpl(const FileConfig& config)
    : file_path_(LogPath(config, config.pid_enable)),
      backup_dir_(config.backup_dir),
      max_file_size_(config.max_file_size),
      max_files_(config.max_files),
      max_day_(config.max_day),
      date_(LogTimer::GetDate()),
      config_(config),
      stream_buffer_(new char[kStreamBufferSize]) {}

template <typename Mutex>
LogFileSinkImpl<Mutex>::~LogFileSinkImpl() {
  try {
    if (opened_.load() && fd_ >= 0) {
      WriteBuffer();
      // Synchronise to storage; a failure costs nothing but durability
      // and is not reported.
      ::fsync(fd_);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  CloseFile();
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::OpenAtName(bool truncate) {
  if (file_name_.empty()) file_name_ = GetDateName();
  std::error_code ec;
  const fs::path folder = fs::path(file_name_).parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  // The log's name is the program's own, in a folder others may write to:
  // a link, another user's file or a file with a second name there is
  // replaced by the log (what it pointed at, or held, left alone).
  int fd = zn::platform::OpenLogFile(file_name_, truncate, 0600, /*readable=*/true);
  if (fd < 0) {
    int err = errno;
    // What holds the name and cannot be replaced (a FIFO, a folder, another
    // user's file in a sticky folder) must not stop the log: it goes on
    // under the name that "pid_enable" gives, which is this process's own.
    const std::string own = DatedPath(LogPath(config_, /*with_pid=*/true), date_);
    struct stat st;
    if (own == file_name_ || ::lstat(file_name_.c_str(), &st) != 0) {
      spdlog::throw_spdlog_ex("log file " + zn::platform::UserFileError(file_name_, err));
    }
    if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) err = EEXIST;  // another user's file
    fd = zn::platform::OpenLogFile(own, truncate, 0600, /*readable=*/true);
    if (fd < 0) {
      spdlog::throw_spdlog_ex("log file " + zn::platform::UserFileError(file_name_, err) + "; nor " +
                              zn::platform::UserFileError(own, errno));
    }
    const std::string line = fmt::format("log file {}; the log goes on in {}\n",
                                         zn::platform::UserFileError(file_name_, err),
                                         zn::platform::PrintableFileName(own));
    std::fputs(line.c_str(), stderr);
    file_name_ = own;
  }
  TakeFile(fd);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::TakeFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", err);
  }
  // The log is private to the user the program runs as, also one that an
  // older build left readable to others.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  CloseFile();
  fd_ = fd;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  lock_given_up_ = false;
  current_size_ = static_cast<uint64_t>(st.st_size) + buffered_;
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::CloseFile() {
  if (fd_ < 0) return;
  // Unlocked first: a child made with fork() keeps the descriptor open
  // (never using it), so closing alone would not let the lock go.
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

template <typename Mutex>
bool LogFileSinkImpl<Mutex>::AtName(struct stat* st) const {
  return fd_ >= 0 && ::lstat(file_name_.c_str(), st) == 0 && st->st_dev == file_dev_ && st->st_ino == file_ino_;
}

template <typename Mutex>
bool LogFileSinkImpl<Mutex>::LockFile(int operation) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(lock_given_up_ ? 0 : kLockWaitMs);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd_, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A file system without locks: the writes go on as they would alone.
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) {
      lock_given_up_ = true;
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::UnlockFile() {
  if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::WriteToLog(const char* data, size_t n) {
  for (int round = 0;; ++round) {
    if (fd_ < 0) OpenAtName(false);
    const bool was_given_up = lock_given_up_;
    const bool locked = LockFile(LOCK_SH);
    if (!locked && errno == EWOULDBLOCK && !was_given_up) {
      const std::string line = fmt::format("log file {}: another process has held its lock for {} s; writing on\n",
                                           zn::platform::PrintableFileName(file_name_), kLockWaitMs / 1000);
      std::fputs(line.c_str(), stderr);
    }
    struct stat st;
    const bool here = AtName(&st);
    if (here || round >= kFollowRounds) {
      const int rc = zn::platform::WriteAll(fd_, data, n);
      const int err = errno;
      if (locked) UnlockFile();
      if (rc != 0) spdlog::throw_spdlog_ex("Failed writing to file " + file_name_, err);
      current_size_ = (here ? static_cast<uint64_t>(st.st_size) : current_size_) + n + buffered_;
      return;
    }
    if (locked) UnlockFile();
    // Deleted, moved by a sibling's rotation, or replaced: the lines go on
    // in the file now at the name when it is one of this program's own (a
    // sibling's new log), else in a new file that replaces what is there.
    // Never emptied: a sibling's lines stay.
    OpenAtName(false);
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::WriteBuffer() {
  if (buffered_ == 0) return;
  // Taken out first: a write that fails costs these lines once, not again
  // with every later one.
  const size_t n = buffered_;
  buffered_ = 0;
  WriteToLog(stream_buffer_.get(), n);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::Append(const spdlog::memory_buf_t& bytes) {
  if (buffered_ + bytes.size() > kStreamBufferSize) WriteBuffer();
  if (bytes.size() > kStreamBufferSize) {
    WriteToLog(bytes.data(), bytes.size());
    return;
  }
  std::memcpy(stream_buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  current_size_ += bytes.size();
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetDateName() const {
  return DatedPath(file_path_, date_);
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetBackUpFileName(int i) {
  const std::string dir = GetBakUpDir();
  const std::string name = file_name_.empty() ? GetDateName() : file_name_;
  return BackupPath(dir, fs::path(name).filename().string(), i);
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetBakUpDir() {
  // Each fallback shortens the path, so this ends after at most three
  // rounds (configured directory, its last name, the working directory).
  for (;;) {
    if (backup_dir_.empty()) {
      backup_dir_ = "./";
      return backup_dir_;
    }
    const fs::path dir(backup_dir_);
    std::string refused;  // why a folder that may be written is not used
    try {
      if (!fs::exists(dir)) {
        fs::create_directories(dir);
      } else if (!fs::is_directory(dir)) {
        fs::create_directories(dir);
      }
      if (!fs::is_directory(dir)) {
        throw fs::filesystem_error("not a directory", dir, std::make_error_code(std::errc::permission_denied));
      }
      // A file made and dropped at no fixed name: a link or a FIFO that
      // another user put in the folder is neither followed nor waited on.
      if (zn::platform::ProbeWritableFolder(dir.string()) != 0) {
        throw fs::filesystem_error("cannot write", dir, std::make_error_code(std::errc::permission_denied));
      }
      // The backups kept are bounded by max_files only where nobody else
      // may rename them away (and so make room for more).
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0 || !zn::platform::OthersMayTakeEntries(st)) return backup_dir_;
      refused = zn::platform::OwnedByAnotherUser(st) ? "belongs to another user"
                                                     : "may be written by other users and is not sticky";
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied) {
        std::fprintf(stderr, "Error :%s\n", e.what());
        return backup_dir_;
      }
    }
    const std::string fallback = dir.lexically_normal().parent_path().filename().string();
    const std::string msg =
        refused.empty()
            ? fmt::format("Permission denied: The {} directory cannot be created. Log backup files will be saved in "
                          "the current {} directory\n",
                          backup_dir_, fallback)
            : fmt::format("The {} directory {}. Log backup files will be saved in the current {} directory\n",
                          backup_dir_, refused, fallback);
    std::fputs(msg.c_str(), stderr);
    backup_dir_ = fallback;
  }
}

template <typename Mutex>
bool LogFileSinkImpl<Mutex>::RenameFile(const std::string& source, const std::string& target) {
  // rename(2) replaces what is at target as a whole: a link there is never
  // followed into the folder it points at.
  const bool ok = ::rename(source.c_str(), target.c_str()) == 0;
  if (!ok) {
    const int err = errno;  // the rename's reason, for a caller's message
    std::string msg = fmt::format("Faied to mv {} {}\n", source, target);
    std::fputs(msg.c_str(), stderr);
    errno = err;
  }
  return ok;
}

template <typename Mutex>
int LogFileSinkImpl<Mutex>::MoveToBackup(const std::string& target, std::string* why) {
  // A failure is said once, in the line that the log was not rotated.
  if (::rename(file_name_.c_str(), target.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EXDEV) {
    *why = fmt::format("cannot move it to {}: {}", target, std::strerror(err));
    return -1;
  }
  // Another file system: copied from the descriptor, then taken from the
  // name. No sibling writes into the file meanwhile: each waits for the lock
  // this rotation holds, and then finds the file gone from the name.
  struct stat st;
  const mode_t mode = ::fstat(fd_, &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (zn::platform::CopyFileReplacing(fd_, target, mode) != 0) {
    *why = fmt::format("cannot copy it to {}: {}", target, std::strerror(errno));
    return -1;
  }
  if (::unlink(file_name_.c_str()) != 0) {
    // Kept at the name: the copy would hold its lines a second time.
    *why = fmt::format("cannot remove it after copying it to {}: {}", target, std::strerror(errno));
    ::unlink(target.c_str());
    return -1;
  }
  return 0;
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::SayNotRotated(const std::string& why) {
  const std::string line = fmt::format("Log file {} not rotated (its lines go on in it): {}\n",
                                       zn::platform::PrintableFileName(file_name_), why);
  std::fputs(line.c_str(), stderr);
  retry_size_ = current_size_ + static_cast<uint64_t>(max_file_size_);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::Rotate() {
  if (file_name_.empty() || fd_ < 0) spdlog::throw_spdlog_ex("Failed re opening file - was not opened before");
  // This process's lines so far belong to the file that is rotated.
  WriteBuffer();
  const bool locked = LockFile(LOCK_EX);
  if (!locked && errno == EWOULDBLOCK) {
    SayNotRotated(fmt::format("another process has held its lock for {} s", kLockWaitMs / 1000));
    return;
  }
  // Let go of on every way out, the thrown ones included, unless the file
  // was closed (which lets go of it) on the way.
  struct Unlock {
    LogFileSinkImpl* sink;
    int fd;
    ~Unlock() {
      if (sink->fd_ == fd) sink->UnlockFile();
    }
  } unlock{this, locked ? fd_ : -1};
  struct stat st;
  if (!AtName(&st)) {
    // A sibling rotated it (or it was deleted): it is not backed up again,
    // and the lines go on in the file now at the name.
    OpenAtName(false);
    retry_size_ = 0;
    return;
  }
  if (st.st_size == 0) return;  // a file still empty is never rotated
  const std::string dir = GetBakUpDir();
  const std::string base = fs::path(file_name_).filename().string();
  auto backup = [&](int64_t i) { return BackupPath(dir, base, i); };
  // A rotation costs the backups that exist, not what max_files allows: the
  // shift starts below the first one missing. A count of 0 or less still
  // keeps backup 1.
  const int64_t keep = std::max<int64_t>(max_files_, 1);
  int64_t held = 0;
  while (held < keep && IsRegularFile(backup(held + 1))) ++held;
  for (int64_t i = std::min(held, keep - 1); i >= 1; --i) {
    const std::string src = backup(i), dst = backup(i + 1);
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      SayNotRotated(fmt::format("cannot move {} to {}: {}", src, dst, std::strerror(errno)));
      return;
    }
  }
  std::string why;
  if (MoveToBackup(backup(1), &why) != 0) {
    SayNotRotated(why);
    return;
  }
  // The new log is made while this file is still locked, so that a sibling
  // waiting for it finds the new one at the name; where a sibling made it
  // first, that file is taken, never emptied.
  OpenAtName(false);
  retry_size_ = 0;
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    if (!opened_.load()) {
      std::error_code ec;
      if (!fs::is_directory(config_.file_dir, ec)) fs::create_directories(config_.file_dir);
      file_name_ = GetDateName();
      OpenAtName(config_.truncate);
      opened_.store(true);
    }
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    const uint64_t limit = static_cast<uint64_t>(max_file_size_);
    const bool rotates = max_file_size_ != 2147483647 && max_file_size_ != 0;
    // Twice at most: a rotation that finds a sibling's new log at the name
    // takes it, and that one may be full already.
    for (int round = 0; round < 2 && rotates; ++round) {
      const uint64_t n = current_size_ + formatted.size();
      if (!(limit < n && n > retry_size_) || current_size_ == 0) break;
      Rotate();
    }
    Append(formatted);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::flush_() {
  if (opened_.load()) WriteBuffer();
}

template class LogFileSinkImpl<std::mutex>;
template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
