// Test peers of the MCU link tools: background processes (the emulated MCU
// and die links of znemu_serial, daemons), the MCU's frame record, and dies
// with their own emulator roots.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "die_setup.h"
#include "zn_test/child_process.h"
#include "zn_test/json_text.h"

namespace zn_test {

// A program running in the background with its output in a file; stopped
// (SIGTERM, then waited for) when the object goes.
class Background {
 public:
  Background(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
             std::string out_path)
      : out_path_(std::move(out_path)) {
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
        close(out);
      }
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The exit status as waitpid gives it.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  std::string Output() const { return ReadFile(out_path_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string out_path_;
};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One frame the emulated MCU received.
struct McuFrame {
  std::string kind;  // "ask", "command", "data", "junk"
  int cls = -1;
  int command = -1;
  int argument = -1;
  std::vector<uint8_t> bytes;
};

inline std::vector<McuFrame> ReadMcuRecord(const std::string& path) {
  std::vector<McuFrame> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The peer appends a line at a time while the test reads: a last line
    // without its newline is still being written.
    if (in.eof()) break;
    if (line.empty()) continue;
    const auto j = zn_test::ParseJson(line);
    McuFrame f;
    f.kind = j.at("frame").get<std::string>();
    if (j.contains("class")) f.cls = j.at("class").get<int>();
    if (j.contains("command")) f.command = j.at("command").get<int>();
    if (j.contains("argument")) f.argument = j.at("argument").get<int>();
    const std::string hex = j.at("bytes").get<std::string>();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      f.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// The (class, command) of every command frame, in order.
inline std::vector<std::pair<int, int>> McuCommands(const std::vector<McuFrame>& frames) {
  std::vector<std::pair<int, int>> out;
  for (const auto& f : frames) {
    if (f.kind == "command") out.emplace_back(f.cls, f.command);
  }
  return out;
}

inline std::string PeerProgram() { return ZN_SERIAL_PEER; }

// The emulated MCU on "/dev/ttyS3" of the test's root, answering from the
// script file and recording into the record file.
class EmulatedMcu {
 public:
  explicit EmulatedMcu(const nlohmann::json& script = nlohmann::json::object(), const std::string& root = "")
      : root_(root.empty() ? zn::emu::Root() : root),
        script_(root_ + "/mcu_script.json"),
        record_(root_ + "/mcu_record.jsonl") {
    EXPECT_EQ(zn::emu::EnsureDie(), 0);
    SetScript(script);
    unlink(record_.c_str());
    peer_ = std::make_unique<Background>(
        std::vector<std::string>{PeerProgram(), "mcu", "--script", script_, "--record", record_},
        std::vector<std::pair<std::string, std::string>>{{"ZN_EMU_ROOT", root_}}, root_ + "/mcu_peer.out");
    const std::string port = root_ + "/dev/ttyS3";
    EXPECT_TRUE(WaitUntil([&] { return access(port.c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
        << "the emulated MCU did not publish " << port;
  }
  ~EmulatedMcu() { Stop(); }
  void Stop() {
    if (peer_) peer_->Stop();
  }
  // Rewrites the script; the MCU reads it again at its next frame.
  void SetScript(const nlohmann::json& script) {
    const std::string tmp = script_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << script.dump();
    rename(tmp.c_str(), script_.c_str());
  }
  std::vector<McuFrame> Frames() const { return ReadMcuRecord(record_); }
  std::string Record() const { return ReadFile(record_); }

 private:
  std::string root_;
  std::string script_;
  std::string record_;
  std::unique_ptr<Background> peer_;
};

// Board values of a typical MCU: board temperature, input and output voltage,
// output current, power-good states, firmware version.
inline nlohmann::json BoardMcuScript() {
  return {{"replies",
           {{"0xee/17", 45},
            {"0xee/18", 12000},
            {"0xee/19", 850},
            {"0xee/20", 30000},
            {"0xee/34", 1},
            {"0xee/51", 1},
            {"0xee/68", 1},
            {"0xdd/0", "MCU-V2.1"}}}};
}

// Makes a die with its own emulator root (a folder beside the test's root):
// edit changes its die.json as EditDie does.
inline std::string MakeOtherDie(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
  const std::string root = zn::emu::Root() + "-" + name;
  mkdir(root.c_str(), 0755);
  const auto r = RunChild(
      [&] {
        zn::emu::RereadEnvironment();  // the child moves to the other root
        EditDie(edit);
        if (::testing::Test::HasFailure()) _exit(1);
      },
      {{"ZN_EMU_ROOT", root.c_str()}});
  EXPECT_TRUE(r.ExitedOk()) << r.out << r.err;
  return root;
}

}  // namespace zn_test
