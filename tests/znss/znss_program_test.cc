// The znss program: its command line as a table of cases run as child
// processes, a real runtime server, and the interactive mode driven through a
// pseudo-terminal. Fake dies listen on 127.0.0.2 and 127.0.0.3.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "zn_test/child_process.h"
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
  std::ofstream("interval0.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": )" << port_ << R"(, "interval": 0})";
  std::ofstream("wrapped_port.json") << R"({"ip_maps": {"a": "127.0.0.2"}, "port": 4294990384})";
  // A loopback port where no one listens.
  const std::string closed_port = std::to_string(zn_test::FreeLoopbackPort());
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
      {{"-c", "missing.json", "-p", "1234", "-m", "device"}, 1,
       {"device info :\nNo information available\nmodel info :\nNo information available\nsensor info :\n"},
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
    if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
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
  const std::string port = std::to_string(zn_test::FreeLoopbackPort());
  zn_test::ScriptedRtServer slow("127.0.0.4", std::stoi(port), script);
  ASSERT_TRUE(slow.Start());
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

}  // namespace
