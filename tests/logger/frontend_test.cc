// Logging front end: formatting families, level gating, routing, error-code
// decoration, call sites, and the text conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include <fmt/ranges.h>

#include "test_util.h"
#include "zn_test/json_text.h"

namespace logger_test {

// Drives the logger's public calls and compares what reaches the log file, the trace file and
// standard error with exact texts. The fixture tests share one process-wide logger: a
// configuration is loaded, the calls under test run, and the logger is shut down before the file
// is read. The decoration, enum-name and value-text tests call the conversions directly and need
// no loaded logger. The small enums and structs declared first are sample arguments, each reaching
// a different conversion case.
enum TestColor : int { RED = 0, GREEN = 1, BLUE = 511 };
// Codes that are unsigned in every interface although declared int.
enum TestCode : int { CODE_A = 3 };
// Chosen by the pointer's type alone; the argument is unnamed and never read. It makes
// static_cast<TestCode>(-1) print as 4294967295, while the same value of TestColor, which has no
// such overload, prints as -1.
constexpr bool RtLogEnumIsUnsigned(const TestCode*) { return true; }
namespace shades {
// A scoped enum in a nested namespace, so its full name has one part more than that of an unscoped
// one: logger_test::shades::Shade::Dark against logger_test::GREEN.
enum class Shade : int { Dark = 2 };
}

struct Point {
  int x;
  std::string label;
  bool on;
};
// The first argument is the printed name, independent of the C++ type name, and the fields print
// in the order listed here. Point{3, "p", true} becomes point{"x":3,"label":"p","on":true}, so
// reordering or renaming a field changes the expected texts below.
inline auto RtLogReflect(const Point*) {
  return runtime::log::detail::Reflection("point", RT_LOG_FIELD(Point, x), RT_LOG_FIELD(Point, label),
                                          RT_LOG_FIELD(Point, on));
}

// A type with no text form of its own.
struct Opaque {
  int unused = 0;
};

// Counts how often fmt formats it: a suppressed message must not format.
struct Counted {
  // Shared by the whole process and not reset by the fixture, so a test must set it to zero before
  // counting.
  static inline int formatted = 0;
};

}  // namespace logger_test

// Stands outside logger_test because a template of fmt can't be specialised from inside an
// unrelated namespace. The base class supplies parse().
template <>
struct fmt::formatter<logger_test::Counted> : fmt::formatter<std::string_view> {
  auto format(const logger_test::Counted&, fmt::format_context& ctx) const {
    ++logger_test::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace logger_test {
namespace {

using namespace runtime::log;

bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

class FrontEnd : public ::testing::Test {
 protected:
  // Keeps the configuration in cfg_ because Close() derives the log file's path from it. Each call
  // starts again from TestConfig, so a trace setting from an earlier Load does not carry over.
  void Load(int file_level, bool trace = false) {
    cfg_ = TestConfig("./logs", file_level);
    cfg_.trace_log_enable = trace;
    LogMananger::Instance().Load(cfg_);
  }
  // Shuts down first: worker threads do the writing, so a file read earlier could lack the last
  // messages. Needs a preceding Load(), which fills cfg_.
  std::string Close() {
    LogMananger::Instance().Shutdown();
    return ReadFile(LogFilePath(cfg_.file_cfg));
  }
  LogConfig cfg_;
};

TEST_F(FrontEnd, DirectAndPrintfFormatting) {
  Load(1);
  // Without arguments the text is taken literally, so the braces survive.
  error("plain {} braces");
  error("value {} and {}", 5, "five");
  cerror("printf %d%% of %s", 50, "it");
  // Unlike the call with braces above, the printf family formats even when no arguments follow: %%
  // still shrinks to a single percent sign.
  cerror("no args 100%%");
  // The temporary string dies at the end of this statement, so its characters must be consumed
  // before the call returns. 1LL << 40 is 1099511627776, too large for 32 bits, which would expose
  // a narrowed argument.
  cwarn("%s is %lld", std::string("big").c_str(), 1LL << 40);
  const std::string log = Close();
  EXPECT_TRUE(Contains(log, "[error] [frontend_test.cc:")) << log;
  // The leading "] " and the trailing newline pin the whole message, not just a part of it.
  EXPECT_TRUE(Contains(log, "] plain {} braces\n")) << log;
  EXPECT_TRUE(Contains(log, "] value 5 and five\n")) << log;
  EXPECT_TRUE(Contains(log, "] printf 50% of it\n")) << log;
  EXPECT_TRUE(Contains(log, "] no args 100%\n")) << log;
  EXPECT_TRUE(Contains(log, "[warning] [frontend_test.cc:")) << log;
  EXPECT_TRUE(Contains(log, "] big is 1099511627776\n")) << log;
}

TEST_F(FrontEnd, PrintfFailureIsReportedNotLogged) {
  Load(1);
  ::testing::internal::CaptureStderr();
  // Holds only while the logging call stays on the very next line.
  const int line = __LINE__ + 1;
  cerror("missing %d");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string log = Close();
  // Compares the entire captured output, so any other line on standard error would fail the test
  // too.
  EXPECT_EQ(err, std::string("[") + __FILE__ + ":" + std::to_string(line) + "]: argument not found\n");
  EXPECT_FALSE(Contains(log, "missing")) << log;
}

// A "{}" format that its arguments do not match is the logging library's
// error: its handler's line on standard error, naming the call site, nothing
// in the log, nothing thrown; the next message is logged as usual.
TEST_F(FrontEnd, BraceFormatFailureGoesToTheLoggingLibrarysHandler) {
  Load(1);
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  error("missing {} and {}", 1);
  error("after {}", 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string log = Close();
  EXPECT_TRUE(Contains(err, "*** LOG ERROR")) << err;
  EXPECT_TRUE(Contains(err, "argument not found")) << err;
  EXPECT_TRUE(Contains(err, "frontend_test.cc(" + std::to_string(line) + ")")) << err;
  EXPECT_FALSE(Contains(log, "missing")) << log;
  EXPECT_TRUE(Contains(log, "] after 2\n")) << log;
}

TEST_F(FrontEnd, CallSiteCarriesFileLineAndFunction) {
  Load(1);
  const int line = __LINE__ + 1;
  cerror("where");
  // A call site inside a lambda reports the function name operator(), not that of the enclosing
  // test.
  [] { error("from lambda"); }();
  const std::string log = Close();
  EXPECT_TRUE(Contains(log, "[error] [frontend_test.cc:" + std::to_string(line) + "] [TestBody] where\n")) << log;
  EXPECT_TRUE(Contains(log, "[operator()] from lambda\n")) << log;
}

TEST_F(FrontEnd, LevelGatingHappensBeforeFormatting) {
  struct Case {
    int file_level;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Levels rise from debug 1 through info 2, warn 3 and error 4 to critical 5, and a message
  // passes when its level is at least the file level. At 2, for example, only the two debug
  // messages are missing.
  const Case cases[] = {
      {4, {"e-msg", "c-msg"}, {"d-msg", "i-msg", "w-msg", "dd-msg"}},
      {2, {"i-msg", "w-msg", "e-msg", "c-msg"}, {"d-msg", "dd-msg"}},
      {1, {"d-msg", "dd-msg counted", "i-msg", "w-msg", "e-msg", "c-msg"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_level);
    Load(c.file_level);
    EXPECT_EQ(LogMananger::Instance().GetLevel(), c.file_level);
    Counted::formatted = 0;
    debug("dd-msg {}", Counted{});
    cdebug("d-msg");
    cinfo("i-msg");
    cwarn("w-msg");
    cerror("e-msg");
    ccritical("c-msg");
    // Read before Close(), so formatting has to be finished when debug() returns. Only file level
    // 1 lets the message through; at 2 and 4 the count must stay 0.
    EXPECT_EQ(Counted::formatted, c.file_level <= 1 ? 1 : 0);
    const std::string log = Close();
    ::unlink(LogFilePath(cfg_.file_cfg).c_str());
    // The prefix matters here: "d-msg" is also a substring of "dd-msg counted", but "] d-msg\n" is
    // not. The file has just been removed, so the next round, which uses the same path, can't
    // match lines left by this one.
    for (const auto& p : c.present) EXPECT_TRUE(Contains(log, "] " + p + "\n")) << p << "\n" << log;
    for (const auto& a : c.absent) EXPECT_FALSE(Contains(log, a)) << a << "\n" << log;
  }
}

TEST_F(FrontEnd, LevelZeroGoesOnlyToTheTraceLog) {
  Load(1, /*trace=*/true);
  // Events bring their own trailing comma; the closing {} written at shutdown makes the array
  // valid JSON after the last one.
  ctrace("{\"event\":%d},", 1);
  // Passes a finished string straight to the manager with level 0, so its braces are not taken as
  // format fields.
  LogMananger::Instance().Log(SourceLoc::current(), 0, std::string("{\"event\":2},"));
  cerror("main only");
  const std::string log = Close();
  EXPECT_FALSE(Contains(log, "event")) << log;
  EXPECT_TRUE(Contains(log, "main only"));
  const std::string trace = ReadFile("logs/" + GetProcessName() + "_trace-" + LogTimer::GetDate() + ".json");
  // Four workers write events in any order; the brackets frame them.
  EXPECT_EQ(trace.rfind("[\n", 0), 0u) << trace;
  // With fewer than four bytes, size() - 4 below would wrap around and substr would throw.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace.substr(trace.size() - 4), "{}]\n") << trace;
  const auto doc = zn_test::ParseJson(trace);
  // Two events plus the closing empty object.
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_TRUE((doc[0]["event"] == 1 && doc[1]["event"] == 2) || (doc[0]["event"] == 2 && doc[1]["event"] == 1));
  EXPECT_FALSE(Contains(trace, "main only"));
}

TEST_F(FrontEnd, LevelZeroWithoutTraceLoggerIsDropped) {
  // Uses a local configuration instead of the fixture's, hence the direct Load and Shutdown calls
  // below.
  LogConfig cfg = TestConfig("./logs", /*file_level=*/0, /*console_level=*/0);
  ::testing::internal::CaptureStderr();
  LogMananger::Instance().Load(cfg);
  EXPECT_EQ(LogMananger::Instance().GetLevel(), 0);
  ctrace("trace-only text");
  cdebug("debug text");
  LogMananger::Instance().Shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Contains(err, "trace-only text")) << err;
  // The debug line does reach the console, so the missing trace text is due to the absent trace
  // logger and not to a silent console.
  EXPECT_TRUE(Contains(err, "debug text")) << err;
  EXPECT_FALSE(Exists(LogFilePath(cfg.file_cfg)));  // file level 0: no file sink
}

TEST(Decoration, ErrorCodeTexts) {
  struct Case {
    std::string fmt;
    std::string expected;
  };
  // The decoration is put in front of the format string and the conversions stay unexpanded: "op
  // %s" keeps its %s until the message is logged. Codes are padded to eight digits, 1041064 giving
  // 01041064. A number without an entry and an enumerator of another enum, GREEN, both get the
  // fallback text.
  const Case cases[] = {
      {LogFmt<Level::error>("op %s", HX_INFER_HW_ENGINE_RUN_TIMEOUT).fmt,
       "[ec:01041064] [desc:internal: engine run timeout] [solution:check hardware status and check model] op %s"},
      {LogFmt<Level::critical>("Device id: %d.", HX_INFER_GET_THREAD_POOL_ERROR).fmt,
       "[ec:01041024] [desc:internal: get infer thread pool fail] [solution:restart server] Device id: %d."},
      {LogFmt<Level::error>("x", HX_SUCCESS).fmt, "[ec:01040000] [desc:success] [solution:] x"},
      {LogFmt<Level::error>("x", static_cast<HX_ErrorCode>(1042000)).fmt,
       "[ec:UNKONW] [desc:UNKONW] [solution:UNKONW] x"},
      {LogFmt<Level::error>("y", GREEN).fmt, "[ec:UNKONW] [desc:UNKONW] [solution:UNKONW] y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fmt, c.expected);
  const int line = __LINE__ + 1;
  LogFmt<Level::error> f("z", HX_SUCCESS);
  // The call site is captured where the LogFmt object is built, not where it is later logged.
  EXPECT_EQ(f.loc.line, line);
  EXPECT_STREQ(f.loc.function, "TestBody");
}

TEST_F(FrontEnd, DecoratedMessageIsLogged) {
  Load(1);
  ccritical(LogFmt<Level::critical>("Device id: %d.", HX_INFER_GET_THREAD_POOL_ERROR), 3);
  const std::string log = Close();
  EXPECT_TRUE(Contains(log, "[critical] [frontend_test.cc:")) << log;
  EXPECT_TRUE(Contains(log, "] [ec:01041024] [desc:internal: get infer thread pool fail] [solution:restart server] "
                            "Device id: 3.\n"))
      << log;
}

TEST(EnumNames, FromTheCompilersSignatureText) {
  using runtime::log::detail::get_enum_name;
  struct Case {
    std::string got;
    std::string expected;
  };
  // The flag selects the short name (true) or the qualified one (false). Names resolve only for a
  // bounded range of values: 511 still gives BLUE, while HX_SUCCESS, a real enumerator at 1040000,
  // comes out as a number. INT32_MIN in the unsigned TestCode prints as 2147483648.
  const Case cases[] = {
      {get_enum_name(GREEN, true), "GREEN"},
      {get_enum_name(GREEN, false), "logger_test::GREEN"},
      {get_enum_name(BLUE, true), "BLUE"},
      {get_enum_name(static_cast<TestColor>(15), false), "(logger_test::TestColor)15"},
      {get_enum_name(static_cast<TestColor>(600), true), "TestColor::(600)"},
      {get_enum_name(static_cast<TestColor>(-1), true), "TestColor::(-1)"},
      {get_enum_name(static_cast<TestColor>(512), true), "TestColor::(512)"},
      {get_enum_name(shades::Shade::Dark, false), "logger_test::shades::Shade::Dark"},
      {get_enum_name(shades::Shade::Dark, true), "Dark"},
      {get_enum_name(HX_SUCCESS, true), "HX_ErrorCode::(1040000)"},
      {get_enum_name(CODE_A, true), "CODE_A"},
      {get_enum_name(static_cast<TestCode>(-1), true), "TestCode::(4294967295)"},
      {get_enum_name(static_cast<TestCode>(INT32_MIN), false), "TestCode::(2147483648)"},
      {runtime::log::detail::to_string(static_cast<TestCode>(-1)), "TestCode::(4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(runtime::log::detail::get_type_name<shades::Shade>(), "Shade");
}

TEST(ValueTexts, ByKindOfType) {
  using runtime::log::detail::to_string;
  struct Case {
    std::string got;
    std::string expected;
  };
  // 64-bit integers print in hexadecimal, 255 as 0xff, but 32-bit ones in decimal. Floating-point
  // values keep six significant digits, so 0.1234567 rounds to 0.123457. A shared pointer prints
  // what it points to, or null, and map entries follow key order, not insertion order.
  const Case cases[] = {
      {to_string(true), "true"},
      {to_string(std::string("say \"hi\" \\o/")), "\"say \\\"hi\\\" \\\\o/\""},
      {to_string("lit"), "\"lit\""},
      {to_string(uint64_t{255}), "0xff"},
      {to_string(int64_t{16}), "0x10"},
      {to_string(-5), "-5"},
      {to_string(4000000000u), "4000000000"},
      {to_string(GREEN), "GREEN"},
      {to_string(static_cast<TestColor>(700)), "TestColor::(700)"},
      {to_string(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
      {to_string(std::list<std::string>{"a"}), "[\"a\"]"},
      {to_string(std::vector<int>{}), "[]"},
      {to_string(1.5), "1.5"},
      {to_string(0.1234567), "0.123457"},
      {to_string(1e-7), "1e-07"},
      {to_string(std::shared_ptr<Point>()), "null"},
      {to_string(std::make_shared<Point>(Point{1, "s", false})), "point{\"x\":1,\"label\":\"s\",\"on\":false}"},
      {to_string(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "{\"a\": 1, \"b\": 2}"},
      {to_string(Point{3, "p", true}), "point{\"x\":3,\"label\":\"p\",\"on\":true}"},
      {fmt::format("{}", Point{4, "q", false}), "point{\"x\":4,\"label\":\"q\",\"on\":false}"},
      {to_string(ConsoleConfig{}), "console{\"level\":2}"},
      // A record inside a range keeps its form (not quoted as a text).
      {fmt::format("{}", std::vector<Point>{{5, "r", true}}), "[point{\"x\":5,\"label\":\"r\",\"on\":true}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // A type without a text form of its own prints its name and address.
  const Opaque o;
  const std::string other = to_string(o);
  EXPECT_EQ(other.rfind("Opaque(0x", 0), 0u) << other;
  // Matches only if to_string receives the object by reference; a copy would have another address.
  EXPECT_EQ(other, fmt::format("Opaque(0x{:x})", reinterpret_cast<uintptr_t>(&o)));
}

TEST(ValueTexts, PrintedConfiguration) {
  LogConfig cfg;
  cfg.file_cfg.max_files = 20;
  // The size limits show as hexadecimal: 20 files is 0x14, and 0x100000 is 1048576 bytes.
  // thread_pool_size does not appear, so configurations differing only there print alike.
  EXPECT_EQ(runtime::log::detail::to_string(cfg),
            "config{\"logger_name\":\"ZNRT\",\"pattern\":\"[%n] [%Y-%m-%d %H:%M:%S.%e] [%t] [%s:%#] [%l] : %v\","
            "\"console_cfg\":console{\"level\":2},\"file_cfg\":file{\"level\":1,\"max_day\":10,\"max_files\":0x14,"
            "\"max_file_size\":0x100000,\"file_name\":\"trace.log\",\"backup_dir\":\"backup/\",\"truncate\":false,"
            "\"file_dir\":\"./\",\"pid_enable\":false},\"trace_log_enable\":false,\"enable\":true}");
  EXPECT_EQ(fmt::format("{}", cfg), runtime::log::detail::to_string(cfg));
}

}  // namespace
}  // namespace logger_test
