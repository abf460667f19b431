// The znss program: its command line as a table of cases run as child
// processes, a real runtime server, and the interactive mode driven through a
// pseudo-terminal. Fake dies listen on 127.0.0.2 and 127.0.0.3.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "zn_test/child_process.h"
#include "zn_test/loopback.h"
#include "zn_test/scripted_rt_server.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

zn_test::RtScript Die() {
  zn_test::RtScript s;
  s.devices[0] = {uint64_t{4} << 30, uint64_t{3} << 30, 0.25, 0.5, 3};
  s.devices[1] = {uint64_t{2} << 30, uint64_t{2} << 30, 0.0, 0.125, 0};
  s.models = {{{"net"}, 11, 10, 8, 2.0, 5, 1, 9, 1, 3}};
  s.sensors = {{"AI0", 40.0}};
  return s;
}

class ZnssProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::to_string(zn_test::FreeLoopbackPort());
    a_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.2", std::stoi(port_), Die());
    b_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.3", std::stoi(port_), Die());
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
  }
  std::string port_;
  std::unique_ptr<zn_test::ScriptedRtServer> a_, b_;
};

TEST_F(ZnssProgram, CommandLine) {
  {
    std::ofstream("cfg.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": )" << port_
                          << R"json(, "device_set": [0], "pages": {"device": {"fields": {"status": 4, "device": 5, "name(ip:port)": [0, 1, 2]}}}})json";
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;     // parts of standard output
    std::string err;                  // part of standard error
    std::vector<std::string> not_out; // parts standard output must lack
  } cases[] = {
      {{"--help"}, 255, {}, "usage: znss [options] ... \noptions:\n  -c, --config      the parse configuration file [josn] (string [=])\n"},
      {{"-h"}, 255, {}, "      --count       exec count. Default 1 (int [=1])\n"},
      {{"--count", "0"}, 0, {}, "", {"info :", "\n"}},
      {{"-m", "device", "-i", "a=127.0.0.2", "-p", port_, "--count", "3", "--interval", "0"}, 0,
       {"device info :"}, ""},
      {{"-m", "device", "-i", "a=127.0.0.2,,b=127.0.0.3", "-p", port_}, 0, {"a/127.0.0.2/", "b/127.0.0.3/"}, ""},
      {{"-m", "device", "-i", "a=x=y", "-p", port_}, 0, {"a/x=y/", "Down"}, ""},
      {{"-m", "device", "-i", "a=127.0.0.2,a=127.0.0.3", "-p", port_}, 0, {"a/127.0.0.2/"}, "", {"127.0.0.3"}},
      {{"-m", "device", "-i", "a=127.0.0.2", "-p", port_, "-d", ",0,,1,"}, 0, {"|       0 |", "|       1 |"}, ""},
      {{"-m", "device", "-i", "a=127.0.0.2", "-p", port_, "-d", "1x"}, 0, {"|       1 |"}, "", {"|       0 |"}},
      {{"-i", "a=127.0.0.2,b"}, 254, {}, "Please check input: Invalid format, expected name=ip\n"},
      {{"-d", "z"}, 254, {}, "Please check input: stoi\n"},
      {{"-p", "0"}, 255, {}, "option value is invalid: --port=0\nusage: znss"},
      {{"--port=65536"}, 255, {}, "option value is invalid: --port=65536\n"},
      {{"--count", "-1"}, 255, {}, "option value is invalid: --count=-1\n"},
      {{"--bogus"}, 255, {}, "undefined option: --bogus\n"},
      {{"-c", "cfg.json", "-p", "1234", "-m", "device"}, 0, {"|   Activate |       0 |   a/127.0.0.2/" + port_}, ""},
      {{"-c", "missing.json", "-p", "1234", "-m", "device"}, 0,
       {"device info :\nNo information available\nmodel info :\nNo information available\nsensor info :\n"}, ""},
      {{"-m", "sensors", "-i", "a=127.0.0.2", "-p", port_}, 0, {}, R"(support : ["device", "model", "sensor"] , unsupport sensors)",
       {"info :"}},
      {{"-m", "all", "-i", "a=127.0.0.2", "-p", port_}, 0, {"device info :\n", "model info :\n", "sensor info :\n"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZNSS_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = zn_test::RunProgram(argv);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ASSERT_TRUE(WIFEXITED(r.status)) << label;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << label << "\n" << r.err;
    for (const auto& part : c.out) EXPECT_NE(r.out.find(part), std::string::npos) << label << "\n" << r.out;
    for (const auto& part : c.not_out) EXPECT_EQ(r.out.find(part), std::string::npos) << label << "\n" << r.out;
    if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
  }
  // --count 3: three tables back to back; all pages in page order.
  auto r = zn_test::RunProgram({ZNSS_PATH, "-m", "device", "-i", "a=127.0.0.2", "-p", port_, "--count", "3",
                                "--interval", "0"});
  EXPECT_EQ(Count(r.out, "device info :"), 3u);
  r = zn_test::RunProgram({ZNSS_PATH, "-i", "a=127.0.0.2", "-p", port_});
  EXPECT_LT(r.out.find("device info :"), r.out.find("model info :"));
  EXPECT_LT(r.out.find("model info :"), r.out.find("sensor info :"));
  EXPECT_NE(r.out.find("|       1 |      None/None |   ALL |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|     All |      None/None |   ALL |"), std::string::npos) << r.out;
}

#ifdef ZNRT_SERVER_PATH
TEST_F(ZnssProgram, RealRuntimeServer) {
  const std::string port = std::to_string(zn_test::FreeLoopbackPort());
  {
    std::ifstream in("rt_config.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc["rt_service"]["server_address"] = "127.0.0.3:" + port;
    std::ofstream("rt_config.json", std::ios::trunc) << doc.dump(2);
  }
  const pid_t server = zn_test::SpawnProgram({ZNRT_SERVER_PATH}, "znrt_server.out");
  ASSERT_GT(server, 0);
  std::string out;
  for (int i = 0; i < 100; ++i) {
    const auto r = zn_test::RunProgram({ZNSS_PATH, "-m", "device", "-i", "real=127.0.0.3", "-p", port});
    out = r.out;
    if (out.find("Activate") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Count(out, " Activate |"), 2u) << out;
  EXPECT_NE(out.find("real/127.0.0.3/" + port), std::string::npos) << out;
  kill(server, SIGTERM);
  zn_test::WaitExit(server);
}
#endif

// The interactive mode on a terminal of 9 rows (three rows per screen page).
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    termios tio{};
    cfmakeraw(&tio);  // the terminal as the program finds it: no line mode, no echo
    tio.c_oflag |= OPOST | ONLCR;
    winsize ws{};
    ws.ws_row = 9;
    ws.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, &tio, &ws);
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    tcgetattr(master_, &before_);
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0 && master_ >= 0; }
  void Send(const std::string& line) { ASSERT_EQ(write(master_, line.data(), line.size()), (ssize_t)line.size()); }
  // Reads until the screen so far (since the last call) holds `part`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20), bool report = true) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto at = screen_.find(part);
      if (at != std::string::npos) {
        seen_ = screen_.substr(0, at + part.size());
        screen_.erase(0, at + part.size());
        return true;
      }
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<size_t>(n));
      }
    }
    if (report) ADD_FAILURE() << "not seen: " << part << "\nscreen: " << screen_;
    return false;
  }
  // A key typed while the view is being rebuilt finds no binding and only
  // redraws (the key table is refilled at the next refresh): type it again
  // until its effect shows.
  bool Press(const std::string& line, const std::string& effect) {
    for (int i = 0; i < 10; ++i) {
      Send(line);
      if (WaitFor(effect, std::chrono::seconds(3), false)) return true;
    }
    ADD_FAILURE() << "no effect of " << line << ": " << effect << "\nscreen: " << screen_;
    return false;
  }
  const std::string& seen() const { return seen_; }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (i % 300 == 299) Send("q\n");  // the quit key may have come between bindings
      WaitFor("\x01", std::chrono::milliseconds(10), false);  // drain
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    ADD_FAILURE() << "still running; screen: " << screen_;
    return -1;
  }
  bool Restored() {
    termios now{};
    tcgetattr(master_, &now);
    return now.c_lflag == before_.c_lflag;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  termios before_{};
  std::string screen_, seen_;
};

TEST_F(ZnssProgram, InteractiveMode) {
  Terminal t({ZNSS_PATH, "-m", "ui", "-i", "a=127.0.0.2,b=127.0.0.3", "-p", port_, "--interval", "100"});
  ASSERT_TRUE(t.ok());
  const std::string menu =
      "========= ZNSS Menu =========\r\n1 : device\r\n2 : model\r\n3 : sensor\r\n"
      "a : [\"device\", \"model\"] \r\nq : quit\r\n=============================\r\n";
  ASSERT_TRUE(t.WaitFor(menu));
  ASSERT_TRUE(t.Press("2\n", "model info :"));
  ASSERT_TRUE(t.WaitFor("return to the menu"));
  ASSERT_TRUE(t.WaitFor("model info :"));  // redrawn each interval
  t.Send("x\n");
  ASSERT_TRUE(t.WaitFor("model info :"));
  ASSERT_TRUE(t.Press("q\n", menu));
  ASSERT_TRUE(t.WaitFor(menu));  // the menu is redrawn too

  // Four device rows on three-row screen pages: two pages, "n" turns.
  ASSERT_TRUE(t.Press("1\n", "[1/2]"));
  EXPECT_NE(t.seen().find("device info :"), std::string::npos);
  ASSERT_TRUE(t.Press("n\n", "[2/2]"));
  ASSERT_TRUE(t.Press("n\n", "[2/2]"));  // stays on the last page
  ASSERT_TRUE(t.Press("q\n", menu));

  ASSERT_TRUE(t.Press("a\n", "return to the menu"));
  EXPECT_NE(t.seen().find("device info :"), std::string::npos) << t.seen();
  EXPECT_NE(t.seen().find("model info :"), std::string::npos) << t.seen();
  ASSERT_TRUE(t.Press("q\n", menu));
  t.Send("q\n");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.Restored());
}

}  // namespace
