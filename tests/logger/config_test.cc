// Configuration store: generation by key group, reading existing files, the
// exit path for unreadable files, and the typed conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/rt_config.h"
#include "test_util.h"
#include "zn_test/json_text.h"
#include "zn_test/other_user.h"

namespace logger_test {
namespace {

using nlohmann::json;

// Every key of a generated file with its group.
const std::map<std::string, int> kKeyGroups = {
    {"rt_service/server_address", 4}, {"rt_service/infer_pool", 4},
    {"rt_service/async_infer_pool", 4}, {"rt_service/use_dev_id", 4},
    {"rt_basic/logger/trace_log_enable", 4}, {"rt_basic/scpd_lock", 4},
    {"rt_basic/hw_queue", 4}, {"rt_basic/tcm_size_threshold", 4},
    {"rt_basic/znrt_hw_perf_stat", 4}, {"rt_basic/znrt_runner_pool", 4},
    {"rt_basic/runner_increase_threshold", 4}, {"rt_basic/runner_reduce_threshold", 4},
    {"rt_basic/perf_debug", 4}, {"rt_basic/time_send_interval", 4},
    {"rt_basic/time_detect_interval", 4}, {"rt_basic/heartbeat_count", 4},
    {"rt_basic/deadline", 2}, {"rt_basic/alarm", 2},
    {"rt_basic/server_ip", 2}, {"rt_basic/server_port", 2},
    {"rt_basic/base_runner", 2}, {"rt_basic/max_runner", 2},
    {"rt_basic/hook_signal_enable", 1}, {"rt_basic/gdb_trace_enable", 1},
    {"rt_basic/logger/name", 1}, {"rt_basic/logger/output_dir", 1},
    {"rt_basic/logger/thread_pool_size", 1}, {"rt_basic/logger/pattern", 1},
    {"rt_basic/logger/console/level", 1}, {"rt_basic/logger/file/level", 1},
    {"rt_basic/logger/file/file_name", 1}, {"rt_basic/logger/file/max_size", 1},
    {"rt_basic/logger/file/max_files", 1}, {"rt_basic/logger/file/backup_dir", 1},
    {"rt_basic/logger/file/is_truncate", 1}, {"rt_basic/logger/file/max_day", 1},
    {"rt_basic/logger/file/pid_enable", 1}, {"rt_basic/logger/enable", 1},
};

// Flattens a JSON object into slash-joined paths of its leaves, so {"rt_basic": {"logger":
// {"name": "x"}}} adds "rt_basic/logger/name". Arrays and nulls count as leaves, and an object
// without members adds nothing. The root must be an object, because it.key() throws for an array.
void CollectLeaves(const json& j, const std::string& prefix, std::set<std::string>& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "/" + it.key();
    // The recursion passes the path built so far as the new prefix; out is shared by the whole
    // walk, so it must start empty for an exact comparison.
    if (it->is_object()) CollectLeaves(*it, path, out);
    else out.insert(path);
  }
}

// Picks the keys whose group bit is set in groups. With groups = 5 (4 + 1) the keys of groups 4
// and 1 are taken and the six keys of group 2 are left out.
std::set<std::string> ExpectedKeys(int groups) {
  std::set<std::string> keys;
  for (const auto& [key, group] : kKeyGroups) {
    if (group & groups) keys.insert(key);
  }
  return keys;
}

// The expected groups are the number in RT_ENV_CONFIG with bit 1 added: "0" gives 1, "2" gives 3,
// "4" gives 5 and "6" gives 7. Leading blanks and trailing text around the number are accepted.
// Text without a number, or a number too large for an int, gives all the groups and a message.
TEST(ConfigGeneration, MaskSelectsKeyGroups) {
  struct Case {
    // nullopt stands for the variable not being set, which differs from the empty string: only the
    // latter is reported as unparsable.
    std::optional<std::string> env;
    int groups;  // bit set of the groups expected in the file
    bool message;
  };
  const Case cases[] = {
      {std::nullopt, 7, false}, {"7", 7, false},  {"6", 7, false},     {"-1", 7, false},
      {"0", 1, false},          {"1", 1, false},  {"2", 3, false},     {"3", 3, false},
      {"4", 5, false},          {"5", 5, false},  {"3abc", 3, false},  {" 2", 3, false},
      {"", 7, true},            {"abc", 7, true}, {"99999999999", 7, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? "RT_ENV_CONFIG='" + *c.env + "'" : std::string("RT_ENV_CONFIG unset"));
    // A new folder for each case is needed because an existing rt_config.json is read as it is. In
    // a shared folder the later cases would see the file generated for the first mask.
    const std::string dir = MakeDir("mask" + std::to_string(n++));
    auto r = RunProbe({"level"}, dir, {{"RT_ENV_CONFIG", c.env}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the search result with c.message checks both directions: the message must appear
    // for bad values and must be absent for good ones. It is expected on standard output, not on
    // standard error.
    EXPECT_EQ(r.out.find("Failed to parse ENV{RT_ENV_CONFIG}\n") != std::string::npos, c.message) << r.out;
    std::set<std::string> keys;
    CollectLeaves(zn_test::ParseJson(ReadFile(dir + "/rt_config.json")), "", keys);
    // Comparing whole sets reports a key that is missing as well as one that should not have been
    // written.
    EXPECT_EQ(keys, ExpectedKeys(c.groups));
  }
  // Written-out sizes guard kKeyGroups itself, since the loop above would accept a table and a
  // store that lost the same key. The groups hold 16, 6 and 16 keys, so mask 3 gives 16 + 6 = 22
  // and mask 5 gives 16 + 16 = 32.
  EXPECT_EQ(ExpectedKeys(1).size(), 16u);
  EXPECT_EQ(ExpectedKeys(3).size(), 22u);
  EXPECT_EQ(ExpectedKeys(5).size(), 32u);
  EXPECT_EQ(ExpectedKeys(7).size(), 38u);
}

// Checks the generated text byte by byte at its start and end, then the parsed values. Changing a
// default or the indentation in the store therefore needs a change here too.
TEST(ConfigGeneration, DefaultFileValuesAndLayout) {
  const std::string dir = MakeDir("gen");
  auto r = RunProbe({"level"}, dir, {{"RT_ENV_CONFIG", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFile(dir + "/rt_config.json");
  // Pretty-printed with four spaces, members sorted, no trailing newline.
  EXPECT_EQ(text.rfind("{\n    \"rt_basic\": {\n        \"alarm\": 2147483647,\n        \"base_runner\": 0,\n", 0),
            0u)
      << text.substr(0, 200);
  // back() on an empty string is undefined, so the test stops here if the file is missing or
  // empty.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  const json doc = zn_test::ParseJson(text);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["rt_service"].size(), 4u);
  EXPECT_EQ(doc["rt_basic"].size(), 20u);  // 19 values and "logger"
  // Six plain values and the nested objects "console" and "file". With the counts around it this
  // adds up to the full set: 4 + 19 + 6 + 1 + 8 = 38 leaves.
  EXPECT_EQ(doc["rt_basic"]["logger"].size(), 8u);
  EXPECT_EQ(doc["rt_basic"]["logger"]["file"].size(), 8u);
  // The port is stored as text, and json("10088") does not equal json(10088), so this also pins
  // the type.
  EXPECT_EQ(doc["rt_basic"]["server_port"], json("10088"));
  // 5242880 is 5 * 1024 * 1024, that is 5 MiB.
  EXPECT_EQ(doc["rt_basic"]["logger"]["file"]["max_size"], json(5242880));
  EXPECT_EQ(doc["rt_basic"]["logger"]["file"]["backup_dir"], json("/data/logs/vq/"));
  EXPECT_EQ(doc["rt_basic"]["logger"]["pattern"], json("[%n] [%Y-%m-%d %H:%M:%S.%e] [%t] [%s:%#] [%l] : %v"));
  EXPECT_EQ(doc["rt_basic"]["tcm_size_threshold"], json(2147483647));
  EXPECT_EQ(doc["rt_basic"]["scpd_lock"], json(true));
  EXPECT_EQ(doc["rt_service"]["server_address"], json("0.0.0.0:10088"));
  EXPECT_EQ(doc["rt_service"]["use_dev_id"], json(-1));
  // The logger's generated level is 4.
  EXPECT_EQ(r.out, "level=4\n");
  // No temporary file is left next to it.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"rt_config.json"});
}

// Starts several probes in one empty folder, so that any of them may generate the file while
// others look for it. Each must read the default 2, and the file left at the end must be complete.
TEST(ConfigGeneration, ProcessesStartingTogetherNeverSeeAPartialFile) {
  const std::string dir = MakeDir("together");
  constexpr int kProcs = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    // The child has to leave through _exit: returning would carry on with the remaining tests in a
    // second process, and exit would flush output buffers inherited from the parent. Its result
    // travels back in the exit code.
    if (pid == 0) {
      auto r = RunProbe({"get", "int", "rt_basic/hw_queue"}, dir);
      ::_exit(r.status == 0 && r.out == "2\n" ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // Waiting starts after the last fork, so that the children run side by side. WIFEXITED is tested
  // first because WEXITSTATUS has a meaning only for a normal exit, not for a child ended by a
  // signal.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A late writer could still damage the file after the probes read their values, so the final
  // content is checked once they have all ended.
  std::set<std::string> keys;
  CollectLeaves(zn_test::ParseJson(ReadFile(dir + "/rt_config.json")), "", keys);
  EXPECT_EQ(keys.size(), 38u);
}

// The defaults must be available even when they cannot be saved. In the probe's arguments "get"
// takes a full path such as rt_basic/hw_queue, while "key" takes a name below rt_basic.
TEST(ConfigGeneration, UnwritableDirectoryServesDefaultsFromMemory) {
  const std::string dir = MakeDir("readonly", 0555);
  // The probe runs without privileges because root ignores the missing write permission of mode
  // 0555 and would create the file.
  auto r = RunProbe({"get", "int", "rt_basic/hw_queue", "key", "bool", "scpd_lock"}, dir, {}, /*unprivileged=*/true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Can not open file : ./rt_config.json\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "2\ntrue\n");
  EXPECT_FALSE(Exists(dir + "/rt_config.json"));
}

// Another user's ./rt_config.json in a folder that other users may write
// (sticky or not) is refused with a line, and the defaults are used: it
// could put the caller's logs and backups into that user's folder. In a
// folder only the caller may write, it is read as any file is.
TEST(ConfigFile, AnotherUsersFileInAFolderOthersMayWriteIsRefused) {
  // Giving a file to another user needs rights that the test run may lack; the test is then
  // skipped with the reason instead of failing.
  const std::string why_not = zn_test::OtherUserUnavailable();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  struct Case {
    std::string name;
    mode_t mode;
    bool refused;
  };
  // The sticky bit stops users from removing or renaming each other's files, but not from creating
  // a file first, so 01777 is refused just like 0777. Mode 0755 lets only the owner of the folder
  // add files.
  const Case cases[] = {{"sticky", 01777, true}, {"open", 0777, true}, {"own", 0755, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir("theirs_" + c.name, c.mode);
    // The value 7 differs from the default 2, so the output shows whether the file or the defaults
    // were used.
    const std::string text = R"({"rt_basic": {"hw_queue": 7}})";
    WriteFile(dir + "/rt_config.json", text);
    // The owner is changed after writing, and only for the file: the folder keeps its own owner,
    // and its mode is what separates the cases.
    ASSERT_EQ(::chown((dir + "/rt_config.json").c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
    auto r = RunProbe({"get", "int", "rt_basic/hw_queue"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.refused ? "2\n" : "7\n");
    // The whole of standard error is compared, so an accepted file must not print anything. The
    // uid is written out in the expected text and has to match zn_test::kOtherUid.
    EXPECT_EQ(r.err, c.refused ? "./rt_config.json refused: it belongs to uid 20400 and other users may write its "
                                 "folder; the defaults are used\n"
                               : "");
    // A refused file is left as it was, neither replaced by the defaults nor removed.
    EXPECT_EQ(ReadFile(dir + "/rt_config.json"), text);
  }
}

// A file that exists but cannot be parsed ends the process instead of falling back to the
// defaults. An empty file counts as unparsable, and so does one with a comment, which JSON does
// not have.
TEST(ConfigFile, UnreadableFileEndsProcessWith255) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"empty", ""}, {"syntax", "{\"rt_basic\": "}, {"words", "not json"}, {"comment", "// x\n{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir(std::string("bad_") + c.name);
    WriteFile(dir + "/rt_config.json", c.text);
    auto r = RunProbe({"level"}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("Can't parse ./rt_config.json:  ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", please check rt_config.json \n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // nothing was served
    // The broken file must survive, so that its owner can repair it as the message asks.
    EXPECT_EQ(ReadFile(dir + "/rt_config.json"), c.text);
  }
  // A directory in place of the file is read like an empty file.
  const std::string dir = MakeDir("bad_dir");
  MakeDir("bad_dir/rt_config.json");
  EXPECT_EQ(RunProbe({"level"}, dir).status, 255);
}

// Keys absent from an existing file are not filled in from the defaults: with hw_queue alone in
// the file, deadline reads as "empty". Text after the first complete JSON value is ignored, and a
// root or group of another type behaves like one without keys.
TEST(ConfigFile, ExistingFileIsReadAsItIs) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // output of: get int rt_basic/hw_queue, get int rt_basic/deadline
  };
  const Case cases[] = {
      {"partial", "{\"rt_basic\": {\"hw_queue\": 5}}", "5\nempty\n"},
      {"trailing_text", "{\"rt_basic\": {\"hw_queue\": 6}} and more text", "6\nempty\n"},
      {"array_root", "[1, 2, 3]", "empty\nempty\n"},
      {"number_root", "42", "empty\nempty\n"},
      {"basic_not_object", "{\"rt_basic\": 3}", "empty\nempty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir(std::string("file_") + c.name);
    WriteFile(dir + "/rt_config.json", c.text);
    auto r = RunProbe({"get", "int", "rt_basic/hw_queue", "get", "int", "rt_basic/deadline"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
    // A key that is not there is no conversion error, so no "Parse [...]" warning may appear, even
    // if the root is an array or a number.
    EXPECT_EQ(r.err.find("Parse"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir + "/rt_config.json"), c.text);  // never rewritten or completed
  }
}

TEST(ConfigFile, KeysGivenMoreThanOnceAreNamed) {
  // The last one of a repeated key counts, as files have always been read;
  // a line on standard error names each repeated key and how often it came.
  std::string many = "{\"rt_basic\": {";
  // Adds k0 to k19, each given twice, which makes 20 repeated keys. The first 16 are named one by
  // one and the other 4 are summed up in a single line. Each round ends with a comma, so the
  // member appended below completes the object.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\": 1, \"k" + std::to_string(i) + "\": 2, ";
  many += "\"max_loop_passes\": 9}}";
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // output of: get int rt_basic/max_loop_passes
    std::vector<std::string> lines;  // each on standard error
    // The summary line is not included: it says "4 more keys" in lower case, while the count below
    // looks for "Key ".
    size_t count;                    // lines naming repeated keys
  };
  const std::string key = "Key rt_basic/max_loop_passes of ./rt_config.json is given ";
  // A repeated group replaces the earlier one as a whole and is not merged with it, which is why
  // "group twice" loses max_loop_passes. Keys inside the replaced group are still reported.
  // Repetition is judged within one object, array positions become path parts as in list/1/a, and
  // text after the first value is not examined.
  const Case cases[] = {
      {"once", R"({"rt_basic": {"max_loop_passes": 5, "hw_queue": 2}})", "5\n", {}, 0},
      {"twice", R"({"rt_basic": {"max_loop_passes": 5, "hw_queue": 2, "max_loop_passes": 7}})", "7\n",
       {key + "2 times: the last one counts\n"}, 1},
      {"three times", R"({"rt_basic": {"max_loop_passes": 5, "max_loop_passes": 6, "max_loop_passes": 7}})", "7\n",
       {key + "3 times: the last one counts\n"}, 1},
      {"group twice", R"({"rt_basic": {"max_loop_passes": 5}, "rt_service": {}, "rt_basic": {"hw_queue": 3}})",
       "empty\n", {"Key rt_basic of ./rt_config.json is given 2 times: the last one counts\n"}, 1},
      {"group and key twice",
       R"({"rt_basic": {"logger": {"level": 1, "level": 2}}, "rt_basic": {"max_loop_passes": 4, "max_loop_passes": 8}})",
       "8\n",
       {"Key rt_basic/logger/level of ./rt_config.json is given 2 times", "Key rt_basic of ./rt_config.json is given",
        key + "2 times"},
       3},
      {"one name in two objects", R"({"rt_basic": {"max_loop_passes": 5, "logger": {"max_loop_passes": 6}}})", "5\n",
       {}, 0},
      {"in an array", R"({"rt_basic": {"max_loop_passes": 5}, "list": [1, {"a": 1, "a": 2}]})", "5\n",
       {"Key list/1/a of ./rt_config.json is given 2 times"}, 1},
      {"after the value", R"({"rt_basic": {"max_loop_passes": 5}} {"a": 1, "a": 2})", "5\n", {}, 0},
      {"many", many, "9\n",
       {"Key rt_basic/k0 of ./rt_config.json is given 2 times", "Key rt_basic/k15 of",
        "4 more keys of ./rt_config.json are given more than once: the last one of each counts\n"},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir(std::string("repeated_") + c.name);
    WriteFile(dir + "/rt_config.json", c.text);
    auto r = RunProbe({"get", "int", "rt_basic/max_loop_passes"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
    for (const auto& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    size_t count = 0;
    // The search resumes one character after the last hit; starting at the hit itself would find
    // it again without end.
    for (size_t at = r.err.find("Key "); at != std::string::npos; at = r.err.find("Key ", at + 1)) ++count;
    EXPECT_EQ(count, c.count) << r.err;
    // k16 is the seventeenth repeated key of "many", so it must fall into the summary. The other
    // cases do not contain it.
    EXPECT_EQ(r.err.find("k16 "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir + "/rt_config.json"), c.text);  // never rewritten
  }
}

// Covers what each stored JSON type gives for each requested type. A present value of an
// unsuitable type, null included, gives "empty" with a warning, whereas a missing key gives
// "empty" silently.
TEST(ConfigFile, ConversionTable) {
  const std::string dir = MakeDir("conv");
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {
      "t": true, "f": false, "one": 1, "two": 2, "zero": 0, "minus": -1, "s_true": "true",
      "pi": 3.7, "npi": -3.7, "huge": 1e30, "s_num": "5", "nul": null, "obj": {}, "arr": [1],
      "big": 4294967297, "str": "text"}})");
  struct Case {
    const char* type;
    const char* key;
    const char* out;
    bool message;
  };
  // As bool, a number is true only if it is 1, so 2 and -1 are false. As int, fractions are cut
  // towards zero (-3.7 gives -3) and 1e30 stops at the largest int. The integer 4294967297 is 2^32
  // + 1, so an int keeps its low 32 bits, which are 1, and a long keeps it all.
  const Case cases[] = {
      {"bool", "t", "true", false},      {"bool", "one", "true", false},     {"bool", "two", "false", false},
      {"bool", "zero", "false", false},  {"bool", "minus", "false", false},  {"bool", "f", "false", false},
      {"bool", "s_true", "empty", true}, {"int", "pi", "3", false},          {"int", "npi", "-3", false},
      {"int", "t", "1", false},          {"int", "f", "0", false},           {"int", "s_num", "empty", true},
      {"int", "nul", "empty", true},     {"int", "obj", "empty", true},      {"int", "arr", "empty", true},
      {"int", "huge", "2147483647", false}, {"int", "big", "1", false},     {"long", "big", "4294967297", false},
      {"string", "str", "text", false},  {"string", "one", "empty", true},   {"int", "missing", "empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key);
    auto r = RunProbe({"get", c.type, std::string("rt_basic/") + c.key}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    // The expected text ends at the common start of the exception messages of nlohmann::json; the
    // number and wording after it differ with the kind of error.
    const std::string msg = std::string("Parse [\"rt_basic\", \"") + c.key + "\"] failed , warn : [json.exception.";
    EXPECT_EQ(r.err.rfind(msg, 0) == 0, c.message) << r.err;
  }
}

// The number 1 and the value true must be interchangeable, so that a key gives the same answer
// whichever of the two forms the file uses.
TEST(ConfigFile, BoolAndIntReadsOfOneKeyAgree) {
  const std::string dir = MakeDir("agree");
  WriteFile(dir + "/rt_config.json", R"({"rt_basic": {"scpd_lock": 1, "detail_error": true}})");
  auto r = RunProbe({"key", "bool", "scpd_lock", "key", "int", "scpd_lock", "key", "bool", "detail_error", "key",
                     "int", "detail_error"},
                    dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n1\ntrue\n1\n");
}

// Only the requested name is lower-cased, not the keys of the file. HOOK_SIGNAL_ENABLE therefore
// finds its lower-case key, but "Upper" is looked up as "upper" and the member spelled "Upper"
// cannot be reached.
TEST(ConfigFile, NamesAreLowerCasedBeforeTheLookup) {
  const std::string dir = MakeDir("case");
  WriteFile(dir + "/rt_config.json",
            R"({"rt_basic": {"hook_signal_enable": true, "Upper": 1, "logger": {"enable": false}}})");
  auto r = RunProbe({"key", "bool", "HOOK_SIGNAL_ENABLE", "get", "int", "RT_BASIC/Upper", "key", "int", "Upper",
                     "key", "bool", "Logger/Enable"},
                    dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\nempty\nempty\nfalse\n");
}

// Both functions lower-case the text and keep empty parts, so "a//b" has three parts and "" has
// one empty part rather than none.
TEST(ConfigStore, SplitStr) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  const Case cases[] = {{"A/B", {"a", "b"}}, {"a//b", {"a", "", "b"}}, {"/a/", {"", "a", ""}}, {"", {""}},
                        {"Hook_Signal_Enable", {"hook_signal_enable"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt_service::SplitStr(c.in, '/'), c.out) << c.in;
    // The version in runtime::detail puts "rt_basic" in front, which is how short names end up in
    // that group.
    std::vector<std::string> with_group{"rt_basic"};
    with_group.insert(with_group.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(runtime::detail::SplitStr(c.in, '/'), with_group) << c.in;
  }
}

// Works on the store of the test process itself, not on a probe, so the values set here stay in
// force for tests that run later in the same process.
TEST(ConfigStore, SetCfgValCreatesAndReplacesMembers) {
  auto& store = rt_service::RtConfigPaser::Instance();
  // An empty path names no member, so it is turned down.
  EXPECT_FALSE(store.SetCfgVal(std::vector<std::string>{}, 1));
  ASSERT_TRUE(store.SetCfgVal({"rt_basic", "hw_queue"}, 9));
  EXPECT_EQ(runtime::GetEnv<int>("hw_queue"), 9);
  // An intermediate number becomes an object holding the new value.
  ASSERT_TRUE(store.SetCfgVal({"rt_basic", "hw_queue", "inner"}, std::string("x")));
  // The old value 9 is gone at this point: hw_queue is now an object, and its member is reached
  // through the slash form.
  EXPECT_EQ(runtime::GetEnv<std::string>("hw_queue/inner"), "x");
  ASSERT_TRUE(store.SetCfgVal({"rt_basic", "flag"}, true));
  // A path given as a vector starts at the root and gets no group put in front, so it has to name
  // rt_basic itself. Its parts are lower-cased too.
  EXPECT_EQ(runtime::GetEnv<bool>({"RT_BASIC", "FLAG"}), true);
  // The root-based form can also reach rt_service, which a plain string name cannot, as that is
  // placed under rt_basic.
  EXPECT_EQ(runtime::GetEnv<int>(std::vector<std::string>{"rt_service", "infer_pool"}), 32);
}

TEST(ConfigStore, KeyTableHoldsTheDocumentedKeys) {
  const auto& table = rt_service::RtConfigPaser::init_objs_map;
  // Equal sizes together with every expected key being found below prove that the table has no
  // extra keys.
  ASSERT_EQ(table.size(), kKeyGroups.size());
  for (const auto& [key, group] : kKeyGroups) {
    auto it = table.find(key);
    // Has to stop the test, because the lines after it dereference the iterator.
    ASSERT_NE(it, table.end()) << key;
    EXPECT_EQ(it->second.group, group) << key;
    EXPECT_FALSE(it->second.desc.empty()) << key;
  }
}

}  // namespace
}  // namespace logger_test
