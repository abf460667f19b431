// Child programs and a real MQTT broker for the monitor program tests: free
// loopback ports, programs started from argument vectors with their output
// in files, and Debian's mosquitto with a generated configuration (password
// file, ACL) on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zn_test/loopback.h"

extern char** environ;

namespace monitor_test {

using zn_test::FreeLoopbackPort;
using zn_test::LoopbackAccepts;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls until the condition holds or the real-time limit passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A child program; standard output and error go to files of the working folder.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& name) : out_(name + ".out"), err_(name + ".err") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { Stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return ReadText(out_); }
  std::string err() const { return ReadText(err_); }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (128 + signal for a signal), waiting at most limit; -1
  // when it still runs.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Stop(int sig = SIGTERM) {
    Signal(sig);
    return Wait();
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Debian's mosquitto on 127.0.0.1 with two accounts: "host" may do anything,
// "die" may only publish to "host/..." and read the board topics. The
// passwords are made per run.
class Broker {
 public:
  Broker() : port_(FreeLoopbackPort()) {
    char* cwd = ::getcwd(nullptr, 0);
    dir_ = std::string(cwd) + "/broker";
    ::free(cwd);
    ::mkdir(dir_.c_str(), 0700);
    host_password_ = "h-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    die_password_ = "d-" + std::to_string(::getpid()) + "-" + std::to_string(port_ * 7);
    Configure();
  }
  ~Broker() { Stop(); }

  int port() const { return port_; }
  const std::string& host_password() const { return host_password_; }
  const std::string& die_password() const { return die_password_; }
  std::string log() const { return ReadText(dir_ + "/mosquitto.log"); }

  bool Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{Program(), "-c", dir_ + "/mosquitto.conf"},
                                     dir_ + "/run" + std::to_string(starts_++));
    return child_->started() && WaitFor([&] { return LoopbackAccepts(port_); }, std::chrono::seconds(10));
  }
  void Stop() {
    if (child_) child_->Stop(SIGTERM);
    child_.reset();
  }

 private:
  // Debian installs the broker in /usr/sbin, which an ordinary user's PATH
  // does not name: PATH first, then the system folders.
  static std::string Program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, end - start);
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/mosquitto";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return "mosquitto";
  }

  void Configure() {
    const std::string pw = dir_ + "/passwd";
    Child a({"mosquitto_passwd", "-c", "-b", pw, "host", host_password_}, dir_ + "/pw1");
    EXPECT_EQ(a.Wait(), 0) << a.err();
    Child b({"mosquitto_passwd", "-b", pw, "die", die_password_}, dir_ + "/pw2");
    EXPECT_EQ(b.Wait(), 0) << b.err();
    ::chmod(pw.c_str(), 0600);
    std::ofstream(dir_ + "/acl") << "user host\n"
                                    "topic readwrite #\n"
                                    "\n"
                                    "user die\n"
                                    "topic write host/board\n"
                                    "topic write host/znhwmoninfo\n"
                                    "topic write host/znmeminfo\n"
                                    "topic read client/board\n"
                                    "topic read +/board\n";
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << pw << "\n"
         << "acl_file " << dir_ << "/acl\n"
         << "persistence false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type all\n";
    if (::geteuid() == 0) conf << "user root\n";
  }

  int port_;
  std::string dir_;
  std::string host_password_;
  std::string die_password_;
  int starts_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace monitor_test
