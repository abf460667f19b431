// Test helper: loads libznrt_rt_logger in the working directory (reading or
// generating ./rt_config.json) and runs the commands given on its command line.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/log_file_sink.h"
#include "common/logging.h"

namespace {

// Runs the commands in argv from left to right inside one process, so a test can judge a freshly
// loaded logger by its output, files and exit status. All but the rotation command work on
// process-wide state, so order matters: messages logged after "log" has shut the logger down are
// dropped. An unknown command, a missing operand or an unsupported type ends the run with status
// 2, after the earlier commands have taken effect. Forked children exit inside their own branch
// and never reach the remaining commands.
void Usage() {
  std::cout << "usage: logger_probe COMMAND...\n"
               "  get TYPE a/b/c   print the value at the path (TYPE int|long|bool|string) or 'empty'\n"
               "  key TYPE k/m     the same through the single-key accessor (under rt_basic)\n"
               "  level            print the logger's effective level\n"
               "  log              log one message per level, then shut the logger down\n"
               "  rotate DIR       three messages into a sink of 10-byte files with backups in DIR\n"
               "  fork WHAT        log, fork; the child logs (WHAT 'log') or not ('quiet') and ends with\n"
               "                   exit(7); print the child's exit status (or 'hung' after 60 s)\n"
               "  lines TAG N      log N tagged lines \"line TAG-I \" (every eighth at error level, the others\n"
               "                   at warn), padded to about 200 bytes\n"
               "  forklines TAG N  log one line (TAG-before), fork; parent and child each log N lines (the\n"
               "                   child's TAG is c<pid>), the child ends with exit(0); print the child's\n"
               "                   pid and exit status\n";
}

// Returns at least one element and keeps empty parts: "a/b" gives a and b, "a//b" gives a, an
// empty string and b, and an empty input gives one empty string.
std::vector<std::string> SplitKeepCase(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto pos = s.find('/', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

template <typename T>
void Print(const std::optional<T>& v) {
  if (!v) {
    std::cout << "empty\n";
  } else if constexpr (std::is_same_v<T, bool>) {
    // A stream would print a bool as 1 or 0 by default.
    std::cout << (*v ? "true" : "false") << "\n";
  } else {
    std::cout << *v << "\n";
  }
}

// Path is a vector of keys for "get" and a plain string for "key". A false result means the type
// can't be served; a missing value is no failure, it prints "empty" and returns true.
template <typename Path>
bool Get(const std::string& type, const Path& path) {
  if (type == "int") Print(runtime::GetEnv<int>(path));
  else if (type == "bool") Print(runtime::GetEnv<bool>(path));
  else if (type == "string") Print(runtime::GetEnv<std::string>(path));
  else if (type == "long") {
    // Decided at compile time, so the long lookup is not instantiated for a single key; "key long
    // NAME" therefore ends with status 2.
    if constexpr (std::is_same_v<Path, std::string>) return false;
    else Print(rt_service::RtConfigPaser::Instance().GetCfgVal<long>(path));
  }
  else return false;
  return true;
}

// Lines that another process can tell apart: the tag names the process, the
// number the line.
void LogTaggedLines(const std::string& tag, long count) {
  const std::string pad(120, '.');
  for (long i = 0; i < count; ++i) {
    if (i % 8 == 0) {
      runtime::log::cerror("line %s-%ld %s", tag.c_str(), i, pad.c_str());
    } else {
      runtime::log::cwarn("line %s-%ld %s", tag.c_str(), i, pad.c_str());
    }
  }
}

// Waits at most 60 s for pid: its exit status, "hung" (killed then) or
// "signalN".
std::string ChildEnd(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  // WNOHANG makes waitpid return 0 while the child still runs; 6000 pauses of 10 ms make up the 60
  // seconds.
  for (int waited = 0; (done = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < 6000; ++waited) ::usleep(10000);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "hung";
  }
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  return "signal" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "--help" || cmd == "-h") {
      Usage();
      return 0;
    } else if (cmd == "get" && i + 2 < argc) {
      if (!Get(argv[i + 1], SplitKeepCase(argv[i + 2]))) return 2;
      // Skips the two operands; the loop's own increment then passes the command itself.
      i += 2;
    } else if (cmd == "key" && i + 2 < argc) {
      if (!Get(argv[i + 1], std::string(argv[i + 2]))) return 2;
      i += 2;
    } else if (cmd == "level") {
      std::cout << "level=" << runtime::log::LogMananger::Instance().GetLevel() << "\n";
    } else if (cmd == "log") {
      using namespace runtime::log;
      ctrace("{\"probe\":0},");
      cdebug("probe debug");
      cinfo("probe info");
      cwarn("probe warn");
      cerror("probe error");
      ccritical("probe critical");
      LogMananger::Instance().Shutdown();
      // A log file's name can contain the process id, so the caller needs it to find the file.
      std::cout << "pid=" << ::getpid() << "\n";
    } else if (cmd == "fork" && i + 1 < argc) {
      const bool child_logs = std::strcmp(argv[++i], "log") == 0;
      // Logging before the fork means the parent's logger is already in use when the child is
      // made.
      runtime::log::cerror("probe parent");
      // Text still buffered here would be copied into the child and written a second time by its
      // exit().
      std::cout.flush();
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (child_logs) runtime::log::cerror("probe child %d", static_cast<int>(::getpid()));
        // exit() runs the exit handlers and static destructors in the child, so a logger that
        // blocks there shows up as "hung" instead of 7.
        std::exit(7);
      }
      std::cout << "child=" << ChildEnd(pid) << "\n";
    } else if (cmd == "lines" && i + 2 < argc) {
      LogTaggedLines(argv[i + 1], std::atol(argv[i + 2]));
      i += 2;
    } else if (cmd == "forklines" && i + 2 < argc) {
      const std::string tag = argv[i + 1];
      const long count = std::atol(argv[i + 2]);
      // Logs the single line TAG-before-0 at error level, so the logger is in use before the fork.
      LogTaggedLines(tag + "-before", 1);
      std::cout.flush();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // exit(), not _exit(): what the C library and the logger write out
        // at exit is part of what is tried.
        LogTaggedLines("c" + std::to_string(::getpid()), count);
        std::exit(0);
      }
      // Parent and child log at the same time; the 60-second wait for the child starts only after
      // the parent's own lines.
      LogTaggedLines(tag, count);
      std::cout << "child_pid=" << pid << "\nchild=" << ChildEnd(pid) << "\n";
      i += 2;
    } else if (cmd == "rotate" && i + 1 < argc) {
      runtime::log::FileConfig cfg;
      // Each of the three texts alone exceeds this limit: "first message" has 13 characters.
      cfg.max_file_size = 10;
      cfg.max_files = 3;
      cfg.file_name = "r.log";
      cfg.backup_dir = argv[++i];
      cfg.file_dir = "./";
      // Built directly, without the manager, so messages are written in this thread and in order.
      runtime::log::LogFileSinkImpl<std::mutex> sink(cfg);
      // Reduces each line to the bare message, so no timestamp or level adds to the file size.
      sink.set_pattern("%v");
      for (const char* text : {"first message", "second message", "third message"}) {
        spdlog::details::log_msg msg(spdlog::source_loc{}, "t", spdlog::level::info, text);
        sink.log(msg);
      }
      // Pushes buffered text out to the file before a later command or the caller looks at it.
      sink.flush();
    } else {
      Usage();
      return 2;
    }
  }
  std::cout.flush();
  return 0;
}
