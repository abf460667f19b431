// The rotating, dated log file sink (see common/log_file_sink.h).
#include "common/log_file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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

}  // namespace

template <typename Mutex>
LogFileSinkImpl<Mutex>::LogFileSinkImpl(const FileConfig& config)
    : file_path_(config.pid_enable ? fmt::format("{}/{}_{}_{}", config.file_dir, GetProcessName(),
                                                 static_cast<long>(::getpid()), config.file_name)
                                   : fmt::format("{}/{}_{}", config.file_dir, GetProcessName(), config.file_name)),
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
    if (opened_.load() && fp_ != nullptr) {
      FlushFile();
      // Synchronise to storage; a failure costs nothing but durability
      // and is not reported.
      ::fsync(::fileno(fp_));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  CloseFile();
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::OpenFile(bool truncate) {
  if (file_name_.empty()) file_name_ = GetDateName();
  CloseFile();
  std::error_code ec;
  const fs::path folder = fs::path(file_name_).parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  // The log's name is the program's own, in a folder others may write to:
  // a link, another user's file or a file with a second name there is
  // replaced by the log (what it pointed at, or held, left alone); anything
  // else that is not a regular file stops the log with a line naming it.
  const int fd = zn::platform::OpenLogFile(file_name_, truncate, 0600, /*readable=*/true);
  if (fd < 0) {
    const int err = errno;
    spdlog::throw_spdlog_ex("log file " + zn::platform::UserFileError(file_name_, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", err);
  }
  // The log is private to the user the program runs as, also one that an
  // older build left readable to others.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  std::FILE* fp = ::fdopen(fd, "a");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", err);
  }
  if (std::setvbuf(fp, stream_buffer_.get(), _IOFBF, kStreamBufferSize) != 0) {
    std::string msg = fmt::format("Failed to set full buffering for file : {}\n", file_name_);
    std::fputs(msg.c_str(), stderr);
  }
  fp_ = fp;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::CloseFile() {
  if (fp_ == nullptr) return;
  // fclose writes out what the stream holds, into the file it was opened on
  // (wherever that file has been moved).
  std::fclose(fp_);
  fp_ = nullptr;
}

template <typename Mutex>
bool LogFileSinkImpl<Mutex>::IsStillAtName() const {
  if (fp_ == nullptr) return false;
  struct stat st;
  return ::lstat(file_name_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_;
}

template <typename Mutex>
uint64_t LogFileSinkImpl<Mutex>::FileSize() const {
  if (fp_ == nullptr) spdlog::throw_spdlog_ex("Cannot use size() on closed file " + file_name_);
  struct stat st;
  if (::fstat(::fileno(fp_), &st) != 0) {
    const int err = errno;
    spdlog::throw_spdlog_ex("Failed getting file size. fd=" + file_name_, err);
  }
  return static_cast<uint64_t>(st.st_size);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::WriteOut(const spdlog::memory_buf_t& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), fp_) != bytes.size()) {
    const int err = errno;
    spdlog::throw_spdlog_ex("Failed writing to file " + file_name_, err);
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::FlushFile() {
  if (fp_ != nullptr && std::fflush(fp_) != 0) {
    const int err = errno;
    spdlog::throw_spdlog_ex("Failed flush to file " + file_name_, err);
  }
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetDateName() const {
  fs::path p(file_path_);
  return fmt::format("{}/{}-{}{}", p.parent_path().string(), p.stem().string(), date_, p.extension().string());
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetBackUpFileName(int i) {
  const std::string dir = GetBakUpDir();
  return fmt::format("{}/{}.{}", dir, fs::path(GetDateName()).filename().string(), i);
}

template <typename Mutex>
std::string LogFileSinkImpl<Mutex>::GetBakUpDir() {
  // Each permission fallback shortens the path, so this ends after at most
  // three rounds (configured directory, its last name, the working directory).
  for (;;) {
    if (backup_dir_.empty()) {
      backup_dir_ = "./";
      return backup_dir_;
    }
    const fs::path dir(backup_dir_);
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
      return backup_dir_;
    } catch (const fs::filesystem_error& e) {
      if (e.code() == std::errc::permission_denied) {
        const std::string fallback = dir.lexically_normal().parent_path().filename().string();
        std::string msg = fmt::format(
            "Permission denied: The {} directory cannot be created. Log backup files will be saved in the current {} "
            "directory\n",
            backup_dir_, fallback);
        std::fputs(msg.c_str(), stderr);
        backup_dir_ = fallback;
        continue;
      }
      std::fprintf(stderr, "Error :%s\n", e.what());
      return backup_dir_;
    }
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
void LogFileSinkImpl<Mutex>::MoveToBackup(const std::string& target) {
  // Renamed while the name still holds the open file; copied from the open
  // descriptor where the backup folder is on another file system (or the
  // name was taken from the log meanwhile), so the lines are kept either way.
  if (IsStillAtName()) {
    if (::rename(file_name_.c_str(), target.c_str()) == 0) return;
    if (errno != EXDEV) {
      std::string msg = fmt::format("Faied to mv {} {}\n", file_name_, target);
      std::fputs(msg.c_str(), stderr);
      return;
    }
  }
  struct stat st;
  const int fd = ::fileno(fp_);
  const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (zn::platform::CopyFileReplacing(fd, target, mode) != 0) {
    std::string msg = fmt::format("Faied to mv {} {}\n", file_name_, target);
    std::fputs(msg.c_str(), stderr);
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::Rotate() {
  if (file_name_.empty()) spdlog::throw_spdlog_ex("Failed re opening file - was not opened before");
  // What the stream holds belongs to this file: written out before it moves.
  FlushFile();
  for (int64_t i = max_files_; i >= 1; --i) {
    const std::string src = GetBackUpFileName(static_cast<int>(i - 1));
    if (!IsRegularFile(src)) continue;
    const std::string dst = GetBackUpFileName(static_cast<int>(i));
    if (!RenameFile(src, dst) && !RenameFile(src, dst)) {
      const int err = errno;
      OpenFile(true);
      current_size_ = 0;
      spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + src + " to " + dst, err);
    }
  }
  // The result does not matter: the file is emptied next either way.
  if (fp_ != nullptr) MoveToBackup(GetBackUpFileName(1));
  OpenFile(true);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    if (!opened_.load()) {
      std::error_code ec;
      if (!fs::is_directory(config_.file_dir, ec)) fs::create_directories(config_.file_dir);
      file_name_ = GetDateName();
      OpenFile(config_.truncate);
      current_size_ = FileSize();
      opened_.store(true);
    }
    if (!IsStillAtName()) {
      // Deleted, moved away or replaced by someone else: the lines go on in
      // the file now at the name when it is one of this program's own (a
      // sibling process's new log), else in a new file that replaces what is
      // there. Never emptied: a sibling's lines stay.
      OpenFile(false);
      current_size_ = FileSize();
    }
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    uint64_t n = current_size_ + formatted.size();
    const uint64_t limit = static_cast<uint64_t>(max_file_size_);
    if (limit < n && max_file_size_ != 2147483647 && max_file_size_ != 0) {
      FlushFile();
      if (FileSize() > 0) {
        Rotate();
        n = formatted.size();
      }
    }
    if (fp_ != nullptr) WriteOut(formatted);
    current_size_ = n;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::flush_() {
  if (opened_.load()) FlushFile();
}

template class LogFileSinkImpl<std::mutex>;
template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
