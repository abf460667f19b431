// Test helper: drives the description library's loggers in a fresh process,
// so that the levels read from ZNRT_LOG_LEVEL at library load can be varied.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "talvo_common/log_space.h"

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: talvo_diag_log_probe <command> [args]\n"
          "  levels                         print the console and asynchronous levels\n"
          "  console                        one console line per level 0..5 (FATAL ends)\n"
          "  console-long                   one ERROR line with 5000 characters of text\n"
          "  console-threads T M            T threads print M ERROR lines each\n"
          "  async-stdout N                 N asynchronous ERROR lines to standard output\n"
          "  async-file DIR BASE ROLL T M   Init(DIR, BASE, ROLL), then T threads append M lines\n");
}

// Text that does not start with a number gives 0, so the loops below then run no times and the
// command still returns 0.
int Arg(char** argv, int i) { return atoi(argv[i]); }

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first so that argv[1] is compared only when it exists. Help that was asked
  // for goes to standard output with status 0, a missing command to standard error with status 2.
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  if (cmd == "levels") {
    printf("%d %d\n", log_space::g_logLevel.load(), log_space::g_async_log_level.load());
    return 0;
  }
  if (cmd == "console") {
    // The fixed file and line give the text DAGraph.cpp:570 that LevelsAndConsoleLines matches.
    // The FATAL line is expected to abort the process, so the return below is not the usual way
    // out.
    for (int level = log_space::kTrace; level <= log_space::kFatal; ++level) {
      TALVO_LOG_AT(level, "src/DAGraph.cpp", 570, "line %d", level);
    }
    return 0;
  }
  if (cmd == "console-long") {
    std::string text(5000, 'x');
    TALVO_LOG(log_space::kError, "%s", text.c_str());
    return 0;
  }
  // A known command with the wrong number of arguments matches no branch and ends at the usage
  // text with status 2.
  if (cmd == "console-threads" && argc == 4) {
    const int threads = Arg(argv, 2), lines = Arg(argv, 3);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it while earlier threads still run.
      pool.emplace_back([t, lines] {
        for (int k = 0; k < lines; ++k) TALVO_LOG(log_space::kError, "t%d k%d", t, k);
      });
    }
    for (auto& th : pool) th.join();
    return 0;
  }
  if (cmd == "async-stdout" && argc == 3) {
    const int lines = Arg(argv, 2);
    for (int k = 0; k < lines; ++k) {
      // The format starts with a colon because the file name from SourceFile is written just
      // before it, as in "log_probe.cc:67: a0".
      log_space::AsyncLogger::Instance().Append(log_space::kError, log_space::Gettid(),
                                                log_space::SourceFile(__FILE__), ":%d: a%d\n",
                                                __LINE__, k);
    }
    // No flush is requested here: lines still in the ring have to come out while the process
    // exits, which the test relies on.
    return 0;
  }
  if (cmd == "async-file" && argc == 7) {
    const int threads = Arg(argv, 5), lines = Arg(argv, 6);
    // Init comes before the first thread starts, so that the log file receives every line.
    log_space::AsyncLogger::Instance().Init(argv[2], argv[3], atol(argv[4]));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([t, lines] {
        for (int k = 0; k < lines; ++k) {
          log_space::AsyncLogger::Instance().Append(log_space::kInfo, log_space::Gettid(),
                                                    log_space::SourceFile(__FILE__),
                                                    ":%d: t%d k%d\n", __LINE__, t, k);
        }
      });
    }
    for (auto& th : pool) th.join();
    return 0;
  }
  Usage(stderr);
  return 2;
}
