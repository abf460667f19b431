// Diagnostics and check reports: report texts, thresholds, file sinks,
// reporters, terminals and concurrent first use of the sinks.
#include "talvo_common/check_report.h"
#include "zn_test/regex_text.h"

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "zn_test/other_user.h"

namespace {

using talvo_test::ChildResult;
using talvo_test::FileExists;
using talvo_test::ReadFile;
using talvo_test::RunChild;
using zndriver::internal::debug;
using zndriver::internal::ErrorReport;

// The text begins with a line break but does not end with one, so each expected file text below
// adds "\n" before its first message. It is compared byte for byte, so any change in the sink's
// banner has to be made here too.
const char kBanner[] =
    "\n***************************************************************\n"
    "                    \xE5\x90\xAF\xE5\x8A\xA8\xE4\xBA\x86\xE4\xB8\x80\xE4\xB8\xAA"
    "\xE6\x96\xB0\xE8\xBF\x9B\xE7\xA8\x8B\n"
    "***************************************************************";
// sizeof also counts the terminating NUL, hence the minus one. The parts add up as 1 + 63 + 1 + 20
// + 24 + 1 + 63 = 173, the 24 being the escaped bytes.
static_assert(sizeof(kBanner) - 1 == 173, "the banner is 173 bytes");

// Replaces every message header "[T |YYYY-MM-DD HH:MM:SS:mmm| file:line] " by
// "<T file>" so that texts can be compared exactly.
std::string StripHeaders(const std::string& s) {
  static const zn_test::Regex header(
      R"(\[([EW]) \|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3}\| ([^:\]]+):(\d+)\] )");
  return header.Replace(s, "<$1 $2>");
}

// Names come back sorted because readdir promises no order. A directory that cannot be opened
// gives an empty list instead of an error, so callers that need a file have to check the count
// themselves.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Hourly files are named <base>.<YYYY-MM-DD>.<HH>.log.
std::vector<std::string> HourlyFiles(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  // The base name goes into the pattern as it stands, so it must hold no characters with a meaning
  // in regular expressions. The callers pass plain words such as "model" or "conc".
  const zn_test::Regex pattern(base + R"(\.\d{4}-\d{2}-\d{2}\.\d{2}\.log)");
  for (const auto& n : ListDir(dir)) {
    if (pattern.Match(n)) out.push_back(n);
  }
  return out;
}

// Joins the hourly files in name order. Date and hour have fixed widths, so that is also time
// order, and a run that crosses into a new hour is still read back in sequence.
std::string HourlyText(const std::string& dir, const std::string& base) {
  std::string all;
  for (const auto& n : HourlyFiles(dir, base)) all += ReadFile(dir + "/" + n);
  return all;
}

// One way for a check to fail. The body is a plain function pointer, so it cannot capture anything
// and each failing check needs a function of its own.
struct FailedCheckCase {
  const char* name;
  void (*body)();
  const char* expected;  // standard error with headers stripped
};

// Test names in listings show the case, not its bytes.
void PrintTo(const FailedCheckCase& c, std::ostream* os) { *os << c.name; }

void FailGe() {
  // The macros put the source text of their operands into the report, so the names of the locals
  // in these functions are part of the expected strings. Renaming i here would break the
  // ge_without_text case.
  int i = -1;
  ZN_CHECK_GE(i, 0);
}
void FailLtWithText() {
  std::vector<int> shape_{1, 2};
  int i = 5;
  // The cast is part of the operand text and appears unchanged in the report: "i <
  // (int)shape_.size()". The streamed "index 5" follows it on the same line.
  ZN_CHECK_LT(i, (int)shape_.size()) << "index " << i;
}
void FailEq() {
  int shape_size = 3, outputlist_size = 2;
  ZN_CHECK_EQ(shape_size, outputlist_size) << "outputs";
}
void FailCondition() {
  bool finalized_ = true;
  ZN_CHECK(!finalized_) << "stream closed";
}
void FailNotNull() {
  int* outputLayer = nullptr;
  ZN_CHECK_NOTNULL(outputLayer) << "no layer";
}
// Takes no condition, and the report shows the word "false" in its place.
void FailFatal() { ZN_FATAL() << "unknown type_code=" << 77; }

class FailedCheckTest : public ::testing::TestWithParam<FailedCheckCase> {};

TEST_P(FailedCheckTest, WritesReportAndAborts) {
  const FailedCheckCase& c = GetParam();
  // A null value stands for an unset variable. All three are cleared so that settings in the shell
  // that runs the tests can neither send the report to a file nor change the threshold.
  ChildResult r = RunChild(c.body, {{"ZN_LOG_OUTPUT_BASE", nullptr},
                                    {"ZN_LOG_OUTPUT_DIR", nullptr},
                                    {"ZN_DEBUG_LEVEL", nullptr}});
  EXPECT_TRUE(r.Aborted()) << "status " << r.status;
  // The whole of standard error is compared, not just searched, so an extra line or a missing
  // blank fails the case. Standard output must stay empty as well.
  EXPECT_EQ(StripHeaders(r.err), c.expected);
  EXPECT_EQ(r.out, "");
}

// Standard error is a file here, so the separators are spaces; the report
// ends with a newline and the sink adds one more (an empty line follows).
INSTANTIATE_TEST_SUITE_P(
    Forms, FailedCheckTest,
    ::testing::Values(
        FailedCheckCase{"ge_without_text", FailGe,
                        "<E check_report_test.cc>Error\n Condition failed: (i)>=(0): Check "
                        "failed: i >= 0 \n\n"},
        FailedCheckCase{"lt_with_text", FailLtWithText,
                        "<E check_report_test.cc>Error\n Condition failed: "
                        "(i)<((int)shape_.size()): Check failed: i < (int)shape_.size() index "
                        "5\n\n"},
        FailedCheckCase{"eq", FailEq,
                        "<E check_report_test.cc>Error\n Condition failed: "
                        "(shape_size)==(outputlist_size): Check failed: shape_size == "
                        "outputlist_size outputs\n\n"},
        FailedCheckCase{"condition", FailCondition,
                        "<E check_report_test.cc>Error\n Condition failed: !finalized_: "
                        "stream closed\n\n"},
        FailedCheckCase{"not_null", FailNotNull,
                        "<E check_report_test.cc>Error\n Condition failed: (outputLayer) != "
                        "nullptr: Check notnull: outputLayer no layer\n\n"},
        FailedCheckCase{"fatal", FailFatal,
                        "<E check_report_test.cc>Error\n Condition failed: false: unknown "
                        "type_code=77\n\n"}),
    [](const ::testing::TestParamInfo<FailedCheckCase>& p) { return std::string(p.param.name); });

TEST(CheckReport, PassingChecksEvaluateOperandsOnceAndWriteNothing) {
  ChildResult r = RunChild([] {
    int calls = 0;
    // Each call returns the next number, so the four checks hold only if each evaluates its
    // operand exactly once and in order. If the first check called it twice, the second would see
    // 3 instead of 2 and fail. The final count catches an extra call by the last one.
    auto next = [&calls] { return ++calls; };
    int* p = &calls;
    ZN_CHECK(next() == 1) << "never";
    ZN_CHECK_EQ(next(), 2) << "never";
    ZN_CHECK_GE(next(), 3);
    ZN_CHECK_LT(next(), 5);
    ZN_CHECK_NOTNULL(p);
    if (calls != 4) _exit(3);
  });
  EXPECT_TRUE(r.ExitedOk()) << "status " << r.status;
  EXPECT_EQ(r.err, "");
}

// The default threshold 0 lets these reports through and -1 holds them back, which puts them at
// verbosity 0. Silence affects only the text: a failed check must still end the process.
TEST(CheckReport, NegativeThresholdWritesNothingButStillAborts) {
  ChildResult r = RunChild(
      [] {
        ZN_ERROR_LINE() << "hidden";
        int i = -1;
        ZN_CHECK_GE(i, 0) << "hidden too";
      },
      {{"ZN_DEBUG_LEVEL", "-1"}});
  EXPECT_TRUE(r.Aborted());
  EXPECT_EQ(r.err, "");
}

TEST(CheckReport, ErrorLineIsWrittenAndCallGoesOn) {
  ChildResult r = RunChild([] {
    ZN_ERROR_LINE() << "first " << 1;
    printf("after\n");
  });
  EXPECT_TRUE(r.ExitedOk());
  // A plain error line ends in one newline, whereas the check reports above end in two. Only those
  // carry a newline of their own in addition to the sink's.
  EXPECT_EQ(StripHeaders(r.err), "<E check_report_test.cc>first 1\n");
  EXPECT_EQ(r.out, "after\n");
}

struct LevelCase {
  const char* env;  // ZN_DEBUG_LEVEL, null for unset
  int expected;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << (c.env ? c.env : "unset"); }

class DebugLevelTest : public ::testing::TestWithParam<LevelCase> {};

// The child prints the threshold it parsed and then sends a message of verbosity 2, so one run
// tests both the parsing and its effect. For "3abc" it prints 3 and writes the message, for "1" it
// prints 1 and writes nothing, and text without a leading number gives 0.
TEST_P(DebugLevelTest, ThresholdIsLeadingInteger) {
  const LevelCase& c = GetParam();
  ChildResult r = RunChild(
      [] {
        printf("%d", debug::debug_level());
        // Enabled exactly when the threshold reaches the verbosity.
        debug(2, "I", "dir/verbose.cc", 7) << "two";
      },
      {{"ZN_DEBUG_LEVEL", c.env}});
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out, std::to_string(c.expected));
  if (c.expected >= 2) {
    // The line break inside the raw string is the newline that ends the message, because
    // MatchesRegex has to match the entire text. StripHeaders cannot be used here since it does
    // not know the letter I. The directory part of the path is dropped from the header.
    EXPECT_THAT(r.err, ::testing::MatchesRegex(R"(\[I \|.*\| verbose\.cc:7\] two
)"));
  } else {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, DebugLevelTest,
                         ::testing::Values(LevelCase{nullptr, 0}, LevelCase{"", 0},
                                           LevelCase{"abc", 0}, LevelCase{"2", 2},
                                           LevelCase{"3abc", 3}, LevelCase{" 5", 5},
                                           LevelCase{"-1", -1}, LevelCase{"1", 1}));

TEST(CheckReport, HeaderCarriesMillisecondsAndFileLeaf) {
  ChildResult r = RunChild([] { debug(0, "E", "/a/b/DAGraph.cpp", 663) << "x"; });
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         R"(\[E \|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}\| DAGraph\.cpp:663\] x
)"));
  // The container style header has seconds but no milliseconds, so it is matched directly and not
  // through StripHeaders.
  ChildResult plain = RunChild([] {
    debug(0, "E", "ndarray.cc", 222, zndriver::internal::kContainerStyle) << "y";
  });
  EXPECT_THAT(plain.err, ::testing::MatchesRegex(
                             R"(\[E \|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\| ndarray\.cc:222\] y
)"));
}

TEST(CheckReport, FileSinkCreatesDirectoriesAndWritesBothFiles) {
  ChildResult r = RunChild(
      [] {
        umask(0);  // the directory mode must come from the code, not the mask
        ZN_ERROR_LINE() << "one";
        ZN_ERROR_LINE() << "two";
      },
      {{"ZN_LOG_OUTPUT_BASE", "model"}, {"ZN_LOG_OUTPUT_DIR", "a/b"}});
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.err, "");
  for (const char* d : {"a", "a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(d, &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0755.
    // Both levels are checked because the parent "a" is created along the way and could get a
    // different mode from the last directory.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  // The banner comes once, before the first message and not before each one. The process file and
  // the hourly file must hold the same text, so one expected string serves for both.
  const std::string expected = std::string(kBanner) +
                               "\n<E check_report_test.cc>one\n"
                               "<E check_report_test.cc>two\n";
  EXPECT_EQ(StripHeaders(ReadFile("a/b/model.log")), expected);
  EXPECT_EQ(HourlyFiles("a/b", "model").size(), 1u);
  EXPECT_EQ(StripHeaders(HourlyText("a/b", "model")), expected);
}

// Both runs write to the same names. The process file ends up with the second run's banner and
// line only, while the hourly file holds both runs in full, each with its own banner.
TEST(CheckReport, SecondProcessEmptiesProcessFileButHourlyFileAccumulates) {
  auto body = [] { ZN_ERROR_LINE() << "hello"; };
  std::vector<std::pair<std::string, const char*>> env = {{"ZN_LOG_OUTPUT_BASE", "m"},
                                                           {"ZN_LOG_OUTPUT_DIR", "."}};
  ASSERT_TRUE(RunChild(body, env).ExitedOk());
  ASSERT_TRUE(RunChild(body, env).ExitedOk());
  const std::string one = std::string(kBanner) + "\n<E check_report_test.cc>hello\n";
  EXPECT_EQ(StripHeaders(ReadFile("m.log")), one);
  EXPECT_EQ(StripHeaders(HourlyText(".", "m")), one + one);
}

// The report's names are the program's own: a link planted at the process
// file is replaced (its target, which the process file's emptying would
// wipe, is left alone) and a FIFO at the hourly file is never waited on.
TEST(CheckReport, ALinkOrFifoAtAReportNameIsNeverWrittenThrough) {
  {
    // The inner scope closes the stream, so the text is on disk before the child starts.
    std::ofstream victim("victim.txt");
    victim << "victim\n";
  }
  ASSERT_EQ(symlink("victim.txt", "v.log"), 0);
  ASSERT_TRUE(RunChild([] { ZN_ERROR_LINE() << "first"; },
                       {{"ZN_LOG_OUTPUT_BASE", "v"}, {"ZN_LOG_OUTPUT_DIR", "."}})
                  .ExitedOk());
  EXPECT_EQ(ReadFile("victim.txt"), "victim\n");
  struct stat st;
  // lstat looks at the name itself. stat would follow a remaining link and report the regular file
  // behind it, and the test would pass although nothing had been replaced.
  ASSERT_EQ(lstat("v.log", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(StripHeaders(ReadFile("v.log")), std::string(kBanner) + "\n<E check_report_test.cc>first\n");
  const std::vector<std::string> hourly = HourlyFiles(".", "v");
  ASSERT_EQ(hourly.size(), 1u);
  // The first run supplies the current hourly name, which is then taken over by a FIFO. Opening a
  // FIFO for writing normally blocks until a reader appears, and there is none here, so a sink
  // that waited would hang the child.
  ASSERT_EQ(unlink(hourly[0].c_str()), 0);
  ASSERT_EQ(mkfifo(hourly[0].c_str(), 0600), 0);
  ChildResult r = RunChild([] { ZN_ERROR_LINE() << "second"; },
                           {{"ZN_LOG_OUTPUT_BASE", "v"}, {"ZN_LOG_OUTPUT_DIR", "."}});
  EXPECT_TRUE(r.ExitedOk());
  // The process file must still get the second message, so an unusable hourly file does not stop
  // the other output.
  EXPECT_EQ(StripHeaders(ReadFile("v.log")), std::string(kBanner) + "\n<E check_report_test.cc>second\n");
}

// Report files that another user (uid 20400) left at the report's names
// (the process file and the hourly file) are the other user's, not the
// program's own: each is replaced by a new file of the program's, never
// emptied or appended to.
TEST(CheckReport, AnotherUsersFilesAtTheReportNamesAreReplaced) {
  const std::string why_not = zn_test::OtherUserUnavailable();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::vector<std::pair<std::string, const char*>> env = {{"ZN_LOG_OUTPUT_BASE", "o"},
                                                                 {"ZN_LOG_OUTPUT_DIR", "."}};
  // This run serves only to learn the hourly file's name, which depends on the clock.
  ASSERT_TRUE(RunChild([] { ZN_ERROR_LINE() << "first"; }, env).ExitedOk());
  std::vector<std::string> names = HourlyFiles(".", "o");
  ASSERT_EQ(names.size(), 1u);
  names.push_back("o.log");
  for (const std::string& n : names) {
    { std::ofstream(n, std::ios::trunc) << "theirs\n"; }
    ASSERT_EQ(chown(n.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0) << n;
    // The hard link keeps the old file reachable once its name points to a new one. Had the sink
    // emptied or extended the file in place, the change would show under the kept_ name.
    ASSERT_EQ(link(n.c_str(), ("kept_" + n).c_str()), 0) << n;  // to read their file afterwards
  }
  ASSERT_TRUE(RunChild([] { ZN_ERROR_LINE() << "second"; }, env).ExitedOk());
  const std::string expected = std::string(kBanner) + "\n<E check_report_test.cc>second\n";
  for (const std::string& n : names) {
    struct stat st;
    ASSERT_EQ(lstat(n.c_str(), &st), 0) << n;
    // A new file belongs to the effective user of the process that creates it, so the owner shows
    // that the name now leads to a different file. The text check then shows that nothing of the
    // old content was carried over.
    EXPECT_EQ(st.st_uid, geteuid()) << n;
    EXPECT_EQ(StripHeaders(ReadFile(n)), expected) << n;
    EXPECT_EQ(ReadFile("kept_" + n), "theirs\n") << n;
  }
}

TEST(CheckReport, DirectoryThatIsAFileGivesOneMessageAndNoOutput) {
  { std::ofstream("plain") << "x"; }
  // Two messages are sent so that a sink which tried again for each one would print the complaint
  // twice. The complaint goes to standard output, and the exact comparison below allows it once.
  ChildResult r = RunChild(
      [] {
        ZN_ERROR_LINE() << "one";
        ZN_ERROR_LINE() << "two";
      },
      {{"ZN_LOG_OUTPUT_BASE", "model"}, {"ZN_LOG_OUTPUT_DIR", "plain"}});
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out, "\n[src/common/talvo_common/src/vesk/debug(163)]:can't make path\n\n");
  EXPECT_EQ(ReadFile("plain"), "x");
}

// A container style message leaves the missing directory missing and does not complain about it,
// unlike the default style, which creates the path.
TEST(CheckReport, ContainerStyleDoesNotCreateDirectory) {
  ChildResult r = RunChild(
      [] { debug(0, "E", "ndarray.cc", 1, zndriver::internal::kContainerStyle) << "x"; },
      {{"ZN_LOG_OUTPUT_BASE", "model"}, {"ZN_LOG_OUTPUT_DIR", "missing/dir"}});
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(FileExists("missing"));
}

// abort does not flush stdio buffers, so the report is found in the file only if it was pushed out
// before the process ended. With a file sink set, standard error stays empty even for a fatal
// report.
TEST(CheckReport, FailedCheckGoesToFileSinkBeforeAbort) {
  ChildResult r = RunChild(
      [] {
        int i = -1;
        ZN_CHECK_GE(i, 0);
      },
      {{"ZN_LOG_OUTPUT_BASE", "rep"}, {"ZN_LOG_OUTPUT_DIR", "logs"}});
  EXPECT_TRUE(r.Aborted());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StripHeaders(ReadFile("logs/rep.log")),
            std::string(kBanner) +
                "\n<E check_report_test.cc>Error\n Condition failed: (i)>=(0): Check failed: "
                "i >= 0 \n\n");
}

// Writes what it receives to standard output, tagged by kind.
class RecordingReporter : public zndriver::internal::CompileTimeErrorReporter {
 public:
  void warning(const char* msg) override { printf("warning<%s>", msg); fflush(stdout); }
  void error(const char* msg) override { printf("error<%s>", msg); fflush(stdout); }
};

TEST(CheckReport, ReporterReceivesErrorInsteadOfSinkAndProcessEnds) {
  ChildResult r = RunChild([] {
    // Only the address is handed over, so the reporter must still exist when the report is made. A
    // static object lives until the process exits.
    static RecordingReporter reporter;
    zndriver::internal::set_custom_compile_time_error_reporter(&reporter);
    ZN_FATAL() << "bad";
  });
  EXPECT_TRUE(r.Aborted());
  EXPECT_EQ(r.err, "");
  // The reporter gets the report with its header and its own newline, but without the extra
  // newline that the sink adds.
  EXPECT_EQ(StripHeaders(r.out),
            "error<<E check_report_test.cc>Error\n Condition failed: false: bad\n>");
}

TEST(CheckReport, WarningReachesReporterAndSinkAndReturns) {
  ChildResult r = RunChild([] {
    static RecordingReporter reporter;
    zndriver::internal::set_custom_compile_time_error_reporter(&reporter);
    ErrorReport("w.cc", 5, "x > 0", ErrorReport::Warning) << "careful";
    printf("|back");
  });
  EXPECT_TRUE(r.ExitedOk());
  const std::string text = "<W w.cc>Warning\n Condition failed: x > 0: careful\n";
  // The warning reaches the reporter before "|back" is printed, so it is delivered by the end of
  // the statement. The sink gets the same text plus one newline.
  EXPECT_EQ(StripHeaders(r.out), "warning<" + text + ">|back");
  EXPECT_EQ(StripHeaders(r.err), text + "\n");
}

// A recoverable report carries the letter E and the word Error like a fatal one, yet control comes
// back to the caller. The blank before the newline belongs to the streamed text.
TEST(CheckReport, RecoverableReportIsWrittenLikeAnErrorAndReturns) {
  ChildResult r = RunChild([] {
    ErrorReport("src/vesk/utilFunc", 158, "(t_layer) != nullptr", ErrorReport::Recoverable)
        << "Check notnull: t_layer ";
    printf("went on");
  });
  EXPECT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out, "went on");
  EXPECT_EQ(StripHeaders(r.err),
            "<E utilFunc>Error\n Condition failed: (t_layer) != nullptr: Check notnull: t_layer \n\n");
}

TEST(CheckReport, UserReportLayout) {
  ChildResult r = RunChild([] {
    // With the User flag the condition has a line to itself and the message follows after
    // "Warning: ". A null condition, as in the next report, leaves out the condition line
    // altogether.
    ErrorReport("u.cc", 9, "n < 4", ErrorReport::User | ErrorReport::Warning) << "too many";
    ErrorReport("u.cc", 10, nullptr, ErrorReport::Warning) << "plain";
  });
  EXPECT_TRUE(r.ExitedOk());
  EXPECT_EQ(StripHeaders(r.err),
            "<W u.cc>Warning\nCondition failed: n < 4\nWarning: too many\n\n"
            "<W u.cc>Warning\n plain\n\n");
}

TEST(CheckReport, TerminalOnStandardErrorUsesNewlineSeparators) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  cfmakeraw(&tio);  // no newline translation: read back the bytes as written
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
  // Forks by hand because this child needs a terminal as its standard error, while RunChild
  // supplies a file.
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, STDERR_FILENO);
    int i = -1;
    ZN_CHECK_GE(i, 0) << "msg";
    // Reached only if the check does not abort. It keeps the child from running on into the rest
    // of the test program.
    _exit(0);
  }
  // The parent has to give up its own copy of this end, or the read loop would not see the end of
  // the output after the child is gone.
  close(slave);
  std::string got;
  char buf[512];
  // Reads everything before waiting for the child. In the other order, a child blocked on a full
  // terminal buffer and a parent waiting for its exit would hold each other up.
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) break;  // EIO once the child has closed the terminal
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  // On a terminal each part starts on a new line, where the file form puts a blank:
  // "Error\n\nCondition failed" here against "Error\n Condition failed" in the cases above.
  EXPECT_EQ(StripHeaders(got),
            "<E check_report_test.cc>Error\n\nCondition failed: (i)>=(0):\nCheck failed: i >= "
            "0 msg\n\n");
}

// Success means that the directory exists afterwards, whether or not this call made it. A regular
// file at the end or in the middle of the path, or an empty path, gives false.
TEST(CheckReport, MakePathResults) {
  EXPECT_TRUE(zndriver::internal::makePath("x/y/z"));
  EXPECT_TRUE(zndriver::internal::makePath("x/y"));  // already a directory
  { std::ofstream("f") << "x"; }
  EXPECT_FALSE(zndriver::internal::makePath("f"));
  EXPECT_FALSE(zndriver::internal::makePath("f/sub"));
  EXPECT_FALSE(zndriver::internal::makePath(""));
  EXPECT_FALSE(zndriver::internal::exceptions_enabled());
}

// Many threads make their first message to one file sink at the same time:
// exactly one banner, every line whole.
TEST(CheckReport, ConcurrentFirstUseOfFileSink) {
  ChildResult r = RunChild(
      [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          // The thread number is captured by value because the loop goes on changing t while the
          // threads run.
          threads.emplace_back([t] {
            for (int k = 0; k < 50; ++k) ZN_ERROR_LINE() << "thread " << t << " line " << k;
          });
        }
        for (auto& th : threads) th.join();
      },
      {{"ZN_LOG_OUTPUT_BASE", "conc"}, {"ZN_LOG_OUTPUT_DIR", "cdir"}});
  ASSERT_TRUE(r.ExitedOk());
  for (const std::string& text :
       {ReadFile("cdir/conc.log"), HourlyText("cdir", "conc")}) {
    std::string body = StripHeaders(text);
    ASSERT_EQ(body.compare(0, sizeof(kBanner) - 1, kBanner), 0);
    // sizeof includes the NUL, so cutting 174 bytes removes the 173 of the banner and the newline
    // after it.
    body = body.substr(sizeof(kBanner));  // banner and its newline
    std::istringstream lines(body);
    std::string line;
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
      // A second banner, or a line cut into by another thread, would not fit this pattern.
      EXPECT_TRUE(zn_test::RegexMatch(line, R"(<E check_report_test\.cc>thread \d line \d+)"))
          << line;
      seen.insert(line);
    }
    // 8 threads with 50 lines each make 400 different lines, so a lost one lowers the size of the
    // set.
    EXPECT_EQ(seen.size(), 400u);
  }
}

TEST(CheckReport, ConcurrentStandardErrorLinesStayWhole) {
  ChildResult r = RunChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int k = 0; k < 50; ++k) ZN_ERROR_LINE() << "t" << t << " k" << k;
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_TRUE(r.ExitedOk());
  std::istringstream lines(StripHeaders(r.err));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(zn_test::RegexMatch(line, R"(<E check_report_test\.cc>t\d k\d+)"))
        << line;
    ++count;
  }
  // Standard error has no banner, so every line counts. A lost line lowers the total, and two that
  // ran together would also fail the pattern above.
  EXPECT_EQ(count, 400);
}

}  // namespace
