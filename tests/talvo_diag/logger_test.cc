// The console logger and the asynchronous file logger: levels from
// ZNRT_LOG_LEVEL, line format, the ring of buffers, rolling log files and
// concurrent writers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "talvo_common/log_space.h"
#include "zn_test/other_user.h"
#include "zn_test/regex_text.h"

namespace log_space {
// Builds asynchronous loggers with small rings and looks inside them.
class AsyncLoggerPeer {
 public:
  // bytes is the size of one buffer, limit the total for the whole ring and count the number of
  // buffers at the start. With 100, 400 and 3 the ring can grow by one buffer.
  static std::unique_ptr<AsyncLogger> Make(unsigned bytes, uint64_t limit, unsigned count) {
    return std::unique_ptr<AsyncLogger>(new AsyncLogger(bytes, limit, count));
  }
  static unsigned BufferCount(AsyncLogger& l) {
    // The mutex belongs to the class, not to one logger. The count is read under it because
    // appending can change it, as from 3 to 4 in the full-ring test.
    std::lock_guard<std::mutex> lock(AsyncLogger::mutex_);
    return l.buffer_count_;
  }
};
}  // namespace log_space

namespace {

using log_space::AsyncLoggerPeer;
using talvo_test::ChildResult;
using talvo_test::ReadFile;
using talvo_test::RunChild;
using talvo_test::RunProgram;

// The macro has to expand to a string literal, since it initialises a character array.
const char kProbe[] = TALVO_LOG_PROBE;

// Newlines are dropped, and a last line without one still counts: "a\nb" gives two entries, while
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A directory that cannot be opened gives the same empty list as an empty one. The names are
// sorted because readdir promises no order.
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

struct LevelCase {
  const char* name;
  const char* env;  // ZNRT_LOG_LEVEL, null for unset
  int level;
  const char* err;  // what load reports on standard error
};

// Test names in listings show the case, not its bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, LevelsAndConsoleLines) {
  const LevelCase& c = GetParam();
  ChildResult levels = RunProgram({kProbe, "levels"}, {{"ZNRT_LOG_LEVEL", c.env}});
  ASSERT_TRUE(levels.ExitedOk());
  // Both levels must follow the variable, so the unset case expects "7 7".
  EXPECT_EQ(levels.out, std::to_string(c.level) + " " + std::to_string(c.level) + "\n");
  EXPECT_EQ(levels.err, c.err);

  ChildResult console = RunProgram({kProbe, "console"}, {{"ZNRT_LOG_LEVEL", c.env}});
  EXPECT_TRUE(console.Aborted()) << "FATAL ends the process";
  std::string expected_levels;
  for (const auto& line : Lines(console.out)) {
    std::vector<std::string> m;
    ASSERT_TRUE(zn_test::RegexMatch(
        line, R"(\[(\w+)\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[\d+\] DAGraph\.cpp:570: line (\d))", &m))
        << line;
    // Groups count from 1: m[1] is the level name and m[2] the digit after "line", which is also
    // the level's number. Collected in order, the digits show which levels were printed.
    expected_levels += m[2];
  }
  // TRACE..WARN only at or above the level; ERROR and FATAL always.
  std::string want;
  // Level 2 gives "2345". Level 7 gives "45", since the last two levels ignore the setting.
  for (int l = 0; l <= 5; ++l) {
    if (l >= 4 || (c.level <= l)) want += std::to_string(l);
  }
  EXPECT_EQ(expected_levels, want);
}

// Text that stoi cannot convert is reported twice and leaves level 7. The numbers 6 and -1 convert
// but lie outside 0..5, so they also give 7, without a message. " 3x" gives 3 because stoi skips
// leading blanks and stops at the first character that is not a digit.
INSTANTIATE_TEST_SUITE_P(
    Env, LogLevelTest,
    ::testing::Values(
        LevelCase{"unset", nullptr, 7, ""},
        LevelCase{"empty", "", 7,
                  "env ZNRT_LOG_LEVEL Invalid argument: stoi\nenv ZNRT_LOG_LEVEL Invalid "
                  "argument: stoi\n"},
        LevelCase{"abc", "abc", 7,
                  "env ZNRT_LOG_LEVEL Invalid argument: stoi\nenv ZNRT_LOG_LEVEL Invalid "
                  "argument: stoi\n"},
        LevelCase{"huge", "99999999999", 7,
                  "env ZNRT_LOG_LEVEL Out of range: stoi\nenv ZNRT_LOG_LEVEL Out of range: "
                  "stoi\n"},
        LevelCase{"six", "6", 7, ""}, LevelCase{"minus_one", "-1", 7, ""},
        LevelCase{"zero", "0", 0, ""}, LevelCase{"two", "2", 2, ""},
        LevelCase{"space_3x", " 3x", 3, ""}, LevelCase{"five", "5", 5, ""}),
    [](const ::testing::TestParamInfo<LevelCase>& p) { return std::string(p.param.name); });

TEST(ConsoleLogger, SetLogLevelChangesWhatCallSitesPrint) {
  // The level is changed in a child process, so the logger of the test program itself keeps its
  // own.
  ChildResult r = RunChild([] {
    log_space::Logger::GetInstance().SetLogLevel(log_space::kInfo);
    TALVO_LOG_AT(log_space::kDebug, "x.cc", 1, "hidden");
    TALVO_LOG_AT(log_space::kInfo, "x.cc", 2, "shown");
    // Even kLogOff stops only the WARN line here; the ERROR line after it must still appear.
    log_space::Logger::GetInstance().SetLogLevel(log_space::kLogOff);
    TALVO_LOG_AT(log_space::kWarn, "x.cc", 3, "hidden");
    TALVO_LOG_AT(log_space::kError, "x.cc", 4, "error");
  });
  ASSERT_TRUE(r.ExitedOk());
  // The pattern has to match the whole output, so a "hidden" line anywhere would fail it. The line
  // breaks inside the raw string stand for the newlines between log lines.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(R"(\[INFO\] [^\n]* x\.cc:2: shown
\[ERROR\] [^\n]* x\.cc:4: error
)"));
}

TEST(ConsoleLogger, LongLineIsCutTo4095Characters) {
  ChildResult r = RunProgram({kProbe, "console-long"});
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out.size(), 4095u);
  EXPECT_EQ(r.out.rfind("[ERROR] [", 0), 0u);
  // The cut takes the end of the text and the newline with it, so the last character is still part
  // of the message.
  EXPECT_EQ(r.out.back(), 'x');
}

TEST(ConsoleLogger, ConcurrentLinesStayWhole) {
  ChildResult r = RunProgram({kProbe, "console-threads", "8", "200"});
  ASSERT_TRUE(r.ExitedOk());
  // Eight threads with 200 lines each give 1600 different "t k" pairs. A lost line leaves the set
  // smaller, and two lines mixed together fail the pattern.
  std::set<std::string> seen;
  for (const auto& line : Lines(r.out)) {
    std::vector<std::string> m;
    ASSERT_TRUE(zn_test::RegexMatch(line, R"(\[ERROR\] \[[^\]]+\] \[\d+\] log_probe\.cc:\d+: (t\d k\d+))", &m))
        << line;
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(AsyncLogger, LinesReachStandardOutputColouredAndDrainAtExit) {
  ChildResult r = RunProgram({kProbe, "async-stdout", "3"});
  ASSERT_TRUE(r.ExitedOk());
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    // In the raw string \x1b stays as written, and the regex reads it as the escape character. The
    // level name is wrapped in colour codes here, unlike in the console logger's lines.
    EXPECT_TRUE(zn_test::RegexMatch(
        lines[k], std::string(R"(\[\x1b\[31m\x1b\[1mERROR\x1b\[m\] \[[^\]]+\.\d{3}\] \[\d+\] log_probe\.cc:\d+: a)") +
                      std::to_string(k)))
        << lines[k];
  }
}

TEST(AsyncLogger, FatalLevelEndsProcessAfterFirstBuffer) {
  // Level 5 makes the process abort, yet both ERROR lines must be written out before that happens.
  ChildResult r = RunProgram({kProbe, "async-stdout", "2"}, {{"ZNRT_LOG_LEVEL", "5"}});
  EXPECT_TRUE(r.Aborted());
  EXPECT_EQ(Lines(r.out).size(), 2u);
}

TEST(AsyncLogger, ConcurrentWritersIntoLogFile) {
  ChildResult r =
      RunProgram({kProbe, "async-file", "logs", "model", "1000000000", "8", "2000"}, {}, 0);
  ASSERT_TRUE(r.ExitedOk()) << r.err;
  struct stat st;
  // The relative directory is found from here because the child works in the same current
  // directory as the test.
  ASSERT_EQ(stat("logs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // not 0777, whatever the mask
  std::vector<std::string> files = ListDir("logs");
  // The limit of 1000000000 bytes is far above what 16000 short lines need, so the log never rolls
  // and one file holds everything.
  ASSERT_EQ(files.size(), 1u);
  char host[256] = {0};
  // One byte is held back because gethostname may leave a name that was cut short without a
  // terminating zero.
  gethostname(host, sizeof(host) - 1);
  EXPECT_TRUE(zn_test::RegexMatch(files[0], std::string(R"(model\.\d{8}-\d{6}\.)") + host + R"(\.\d+\.log)"))
      << files[0];
  // A thread seen for the first time starts at 0 through operator[]. Each of its lines must then
  // carry the next k, so a lost, repeated or reordered line shows as a mismatch.
  std::map<int, int> next_k;  // lines of one thread arrive in order
  size_t count = 0;
  // Built once: 16000 lines are matched (a regex per line is most of the
  // test's time under the thread sanitizer).
  const zn_test::Regex line_form(R"(\[INFO\] \[[^\]]+\] \[\d+\] log_probe\.cc:\d+: t(\d) k(\d+))");
  for (const auto& line : Lines(ReadFile("logs/" + files[0]))) {
    std::vector<std::string> m;
    ASSERT_TRUE(line_form.Match(line, &m)) << line;
    int t = std::stoi(m[1]), k = std::stoi(m[2]);
    EXPECT_EQ(next_k[t], k);
    next_k[t] = k + 1;
    ++count;
  }
  EXPECT_EQ(count, 16000u);
}

// Output hook of the small-ring tests: records each buffer written out; the
// first call waits until the test opens the gate, so buffers stay FULL.
std::mutex g_hook_mu;
// Signals the change of g_gate_open; waiters and OpenGate both use it with g_hook_mu.
std::condition_variable g_hook_cv;
// Guarded by g_hook_mu and never set back to false. Each test that uses it runs in its own child
// process and so starts with a closed gate.
bool g_gate_open = false;
// One entry for each output call, so its size tells how many buffers were written. The tests read
// it without the lock, but only after the logger is destroyed and its writer has finished.
std::vector<std::string> g_chunks;

// The wait releases the mutex, which lets OpenGate take it while a writer is held here. The text
// is copied by length, so it needs no terminating zero and may be reused after the call.
void GatedOutput(const char* text, int length) {
  std::unique_lock<std::mutex> lock(g_hook_mu);
  g_hook_cv.wait(lock, [] { return g_gate_open; });
  g_chunks.emplace_back(text, static_cast<size_t>(length));
}
// The captured output stays in memory, so there is nothing to flush.
void NoFlush() {}

// Must run before the logger's scope ends: the logger drains its buffers there, and a closed gate
// would hold the writer forever.
void OpenGate() {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_gate_open = true;
  g_hook_cv.notify_all();
}

// A line of 57 bytes (coloured level name) in a 100-byte buffer: the next
// line never fits.
void AppendLine(log_space::AsyncLogger& logger, int k) {
  // k serves as line number and as text, so 1 gives ":1: 001". It has to stay a single digit for
  // the stated 57 bytes; two such lines need 114, more than one buffer holds.
  logger.Append(log_space::kInfo, 1, log_space::SourceFile("r.cc"), ":%d: %03d\n", k, k);
}

TEST(AsyncLogger, LineThatDoesNotFitGoesToNextBuffer) {
  ChildResult r = RunChild([] {
    // Both hooks are set before the logger exists, so no buffer can reach the default output
    // first.
    log_space::g_output = GatedOutput;
    log_space::g_flush = NoFlush;
    {
      auto logger = AsyncLoggerPeer::Make(100, 400, 3);
      AppendLine(*logger, 1);
      AppendLine(*logger, 2);
      OpenGate();
    }  // Stop drains the rest
    for (const auto& c : g_chunks) {
      // Prints the number of lines in each written buffer. Had both lines shared one buffer, the
      // result would be "2|" rather than "1|1|".
      printf("%d|", static_cast<int>(std::count(c.begin(), c.end(), '\n')));
    }
  });
  ASSERT_TRUE(r.ExitedOk());
  // Each buffer was written out on its own, holding one line.
  EXPECT_EQ(r.out, "1|1|");
}

TEST(AsyncLogger, FullRingDropsWithOneMessageThenSilently) {
  ChildResult r = RunChild([] {
    log_space::g_output = GatedOutput;
    log_space::g_flush = NoFlush;
    {
      // Three buffers of 100 bytes, room for one more: four lines fit, as
      // the writer is held in the output hook and frees nothing.
      auto logger = AsyncLoggerPeer::Make(100, 400, 3);
      for (int k = 1; k <= 4; ++k) AppendLine(*logger, k);
      // Read while the gate is closed: 4 shows that the ring grew by its one spare buffer, 400 /
      // 100 being the most it may hold.
      printf("count=%u|", AsyncLoggerPeer::BufferCount(*logger));
      AppendLine(*logger, 5);  // ring cannot grow: dropped with the message
      AppendLine(*logger, 6);  // inside the drop window: dropped silently
      OpenGate();
    }
    // The hook stored the text instead of printing it, so these lines follow "count=4|" in a fixed
    // order.
    for (const auto& c : g_chunks) printf("%s", c.c_str());
  });
  ASSERT_TRUE(r.ExitedOk());
  // Two lines were dropped, but the exact comparison allows a single message.
  EXPECT_EQ(r.err, "no more log space can use\n");
  const std::string prefix = R"(\[\x1b\[32mINFO\x1b\[m\] \[[^\]]+\] \[1\] r\.cc:)";
  std::string pattern = "count=4\\|";
  for (int k = 1; k <= 4; ++k) pattern += prefix + std::to_string(k) + ": 00" + std::to_string(k) + "\n";
  EXPECT_TRUE(zn_test::RegexMatch(r.out, pattern)) << r.out;
}

TEST(AsyncLogger, InitSendsOutputToFileWithoutColour) {
  ChildResult r = RunChild([] {
    {
      auto logger = AsyncLoggerPeer::Make(1 << 16, 1 << 20, 3);
      logger->Init("d", "x", 1 << 20);
      logger->Append(log_space::kWarn, 9, log_space::SourceFile("a/b/w.cc"), ":%d: hi\n", 3);
    }
    // Released only after the logger's scope has ended, because the logger still writes its
    // remaining lines through this output while it drains.
    log_space::g_log_file_output.reset();
  });
  ASSERT_TRUE(r.ExitedOk());
  std::vector<std::string> files = ListDir("d");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(zn_test::RegexMatch(ReadFile("d/" + files[0]),
                                  R"(\[WARN\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[9\] w\.cc:3: hi
)"));
}

TEST(LogFile, RefusesBaseWithSlashAndEmptyDirectory) {
  ChildResult r = RunChild([] {
    log_space::LogFile a("dir", "a/b", 100, 3, 1024);
    log_space::LogFile b("", "base", 100, 3, 1024);
    // Appending to a log that was refused has to be harmless; the exact comparison below also
    // shows that it prints nothing more.
    a.Append("x\n", 2);
    b.Append("x\n", 2);
    printf("%d%d", a.is_open(), b.is_open());
  });
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out,
            "\n[src/common/talvo_common/src/logger/log_file(47)]:base_name(a/b) has '/'!\n\n"
            "\n[src/common/talvo_common/src/logger/log_file(52)]:log_path is empty!\n\n00");
  EXPECT_TRUE(ListDir(".").empty() || !talvo_test::FileExists("dir/a"));
}

TEST(LogFile, UncreatableFileIsReported) {
  ChildResult r = RunChild([] {
    log_space::LogFile f("no/such/parent", "m", 100, 3, 1024);  // mkdir is one level only
    f.Append("x\n", 2);
    printf("|%d", f.is_open());
  });
  ASSERT_TRUE(r.ExitedOk());
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "\n\\[src/common/talvo_common/src/logger/log_file\\(18\\)\\]:create "
                         "no/such/parent/m\\..*\\.log fail!\n\n\\|0"));
}

// A file at the new log's name that is not the program's own (another
// user's, or a second name of a file) is replaced by the log: the lines never
// go into it.
TEST(LogFile, AFileThatIsNotTheProgramsOwnAtTheNameIsReplaced) {
  std::ofstream("own.txt") << "own\n";
  struct Case {
    std::string name;
    bool another_users;
  };
  // An empty text means that the case with another user's file can be tried; otherwise it holds
  // the reason why not.
  const std::string why_not = zn_test::OtherUserUnavailable();
  std::vector<Case> cases = {{"second.log", false}};
  if (why_not.empty()) cases.push_back({"theirs.log", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_users) {
      std::ofstream(c.name) << "theirs\n";
      ASSERT_EQ(chown(c.name.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
      // The second name keeps the other user's file reachable after the log has taken its place,
      // so its content can be compared at the end.
      ASSERT_EQ(link(c.name.c_str(), "kept.txt"), 0);
    } else {
      // Both names now refer to one file, so opening the log name and truncating it would destroy
      // the content of own.txt.
      ASSERT_EQ(link("own.txt", c.name.c_str()), 0);
    }
    FILE* file = nullptr;
    log_space::CreateNewFile(file, c.name);
    ASSERT_NE(file, nullptr);
    fputs("line\n", file);
    fclose(file);
    struct stat st;
    // lstat examines the name itself, so a symbolic link left there would not be mistaken for its
    // target.
    ASSERT_EQ(lstat(c.name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(ReadFile(c.name), "line\n");
  }
  EXPECT_EQ(ReadFile("own.txt"), "own\n");
  if (why_not.empty()) {
    EXPECT_EQ(ReadFile("kept.txt"), "theirs\n");
  }
  // Skipping comes last, so the hard link case has been checked in full before the test is marked
  // as skipped.
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

TEST(LogFile, RollsWithinOneSecondKeepOneFile) {
  // The two clock readings enclose all the rolls. File names carry whole seconds, so rolls within
  // one second arrive at the same name.
  const time_t t0 = time(nullptr);
  log_space::LogFile f("roll", "m", 10, 3, 1024);
  for (int i = 0; i < 3; ++i) f.Append("0123456789abcdefghij", 20);  // each passes the limit
  const time_t t1 = time(nullptr);
  f.Flush();
  const size_t files = ListDir("roll").size();
  EXPECT_GE(files, 1u);
  EXPECT_LE(files, static_cast<size_t>(t1 - t0) + 1);  // at most one new file per second
  // Only when no second boundary was crossed must all three appends of 20 bytes be in one file,
  // giving 60.
  if (t0 == t1) {
    EXPECT_EQ(f.written_bytes(), 60u);
  }
}

TEST(LogFile, NameCarriesUtcTimeHostAndPid) {
  // The time used for the name comes back through now. Formatting that value, not a new clock
  // reading, keeps the test steady when a second passes in between.
  long now = 0;
  std::string name = log_space::LogFile::GetLogFileName("/var/log/app/model", &now);
  time_t t = now;
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
  EXPECT_EQ(name, std::string("/var/log/app/model.") + stamp + "." + log_space::Hostname() + "." +
                      std::to_string(getpid()) + ".log");
}

TEST(LogHelpers, SourceFileAndTimer) {
  log_space::SourceFile f("src/common/DAGraph.cpp");
  EXPECT_STREQ(f.data_, "DAGraph.cpp");
  EXPECT_EQ(f.size_, 11);
  log_space::SourceFile g("plain.cc");
  EXPECT_STREQ(g.data_, "plain.cc");
  log_space::UtcTimer timer;
  int ms = -1;
  // The call returns whole seconds, stores the milliseconds within that second and prepares the
  // text that utc_fmt returns. That text is in local time, in spite of its name.
  uint64_t sec = timer.GetCurrTime(&ms);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  time_t t = static_cast<time_t>(sec);
  struct tm local;
  localtime_r(&t, &local);
  char want[32];
  strftime(want, sizeof(want), "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_STREQ(timer.utc_fmt(), want);
}

}  // namespace
