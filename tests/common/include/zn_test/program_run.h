// Runs a program (or a piece of code) in a child process with its standard
// output collected, for tests of command-line programs on the emulated die.
#ifndef ZN_TEST_PROGRAM_RUN_H_
#define ZN_TEST_PROGRAM_RUN_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zn_test {

struct ProgramRun {
  int status = -1;  // exit status, -1 when the child did not exit normally
  std::string out;  // standard output
};

// Runs body in a forked child whose standard output goes into a pipe; the
// child exits with body's result (as the shell sees it: -1 becomes 255).
inline ProgramRun RunCaptured(const std::function<int()>& body) {
  ProgramRun r;
  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    const int rc = body();
    std::fflush(stdout);
    _exit(rc & 0xff);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs args[0] with the arguments (never through a shell); env holds
// variables to set in the child.
inline ProgramRun RunProgram(std::vector<std::string> args,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return RunCaptured([&]() {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace zn_test

#endif  // ZN_TEST_PROGRAM_RUN_H_
