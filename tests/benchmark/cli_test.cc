// zno_executor as a program: argument checks, model-file checks, information
// mode, performance mode (streams, limits, digest check, interrupt) and
// accuracy mode failures, each run as a child process on the emulated die.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cnpy.h"
#include "npy_bytes.h"
#include "test_model.h"
#include "zn_test/regex_text.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or -1 when killed
  std::string out;  // standard output and standard error together
};

// A running child whose standard output and error go to one pipe.
// without_file_rights: run as root, it loses the rights that bypass file
// modes (as another user would be refused a file it may not read); it ends
// with 122 where they cannot be dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool without_file_rights = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv_s = {ZN_EXECUTOR};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (without_file_rights && geteuid() == 0) {
        // Dropped from the bounding set, they stay lost across execv.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
          if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(122);
        }
      }
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until text appears in the output or the child ends; false then.
  bool ReadUntil(const std::string& text, int max_seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome(end)) return false;
    }
    return true;
  }

  Result Finish(int max_seconds = 300) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (ReadSome(end)) {
    }
    Result r;
    int st = 0;
    if (std::chrono::steady_clock::now() >= end) kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    reaped_ = true;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = out_;
    return r;
  }

  void Signal(int sig) { kill(pid_, sig); }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string out_;
};

Result RunTool(const std::vector<std::string>& args, bool without_file_rights = false) {
  return Child(args, without_file_rights).Finish();
}

// n copies of text joined by sep.
std::string Repeat(const std::string& text, int n, const std::string& sep) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? sep : "") + text;
  return s;
}

int CountOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class ExecutorTest : public testing::Test {
 protected:
  void SetUp() override { bench_test::WriteOffsetModel("offset.zno"); }
};

TEST_F(ExecutorTest, BadArgumentsFailWithAMessage) {
  fs::create_directories("dir.zno");
  fs::create_directories("data");
  std::ofstream("ab") << "x";
  std::ofstream("text.zno") << "a model file's name, not its content";
  std::ofstream("list3.txt") << "offset.zno\n\nx:y:z\noffset.zno\n";
  std::ofstream("empty_list.txt") << "\n\n";
  std::ofstream("mixed_list.txt") << "offset.zno\noffset.zno:iv.bin\n";
  std::ofstream("long_list.txt") << Repeat("offset.zno", 257, "\n");
  std::ofstream("long_line.txt") << std::string(5000, 'a') + ".zno\n";
  std::ofstream("no_line_end.txt") << std::string(1 << 20, '\0');
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkfifo("fifo\nlist", 0600), 0);
  fs::create_symlink("loop2.zno", "loop.zno");
  fs::create_symlink("loop.zno", "loop2.zno");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<const char*> messages;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 2, {"usage: ", "examples:"}},
      {"unknown mode", {"--mode=foo", "-r", "offset.zno"}, 2, {"option value is invalid: --mode=foo", "usage: "}},
      {"bad number", {"-m", "perf", "-r", "offset.zno", "-s", "4x"}, 2, {"option value is invalid: --stream=4x"}},
      {"unknown option", {"-m", "perf", "-x"}, 2, {"undefined short option: -x"}},
      // A model named without -r: the word itself is named, not only the
      // mode that is missing.
      {"a model without -r", {"nosuch.zno"}, 2,
       {"need option: --mode", "zno_executor: unexpected argument \"nosuch.zno\""}},
      {"no model", {"-m", "perf"}, 1, {"Please input zno, -r or --input_znos!"}},
      {"missing model", {"-m", "info", "-r", "missing.zno"}, 1, {"missing.zno does not exist, --zno argument is wrong"}},
      // A model file is known by its content, not by its name.
      {"not a model file", {"-m", "info", "-r", "ab"}, 1, {"ab is not a zno file, --zno argument is wrong"}},
      {"text named .zno", {"-m", "perf", "-r", "text.zno", "-e", "1"}, 1,
       {"text.zno is not a zno file, --zno argument is wrong"}},
      {"directory", {"-m", "info", "-r", "dir.zno"}, 1, {"dir.zno is not a file, --zno argument is wrong"}},
      // The system's reason, as --iv gives it for the same file.
      {"link loop", {"-m", "info", "-r", "loop.zno"}, 1,
       {"loop.zno: Too many levels of symbolic links, --zno argument is wrong"}},
      {"link loop as iv", {"-m", "perf", "-r", "offset.zno", "--iv", "loop.zno"}, 1,
       {"loop.zno: Too many levels of symbolic links, --iv argument is wrong"}},
      {"empty loop budget", {"-m", "perf", "-r", "offset.zno", "-e", "1", "--loop_passes="}, 1,
       {"'' is no loop-pass budget (an integer from 1 to 9223372036854775807), --loop_passes argument is wrong"}},
      {"word as loop budget", {"-m", "perf", "-r", "offset.zno", "-e", "1", "--loop_passes=x"}, 1,
       {"'x' is no loop-pass budget"}},
      {"iv count", {"-m", "perf", "-r", "offset.zno,offset.zno", "--iv", "a.iv"}, 1,
       {"zno vs iv vs src_len 's number vs must be consistent!"}},
      {"mixed list", {"-m", "perf", "--input_znos", "mixed_list.txt"}, 1,
       {"zno vs iv vs src_len 's number vs must be consistent!"}},
      {"empty list", {"-m", "perf", "--input_znos", "empty_list.txt"}, 1, {"Cannot get any zno in empty_list.txt!"}},
      // The system's reason for a list it cannot open, as for a model.
      {"list link loop", {"-m", "info", "--input_znos", "loop.zno"}, 1,
       {"loop.zno: Too many levels of symbolic links, --input_znos argument is wrong"}},
      // A file name is shown on one line, its control characters escaped.
      {"model name with a newline", {"-m", "info", "-r", "new\nline.zno"}, 1,
       {"new\\nline.zno does not exist, --zno argument is wrong\n"}},
      {"list name with a newline", {"-m", "info", "--input_znos", "fifo\nlist"}, 1,
       {"fifo\\nlist is not a regular file, --input_znos argument is wrong\n"}},
      {"iv name with an escape", {"-m", "perf", "-r", "offset.zno", "--iv", "iv\x1b[2J"}, 1,
       {"iv\\x1b[2J: No such file or directory, --iv argument is wrong\n"}},
      {"no data dir", {"-m", "acc", "-r", "offset.zno"}, 1, {"need --data-dir argument"}},
      {"data dir missing", {"-m", "acc", "-r", "offset.zno", "-i", "nodir"}, 1, {"nodir does not exist"}},
      {"data dir is a file", {"-m", "acc", "-r", "offset.zno", "-i", "ab"}, 1, {"ab is not a dir"}},
      {"input file missing", {"-m", "perf", "-r", "offset.zno", "-f", "x.npy"}, 1, {"x.npy does not exist"}},
      {"zero streams", {"-m", "perf", "-r", "offset.zno", "-s", "0"}, 1, {"must be greater than 0"}},
      {"zero batch", {"-m", "perf", "-r", "offset.zno", "-b", "0"}, 1, {"must be greater than 0"}},
      {"zero model batch", {"-m", "acc", "-r", "offset.zno", "-i", "data", "--model_batch=0"}, 1,
       {"must be greater than 0"}},
      {"negative iteration", {"-m", "perf", "-r", "offset.zno", "-e", "-3"}, 1, {"--iteration must not be negative"}},
      {"negative duration", {"-m", "perf", "-r", "offset.zno", "-u", "-1"}, 1, {"--duration must not be negative"}},
      {"negative duration, acc", {"-m", "acc", "-r", "offset.zno", "-i", "data", "-u", "-5"}, 1,
       {"--duration must not be negative"}},
      {"negative iteration, acc", {"-m", "acc", "-r", "offset.zno", "-i", "data", "-e", "-5"}, 1,
       {"--iteration must not be negative, -5 was given"}},
      {"negative iteration, info", {"-m", "info", "-r", "offset.zno", "-e", "-5"}, 1,
       {"--iteration must not be negative"}},
      {"negative input number", {"-m", "acc", "-r", "offset.zno", "-i", "data", "--input-number=-2"}, 1,
       {"--input-number must not be negative, -2 was given"}},
      {"unknown device", {"-m", "perf", "-r", "offset.zno", "-d", "0,7"}, 1, {"device 7 does not exist"}},
      {"device without digits", {"-m", "perf", "-r", "offset.zno", "-d", "a"}, 1,
       {"'a' in 'a' is not a device id, --device argument is wrong"}},
      {"device list of commas", {"-m", "perf", "-r", "offset.zno", "-d", ","}, 1, {"'' in ',' is not a device id"}},
      {"empty device piece", {"-m", "acc", "-r", "offset.zno", "-i", "data", "-d", "0,,1"}, 1,
       {"'' in '0,,1' is not a device id"}},
      {"signed device", {"-m", "perf", "-r", "offset.zno", "-d", "+0"}, 1, {"'+0' in '+0' is not a device id"}},
      {"65 devices", {"-m", "perf", "-r", "offset.zno", "-d", Repeat("0", 65, ",")}, 1,
       {"at most 64 devices can be given"}},
      {"257 models", {"-m", "info", "-r", Repeat("offset.zno", 257, ",")}, 1, {"at most 256 models"}},
      {"257 input files", {"-m", "perf", "-r", "offset.zno", "-f", Repeat("x.npy", 257, ",")}, 1,
       {"at most 256 input files"}},
      {"257 streams", {"-m", "perf", "-r", "offset.zno", "-s", "257"}, 1, {"--stream must not exceed 256"}},
      {"too many runners", {"-m", "perf", "-r", Repeat("offset.zno", 20, ","), "-d", "0,1", "-s", "200"}, 1,
       {"devices x models x streams must not exceed 4096 runners, 2 x 20 x 200 were asked"}},
      {"long list", {"-m", "info", "--input_znos", "long_list.txt"}, 1, {"at most 256 models"}},
      {"long line", {"-m", "info", "--input_znos", "long_line.txt"}, 1,
       {"long_line.txt: a line is longer than 4096 characters"}},
      // A list that never ends, or one that is not a file, is refused before
      // it is read.
      {"list is a device", {"-m", "info", "--input_znos", "/dev/zero"}, 1,
       {"/dev/zero is not a regular file, --input_znos argument is wrong"}},
      {"list is a pipe", {"-m", "info", "--input_znos", "fifo"}, 1,
       {"fifo is not a regular file, --input_znos argument is wrong"}},
      {"list is a directory", {"-m", "info", "--input_znos", "data"}, 1,
       {"data is not a regular file, --input_znos argument is wrong"}},
      {"list without line ends", {"-m", "info", "--input_znos", "no_line_end.txt"}, 1,
       {"no_line_end.txt: a line is longer than 4096 characters, --input_znos argument is wrong"}},
      {"batch check", {"-m", "acc", "-r", "offset.zno", "-i", "data", "-e", "7", "--model_batch=2"}, 1,
       {"error, infer num(7) % model_batch(2) = 1 !!!"}},
      {"empty data set", {"-m", "acc", "-r", "offset.zno", "-i", "data"}, 1, {"cannot find input file in data!"}},
  };
  for (const auto& c : cases) {
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    for (const char* m : c.messages) EXPECT_NE(r.out.find(m), std::string::npos) << c.name << ": " << m << "\n" << r.out;
  }
  // A model file, or a list, it may not read: the reason, not "is not a
  // zno file" nor "Cannot get any zno". Root reads it anyway, so it runs
  // without the rights that bypass file modes.
  fs::copy_file("offset.zno", "private.zno");
  fs::permissions("private.zno", fs::perms::none);
  std::ofstream("private_list.txt") << "offset.zno\n";
  fs::permissions("private_list.txt", fs::perms::none);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } denials[] = {{{"-m", "info", "-r", "private.zno"}, "private.zno: Permission denied, --zno argument is wrong"},
                 {{"-m", "info", "--input_znos", "private_list.txt"},
                  "private_list.txt: Permission denied, --input_znos argument is wrong"}};
  for (const auto& d : denials) {
    const Result denied = RunTool(d.args, /*without_file_rights=*/true);
    if (denied.status == 122) {
      std::printf("not checked: the rights that bypass file modes could not be dropped\n");
      break;
    }
    EXPECT_EQ(denied.status, 1) << denied.out;
    EXPECT_NE(denied.out.find(d.message), std::string::npos) << denied.out;
  }
  // A malformed list line ends the reading; the lines before it are used.
  const Result r = RunTool({"-m", "info", "--input_znos", "list3.txt"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Error line: x:y:z"), std::string::npos) << r.out;
  EXPECT_EQ(CountOf(r.out, "offset: \n"), 1) << r.out;
}

TEST_F(ExecutorTest, HelpAndVersionSucceed) {
  Result r = RunTool({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  -r, --zno"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      --input-number      Input number of model. (int [=1])"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  perf example:\n"), std::string::npos) << r.out;
  // README explains these two texts of the tool: there is no output-file
  // option, and the examples' model is not part of the checkout.
  EXPECT_NE(r.out.find("Output will not be recorded if \u2018data-dir\u2019 is provided but \u2018output-file\u2019 is not."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("--output-file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   ./zno_executor -r /root/test_data_and_model/zno/swin_t.zno -m perf -d 0,1 -s 8 -b 1 -e 10\n"),
            std::string::npos)
      << r.out;
  r = RunTool({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(zn_test::RegexSearch(r.out, "^Runtime Version Info\nversion: ZNRT_[0-9]+\\.[0-9]+\\.[0-9]+ "
                                          "commit info: .* builder: .*\nbuild: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2}\n"))
      << r.out;
}

TEST_F(ExecutorTest, InfoModePrintsModuleConfigurations) {
  const Result r = RunTool({"-m", "info", "-r", "offset.zno,offset.zno"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "offset: \n{\n"), 2) << r.out;
  // Members sorted by key, four spaces per level, two empty lines after a model.
  EXPECT_NE(r.out.find("    \"graph_io\": {\n        \"x\": {\n            \"bytes\": 16,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"static_mem_pool_size\": 4096\n}\n\n\n"), std::string::npos) << r.out;
}

// A model file under another name is taken as one.
TEST_F(ExecutorTest, ModelFileUnderAnotherName) {
  fs::copy_file("offset.zno", "offset.model");
  Result r = RunTool({"-m", "info", "-r", "offset.model"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("offset: \n{"), std::string::npos) << r.out;
  r = RunTool({"-m", "perf", "-r", "offset.model", "-e", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(zn_test::RegexSearch(r.out, "device\\[0\\]: infered 2, total")) << r.out;
}

TEST_F(ExecutorTest, CorruptModelFilesFail) {
  // A container's first bytes, then no container.
  std::ofstream("corrupt.zno") << "PK\x03\x04this is not a model file";
  {
    // A valid container whose configuration is not JSON.
    zn::serialize::StreamWriter w("badconfig.zno");
    w.writeRecord("config", "{oops", 5);
    w.writeEndOfFile();
  }
  Result r = RunTool({"-m", "info", "-r", "offset.zno,corrupt.zno"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("offset: \n{"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("corrupt: \nParsing zno config failed!"), std::string::npos) << r.out;
  r = RunTool({"-m", "info", "-r", "badconfig.zno"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Parsing zno config failed!"), std::string::npos) << r.out;
  for (const char* graph : {"0", "1"}) {
    r = RunTool({"-m", "perf", "-r", "corrupt.zno", "-e", "1", "-g", graph});
    EXPECT_EQ(r.status, 1) << graph << r.out;
    EXPECT_EQ(r.out.find("statistics"), std::string::npos) << r.out;
    r = RunTool({"-m", "perf", "-r", "corrupt.zno", "-e", "1", "-g", graph, "--infer_sync=0"});
    EXPECT_EQ(r.status, 1) << graph << r.out;
  }
  fs::create_directories("data");
  const float x[4] = {1, 2, 3, 4};
  cnpy111::npy_save("data/a_1.npy", x, {1, 4});
  r = RunTool({"-m", "acc", "-r", "corrupt.zno", "-i", "data"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Load model failed!"), std::string::npos) << r.out;
  r = RunTool({"-m", "acc", "-r", "corrupt.zno", "-i", "data", "-g", "1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Parase zno config is failed!"), std::string::npos) << r.out;
}

TEST_F(ExecutorTest, MalformedSampleEndsTheAccuracyRun) {
  fs::create_directories("data");
  const float x[4] = {1, 2, 3, 4};
  for (int i = 0; i < 30; ++i) cnpy111::npy_save("data/s" + std::to_string(i) + "_1.npy", x, {1, 4});
  std::ofstream("data/s15_1.npy") << "\x93NUMPY\x01";
  const Result r = RunTool({"-m", "acc", "-r", "offset.zno", "-i", "data", "-s", "2", "--accuracy_eval=1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("parse_npy_header: failed fread"), std::string::npos) << r.out;
}

// An array whose element type or shape is not the model input's is refused
// before any model run, with a message that names the input, the expected
// type and shape and the given ones; so are big-endian data and sizes that
// are not sizes. The model is float32 [1, 4].
TEST_F(ExecutorTest, InputsThatDoNotSuitTheModelAreRefused) {
  const std::string f32(16, '\0'), f64(32, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  using bench_test::Npy;
  using bench_test::NpyDict;
  const std::vector<Case> cases = {
      {"float64", Npy(NpyDict("<f8", false, "1, 4"), f64),
       ": input 0 'x': expected HX_Float32 [1, 4], given HX_Float64 ('<f8') [1, 4]"},
      {"int32", Npy(NpyDict("<i4", false, "1, 4"), f32),
       ": input 0 'x': expected HX_Float32 [1, 4], given HX_Int32 ('<i4') [1, 4]"},
      {"same bytes, other shape", Npy(NpyDict("<f4", false, "4, 1"), f32),
       ": input 0 'x': expected HX_Float32 [1, 4], given HX_Float32 ('<f4') [4, 1]"},
      {"other size", Npy(NpyDict("<f4", false, "1, 8"), f64),
       ": input 0 'x': expected HX_Float32 [1, 4], given HX_Float32 ('<f4') [1, 8]"},
      {"complex", Npy(NpyDict("<c8", false, "1, 4"), f64),
       ": input 0 'x': expected HX_Float32 [1, 4], given elements '<c8' (no element type of the system) [1, 4]"},
      {"big-endian", Npy(NpyDict(">f4", false, "1, 4"), f32),
       ": input 0 'x': the data are big-endian ('>f4'); the model reads little-endian data"},
      {"negative dimension", Npy(NpyDict("<f4", false, "-1, 4"), f32),
       "parse_npy_header: negative dimension in header keyword: 'shape'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = "data" + std::to_string(i);
    fs::create_directories(dir);
    const float x[4] = {1, 2, 3, 4};
    for (int k = 0; k < 5; ++k) cnpy111::npy_save(dir + "/s" + std::to_string(k) + "_1.npy", x, {1, 4});
    bench_test::WriteFile(dir + "/s9_1.npy", c.bytes);
    for (const char* graph : {"0", "1"}) {
      const Result r = RunTool({"-m", "acc", "-r", "offset.zno", "-i", dir, "-g", graph, "--accuracy_eval=1"});
      EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    }
    // The same file as a performance-mode input.
    const Result r = RunTool({"-m", "perf", "-r", "offset.zno", "-f", dir + "/s9_1.npy", "-e", "2"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("---- statistics ----"), std::string::npos) << c.name << "\n" << r.out;
  }
  // A sample of two files for a one-input model.
  fs::create_directories("pairs");
  const float x[4] = {1, 2, 3, 4};
  for (const char* f : {"pairs/a_0.npy", "pairs/a_1.npy"}) cnpy111::npy_save(f, x, {1, 4});
  const Result r = RunTool({"-m", "acc", "-r", "offset.zno", "-i", "pairs", "--input-number=2"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("a sample of 2 file(s) for a model of 1 inputs (see --input-number)"), std::string::npos)
      << r.out;
}

// Without a runtime server the CPU usage is 0 and one line says why; the
// sampler does not report a failure per sample.
TEST_F(ExecutorTest, MissingServerIsReportedOnce) {
  std::ofstream("rt_config.json") << R"({"rt_basic": {"server_ip": "127.0.0.1", "server_port": "1"}})";
  const Result r = RunTool({"-m", "perf", "-r", "offset.zno", "-u", "4", "-p", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "CPU usage needs a running znrt_server at 127.0.0.1:1 "
                           "(rt_basic/server_ip, rt_basic/server_port); it is shown as 0\n"),
            1)
      << r.out;
  EXPECT_EQ(r.out.find("Failed to get"), std::string::npos) << r.out;
}

// "rt_basic/server_port" is a text; a number there is not read (the
// configuration reader says so) and the client calls port 10088. Whether
// something answers there depends on the machine, so only the address is
// checked. The sampler reads the setting at its first sample: the run goes
// on until then, however slow the machine.
TEST_F(ExecutorTest, NumericServerPortIsNotRead) {
  std::ofstream("rt_config.json") << R"({"rt_basic": {"server_ip": "127.0.0.1", "server_port": 1}})";
  Child child({"-m", "perf", "-r", "offset.zno", "-p", "0"});
  const bool read = child.ReadUntil("type must be string, but is number\n");
  child.Signal(SIGINT);
  const Result r = child.Finish();
  ASSERT_TRUE(read) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Parse [\"rt_basic\", \"server_port\"] failed , warn : [json.exception.type_error.302] type "
                       "must be string, but is number\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("127.0.0.1:1 "), std::string::npos) << r.out;
  if (r.out.find("CPU usage needs a running znrt_server") != std::string::npos) {
    EXPECT_NE(r.out.find("CPU usage needs a running znrt_server at 127.0.0.1:10088 "), std::string::npos) << r.out;
  }
}

struct PerfCase {
  const char* name;
  std::vector<std::string> args;
  int expect_infered;  // per device; -1: any positive number
};

TEST_F(ExecutorTest, PerformanceModePrintsStatistics) {
  const std::vector<PerfCase> cases = {
      {"sync zno, 3 streams", {"-s", "3", "-e", "5"}, 15},
      {"sync graph, batch 2", {"-s", "2", "-e", "3", "-b", "2", "-g", "1"}, 12},
      {"async zno", {"-s", "2", "-e", "4", "--infer_sync=0"}, 4},
      {"async graph", {"-s", "4", "-e", "9", "--infer_sync=0", "-g", "1"}, 9},
      {"digest check", {"-s", "2", "-e", "4", "--acc_debug=1", "-p", "0"}, 8},
      {"two devices", {"-s", "2", "-e", "3", "-d", "0,1"}, 6},
      {"duration", {"-s", "2", "-u", "2", "-p", "1"}, -1},
      // Both bounds given: the first reached ends the run.
      {"iterations before duration", {"-s", "2", "-u", "600", "-e", "3"}, 6},
      {"async, iterations before duration", {"-s", "2", "-u", "600", "-e", "5", "--infer_sync=0"}, 5},
      {"duration before iterations", {"-s", "1", "-u", "1", "-e", "2000000000", "-p", "0"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "perf", "-r", "offset.zno"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunTool(args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("threads all was launched, infer start..."), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("---- zno list ----"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("---- statistics ----"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("fps avg: "), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << c.name << "\n" << r.out;
    int devices = 0;
    for (const auto& m : zn_test::Regex("device\\[(\\d)\\]: infered (\\d+), total").SearchAll(r.out)) {
      ++devices;
      const int n = std::stoi(m[2]);
      if (c.expect_infered >= 0) {
        EXPECT_EQ(n, c.expect_infered) << c.name;
      } else {
        EXPECT_GT(n, 0) << c.name;
      }
    }
    EXPECT_EQ(devices, c.name == std::string("two devices") ? 2 : 1) << c.name << "\n" << r.out;
  }
}

TEST_F(ExecutorTest, InterruptEndsAnUnlimitedRunWithStatistics) {
  Child child({"-m", "perf", "-r", "offset.zno", "-s", "2", "-p", "1"});
  ASSERT_TRUE(child.ReadUntil("==== infered[0]")) << "the run never reported progress";
  child.Signal(SIGINT);
  const Result r = child.Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("---- statistics ----"), std::string::npos) << r.out;
  EXPECT_TRUE(zn_test::RegexSearch(r.out, "device\\[0\\]: infered [1-9][0-9]*, total")) << r.out;
}

// SIGTERM and SIGHUP (a service manager's and a closed terminal's stop) end
// an unlimited performance run like SIGINT, statistics first, but with
// 128 + the signal: the run did not reach a bound of its own.
TEST_F(ExecutorTest, TermAndHupEndAnUnlimitedRunWithStatisticsAndTheirStatus) {
  for (int sig : {SIGTERM, SIGHUP}) {
    for (const char* sync : {"1", "0"}) {
      Child child({"-m", "perf", "-r", "offset.zno", "-s", "2", "-p", "1", std::string("--infer_sync=") + sync});
      ASSERT_TRUE(child.ReadUntil("==== infered[0]")) << "the run never reported progress";
      child.Signal(sig);
      const Result r = child.Finish();
      EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << " sync " << sync << "\n" << r.out;
      EXPECT_NE(r.out.find("---- statistics ----"), std::string::npos) << r.out;
      EXPECT_TRUE(zn_test::RegexSearch(r.out, "device\\[0\\]: infered [1-9][0-9]*, total")) << r.out;
    }
  }
}

// In accuracy mode the two signals end the program at once, in the middle of
// its run over the samples (a sample is a regular file: nothing waits on one).
TEST_F(ExecutorTest, TermAndHupEndAnAccuracyRun) {
  const float x[4] = {1, 2, 3, 4};
  for (int sig : {SIGTERM, SIGHUP}) {
    const std::string dir = std::string("data_") + strsignal(sig);
    fs::create_directories(dir);
    // Far more samples than a second of the run takes (a few ms each).
    for (int i = 0; i < 3000; ++i) cnpy111::npy_save(dir + "/s" + std::to_string(i) + "_1.npy", x, {1, 4});
    Child child({"-m", "acc", "-r", "offset.zno", "-i", dir});
    ASSERT_TRUE(child.ReadUntil("infered: ")) << "the run never reported progress";
    const auto signalled = std::chrono::steady_clock::now();
    child.Signal(sig);
    const Result r = child.Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << strsignal(sig);
    EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << "\n" << r.out;
    EXPECT_NE(r.out.find("zno_executor: stopped by signal " + std::to_string(sig)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("finished!"), std::string::npos) << r.out;
  }
}

}  // namespace
