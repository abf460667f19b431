// Rolling log files of the asynchronous logger: a new file at start, when the
// size limit is passed and when the UTC day changes; at most one per second.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/files.h"
#include "talvo_common/log_space.h"

namespace log_space {

namespace {

constexpr const char* kLogFileSource = "src/common/talvo_common/src/logger/log_file";

// The stdio buffer of the open log file (one file is open at a time).
char g_file_buffer[64 * 1024];

}  // namespace

void CreateNewFile(FILE*& file, const std::string& name) {
  if (file != nullptr) {
    fclose(file);
    file = nullptr;
  }
  // The log's name is the program's own: never written through a link, into
  // a FIFO or into a file another user planted there (a link or such a file
  // is replaced; platform/files.h, OpenLogFile).
  const int fd = zn::platform::OpenLogFile(name);
  file = fd < 0 ? nullptr : fdopen(fd, "a");
  if (file == nullptr && fd >= 0) close(fd);
  if (file != nullptr) {
    setbuffer(file, g_file_buffer, sizeof(g_file_buffer));
  } else {
    printf("\n[%s(%d)]:create %s fail!\n\n", kLogFileSource, 18, name.c_str());
    fflush(stdout);
  }
}

LogFile::LogFile(const std::string& directory, const std::string& base, long roll_size,
                 int flush_interval, int check_every)
    : path_prefix_(directory + "/" + base),
      roll_size_(roll_size),
      flush_interval_(flush_interval),
      check_every_(check_every) {
  if (base.find('/') != std::string::npos) {
    printf("\n[%s(%d)]:base_name(%s) has '/'!\n\n", kLogFileSource, 47, base.c_str());
    fflush(stdout);
    return;
  }
  if (directory.empty()) {
    printf("\n[%s(%d)]:log_path is empty!\n\n", kLogFileSource, 52);
    fflush(stdout);
    return;
  }
  // One level only; the file-creation mask applies to the mode.
  if (access(directory.c_str(), W_OK) != 0) mkdir(directory.c_str(), 0755);
  RotatingFile();
}

LogFile::~LogFile() {
  if (file_ != nullptr) fclose(file_);
}

std::string LogFile::GetLogFileName(const std::string& prefix, long* now) {
  time_t t = time(nullptr);
  if (now) *now = static_cast<long>(t);
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char stamp[64];
  strftime(stamp, sizeof(stamp), ".%Y%m%d-%H%M%S.", &tm_utc);
  return prefix + stamp + Hostname() + "." + std::to_string(Pid()) + ".log";
}

bool LogFile::RotatingFile() {
  long now = 0;
  const std::string name = GetLogFileName(path_prefix_, &now);
  if (now <= last_roll_) return false;
  last_roll_ = now;
  last_flush_ = now;
  start_of_period_ = now / kRollPerSeconds * kRollPerSeconds;
  CreateNewFile(file_, name);
  written_bytes_ = 0;
  return true;
}

uint64_t LogFile::WriteToFile(const char* text, unsigned long length) {
  if (file_ == nullptr) return written_bytes_;  // no open file: the text is dropped
  unsigned long done = 0;
  while (done < length) {
    size_t n = fwrite_unlocked(text + done, 1, length - done, file_);
    if (n != length - done) {
      int err = ferror(file_);
      if (err) {
        fprintf(stderr, "Append file is failed %s\n", StrerrorTl(err));
        done += n;
        break;
      }
      if (n == 0) break;
    }
    done += n;
  }
  written_bytes_ += done;
  return written_bytes_;
}

void LogFile::Append(const char* text, int length) {
  if (length <= 0) return;
  WriteToFile(text, static_cast<unsigned long>(length));
  if (written_bytes_ > static_cast<uint64_t>(roll_size_)) {
    RotatingFile();
    return;
  }
  ++count_;
  if (count_ < check_every_) return;
  count_ = 0;
  const long now = static_cast<long>(time(nullptr));
  const long this_period = now / kRollPerSeconds * kRollPerSeconds;
  if (this_period != start_of_period_) {
    RotatingFile();
  } else if (now - last_flush_ > flush_interval_) {
    last_flush_ = now;
    if (file_ != nullptr) fflush(file_);
  }
}

void LogFile::Flush() {
  if (file_ != nullptr) fflush(file_);
}

}  // namespace log_space
