// The description library's own loggers: a synchronous console logger for the
// library's warnings and errors, and an asynchronous logger that collects
// lines in a ring of large buffers drained by one writer thread into standard
// output or rolling log files. Both take their level from ZNRT_LOG_LEVEL.
#ifndef TALVO_COMMON_LOG_SPACE_H_
#define TALVO_COMMON_LOG_SPACE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace log_space {

// 0 TRACE .. 5 FATAL; 7 turns level-tested output off.
typedef int LogLevel;
enum : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5, kLogOff = 7 };

namespace color_font {
constexpr const char* kWhite = "\033[37m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellowBold = "\033[33m\033[1m";
constexpr const char* kRedBold = "\033[31m\033[1m";
constexpr const char* kBoldOnRed = "\033[1m\033[41m";
constexpr const char* kReset = "\033[m";
}  // namespace color_font

extern const std::unordered_map<int, std::string> g_log_level_to_str_name_map;  // 0..5
extern const std::unordered_map<int, std::string> g_colors_map;                 // 0..5, 7

// Levels of the console and the asynchronous logger, read at library load;
// atomic because the writer thread and call sites read them while a setter
// may change them.
extern std::atomic<int> g_logLevel;
extern std::atomic<int> g_async_log_level;

typedef void (*OutputFunc)(const char* text, int length);
typedef void (*FlushFunc)();
// Output hooks of the asynchronous logger's writer (standard output until
// AsyncLogger::Init sends output to a log file).
extern std::atomic<OutputFunc> g_output;
extern std::atomic<FlushFunc> g_flush;

// The level from ZNRT_LOG_LEVEL: 0..5, else 7 (unset, invalid or out of range;
// the last two are reported on standard error).
LogLevel InitGetLogLevel();

std::string Hostname();
pid_t Pid();
pid_t Gettid();
// The system's text for an error number, in a per-thread buffer.
const char* StrerrorTl(int saved_errno);

void DefaultOutput(const char* text, int length);
void DefaultFlush();
void LogFileOutput(const char* text, int length);
void LogFileFlush();

// The part of a source path after its last "/".
struct SourceFile {
  explicit SourceFile(const char* filename) : data_(filename) {
    const char* slash = strrchr(filename, '/');
    if (slash) data_ = slash + 1;
    size_ = static_cast<int>(strlen(data_));
  }
  const char* data_;
  int size_;
};

// Local date and time text "YYYY-MM-DD HH:MM:SS", rebuilt at most once a
// second and fully only when the minute changes. Not thread-safe by itself.
class UtcTimer {
 public:
  UtcTimer();
  // Returns the current second; *milliseconds receives the milliseconds.
  uint64_t GetCurrTime(int* milliseconds);
  void ResetUtcFmt(struct tm& tm_time);
  void ResetUtcFmtSec(int second);
  const char* utc_fmt() const { return utc_fmt_; }

 private:
  char utc_fmt_[20];
  uint64_t sys_acc_min_;
  uint64_t sys_acc_sec_;
};

// The synchronous console logger. Lines go to standard output; a FATAL line
// ends the process.
class Logger {
 public:
  static Logger& GetInstance();
  LogLevel GetLogLevel() const { return g_logLevel; }
  void SetLogLevel(LogLevel level) { g_logLevel = level; }
  void LogPrint(LogLevel level, int thread_id, SourceFile file, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

 private:
  Logger();
  std::mutex mutex_;  // guards the line buffer and the timer
  UtcTimer timer_;
  char buf_[4096];
  bool color_ = false;
};

// One buffer of the ring.
class CellBuffer {
 public:
  enum BufferStatus { FREE = 0, FULL = 1 };
  explicit CellBuffer(unsigned capacity);
  ~CellBuffer();
  CellBuffer(const CellBuffer&) = delete;
  CellBuffer& operator=(const CellBuffer&) = delete;

  unsigned Avail() const { return capacity_ - used_; }
  bool Empty() const { return used_ == 0; }
  // Copies the text (which must fit) and returns the used size.
  unsigned Append(const char* text, unsigned length);
  void Clear();

  BufferStatus status_ = FREE;
  CellBuffer* prev_ = nullptr;
  CellBuffer* next_ = nullptr;
  unsigned capacity_;
  unsigned used_ = 0;
  char* data_;
};

class LogFile;
class AsyncLoggerPeer;

// The asynchronous logger: producers copy formatted lines into the ring under
// a short lock and drop lines instead of waiting when the ring is full.
class AsyncLogger {
 public:
  static constexpr unsigned kCellBufferBytes = 30u * 1024u * 1024u;
  static constexpr uint64_t kRingLimitBytes = 2ull * 1024u * 1024u * 1024u;  // at most 68 buffers
  static constexpr int kDropWindowSeconds = 5;

  static AsyncLogger& Instance();
  ~AsyncLogger();
  AsyncLogger(const AsyncLogger&) = delete;
  AsyncLogger& operator=(const AsyncLogger&) = delete;

  // Sends all later output to a new rolling log file, without colour.
  void Init(std::string directory, std::string base, long roll_size);
  void SetLogLevel(LogLevel level) { g_async_log_level = level; }
  void Append(LogLevel level, int thread_id, SourceFile file, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  void Start();
  void Stop();
  void Persist();
  void CreateDoublyLinkedList();
  void DestoryDoublyLinkedList();

  static std::mutex mutex_;
  static std::condition_variable cond_;

 private:
  friend class AsyncLoggerPeer;  // tests run small rings
  AsyncLogger(unsigned buffer_bytes, uint64_t ring_limit_bytes, unsigned buffer_count);
  // Hands one buffer's text to the output hook; the output lock keeps Init
  // from replacing the log file while it is written.
  void WriteOut(CellBuffer* buffer);

  const unsigned buffer_bytes_;
  const uint64_t ring_limit_bytes_;
  std::atomic<uint64_t> drop_start_{0};  // second the drop window opened; 0: none
  CellBuffer* producer_ = nullptr;
  CellBuffer* consumer_ = nullptr;
  std::mutex timer_mutex_;
  UtcTimer timer_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  uint16_t buffer_count_;
  std::atomic<bool> color_{true};
};

namespace detail {
// Writer thread entry: runs Persist on the logger it is given.
void* StartThread(void* logger);
}  // namespace detail

// Rolling log files named <dir>/<base>.<UTC YYYYmmdd-HHMMSS>.<host>.<pid>.log.
class LogFile {
 public:
  LogFile(const std::string& directory, const std::string& base, long roll_size,
          int flush_interval, int check_every);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Append(const char* text, int length);
  void Flush();
  // Opens a new file unless one was opened in the same second.
  bool RotatingFile();
  static std::string GetLogFileName(const std::string& prefix, long* now);
  uint64_t WriteToFile(const char* text, unsigned long length);

  bool is_open() const { return file_ != nullptr; }
  uint64_t written_bytes() const { return written_bytes_; }

 private:
  static constexpr int kRollPerSeconds = 60 * 60 * 24;
  const std::string path_prefix_;
  const long roll_size_;
  const int flush_interval_;
  const int check_every_;
  int count_ = 0;
  long start_of_period_ = 0;
  long last_roll_ = 0;
  long last_flush_ = 0;
  FILE* file_ = nullptr;
  uint64_t written_bytes_ = 0;
};

// Closes the open stream, if any, and opens the name for appending.
void CreateNewFile(FILE*& file, const std::string& name);

extern std::unique_ptr<LogFile> g_log_file_output;

}  // namespace log_space

// The console logger's call-site convention: TRACE to WARN lines are printed
// only when the logger's level lets them through, ERROR and FATAL lines always
// (FATAL ends the process). The text follows "<file>:<line>: " and ends with a
// newline. TALVO_LOG_AT names the source file and line explicitly.
#define TALVO_LOG_AT(level, file, line, fmt, ...)                                          \
  do {                                                                                     \
    const int talvo_log_level_ = (level);                                                  \
    if (talvo_log_level_ >= ::log_space::kError ||                                         \
        ::log_space::Logger::GetInstance().GetLogLevel() <= talvo_log_level_) {            \
      ::log_space::Logger::GetInstance().LogPrint(talvo_log_level_, ::log_space::Gettid(), \
                                                  ::log_space::SourceFile(file),           \
                                                  ":%d: " fmt "\n", (line), ##__VA_ARGS__); \
    }                                                                                      \
  } while (0)
#define TALVO_LOG(level, fmt, ...) TALVO_LOG_AT(level, __FILE__, __LINE__, fmt, ##__VA_ARGS__)

#endif  // TALVO_COMMON_LOG_SPACE_H_
