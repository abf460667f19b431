/*
 * Runs logger_probe as a forked child with its output captured in files, and gives the logger
 * tests small file helpers. The child redirects its output, enters the directory, prepares, sets
 * its environment, gives up rights and then execs; a checked step that fails ends it with a status
 * from 120 to 124, which the wait returns like any exit status. The two output files tie start and
 * wait together: the wait reads and then deletes them, so a started probe is waited for once.
 */
#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace logger_test {

namespace fs = std::filesystem;

namespace {

// The path is derived from the running test binary, so the probe is found beside it whatever the
// working directory is.
std::string ProbePath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "logger_probe").string();
}

}  // namespace

StartedProbe StartProbe(const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<ProbeEnv>& env, bool unprivileged, const std::function<bool()>& prepare) {
  // Outside dir (which may be unwritable), unique per caller process.
  static int serial = 0;
  const std::string base = fs::absolute(".").string() + "/.probe_" + std::to_string(::getpid()) + "_" +
                           std::to_string(serial++);
  StartedProbe started;
  started.out_path = base + "_out";
  started.err_path = base + "_err";
  const std::string probe = ProbePath();
  std::vector<std::string> argv_s{probe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s is complete: a later insertion could move the strings and
  // leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chdir and before rights are dropped, so the files are created with the
    // caller's rights.
    int out = ::open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    if (::chdir(dir.c_str()) != 0) ::_exit(121);
    if (prepare && !prepare()) ::_exit(124);
    for (const auto& e : env) {
      if (e.value) ::setenv(e.name.c_str(), e.value->c_str(), 1);
      else ::unsetenv(e.name.c_str());
    }
    if (unprivileged && ::geteuid() == 0) {
      // Root keeps its identity (so the build tree stays readable) but loses
      // the capabilities that bypass file modes; dropped from the bounding set,
      // they stay lost across execv. Without CAP_SETPCAP, become nobody instead.
      bool dropped = true;
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) dropped = false;
      }
      // Groups change first and the user last, because after setuid the process may no longer
      // change its groups.
      if (!dropped && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(122);
    }
    ::execv(probe.c_str(), argv.data());
    ::_exit(123);
  }
  started.pid = pid;
  return started;
}

ProcResult WaitProbe(const StartedProbe& probe) {
  ProcResult r;
  int status = 0;
  bool hung = false;
  if (probe.pid > 0) {
    // A bound for a probe that hangs only: it is killed and said to be.
    pid_t done = 0;
    // waitpid gives 0 while the probe runs, so the loop ends on its exit, on an error (-1) or
    // after 12000 pauses of 10 ms.
    for (int waited = 0; (done = ::waitpid(probe.pid, &status, WNOHANG)) == 0 && waited < 12000; ++waited) {
      ::usleep(10000);
    }
    if (done == 0) {
      hung = true;
      ::kill(probe.pid, SIGKILL);
      done = ::waitpid(probe.pid, &status, 0);
    }
    // A probe killed by SIGKILL (9) gives 137; a failed fork or wait leaves -1.
    if (done == probe.pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = ReadFile(probe.out_path);
  r.err = ReadFile(probe.err_path) + (hung ? "hung\n" : "");
  ::unlink(probe.out_path.c_str());
  ::unlink(probe.err_path.c_str());
  return r;
}

ProcResult RunProbe(const std::vector<std::string>& args, const std::string& dir, const std::vector<ProbeEnv>& env,
                    bool unprivileged) {
  return WaitProbe(StartProbe(args, dir, env, unprivileged));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The umask can narrow what create_directories sets, so chmod gives dir its exact mode, also when
// it existed before; new parents keep the default.
std::string MakeDir(const std::string& dir, unsigned mode) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  return fs::absolute(dir).lexically_normal().string();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists. A missing dir gives an
  // empty list.
  std::sort(names.begin(), names.end());
  return names;
}

runtime::log::LogConfig TestConfig(const std::string& dir, int file_level, int console_level) {
  runtime::log::LogConfig cfg;
  cfg.logger_name = "TEST";
  cfg.pattern = "[%l] [%s:%#] [%!] %v";
  cfg.console_cfg.level = console_level;
  cfg.file_cfg.level = file_level;
  cfg.file_cfg.file_dir = dir;
  cfg.file_cfg.file_name = "main.log";
  cfg.file_cfg.backup_dir = dir + "/bak";
  cfg.file_cfg.max_file_size = 1 << 20;
  cfg.thread_pool_size = 2;
  return cfg;
}

// With file_dir "logs", file_name "main.log", process "p" and date D this gives
// "logs/p_main-D.log".
std::string LogFilePath(const runtime::log::FileConfig& cfg) {
  fs::path p = fs::path(cfg.file_dir) / (runtime::log::GetProcessName() + "_" + cfg.file_name);
  return (p.parent_path() / (p.stem().string() + "-" + runtime::log::LogTimer::GetDate() + p.extension().string()))
      .string();
}

}  // namespace logger_test
