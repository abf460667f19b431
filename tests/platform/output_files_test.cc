// The files the system writes under a name a user (or a caller) gives, and
// the files it reads under such a name, each through the platform's file
// helpers: a link at an output's name is replaced, never followed; an old
// output is replaced by a new file, never rewritten in place; a FIFO at an
// input's name is refused at once, never waited on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/InitConfig.h"
#include "common/RuntimeHelpers.h"
#include "common/log_errorcode.h"
#include "device_runner/capture_file.h"
#include "rtgraph/json_helper.h"
#include "rtgraph/rt_debug.h"
#include "serialize/c_api.h"
#include "serialize/inline_container.h"
#include "talvo_common/ini_config.h"
#include "tools/HwCrypto.h"
#include "vesk/desc_archive.h"
#include "zncv/csr_desc.h"
#include "zncv/zncv.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const unsigned char kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One writer of an output file: the name it writes (relative to the test's
// folder, whose "out" subfolder exists) and the call that writes it. A file
// written as a run goes (a capture stream) is emptied and appended to, not
// put in place whole.
struct OutputWriter {
  const char* what;
  const char* output;
  std::function<void()> write;
  bool whole = true;
  // Outputs are for every reader; what holds a run's data (captures, dumps)
  // is for the user who ran it alone.
  mode_t mode = 0644;
};

std::vector<OutputWriter> OutputWriters() {
  return {
      {"FileHelper::WriteToFile", "out/helper.bin",
       [] { FileHelper::WriteToFile("out/helper.bin", "new bytes", 9); }},
      {"error-code table export", "out/import_erddrcode.csv",
       [] { runtime::log::detail::ErrorCodeManager::Instance().WriteCsv("out"); }},
      {"model file (StreamWriter from a path)", "out/model.zno",
       [] {
         zn::serialize::StreamWriter writer("out/model.zno");
         writer.writeRecord("config", "x", 1);
         writer.writeEndOfFile();
       }},
      {"model description archive", "out/model.desc",
       [] { zndriver::serializeToFile("out/model.desc", zndriver::ModelDesc{}); }},
      {"capture file written at once", "out/capture.bin",
       [] { ASSERT_EQ(zndriver::WriteCaptureFile("out/capture.bin", "new bytes", 9), 0); },
       true, 0600},
      {"capture file written as the run goes", "out/capture.txt",
       [] {
         FILE* f = zndriver::OpenCaptureStream("out/capture.txt");
         ASSERT_NE(f, nullptr);
         std::fputs("new line\n", f);
         std::fclose(f);
       },
       false, 0600},
      {"graph dump and table writer", "out/dump.bin",
       [] { ASSERT_TRUE(rt_graph::WriteFileAtomically("out/dump.bin", "new bytes", 9)); },
       true, 0600},
      {"picture file", "out/pic.yuv",
       [] {
         char data[] = "new bytes";
         ASSERT_EQ(write_buf_to_file("out/pic.yuv", data, 9), 9);
       }},
      {"encrypted model file", "out/enc.bin",
       [] {
         WriteText("plain.bin", std::string(32, 'p'));
         ASSERT_EQ(HwEncryptFile("plain.bin", kIv, "out/enc.bin"), 0);
       }},
  };
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("out");
    fs::create_directory("out");
    WriteText("victim.txt", "victim");
  }
  // Every entry of out/ but the output itself: a writer leaves nothing beside
  // it.
  static std::vector<std::string> Others(const std::string& output) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("out")) {
      if (e.path().generic_string() != output) names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(OutputFiles, LinkAtTheNameIsReplacedNotFollowed) {
  for (const OutputWriter& w : OutputWriters()) {
    SCOPED_TRACE(w.what);
    SetUp();
    ASSERT_EQ(symlink("../victim.txt", w.output), 0);
    w.write();
    EXPECT_TRUE(ReadFile("victim.txt") == "victim") << "the write went through the link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.output))) << "no file of its own at the name";
    EXPECT_FALSE(ReadFile(w.output).empty());
    for (const std::string& other : Others(w.output)) {
      // Only the table exporter writes more than one file.
      if (std::string(w.output) != "out/import_erddrcode.csv") ADD_FAILURE() << "left beside it: " << other;
    }
  }
}

// An old output shares its bytes with a second name (a hard link): a writer
// that rewrites the file in place changes both, one that puts a new file in
// place leaves the second name as it was, so a reader of the old file never
// meets a half-written one.
TEST_F(OutputFiles, OldFileIsReplacedNotRewrittenInPlace) {
  for (const OutputWriter& w : OutputWriters()) {
    if (!w.whole) continue;
    SCOPED_TRACE(w.what);
    SetUp();
    WriteText(w.output, "old output");
    ASSERT_EQ(link(w.output, "old.keep"), 0);
    w.write();
    EXPECT_TRUE(ReadFile("old.keep") == "old output") << "the old file was rewritten in place";
    EXPECT_NE(ReadFile(w.output), "old output");
    struct stat st;
    ASSERT_EQ(stat(w.output, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, w.mode);
    fs::remove("old.keep");
  }
}

// zn_print_i64xN appends to the file it is given: a link there is refused
// (the line is not written through it), a regular file gets the line.
TEST_F(OutputFiles, PrintToAPathAppendsNeverThroughALink) {
  ASSERT_EQ(symlink("../victim.txt", "out/dims.txt"), 0);
  zn_print_i64xN("out/dims.txt", "dims", 2, int64_t{1}, int64_t{2});
  EXPECT_EQ(ReadFile("victim.txt"), "victim");
  fs::remove("out/dims.txt");
  WriteText("out/dims.txt", "old\n");
  zn_print_i64xN("out/dims.txt", "dims", 2, int64_t{1}, int64_t{2});
  EXPECT_EQ(ReadFile("out/dims.txt"), "old\ndims: [1, 2];\n");
}

// A reader of a file a user names. A FIFO with no writer would hold an open
// or a read for ever: a reader that returns runs on a thread of its own,
// and one that still waits after 10 s is released (a writer opens the FIFO
// and closes it again) and fails the test; one that ends the process (its
// check) runs in a child with an alarm. Neither bound is a measure of
// speed, only a bound on a hang. (Threads, not children, where they can: a
// child of this threaded process may not start threads of its own under
// the thread sanitizer, and the readers' loggers do.)
struct InputReader {
  const char* what;
  std::function<void(const char* path)> read;
  int expected_signal;  // 0: the reader returns
};

TEST(InputFiles, FifoAtTheNameIsRefusedNotWaitedOn) {
  ASSERT_EQ(mkfifo("in.fifo", 0600), 0);
  const InputReader readers[] = {
      {"FileHelper::ReadToMemory",
       [](const char* p) {
         char buf[8];
         FileHelper::ReadToMemory(p, buf, sizeof buf);
       },
       0},
      {"FileHelper::ReadFileToString",
       [](const char* p) { EXPECT_THROW(FileHelper::ReadFileToString(p), RuntimeServerEx); }, 0},
      {"FileHelper::ReadFileToString2",
       [](const char* p) { EXPECT_THROW(FileHelper::ReadFileToString2(p), RuntimeServerEx); }, 0},
      {"model description archive reader",
       [](const char* p) {
         zndriver::ModelDesc desc;
         EXPECT_ANY_THROW(zndriver::deserializeFromFile(p, desc));
       },
       0},
      {"model description archive reader (handle)",
       [](const char* p) {
         void* handle = nullptr;
         EXPECT_ANY_THROW(zndriver::DeserializeFromFile(p, &handle));
       },
       0},
      {"INI settings (InitConfig)", [](const char* p) { EXPECT_FALSE(InitConfig().loadFile(p)); }, 0},
      {"INI settings (CConfig, ./device.ini's reader)",
       [](const char* p) { EXPECT_FALSE(zndriver::CConfig().ReadConfig(p)); }, 0},
      {"graph JSON file",
       [](const char* p) {
         rt_graph::json doc;
         EXPECT_FALSE(rt_graph::ParserFileToJson(std::string(p), doc));
       },
       0},
      {"register descriptor file", [](const char* p) { EXPECT_TRUE(getCSRDescFromFile(p).empty()); }, 0},
      // A constant file that cannot be read ends the process (its check).
      {"InitGlobalConst", [](const char* p) { InitGlobalConst(p); }, SIGABRT},
  };
  for (const InputReader& r : readers) {
    SCOPED_TRACE(r.what);
    if (r.expected_signal == 0) {
      std::packaged_task<void()> task([&r] { r.read("in.fifo"); });
      std::future<void> done = task.get_future();
      std::thread reader(std::move(task));
      const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (!returned) {
        const int fd = ::open("in.fifo", O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      reader.join();
      EXPECT_TRUE(returned) << "it waited on the FIFO";
      continue;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      r.read("in.fifo");
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "returned";
    EXPECT_EQ(WTERMSIG(status), r.expected_signal) << "(SIGALRM: it waited on the FIFO)";
  }
}

}  // namespace
