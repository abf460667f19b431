// Levelled diagnostic messages and check reports of the description and
// model-file libraries: a `debug` message is written when the process's
// verbosity (ZN_DEBUG_LEVEL) allows it, a failed check writes its report and
// ends the process with abort().
#ifndef TALVO_COMMON_CHECK_REPORT_H_
#define TALVO_COMMON_CHECK_REPORT_H_

#include <sstream>
#include <stdexcept>
#include <string>

namespace zndriver {
namespace internal {

// The two copies of the facility differ only in these two points: the
// description library stamps milliseconds into the header and creates a
// missing output directory; the model-file library does neither.
struct DiagStyle {
  bool with_millis;
  bool make_dir;
};
constexpr DiagStyle kDescriptionStyle{true, true};
constexpr DiagStyle kContainerStyle{false, false};

// One diagnostic message. Text is collected only when the message is enabled
// (threshold >= verbosity) and is handed to the sink on destruction.
class debug {
 public:
  debug(int verbosity, const char* tag, const char* file, int line);
  debug(int verbosity, const char* tag, const char* file, int line, DiagStyle style);
  ~debug();
  debug(const debug&) = delete;
  debug& operator=(const debug&) = delete;

  // The threshold, read once per process from ZN_DEBUG_LEVEL (0 when absent
  // or not a number).
  static int debug_level();

  template <typename T>
  debug& operator<<(const T& x) {
    if (enabled_) text_ << x;
    return *this;
  }

  // Writes the whole text to the sink when enabled; the text is kept.
  void flush();

  bool enabled() const { return enabled_; }
  std::string str() const { return text_.str(); }

 private:
  friend class ErrorReport;
  bool enabled_;
  std::ostringstream text_;
  std::string base_;
  std::string dir_;
  DiagStyle style_;
};

// Writes one finished text (a newline is added) to standard error when base
// is "-", else to <dir>/<base>.log and the hourly <dir>/<base>.<date.hour>.log.
void flush_to_stream(const std::string& text, const std::string& base, const std::string& dir,
                     DiagStyle style = kDescriptionStyle);

// Creates a directory (mode 0755) and its missing parents; true when the
// path is a directory afterwards.
bool makePath(const std::string& path);

class CompileTimeErrorReporter {
 public:
  virtual ~CompileTimeErrorReporter() = default;
  virtual void warning(const char* msg) = 0;
  virtual void error(const char* msg) = 0;
};

// Installs the process-wide receiver of reports (null removes it). The
// libraries never install one; ownership stays with the caller.
void set_custom_compile_time_error_reporter(CompileTimeErrorReporter* reporter);
bool exceptions_enabled();
[[noreturn]] void error_abort();

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};
class CompileError : public Error {
 public:
  explicit CompileError(const std::string& msg) : Error(msg) {}
};
class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& msg) : Error(msg) {}
};
class InternalError : public Error {
 public:
  explicit InternalError(const std::string& msg) : Error(msg) {}
};

// One failure report. Kind flags: 1 user report, 2 warning, 0 internal error.
// The destructor writes the report and, for an error, ends the process.
// Recoverable (4) marks an error report written the same way from code that
// must not end the process (a library meeting bad input): the caller goes on.
class ErrorReport {
 public:
  enum { User = 1, Warning = 2, Recoverable = 4 };
  ErrorReport(const char* file, int line, const char* condition_string, int flags);
  ErrorReport(const char* file, int line, const char* condition_string, int flags,
              DiagStyle style);
  ~ErrorReport();
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;

  template <typename T>
  ErrorReport& operator<<(const T& x) {
    msg_ << x;
    return *this;
  }
  // Gives an lvalue for the check forms below.
  ErrorReport& ref() { return *this; }

 private:
  debug msg_;
  int flags_;
};

// Turns the report expression of a check into void so that it can stand in
// the second branch of ?: (streaming binds tighter than &).
struct ReportVoidify {
  void operator&(ErrorReport&) const {}
};

}  // namespace internal
}  // namespace zndriver

// Check forms. The style macro lets a library that compiles these forms into
// its own calls pick its copy's style; the description library's is the default.
#ifndef ZN_DIAG_STYLE
#define ZN_DIAG_STYLE ::zndriver::internal::kDescriptionStyle
#endif

#define ZN_CHECK_AT(file, line, cond)                      \
  (cond) ? (void)0                                         \
         : ::zndriver::internal::ReportVoidify() &         \
               ::zndriver::internal::ErrorReport((file), (line), #cond, 0, ZN_DIAG_STYLE).ref()

#define ZN_CHECK_OP_AT(file, line, op, a, b)                                                   \
  ((a)op(b)) ? (void)0                                                                         \
             : ::zndriver::internal::ReportVoidify() &                                         \
                   ::zndriver::internal::ErrorReport((file), (line), "(" #a ")" #op "(" #b ")", \
                                                     0, ZN_DIAG_STYLE)                         \
                           .ref()                                                              \
                       << "Check failed: " #a " " #op " " #b " "

#define ZN_CHECK_NOTNULL_AT(file, line, x)                                                      \
  ((x) != nullptr) ? (void)0                                                                    \
                   : ::zndriver::internal::ReportVoidify() &                                    \
                         ::zndriver::internal::ErrorReport((file), (line), "(" #x ") != nullptr", \
                                                           0, ZN_DIAG_STYLE)                    \
                                 .ref()                                                         \
                             << "Check notnull: " #x " "

// A condition check: ZN_CHECK(!finalized_) << "message";
#define ZN_CHECK(cond) ZN_CHECK_AT(__FILE__, __LINE__, cond)
// Comparison checks: ZN_CHECK_GE(i, 0) << "message";
#define ZN_CHECK_EQ(a, b) ZN_CHECK_OP_AT(__FILE__, __LINE__, ==, a, b)
#define ZN_CHECK_GE(a, b) ZN_CHECK_OP_AT(__FILE__, __LINE__, >=, a, b)
#define ZN_CHECK_LT(a, b) ZN_CHECK_OP_AT(__FILE__, __LINE__, <, a, b)
// A not-null check: ZN_CHECK_NOTNULL(layer) << "message";
#define ZN_CHECK_NOTNULL(x) ZN_CHECK_NOTNULL_AT(__FILE__, __LINE__, x)
// A report that always fires: ZN_FATAL() << "unknown type_code=" << code;
#define ZN_FATAL() \
  ::zndriver::internal::ErrorReport(__FILE__, __LINE__, "false", 0, ZN_DIAG_STYLE).ref()
// An error line: written when the statement ends, then the caller goes on.
#define ZN_ERROR_LINE() ::zndriver::internal::debug(0, "E", __FILE__, __LINE__, ZN_DIAG_STYLE)

#endif  // TALVO_COMMON_CHECK_REPORT_H_
