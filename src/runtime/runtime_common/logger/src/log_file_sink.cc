// The rotating, dated log file sink (see common/log_file_sink.h).
#include "common/log_file_sink.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "platform/files.h"

namespace runtime::log {

namespace fs = std::filesystem;

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
      stream_buffer_(new char[kStreamBufferSize]),
      file_(MakeHandlers()) {}

template <typename Mutex>
spdlog::file_event_handlers LogFileSinkImpl<Mutex>::MakeHandlers() {
  spdlog::file_event_handlers handlers;
  // The log's name is the program's own, in a folder others may write to
  // (the working folder): before the sink opens it, a regular file is made
  // sure to be there, so that the open never goes through a link or into a
  // FIFO planted at the name. A link there is removed (replaced by the log,
  // its target left alone); anything else that is not a regular file stops
  // the log with a line naming it.
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = zn::platform::OpenLogFile(name);
    if (fd < 0) spdlog::throw_spdlog_ex("log file " + zn::platform::UserFileError(name, errno));
    ::close(fd);
  };
  handlers.after_open = [this](const spdlog::filename_t& name, std::FILE* fp) {
    fp_ = fp;
    if (std::setvbuf(fp, stream_buffer_.get(), _IOFBF, kStreamBufferSize) != 0) {
      std::string msg = fmt::format("Failed to set full buffering for file : {}\n", name);
      std::fputs(msg.c_str(), stderr);
    }
  };
  handlers.before_close = [this](const spdlog::filename_t&, std::FILE*) { fp_ = nullptr; };
  return handlers;
}

template <typename Mutex>
LogFileSinkImpl<Mutex>::~LogFileSinkImpl() {
  try {
    if (opened_.load()) {
      if (fp_ != nullptr) {
        file_.flush();
        // Synchronise to storage; a failure costs nothing but durability
        // and is not reported.
        ::fsync(::fileno(fp_));
      }
    }
    file_.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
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
      const fs::path probe = dir / "temp_test_file";
      bool created;
      {
        std::ofstream out(probe);
        created = out.is_open();
      }
      std::error_code ec;
      if (fs::exists(probe, ec)) fs::remove(probe, ec);
      if (!created) {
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
  // Both paths are single arguments of mv: nothing in them is interpreted.
  const char* argv[] = {"mv", "-f", "--", source.c_str(), target.c_str(), nullptr};
  // mv needs no environment, and a rotation runs on the logger's pool thread,
  // which must not read the process's environment while a caller may be
  // changing it (setenv may free the array under the read).
  char* const no_environment[] = {nullptr};
  pid_t pid = -1;
  bool ok = false;
  if (::posix_spawn(&pid, "/bin/mv", nullptr, nullptr, const_cast<char* const*>(argv), no_environment) == 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    ok = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    std::string msg = fmt::format("Faied to mv {} {}\n", source, target);
    std::fputs(msg.c_str(), stderr);
  }
  return ok;
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::Rotate() {
  file_.close();
  for (int64_t i = max_files_; i >= 1; --i) {
    const std::string src = GetBackUpFileName(static_cast<int>(i - 1));
    if (!IsRegularFile(src)) continue;
    const std::string dst = GetBackUpFileName(static_cast<int>(i));
    if (!RenameFile(src, dst) && !RenameFile(src, dst)) {
      file_.reopen(true);
      current_size_ = 0;
      spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + src + " to " + dst, errno);
    }
  }
  // The result does not matter: the file is emptied next either way.
  RenameFile(file_.filename(), GetBackUpFileName(1));
  file_.reopen(true);
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    if (!opened_.load()) {
      std::error_code ec;
      if (!fs::is_directory(config_.file_dir, ec)) fs::create_directories(config_.file_dir);
      file_.open(GetDateName(), config_.truncate);
      current_size_ = file_.size();
      opened_.store(true);
    }
    if (!PathExists(GetDateName())) {
      // Deleted or moved away by someone else: start a new file.
      file_.reopen(true);
      current_size_ = file_.size();
    }
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    uint64_t n = current_size_ + formatted.size();
    const uint64_t limit = static_cast<uint64_t>(max_file_size_);
    if (limit < n && max_file_size_ != 2147483647 && max_file_size_ != 0) {
      file_.flush();
      if (file_.size() > 0) {
        Rotate();
        n = formatted.size();
      }
    }
    if (fp_ != nullptr) file_.write(formatted);
    current_size_ = n;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

template <typename Mutex>
void LogFileSinkImpl<Mutex>::flush_() {
  if (opened_.load() && fp_ != nullptr) file_.flush();
}

template class LogFileSinkImpl<std::mutex>;
template class LogFileSinkImpl<spdlog::details::null_mutex>;

}  // namespace runtime::log
