// znrt_server as a child process: the version record, usage, serving the
// status calls on the configured port (to this test and to the command-line
// client), device memory seen across processes, clean exit on SIGTERM and
// SIGINT, the process id in its log file names, a busy port, a second server
// on a port, unusable configuration, load from 16 clients, connections that
// make no call at a low descriptor limit, one local user's unfinished calls
// beside another user's client, and the version record's commit.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "platform/platform.h"
#include "rt_service/rpc_client.h"
#include "test_util.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/call_flood.h"
#include "zn_test/child_process.h"
#include "zn_test/peer_client.h"
#include "zn_test/silent_connections.h"

namespace {

using namespace std::chrono_literals;

const std::string kServer = ZNRT_SERVER_PATH;
const std::string kClient = RT_STATUS_CLIENT_PATH;

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> FilesWithPrefix(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (StartsWith(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Asks the server until it answers; false when it never does or the child
// ended (the child is then given up on). Each ask is a call that waits for
// the server (wait-for-ready) on a new channel: the call's own wait drives
// the connection, which then completes as soon as the server listens. Calls
// that fail at once while a channel backs off drive nothing: the channel's
// next connection then completes only at gRPC's backup poll (every 5 s), and
// the wait took 10 s. The bound only keeps a broken server from hanging the
// test.
bool WaitUntilServing(const std::string& target, pid_t child) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (rts_test::AnswersWithin(target, 200ms)) return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;  // it ended
  }
  return false;
}

// The commit of the source tree as git names it, or empty when the tree is
// no checkout (or git is missing).
std::string SourceCommit() {
  std::string out;
  if (rts_test::RunToEnd({"/usr/bin/git", "-C", ZN_SOURCE_DIR, "rev-parse", "--short", "HEAD"}, &out, "git.out") != 0) {
    return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// znrt_server as a child with output to out_path, and a client of the port
// it was configured with. Killed at the end unless the test stopped it.
class ServerProcess {
 public:
  // nofile: the server's descriptor limit; 0 keeps this process's.
  ServerProcess(int port, const std::vector<std::string>& argv, const std::string& out_path, int nofile = 0)
      : out_path_(out_path), target_("127.0.0.1:" + std::to_string(port)), client_(target_, 10s) {
    pid_ = nofile > 0 ? zn_test::SpawnProgramWithDescriptorLimit(argv, out_path, nofile)
                      : rts_test::Spawn(argv, out_path);
  }
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once it answers; false (and the process reaped) when it never does.
  bool WaitServing() {
    if (pid_ > 0 && WaitUntilServing(target_, pid_)) return true;
    Kill();
    return false;
  }
  // Sends sig and returns the exit code.
  // The exit code, or -1 when the server did not end within a minute of
  // the signal (it is then killed): a server that ignores the signal fails
  // the test instead of holding it.
  int StopWith(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    pid_t r = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (r != pid_) {
      Kill();
      return -1;
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  pid_t pid() const { return pid_; }
  rt_service::RpcClient& client() { return client_; }
  std::string Output() const { return rts_test::ReadFile(out_path_); }

 private:
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      rts_test::WaitExit(pid_);
    }
    pid_ = -1;
  }

  std::string out_path_;
  std::string target_;
  rt_service::RpcClient client_;
  pid_t pid_ = -1;
};

TEST(ZnrtServer, VersionPrintsTheRecordAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {{"--version"}, {"-v"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    std::vector<std::string> argv{kServer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(rts_test::RunToEnd(argv, &out, "version.out"), 0);
    EXPECT_TRUE(StartsWith(out, "Runtime Version Info\nversion: ZNRT_4.3.1 \ncommit info: ")) << out;
    for (const char* line : {" \ncommit time: ", " \nbuilder: ", "\nbuild: "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    EXPECT_EQ(out.find("builder: root"), std::string::npos) << out;
  }
}

// A word after -v or -h is refused by name, not dropped.
TEST(ZnrtServer, WordsAfterVersionOrHelpAreRefused) {
  for (const char* first : {"--version", "-v", "-h", "--help"}) {
    SCOPED_TRACE(first);
    std::string out;
    EXPECT_EQ(rts_test::RunToEnd({kServer, first, "more", "args"}, &out, "refused.out"), 2);
    EXPECT_NE(out.find("znrt_server: unknown argument \"more\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Runtime Version Info"), std::string::npos) << out;
  }
}

// The record names the commit the program was built from.
TEST(ZnrtServer, VersionRecordNamesTheSourceCommit) {
  const std::string commit = SourceCommit();
  if (commit.empty()) GTEST_SKIP() << "the source tree is no git checkout";
  std::string out;
  ASSERT_EQ(rts_test::RunToEnd({kServer, "--version"}, &out, "version.out"), 0);
  EXPECT_NE(out.find("\ncommit info: " + commit + " \n"), std::string::npos) << commit << " in\n" << out;
  const size_t at = out.find("\ncommit time: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.compare(at, 26, "\ncommit time: unknown \n"), 0) << out;
}

TEST(ZnrtServer, HelpPrintsUsageAndExitsZero) {
  std::string out;
  ASSERT_EQ(rts_test::RunToEnd({kServer, "--help"}, &out, "help.out"), 0);
  EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
}

// The address comes from ./rt_config.json only: an argument of another
// program's habit is refused at once instead of the server listening on the
// configured address (every interface by default).
TEST(ZnrtServer, ArgumentsItDoesNotTakeAreRefused) {
  const std::vector<std::vector<std::string>> cases = {{"-V"}, {"--port", "28002"}, {"28002"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{kServer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(rts_test::RunToEnd(argv, &out, "refused.out"), 2);
    EXPECT_EQ(out, "znrt_server: unknown argument \"" + args[0] +
                       "\" (it takes -v|--version or -h|--help; the address is ./rt_config.json "
                       "\"rt_service/server_address\")\n");
  }
}

TEST(ZnrtServer, BusyPortExitsNonZero) {
  rts_test::BusyPort busy;
  ASSERT_GT(busy.port(), 0);
  rts_test::ConfigurePort(busy.port());
  std::string out;
  EXPECT_EQ(rts_test::RunToEnd({kServer}, &out, "busy.out"), 1) << out;
}

// Exactly one line of output, starting with prefix.
void ExpectOneLine(const std::string& out, const std::string& prefix) {
  EXPECT_TRUE(StartsWith(out, prefix)) << out;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

// An unusable address or pool size in ./rt_config.json: one line naming the
// key, exit 1, and nothing listens (an address is never widened to every
// interface).
TEST(ZnrtServer, UnusableConfigurationIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> key;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"port out of range", {"rt_service", "server_address"}, "127.0.0.1:70000"},
      {"port zero", {"rt_service", "server_address"}, "127.0.0.1:0"},
      {"empty", {"rt_service", "server_address"}, ""},
      {"no host", {"rt_service", "server_address"}, ":10088"},
      {"no port", {"rt_service", "server_address"}, "localhost"},
      {"number", {"rt_service", "server_address"}, 10088},
      {"null", {"rt_service", "server_address"}, nullptr},
      {"object", {"rt_service", "server_address"}, nlohmann::json::object()},
      {"negative pool", {"rt_service", "infer_pool"}, -1},
      {"fractional pool", {"rt_service", "infer_pool"}, 2.5},
      {"pool as text", {"rt_service", "infer_pool"}, "8"},
  };
  const std::string saved = rts_test::ReadFile("rt_config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("rt_config.json", std::ios::trunc) << saved;
    rts_test::SetConfigValue(c.key, c.value);
    std::string out;
    EXPECT_EQ(rts_test::RunToEnd({kServer}, &out, "refused.out"), 1) << out;
    ExpectOneLine(out, "znrt_server: invalid \"" + c.key[0] + "/" + c.key[1] + "\" " + c.value.dump() + " in ./rt_config.json: ");
  }
  std::ofstream("rt_config.json", std::ios::trunc) << saved;
}

// A second server on a port the first listens on: one line, exit 1; the
// first keeps answering.
TEST(ZnrtServer, SecondServerOnTheSamePortIsRefused) {
  const int port = rts_test::FreePort();
  ASSERT_GT(port, 0);
  rts_test::ConfigurePort(port);
  ServerProcess first(port, {kServer}, "first.out");
  ASSERT_TRUE(first.WaitServing()) << "server never answered: " << first.Output();
  std::string out;
  EXPECT_EQ(rts_test::RunToEnd({kServer}, &out, "second.out"), 1) << out;
  ExpectOneLine(out, "znrt_server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ");
  rt_service::RtsGetOsInfoReply reply;
  EXPECT_TRUE(first.client().GetOsInfo(rt_service::RtsGetOsInfoRequest(), reply));
  EXPECT_EQ(first.StopWith(SIGTERM), 0) << first.Output();
}

// 16 clients on loopback against a server whose configured pool is smaller:
// every call is answered.
// The server on a free port configured for it and this process's clients,
// with a descriptor limit of nofile (this process's own raised, so that it can
// hold more connections than the server may); port 0 without a free port.
struct ServerAtLimit {
  static int ConfiguredPort() {
    zn_test::RaiseDescriptorLimit();
    const int port = rts_test::FreePort();
    if (port > 0) rts_test::ConfigurePort(port);
    return port;
  }
  explicit ServerAtLimit(int nofile) : port(ConfiguredPort()), target("127.0.0.1:" + std::to_string(port)),
                                       server(port, {kServer}, "server.out", nofile) {}
  const int port;
  const std::string target;
  ServerProcess server;
};

TEST(ZnrtServer, SixteenClientsNoRefusedCall) {
  const int port = rts_test::FreePort();
  ASSERT_GT(port, 0);
  rts_test::ConfigurePort(port);
  rts_test::SetConfigValue({"rt_service", "infer_pool"}, 4);
  ServerProcess server(port, {kServer}, "server.out");
  ASSERT_TRUE(server.WaitServing()) << "server never answered: " << server.Output();
  std::string failure;
  EXPECT_EQ(rts_test::FailedCallsUnderLoad("127.0.0.1:" + std::to_string(port), 16, 250, &failure), 0) << failure;
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
}

// znrt_server at a low descriptor limit, flooded with more connections than
// it has descriptors that make no call (of either kind): it closes those past
// its cap at once instead of running out, and once they end it answers again
// within seconds; while 120 such connections are held it answers a real
// client.
TEST(ZnrtServer, ConnectionsWithoutCallsNeverEndServing) {
  constexpr int kLimit = 256;
  ServerAtLimit limited(kLimit);
  const int port = limited.port;
  const std::string& target = limited.target;
  ServerProcess& server = limited.server;
  ASSERT_TRUE(port > 0 && server.WaitServing()) << "server never answered: " << server.Output();
  for (const zn_test::Silence kind : {zn_test::Silence::kNoPreface, zn_test::Silence::kAfterPreface}) {
    SCOPED_TRACE(zn_test::SilenceName(kind));
    {
      zn_test::SilentConnections flood(port, 2 * kLimit, kind);
      EXPECT_EQ(flood.Opened(), 2 * kLimit);
      EXPECT_TRUE(flood.WaitClosedByService(kLimit, 30s)) << flood.ClosedByService();
    }
    EXPECT_TRUE(rts_test::AnswersWithin(target, 10s)) << server.Output();
  }
  {
    zn_test::SilentConnections quiet(port, 60, zn_test::Silence::kNoPreface);
    zn_test::SilentConnections talked(port, 60, zn_test::Silence::kAfterPreface);
    EXPECT_TRUE(rts_test::AnswersWithin(target, 20s)) << server.Output();
  }
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
}

// znrt_server at a limit of 1024 descriptors: one local user's process holds
// more connections than the server's cap, each with a call opened and never
// finished (its pings answered, so no bound of a connection ends it). The
// server keeps that user to its share: the connections past it are closed at
// once, with one log line naming the user, and meanwhile a client of another
// local user is answered every time it asks, each time on a new connection.
TEST(ZnrtServer, OneUsersUnfinishedCallsLeaveOtherUsersServed) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  constexpr int kLimit = 1024;
  constexpr int kFlood = 1100;
  // The share is half the cap, which is below three quarters of the limit.
  constexpr int kMostShare = kLimit * 3 / 8;
  ServerAtLimit limited(kLimit);
  ServerProcess& server = limited.server;
  ASSERT_TRUE(limited.port > 0 && server.WaitServing()) << "server never answered: " << server.Output();
  zn_test::CallFlood flood(limited.port, kFlood, "/rt_service.RtService/GetOsInfo");
  ASSERT_EQ(flood.Opened(), kFlood);
  EXPECT_TRUE(flood.WaitClosedByService(kFlood - kMostShare, 30s)) << flood.ClosedByService();
  std::string out;
  EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "status", limited.target, 10, &out), 0)
      << out;
  // The flood's calls are still open, the places of its share held.
  EXPECT_LT(flood.ClosedByService(), kFlood - 100);
  EXPECT_EQ(zn_test::CountOf(server.Output(), "local user 0 holds its share"), 1) << server.Output();
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
}

// The server's calls are all unary, and gRPC hands such a call over only once
// its request has come: a call whose request never comes holds its
// connection only until the connection's age (60 s, give or take gRPC's
// tenth) and its grace (5 s) are over, when the server closes it.
TEST(ZnrtServer, CallsWithoutTheirRequestEndAtTheConnectionAge) {
  const int port = rts_test::FreePort();
  ASSERT_GT(port, 0);
  rts_test::ConfigurePort(port);
  ServerProcess server(port, {kServer}, "server.out");
  ASSERT_TRUE(server.WaitServing()) << "server never answered: " << server.Output();
  const auto opened = std::chrono::steady_clock::now();
  zn_test::CallFlood flood(port, 4, "/rt_service.RtService/GetOsInfo");
  ASSERT_EQ(flood.Opened(), 4);
  EXPECT_TRUE(flood.WaitClosedByService(4, 150s)) << flood.ClosedByService();
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 50s);
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
}

struct ServeCase {
  const char* name;
  std::vector<std::string> extra_args;  // any first argument but -v/--version/-h/--help serves
  int signal;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServeAndStop : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeAndStop, AnswersEveryCallThenExitsZero) {
  const ServeCase& c = GetParam();
  const int port = rts_test::FreePort();
  ASSERT_GT(port, 0);
  rts_test::ConfigurePort(port);
  std::vector<std::string> argv{kServer};
  argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
  ServerProcess server(port, argv, "server.out");
  ASSERT_TRUE(server.WaitServing()) << "server never answered: " << server.Output();
  rt_service::RpcClient& client = server.client();
  const pid_t pid = server.pid();

  // The command-line client finds the server through ./rt_config.json.
  std::string out;
  EXPECT_EQ(rts_test::RunToEnd({kClient, "0"}, &out, "client.out"), 0) << out;
  for (const char* line : {"GetMemInfo total=", "GetUtilRate te=", "GetTaskCount count=0", "GetOsInfo mem_total=",
                           "GetModelListInfo models=0", "GetDevInfo sensors=14"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  }
  EXPECT_NE(rts_test::RunToEnd({kClient, "77"}, &out, "client.out"), 0) << out;  // no such device

  // Device memory is the die's: a block allocated here shows in the server.
  rt_service::RtsGetMemInfoRequest req;
  req.set_dev_id(0);
  rt_service::RtsGetMemInfoReply before, during, after;
  ASSERT_TRUE(client.GetMemInfo(req, before));
  void* phy = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 16u << 20, 0u), HX_DEVMEM_SUCCESS);
  ASSERT_TRUE(client.GetMemInfo(req, during));
  ASSERT_EQ(HXDevMemFree(phy, 0u), HX_DEVMEM_SUCCESS);
  ASSERT_TRUE(client.GetMemInfo(req, after));
  EXPECT_EQ(during.total(), before.total());
  EXPECT_LE(during.free() + (16u << 20), before.free());
  EXPECT_EQ(after.free(), before.free());

  EXPECT_EQ(server.StopWith(c.signal), 0) << server.Output();

  const auto logs = FilesWithPrefix("znrt_server_" + std::to_string(pid) + "_");
  EXPECT_FALSE(logs.empty()) << "no log file named with pid " << pid;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeAndStop,
                         ::testing::Values(ServeCase{"sigterm", {}, SIGTERM}, ServeCase{"sigint", {}, SIGINT},
                                           // A closed terminal ends it as a service manager does.
                                           ServeCase{"sighup", {}, SIGHUP}),
                         [](const ::testing::TestParamInfo<ServeCase>& info) { return info.param.name; });

#if defined(ZNO_EXECUTOR_PATH) && defined(ZNSS_PATH) && defined(ZN_EXAMPLES_DIR)
// The figure of an engine's utilisation file (80 bytes of time stamp, a
// blank, the figure, a line feed); negative while the file is missing.
double FileFigure(const std::string& name) {
  const std::string record = rts_test::ReadFile(zn::platform::MapPath("/dev/shm/" + name));
  if (record.size() < 83 || record[80] != ' ' || record.back() != '\n') return -1.0;
  return std::stod(record.substr(81));
}

// The row of znss's device table for device `dev` (its cells between '|').
std::vector<std::string> DeviceRow(const std::string& table, int dev) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    if (cells.size() > 3 && cells[1] == "Activate" && cells[2] == std::to_string(dev)) return cells;
  }
  return {};
}

// The engines sample runs in zno_executor while znrt_server serves in a
// process of its own: the server's GetUtilRate and znss's device page show
// the figures that the engines' files hold. With nothing running, before the
// run and once its files went unwritten for three sample periods, they read 0.
TEST(ZnrtServer, ServesTheUtilisationOfEnginesRunByAnotherProcess) {
  for (const char* name : {"tensor_engine.bin", "vector_engine.bin"}) {
    std::ofstream(name, std::ios::binary) << std::string(256, 'Z');  // the emulated engines' firmware images
  }
  ASSERT_EQ(zn::platform::MakeDirs("/dev/shm"), 0);
  const int port = rts_test::FreePort();
  ASSERT_GT(port, 0);
  rts_test::ConfigurePort(port);
  ServerProcess server(port, {kServer}, "server.out");
  ASSERT_TRUE(server.WaitServing()) << "server never answered: " << server.Output();
  auto rates = [&](int dev) {
    rt_service::RtsGetUtilRateRequest req;
    req.set_dev_id(dev);
    rt_service::RtsGetUtilRateReply reply;
    EXPECT_TRUE(server.client().GetUtilRate(req, reply)) << dev;
    return std::make_pair(reply.te_rate(), reply.ve_rate());
  };
  const std::vector<std::string> znss = {ZNSS_PATH, "-m", "device", "-i", "die=127.0.0.1", "-p",
                                         std::to_string(port)};
  const auto idle = std::make_pair(0.0, 0.0);
  EXPECT_EQ(rates(0), idle);
  EXPECT_EQ(rates(1), idle);
  std::string table;
  ASSERT_EQ(rts_test::RunToEnd(znss, &table, "znss.out"), 0) << table;
  const std::vector<std::string> idle_row = DeviceRow(table, 0);
  ASSERT_FALSE(idle_row.empty()) << table;

  // The columns of the engines' figures (in percent), from the header row.
  size_t te_col = 0, ve_col = 0;
  {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line) && te_col == 0;) {
      std::istringstream parts(line);
      size_t col = 0;
      for (std::string cell; std::getline(parts, cell, '|'); ++col) {
        if (cell.find("te%") != std::string::npos) te_col = col;
        if (cell.find("ve%") != std::string::npos) ve_col = col;
      }
    }
  }
  ASSERT_GT(te_col, 0u) << table;
  ASSERT_GT(ve_col, 0u) << table;
  ASSERT_LT(std::max(te_col, ve_col), idle_row.size()) << table;
  EXPECT_EQ(std::stod(idle_row[te_col]), 0.0) << table;
  EXPECT_EQ(std::stod(idle_row[ve_col]), 0.0) << table;

  const pid_t executor = rts_test::Spawn(
      {ZNO_EXECUTOR_PATH, "-m", "perf", "-r", std::string(ZN_EXAMPLES_DIR) + "/engines.zno", "-d", "0", "-s", "1"},
      "executor.out");
  ASSERT_GT(executor, 0);
  // A reading counts when the files were the same before and after it; each
  // sample period brings new figures. The deadline only bounds a failing test.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  bool served = false, shown = false;
  double te = -1, ve = -1;
  std::pair<double, double> reply{-1, -1};
  std::vector<std::string> row;
  int exit_code = -1;
  while (!(served && shown) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(executor, &status, WNOHANG) == executor) {
      exit_code = status;
      break;
    }
    te = FileFigure("util_te0");
    ve = FileFigure("util_ve0");
    const bool running = te > 0 && ve >= 0;
    if (running && !served) {
      reply = rates(0);
      served = FileFigure("util_te0") == te && FileFigure("util_ve0") == ve && reply == std::make_pair(te, ve);
    } else if (running) {
      ASSERT_EQ(rts_test::RunToEnd(znss, &table, "znss.out"), 0) << table;
      row = DeviceRow(table, 0);
      // znss shows percent with six decimals: the file's six significant digits.
      shown = FileFigure("util_te0") == te && FileFigure("util_ve0") == ve && row.size() > te_col &&
              row.size() > ve_col && std::fabs(std::stod(row[te_col]) - te * 100) < 1e-6 &&
              std::fabs(std::stod(row[ve_col]) - ve * 100) < 1e-6;
    }
    if (!(served && shown)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(exit_code, -1) << "the engines sample ended: " << rts_test::ReadFile("executor.out");
  EXPECT_TRUE(served) << "files te " << te << ", ve " << ve << "; GetUtilRate te " << reply.first << ", ve "
                      << reply.second;
  EXPECT_TRUE(shown) << "files te " << te << ", ve " << ve << "; znss:\n" << table;
  EXPECT_EQ(rates(1), idle) << "device 1 runs nothing";
  if (exit_code == -1) {
    ::kill(executor, SIGINT);
    EXPECT_EQ(rts_test::WaitExit(executor), 0) << rts_test::ReadFile("executor.out");
  }

  // The run ended: its files stay, and go stale three sample periods after
  // the last record.
  ASSERT_GE(FileFigure("util_te0"), 0.0);
  ASSERT_GE(FileFigure("util_ve0"), 0.0);
  std::pair<double, double> after{-1, -1};
  const auto stale_deadline = std::chrono::steady_clock::now() + 120s;
  while ((after = rates(0)) != idle && std::chrono::steady_clock::now() < stale_deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(after, idle);
  ASSERT_EQ(rts_test::RunToEnd(znss, &table, "znss.out"), 0) << table;
  row = DeviceRow(table, 0);
  ASSERT_GT(row.size(), std::max(te_col, ve_col)) << table;
  EXPECT_EQ(std::stod(row[te_col]), 0.0) << table;
  EXPECT_EQ(std::stod(row[ve_col]), 0.0) << table;
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
}
#endif

}  // namespace
