// The znss program: its command line as a table of cases run as child
// processes, a real runtime server, and the interactive mode driven through a
// pseudo-terminal. Fake dies listen on 127.0.0.2 and 127.0.0.3.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "zn_test/child_process.h"
#include "zn_test/json_text.h"
#include "zn_test/loopback.h"
#include "zn_test/pty_terminal.h"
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

// A peer on ip:port that accepts connections and never serves them: it
// keeps them open and reads what comes without a word back (silent), sends
// bytes that are no HTTP/2 (garbage), or closes each one at once (hang_up).
class NonServer {
 public:
  enum class Kind { silent, garbage, hang_up };

  NonServer(const std::string& ip, int port, Kind kind) : kind_(kind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    listening_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~NonServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : connections_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  NonServer(const NonServer&) = delete;
  NonServer& operator=(const NonServer&) = delete;

  bool listening() const { return listening_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    // The loop wakes every 20 ms to see whether the test is done.
    while (!stop_.load()) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<int> open;
      for (size_t i = 1; i < fds.size(); ++i) {
        char buf[4096];
        if (fds[i].revents != 0 && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
        } else {
          open.push_back(fds[i].fd);
        }
      }
      connections_ = std::move(open);
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      if (kind_ == Kind::hang_up) {
        ::close(fd);
        continue;
      }
      if (kind_ == Kind::garbage) {
        static const char kGarbage[] = "HTTP/1.0 200 OK\r\n\r\n\xff\x00\x13\x37 no service here\r\n";
        if (::send(fd, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL) < 0) {
          ::close(fd);
          continue;
        }
      }
      connections_.push_back(fd);
    }
  }

  const Kind kind_;
  int listener_ = -1;
  bool listening_ = false;
  std::vector<int> connections_;  // the serving thread's alone while it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class ZnssProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both dies on one port (znss asks every die on one): the first takes a
    // port the kernel chooses; should the second address's port be taken
    // by some other process, both start again on another.
    for (int attempt = 0; attempt < 20 && !b_; ++attempt) {
      a_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.2", 0, Die());
      ASSERT_TRUE(a_->Start());
      b_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.3", a_->Port(), Die());
      if (!b_->Start()) b_.reset();
    }
    ASSERT_TRUE(b_);
    port_ = std::to_string(a_->Port());
  }
  std::string port_;
  std::unique_ptr<zn_test::ScriptedRtServer> a_, b_;
};

TEST_F(ZnssProgram, CommandLine) {
  {
    std::ofstream("cfg.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": )" << port_
                          << R"json(, "device_set": [0], "pages": {"device": {"fields": {"status": 4, "device": 5, "name(ip:port)": [0, 1, 2]}}}})json";
  }
  std::ofstream("interval0.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": )" << port_ << R"(, "interval": 0})";
  std::ofstream("no_servers.json") << R"json({"pages": {"device": {"fields": {"status": 4}}, "model": {"fields": {"use": 21}}, "sensor": {"fields": {"AI0": 28}}}})json";
  std::ofstream("wrapped_port.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": 4294990384})";
  // A loopback port where no one listens.
  const zn_test::ClosedLoopbackPort closed;
  ASSERT_GT(closed.port(), 0);
  const std::string closed_port = std::to_string(closed.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;           // parts of standard output
    std::string err;                        // part of standard error
    std::vector<std::string> not_out = {};  // parts standard output must lack
  } cases[] = {
      {{"--help"}, 255, {}, "usage: znss [options] ... \noptions:\n  -c, --config      the parse configuration file [josn] (string [=])\n"},
      {{"-h"}, 255, {}, "      --count       exec count. Default 1 (int [=1])\n"},
      {{"--count", "0"}, 0, {}, "", {"info :", "\n"}},
      {{"-m", "device", "-i", "a=127.0.0.2", "-p", port_, "--count", "3", "--interval", "1"}, 0,
       {"device info :"}, "", {}},
      // Every view and repetition sleeps the interval: below 1 ms is refused
      // in every mode, before any server is asked.
      {{"-m", "device", "-i", "a=127.0.0.2", "-p", port_, "--interval", "0"}, 255, {},
       "--interval must be at least 1 ms, 0 was given\n", {"info :"}},
      {{"-m", "ui", "-i", "a=127.0.0.2", "-p", port_, "--interval", "-5"}, 255, {},
       "--interval must be at least 1 ms, -5 was given\n", {"ZNSS Menu"}},
      {{"-c", "interval0.json"}, 255, {}, "interval range(1,2147483647), given 0", {"info :"}},
      {{"-c", "wrapped_port.json"}, 255, {}, "port range(1,65535), given 4294990384", {"info :"}},
      {{"-m", "device", "-i", "a=127.0.0.2,,b=127.0.0.3", "-p", port_}, 0, {"a/127.0.0.2/", "b/127.0.0.3/"}, ""},
      // No server answered: the tables are printed, the status says so.
      {{"-m", "device", "-i", "a=x=y", "-p", port_}, 1, {"a/x=y/", "Down"},
       "znss: no runtime server answered on port " + port_ + " (a=x=y) in 1 of 1 queries\n", {}},
      {{"-m", "model", "-i", "a=127.0.0.2", "-p", closed_port, "--count", "2", "--interval", "1"}, 1,
       {"model info :\nNo information available\n"}, "znss: no runtime server answered on port " + closed_port,
       {}},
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
      // A configuration file that is not there gives the built-in pages, as
      // no -c does; they name no server, so the run says that and ends with 1.
      {{"-c", "missing.json", "-p", "1234", "-m", "device"}, 1,
       {"device info :\nNo information available\nmodel info :\nNo information available\nsensor info :\n"},
       "znss: no runtime server is configured\n", {}},
      // A file without servers: the tables say so, and so does the status.
      {{"-c", "no_servers.json"}, 1, {"device info :\n", "model info :\nNo information available\nsensor info :\n"},
       "znss: no runtime server is configured\n", {}},
      {{"-m", "sensors", "-i", "a=127.0.0.2", "-p", port_}, 255, {},
       R"(support : ["device", "model", "sensor"] , unsupport sensors)", {"info :"}},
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
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    }
  }
  // --count 3: three tables back to back; all pages in page order.
  auto r = zn_test::RunProgram({ZNSS_PATH, "-m", "device", "-i", "a=127.0.0.2", "-p", port_, "--count", "3",
                                "--interval", "1"});
  EXPECT_EQ(Count(r.out, "device info :"), 3u);
  r = zn_test::RunProgram({ZNSS_PATH, "-i", "a=127.0.0.2", "-p", port_});
  EXPECT_LT(r.out.find("device info :"), r.out.find("model info :"));
  EXPECT_LT(r.out.find("model info :"), r.out.find("sensor info :"));
  EXPECT_NE(r.out.find("|       1 |      None/None |   ALL |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|     All |      None/None |   ALL |"), std::string::npos) << r.out;
}

// Servers that accept the connection but give no status are as absent as a
// closed port: the tables say "No information available" and the run fails.
// Every query has a 3 s deadline, so a silent or slow server costs 3 s per
// query; the views are chosen to keep the queries few.
TEST_F(ZnssProgram, ServersThatAcceptButNeverAnswerFailTheRun) {
  const int port = std::stoi(port_);
  NonServer silent("127.0.0.5", port, NonServer::Kind::silent);
  NonServer garbage("127.0.0.6", port, NonServer::Kind::garbage);
  NonServer hang_up("127.0.0.7", port, NonServer::Kind::hang_up);
  ASSERT_TRUE(silent.listening());
  ASSERT_TRUE(garbage.listening());
  ASSERT_TRUE(hang_up.listening());
  zn_test::RtScript late = Die();
  zn_test::RtScript refusing = Die();
  for (const char* method : {"GetMemInfo", "GetUtilRate", "GetTaskCount", "GetOsInfo", "GetModelListInfo",
                             "GetDevInfo"}) {
    late.delays[method] = std::chrono::milliseconds(4000);  // past the 3 s deadline
    refusing.failing.insert(method);
  }
  zn_test::ScriptedRtServer slow("127.0.0.8", port, late);
  zn_test::ScriptedRtServer failing("127.0.0.9", port, refusing);
  ASSERT_TRUE(slow.Start());
  ASSERT_TRUE(failing.Start());

  const std::string none = "No information available\n";
  const std::string unanswered = "znss: no runtime server answered on port " + port_;
  struct Case {
    std::string servers;
    std::string mode;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::string err;               // part of standard error
  } cases[] = {
      {"s=127.0.0.5", "device", 1, {"device info :\n" + none}, unanswered + " (s=127.0.0.5) in 1 of 1 queries\n"},
      {"s=127.0.0.5", "model", 1, {"model info :\n" + none}, unanswered},
      {"g=127.0.0.6", "all", 1, {"device info :\n" + none, "model info :\n" + none, "sensor info :\n" + none},
       unanswered + " (g=127.0.0.6) in 1 of 1 queries\n"},
      {"h=127.0.0.7", "all", 1, {"device info :\n" + none, "model info :\n" + none, "sensor info :\n" + none},
       unanswered},
      {"w=127.0.0.8", "model", 1, {"model info :\n" + none}, unanswered},
      // Every reply an error: no status was obtained either.
      {"f=127.0.0.9", "all", 1, {"device info :\n" + none, "model info :\n" + none, "sensor info :\n" + none},
       unanswered},
      // One server that answers is enough; the silent one only adds no rows.
      {"a=127.0.0.2,s=127.0.0.5", "sensor", 0, {"sensor info :\n", "a/127.0.0.2 |   40.000 |"}, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.servers + " -m " + c.mode;
    const auto r = zn_test::RunProgram({ZNSS_PATH, "-m", c.mode, "-i", c.servers, "-p", port_});
    ASSERT_TRUE(WIFEXITED(r.status)) << label;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << label << "\n" << r.out << r.err;
    for (const auto& part : c.out) EXPECT_NE(r.out.find(part), std::string::npos) << label << "\n" << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("znss:"), std::string::npos) << label << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    }
  }
  // Each fake was reached, so the failures above are theirs.
  EXPECT_GT(silent.accepted(), 0);
  EXPECT_GT(garbage.accepted(), 0);
  EXPECT_GT(hang_up.accepted(), 0);
  EXPECT_GT(slow.Calls("GetModelListInfo"), 0);
  EXPECT_GT(failing.Calls("GetDevInfo"), 0);
}

#ifdef ZNRT_SERVER_PATH
TEST_F(ZnssProgram, RealRuntimeServer) {
  const std::string port = std::to_string(zn_test::FreeLoopbackPort());
  {
    std::ifstream in("rt_config.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = zn_test::ParseJsonOrDiscarded(text.str());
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

TEST_F(ZnssProgram, InteractiveMode) {
  // A terminal of 9 rows: three rows per screen page.
  zn_test::PtyTerminal t({ZNSS_PATH, "-m", "ui", "-i", "a=127.0.0.2,b=127.0.0.3", "-p", port_, "--interval", "100"},
                         9);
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
  EXPECT_EQ(t.Wait("q\n"), 0);  // the quit key may have come between bindings
  EXPECT_TRUE(t.Restored());
}

// A slow server (every model query answers after 200 ms) and the shortest
// interval: the input thread asks for a rebuild every millisecond while one
// takes 200 ms. Only the newest rebuild waits, so "q" acts after at most the
// rebuild being drawn and one that waited, and "q" in the menu then quits.
TEST_F(ZnssProgram, RefreshesDoNotPileUpBehindASlowServer) {
  zn_test::RtScript script = Die();
  script.delays["GetModelListInfo"] = std::chrono::milliseconds(200);
  zn_test::ScriptedRtServer slow("127.0.0.4", 0, script);
  ASSERT_TRUE(slow.Start());
  const std::string port = std::to_string(slow.Port());
  zn_test::PtyTerminal t({ZNSS_PATH, "-m", "ui", "-i", "s=127.0.0.4", "-p", port, "--interval", "1"}, 40);
  ASSERT_TRUE(t.ok());
  const std::string menu_end = "q : quit\r\n=============================\r\n";
  ASSERT_TRUE(t.WaitFor(menu_end));
  ASSERT_TRUE(t.Press("2\n", "model info :"));
  // Thousands of passes of the input thread while ten rebuilds are made.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slow.Calls("GetModelListInfo") < 10 && std::chrono::steady_clock::now() < end) {
    t.Collect(std::chrono::milliseconds(50));  // keeps the terminal from filling up
  }
  ASSERT_GE(slow.Calls("GetModelListInfo"), 10);
  const int before = slow.Calls("GetModelListInfo");
  t.Send("q\n");
  ASSERT_TRUE(t.WaitFor("========= ZNSS Menu =========", std::chrono::seconds(60)));
  EXPECT_LE(slow.Calls("GetModelListInfo") - before, 1);
  ASSERT_TRUE(t.WaitFor(menu_end));
  t.Send("q\n");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.Restored());
}

// A stop signal in the interactive mode, on the menu or on a page: the menu
// ends, the terminal's modes are restored (the raw terminal of the test, not
// the line mode the console set) and the program ends by that signal.
TEST_F(ZnssProgram, StopSignalsRestoreTheTerminal) {
  const std::string menu_end = "q : quit\r\n=============================\r\n";
  const struct {
    int sig;
    const char* page;  // keys typed first, "" for the menu
  } cases[] = {{SIGTERM, ""}, {SIGINT, "1\n"}, {SIGHUP, "2\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    zn_test::PtyTerminal t({ZNSS_PATH, "-m", "ui", "-i", "a=127.0.0.2", "-p", port_, "--interval", "20"});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitFor(menu_end));
    if (*c.page != '\0') {
      ASSERT_TRUE(t.Press(c.page, "info :"));
    }
    // The console's line mode is on once its input thread reads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((t.LocalModes() & ICANON) == 0 && std::chrono::steady_clock::now() < end) {
      t.Collect(std::chrono::milliseconds(20));
    }
    ASSERT_NE(t.LocalModes() & ICANON, 0u);
    ASSERT_EQ(kill(t.pid(), c.sig), 0);
    EXPECT_EQ(t.Wait(), 128 + c.sig);
    EXPECT_TRUE(t.Restored());
  }
}

}  // namespace
