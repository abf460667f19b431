// The device-management service over real gRPC on loopback: the TCP probe,
// the manager's lists gathered from scripted runtime servers on 127.0.0.2 and
// 127.0.0.3 (and a real znrt_server on 127.0.0.4), polling, the asynchronous
// list service with the client functions, the information tables of a
// serving and of a monitoring manager, and zndms_daemon as a process (with
// heartbeat clients on the emulated host board, held ports, connections that
// make no call at a low descriptor limit, one local user's unfinished calls
// beside another user's clients, and its console view under a
// pseudo-terminal).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/rt_config.h"
#include "die_setup.h"
#include "dms.grpc.pb.h"
#include "dms/dms_client.h"
#include "dms/dms_manager.h"
#include "dms/dms_server.h"
#include "dms/info_tables.h"
#include "dms_test_util.h"
#include "rt_service/tcp_probe.h"
#include "zn_test/child_process.h"
#include "zn_test/heartbeat_client.h"
#include "zn_test/call_flood.h"
#include "zn_test/json_text.h"
#include "zn_test/regex_text.h"
#include "zn_test/loopback.h"
#include "zn_test/peer_client.h"
#include "zn_test/pty_terminal.h"
#include "zn_test/scripted_rt_server.h"
#include "zn_test/silent_connections.h"

namespace {

using namespace std::chrono_literals;
using namespace runtime::dms;
using Clock = std::chrono::steady_clock;
using dms_test::DeviceSpec;
using dms_test::MakeDevice;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times part occurs in text.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Polls until done() holds; false when it never does (the bound only keeps a
// broken service from hanging the test).
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Ports of one test: the dies' runtime servers, the list and heartbeat
// services, all on loopback.
struct Ports {
  int rt = zn_test::FreeLoopbackPort();
  int dms = zn_test::FreeLoopbackPort();
  int heartbeat = zn_test::FreeLoopbackPort();

  DMSSettings Settings() const {
    DMSSettings s;
    s.listen_address = "127.0.0.1";
    s.rt_server_port = std::to_string(rt);
    s.dms_server_port = std::to_string(dms);
    s.heartbeat_server_port = std::to_string(heartbeat);
    return s;
  }
  // The same settings in this process's configuration (the client functions
  // read them there) and in ./rt_config.json (for child processes).
  void Configure() const {
    auto& store = rt_service::RtConfigPaser::Instance();
    store.SetCfgVal<std::string>({"dms", "listen_address"}, "127.0.0.1");
    store.SetCfgVal<std::string>({"dms", "rt_server_port"}, std::to_string(rt));
    store.SetCfgVal<std::string>({"dms", "dms_server_port"}, std::to_string(dms));
    store.SetCfgVal<std::string>({"dms", "heartbeat_server_port"}, std::to_string(heartbeat));
    EditConfigFile([&](nlohmann::json& doc) {
      doc["dms"] = {{"listen_address", "127.0.0.1"},
                    {"rt_server_port", std::to_string(rt)},
                    {"dms_server_port", std::to_string(dms)},
                    {"heartbeat_server_port", std::to_string(heartbeat)}};
    });
  }
  static void EditConfigFile(const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in("rt_config.json");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json doc = zn_test::ParseJsonOrDiscarded(text.str());
    if (!doc.is_object()) doc = nlohmann::json::object();
    edit(doc);
    std::ofstream("rt_config.json", std::ios::trunc) << doc.dump(2);
  }
};

zn_test::ScriptedDevice Device(uint64_t total, uint64_t free, double te, double ve, uint32_t tasks) {
  return {total, free, te, ve, tasks};
}

// Die A on 127.0.0.2: devices 0 and 1, models on device 0 and on an index the
// die does not have, a repeated sensor name.
zn_test::RtScript DieA() {
  zn_test::RtScript s;
  s.devices[0] = Device(1000, 400, 0.25, 0.5, 3);
  s.devices[1] = Device(2000, 2000, 0.0, 0.125, 0);
  s.os_mem_total = 4096;
  s.os_mem_used = 1024;
  s.cpu_rate = 0.75;
  s.models = {{{"add", "add_b"}, 7, 10, 9, 30.5, 2, 1, 4, 0, 2}, {{"ghost"}, 8, 1, 1, 1, 1, 1, 1, 7, 1}};
  s.sensors = {{"temp", 40.0}, {"power", 12.5}, {"temp", 41.0}};
  return s;
}

// Die B on 127.0.0.3 (board 1, chip 5): device 2 on engine 0, device 3
// without an engine.
zn_test::RtScript DieB() {
  zn_test::RtScript s;
  s.devices[0] = Device(500, 100, 0.5, 0.5, 1);
  s.models = {{{"on_engine_1"}, 9, 0, 0, 0, 0, ~0ull, 0, 1, 1}};
  s.sensors = {{"volt", 0.85}};
  return s;
}

std::vector<ZNDevice> TwoDies() {
  return {MakeDevice({0, "127.0.0.2", 0, 0, 0, "AI1", 0, "SP0", 0, "CODEC0", true}),
          MakeDevice({1, "127.0.0.2", 0, 0, 1, "AI2", 1, "SP1"}),
          MakeDevice({2, "127.0.0.3", 1, 5, 0, "AI1"}),
          MakeDevice({3, "127.0.0.3", 1, 5, -1, "AI1"}),
          // Nothing listens on this die.
          MakeDevice({5, "127.0.0.5", 2, 0, 0, "AI1"})};
}

std::vector<std::string> Texts(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(runtime::log::detail::to_string(d));
  return out;
}

TEST(DmsProbe, RefusedSilentAndAccepting) {
  zn_test::SilentListener silent("127.0.0.1");
  ASSERT_GT(silent.port(), 0);
  zn_test::ScriptedRtServer accepting("127.0.0.2", 0);
  ASSERT_TRUE(accepting.Start());
  const zn_test::ClosedLoopbackPort closed;
  ASSERT_GT(closed.port(), 0);
  const std::string accepting_port = accepting.Address().substr(accepting.Address().rfind(':') + 1);
  struct Case {
    const char* what;
    std::string ip, port;
    bool reachable;
    double min_s, max_s;
  } cases[] = {
      {"refused at once", "127.0.0.1", std::to_string(closed.port()), false, 0.0, 0.5},
      {"silent for the second", "127.0.0.1", std::to_string(silent.port()), false, 0.9, 3.0},
      {"accepting", "127.0.0.2", accepting_port, true, 0.0, 0.5},
      {"no address text reaches this host", "not-an-ip", accepting_port, false, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    EXPECT_EQ(rt_service::ProbeTcp(c.ip, c.port), c.reachable);
    const double took = SecondsSince(start);
    EXPECT_GE(took, c.min_s);
    EXPECT_LT(took, c.max_s);
  }
}

class DmsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    die_a_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.2", ports_.rt, DieA());
    die_b_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.3", ports_.rt, DieB());
    ASSERT_TRUE(die_a_->Start());
    ASSERT_TRUE(die_b_->Start());
  }

  Ports ports_;
  std::unique_ptr<zn_test::ScriptedRtServer> die_a_, die_b_;
};

TEST_F(DmsManagerTest, ListsFromScriptedDies) {
  zn_test::RtScript b = DieB();
  b.failing = {"GetTaskCount"};  // memory and utilisation answer, the task count does not
  die_b_->SetScript(b);
  DMSManager manager(ports_.Settings(), &TwoDies);
  manager.UpdateServerStatus();

  const auto vesks = manager.GetVeskInfoList();
  ASSERT_EQ(vesks.size(), 5u);
  const bool expected_up[] = {true, true, true, true, false};
  for (size_t i = 0; i < vesks.size(); ++i) EXPECT_EQ(vesks[i].status, expected_up[i]) << vesks[i].dev_id;
  EXPECT_EQ(vesks[3].engine_id, -1);

  // Device 3 has no engine: no row. Device 2's die fails GetTaskCount only: a
  // down row with zeros. Device 5's die is down.
  EXPECT_EQ(Texts(manager.GetDeviceInfoList()),
            (std::vector<std::string>{
                "runtime::dms::DeviceInfo{\"dev_id\":0,\"zone_name\":\"AI1\",\"mem_inuse\":0x258,\"mem_total\":0x3e8,"
                "\"te_util_rate\":0.25,\"ve_util_rate\":0.5,\"task_count\":3,\"status\":true}",
                "runtime::dms::DeviceInfo{\"dev_id\":1,\"zone_name\":\"AI2\",\"mem_inuse\":0x0,\"mem_total\":0x7d0,"
                "\"te_util_rate\":0,\"ve_util_rate\":0.125,\"task_count\":0,\"status\":true}",
                "runtime::dms::DeviceInfo{\"dev_id\":2,\"zone_name\":\"AI1\",\"mem_inuse\":0x0,\"mem_total\":0x0,"
                "\"te_util_rate\":0,\"ve_util_rate\":0,\"task_count\":0,\"status\":false}",
                "runtime::dms::DeviceInfo{\"dev_id\":5,\"zone_name\":\"AI1\",\"mem_inuse\":0x0,\"mem_total\":0x0,"
                "\"te_util_rate\":0,\"ve_util_rate\":0,\"task_count\":0,\"status\":false}",
            }));
  EXPECT_GT(die_b_->Calls("GetUtilRate"), 0);
  EXPECT_EQ(die_b_->Calls("GetOsInfo"), 0);  // the chain stops at the failing call
  const auto devices = manager.GetDeviceInfoList();
  EXPECT_EQ(devices[0].os_total, 4096u);
  EXPECT_EQ(devices[0].os_use, 1024u);
  EXPECT_EQ(devices[0].cpu_util_rate, 0.75);
  EXPECT_EQ(devices[0].zone_id, 0);
  EXPECT_EQ(devices[1].zone_id, 1);

  // Sensors per up die in address order; the later value of a repeated name.
  const auto sensors = manager.GetSensorInfoList();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(runtime::log::detail::to_string(sensors[0]),
            "runtime::dms::SensorInfo{\"board_id\":0,\"chip_id\":0,\"ip\":\"127.0.0.2\","
            "\"sensor\":{\"power\": 12.5, \"temp\": 41}}");
  EXPECT_EQ(runtime::log::detail::to_string(sensors[1]),
            "runtime::dms::SensorInfo{\"board_id\":1,\"chip_id\":2,\"ip\":\"127.0.0.3\",\"sensor\":{\"volt\": 0.85}}");

  // Models on an index the die does not have are dropped.
  const auto models = manager.GetModelInfoList();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].model_name_list, (std::vector<std::string>{"add", "add_b"}));
  EXPECT_EQ(models[0].model_id, 7u);
  EXPECT_EQ(models[0].model_reuse, 2u);
  EXPECT_EQ(models[0].infer_request_count, 10u);
  EXPECT_EQ(models[0].infer_reply_count, 9u);
  EXPECT_EQ(models[0].fps, 30.5);
  EXPECT_EQ(models[0].avg_time, 2u);
  EXPECT_EQ(models[0].min_time, 1u);
  EXPECT_EQ(models[0].max_time, 4u);
  EXPECT_EQ(models[0].dev_id, 0u);

  // A die whose sensor or model call fails gives no record of that kind.
  zn_test::RtScript a = DieA();
  a.failing = {"GetDevInfo", "GetModelListInfo"};
  die_a_->SetScript(a);
  EXPECT_EQ(manager.GetSensorInfoList().size(), 1u);
  EXPECT_TRUE(manager.GetModelInfoList().empty());
}

// A die whose server accepts but answers late gives down rows after the
// deadline, not a blocked list.
TEST_F(DmsManagerTest, DeadlineGivesDownRows) {
  zn_test::RtScript a = DieA();
  a.delays["GetMemInfo"] = 10s;
  die_a_->SetScript(a);
  DMSManager manager(ports_.Settings(), [] {
    return std::vector<ZNDevice>{MakeDevice({0, "127.0.0.2", 0, 0, 0, "AI1"})};
  });
  manager.UpdateServerStatus();
  const auto start = Clock::now();
  const auto devices = manager.GetDeviceInfoList();
  const double took = SecondsSince(start);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].status);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 6.0);
}

// A stopped die turns all its devices down in the next pass, and up again in
// the pass after its restart; the other die is untouched.
TEST_F(DmsManagerTest, StoppedDieGoesDownAndComesBack) {
  DMSManager manager(ports_.Settings(), &TwoDies);
  auto statuses = [&] {
    std::vector<bool> s;
    for (const auto& v : manager.GetVeskInfoList()) s.push_back(v.status);
    return s;
  };
  manager.UpdateServerStatus();
  EXPECT_EQ(statuses(), (std::vector<bool>{true, true, true, true, false}));
  die_a_->Stop();
  manager.UpdateServerStatus();
  EXPECT_EQ(statuses(), (std::vector<bool>{false, false, true, true, false}));
  const auto devices = manager.GetDeviceInfoList();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_FALSE(devices[0].status);
  EXPECT_FALSE(devices[1].status);
  ASSERT_TRUE(die_a_->Start());
  manager.UpdateServerStatus();
  EXPECT_EQ(statuses(), (std::vector<bool>{true, true, true, true, false}));
  EXPECT_TRUE(manager.GetDeviceInfoList()[0].status);  // reached again through the same channel
}

// Runs a manager on a thread of its own; Shutdown and join at the end.
class RunningManager {
 public:
  RunningManager(const DMSSettings& settings, DeviceDiscovery discover)
      : manager_(settings, std::move(discover)), thread_([this] { manager_.Run(); }) {}
  ~RunningManager() { Stop(); }
  void Stop() {
    manager_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  DMSManager& manager() { return manager_; }

 private:
  DMSManager manager_;
  std::thread thread_;
};

std::unique_ptr<::dms::DMSService::Stub> ListStub(const Ports& ports) {
  return ::dms::DMSService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(ports.dms),
                                                        grpc::InsecureChannelCredentials()));
}

TEST_F(DmsManagerTest, ClientFunctionsReadTheServingManager) {
  ports_.Configure();
#ifdef ZNRT_SERVER_PATH
  // A real runtime server as a third die.
  Ports::EditConfigFile([&](nlohmann::json& doc) {
    doc["rt_service"]["server_address"] = "127.0.0.4:" + std::to_string(ports_.rt);
    doc["rt_service"]["infer_pool"] = 2;
  });
  zn_test::StartedProgram real(zn_test::SpawnProgram({ZNRT_SERVER_PATH}, "znrt_server.out"));
  ASSERT_GT(real.pid(), 0);
  const bool with_real = true;
#else
  zn_test::StartedProgram real(-1);
  const bool with_real = false;
#endif
  auto discover = [] {
    auto devices = TwoDies();
    devices.push_back(MakeDevice({6, "127.0.0.4", 3, 0, 0, "AI1"}));
    return devices;
  };
  RunningManager serving(ports_.Settings(), discover);
  ASSERT_TRUE(WaitFor([&] { return serving.manager().StartedThreadCount() == 3; }));
  EXPECT_TRUE(serving.manager().ServerRunning());

  // Once the poller has seen every die, the client functions show them.
  ASSERT_TRUE(WaitFor([&] {
    const auto vesks = GetVeskInfoList();
    return vesks.size() == 6 && vesks[0].status && vesks[2].status && vesks[5].status == with_real;
  })) << runtime::log::detail::to_string(GetVeskInfoList());
  const auto vesks = GetVeskInfoList();
  EXPECT_EQ(runtime::log::detail::to_string(vesks[0]),
            "runtime::dms::VeskInfo{\"dev_id\":0,\"engine_id\":0,\"chip_index\":0,\"board_index\":0,"
            "\"zone_list\":{SCPD: \"SP0\", AI: \"AI1\", CODEC: \"CODEC0\"},\"ip\":\"127.0.0.2\",\"status\":true}");
  EXPECT_TRUE(vesks[0].is_master);
  EXPECT_FALSE(vesks[4].status);

  const auto devices = GetDeviceInfoList();
  ASSERT_EQ(devices.size(), 5u);  // device 3 has no engine
  EXPECT_EQ(Texts(devices)[0], Texts(serving.manager().GetDeviceInfoList())[0]);
  EXPECT_EQ(devices[0].os_total, 0u);  // not on the wire
  EXPECT_FALSE(devices[3].status);     // 127.0.0.5
  EXPECT_EQ(devices[3].dev_id, 5);
  EXPECT_EQ(devices[4].dev_id, 6);
  EXPECT_EQ(devices[4].status, with_real);
  if (with_real) {
    EXPECT_GT(devices[4].mem_total, 0u);
    EXPECT_EQ(devices[4].zone_name, "AI1");
  }
  const auto sensors = GetSensorInfoList();
  ASSERT_EQ(sensors.size(), with_real ? 3u : 2u);
  EXPECT_EQ(sensors[1].chip_id, 2);
  if (with_real) {
    EXPECT_FALSE(sensors[2].sensor.empty());
  }
  EXPECT_TRUE(GetModelInfoList().empty());  // the wire carries no models

  // The program list answers OK and empty: nobody registered.
  {
    auto stub = ListStub(ports_);
    grpc::ClientContext context;
    ::dms::DMSGetProgramReply reply;
    EXPECT_TRUE(stub->GetProgramList(&context, ::dms::DMSGetProgramRequest(), &reply).ok());
    EXPECT_EQ(reply.program_info_size(), 0);
  }

  // A second manager with the same settings finds the service answering and
  // only polls.
  {
    RunningManager monitor(ports_.Settings(), discover);
    ASSERT_TRUE(WaitFor([&] { return monitor.manager().StartedThreadCount() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(monitor.manager().StartedThreadCount(), 1u);
    EXPECT_FALSE(monitor.manager().ServerRunning());
    ASSERT_TRUE(WaitFor([&] {
      const auto seen = monitor.manager().GetVeskInfoList();
      return seen.size() == 6 && seen[0].status;
    }));
  }

  serving.manager().Shutdown();
  serving.manager().Shutdown();  // returns at once
  serving.Stop();
  EXPECT_FALSE(zn_test::LoopbackAccepts(ports_.dms));
  EXPECT_FALSE(zn_test::LoopbackAccepts(ports_.heartbeat));
  EXPECT_TRUE(GetVeskInfoList().empty());  // nothing serves
  if (real.pid() > 0) {
    real.Signal(SIGTERM);
    EXPECT_EQ(real.WaitWithin(60000), 0);
  }
}

// One handling thread: two simultaneous GetDeviceList calls are answered one
// after the other, both complete.
TEST_F(DmsManagerTest, SimultaneousCallsAreAnsweredOneAfterTheOther) {
  zn_test::RtScript a = DieA();
  a.delays["GetMemInfo"] = 400ms;
  die_a_->SetScript(a);
  RunningManager serving(ports_.Settings(), [] {
    return std::vector<ZNDevice>{MakeDevice({0, "127.0.0.2", 0, 0, 0, "AI1"})};
  });
  ASSERT_TRUE(WaitFor([&] {
    const auto vesks = serving.manager().GetVeskInfoList();
    return vesks.size() == 1 && vesks[0].status;
  }));
  auto stub = ListStub(ports_);
  std::atomic<int> complete{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      ::dms::DMSGetDeviceReply reply;
      const grpc::Status status = stub->GetDeviceList(&context, ::dms::DMSGetDeviceRequest(), &reply);
      if (status.ok() && reply.device_info_size() == 1 && reply.device_info(0).status()) ++complete;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(complete.load(), 2);
  EXPECT_GE(SecondsSince(start), 0.79);  // two gatherings of 0.4 s each, not side by side
}

// The tables of a serving manager come from its own lists and never from the
// client functions; a manager that does not serve takes every table from the
// client functions, i.e. from the process that serves on the configured port.
TEST_F(DmsManagerTest, TablesOfTheServingAndOfAMonitoringManager) {
  // B serves where the client functions look: the device of die B.
  Ports configured;
  configured.rt = ports_.rt;
  configured.Configure();
  RunningManager b(configured.Settings(), [] {
    return std::vector<ZNDevice>{MakeDevice({7, "127.0.0.3", 1, 5, 0, "AI1"})};
  });
  // A serves on ports nobody configured: the devices of die A.
  auto die_a_devices = [] {
    return std::vector<ZNDevice>{MakeDevice({0, "127.0.0.2", 0, 0, 0, "AI1", 0, "SP0", 0, "CODEC0", true}),
                                 MakeDevice({1, "127.0.0.2", 0, 0, 1, "AI2", 1, "SP1"})};
  };
  RunningManager a(ports_.Settings(), die_a_devices);
  auto all_up = [](DMSManager& m, size_t n) {
    const auto vesks = m.GetVeskInfoList();
    if (vesks.size() != n) return false;
    for (const auto& v : vesks) {
      if (!v.status) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor([&] { return a.manager().ServerRunning() && b.manager().ServerRunning(); }));
  ASSERT_TRUE(WaitFor([&] { return all_up(a.manager(), 2) && all_up(b.manager(), 1); }));

  const Property tables[] = {Property::device, Property::vesk, Property::sensor, Property::model};
  for (const Property p : tables) {
    SCOPED_TRACE(runtime::log::detail::to_string(p));
    const std::string own = InfoTableText(p, ManagerLists(a.manager()));
    EXPECT_EQ(QueryDMSInfo(a.manager(), p), own);
    EXPECT_NE(own, InfoTableText(p, ClientLists()));
  }
  EXPECT_NE(QueryDMSInfo(a.manager(), Property::model).find("7:[\"add\", \"add_b\"]"), std::string::npos);

  // Tables built by several threads at once, while the service runs, are
  // those built one at a time.
  std::map<Property, std::string> one_at_a_time;
  for (const Property p : tables) one_at_a_time[p] = QueryDMSInfo(a.manager(), p);
  std::atomic<int> same{0};
  std::vector<std::thread> callers;
  for (int round = 0; round < 2; ++round) {
    for (const Property p : tables) {
      callers.emplace_back([&, p] { same += QueryDMSInfo(a.manager(), p) == one_at_a_time.at(p); });
    }
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(same.load(), 8);

  // C never serves; one poll fills its own lists with die A, yet its tables
  // show B's device.
  Ports other;
  other.rt = ports_.rt;
  DMSManager c(other.Settings(), die_a_devices);
  c.UpdateServerStatus();
  ASSERT_TRUE(all_up(c, 2));
  EXPECT_FALSE(c.ServerRunning());
  for (const Property p : tables) {
    SCOPED_TRACE(runtime::log::detail::to_string(p));
    EXPECT_EQ(QueryDMSInfo(c, p), InfoTableText(p, ClientLists()));
    EXPECT_NE(QueryDMSInfo(c, p), InfoTableText(p, ManagerLists(c)));
  }
  const std::string devices = QueryDMSInfo(c, Property::device);
  EXPECT_EQ(std::count(devices.begin(), devices.end(), '\n'), 3) << devices;  // title, header, device 7
  EXPECT_NE(devices.find("|   Activate|        7|"), std::string::npos) << devices;
  for (const Property p : {Property::vesk, Property::sensor}) {
    EXPECT_EQ(QueryDMSInfo(c, p), QueryDMSInfo(b.manager(), p));
  }
  // The list service carries no models.
  EXPECT_EQ(QueryDMSInfo(c, Property::model), "model infomation : \n\nNo information available");
}

TEST(DmsService, EmptyListsWhenNoDeviceIsFound) {
  Ports ports;
  ports.Configure();
  RunningManager serving(ports.Settings(), [] { return std::vector<ZNDevice>(); });
  ASSERT_TRUE(WaitFor([&] { return zn_test::LoopbackAccepts(ports.dms); }));
  auto stub = ListStub(ports);
  auto ok = [](const grpc::Status& s) { return s.ok(); };
  {
    grpc::ClientContext c;
    ::dms::DMSGetDeviceReply r;
    EXPECT_TRUE(ok(stub->GetDeviceList(&c, ::dms::DMSGetDeviceRequest(), &r)));
    EXPECT_EQ(r.device_info_size(), 0);
  }
  {
    grpc::ClientContext c;
    ::dms::DMSGetVeskReply r;
    EXPECT_TRUE(ok(stub->GetVeskList(&c, ::dms::DMSGetVeskRequest(), &r)));
    EXPECT_EQ(r.vesk_info_size(), 0);
  }
  {
    grpc::ClientContext c;
    ::dms::DMSGetSensorReply r;
    EXPECT_TRUE(ok(stub->GetSensorList(&c, ::dms::DMSGetSensorRequest(), &r)));
    EXPECT_EQ(r.sensor_info_size(), 0);
  }
  EXPECT_TRUE(serving.manager().GetModelInfoList().empty());
  serving.Stop();
  serving.Stop();
}

// A Shutdown before Run makes Run return at once, serving nothing.
TEST(DmsService, ShutdownBeforeRun) {
  Ports ports;
  DMSManager manager(ports.Settings(), [] { return std::vector<ZNDevice>(); });
  manager.Shutdown();
  const auto start = Clock::now();
  manager.Run();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(manager.StartedThreadCount(), 0u);
  EXPECT_FALSE(zn_test::LoopbackAccepts(ports.dms));
}

// A socket of "another program" on 127.0.0.1:port, listening or only bound
// (so that nothing answers there, but nobody else can listen); -1 on failure.
int HoldPort(int port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = zn_test::LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port of the service held by another program that is no copy of the
// service (one that listens on the list port but does not answer the list
// service included): Run starts no thread and returns at once, ServeError
// names the address, and neither service is left listening.
TEST(DmsService, HeldPortEndsRunWithItsName) {
  struct Case {
    const char* what;
    int Ports::*port;
    bool listening;
    const char* error;  // after the address
  } cases[] = {{"list port bound by another program", &Ports::dms, false, ": "},
               {"heartbeat port listened on by another program", &Ports::heartbeat, true, ": "},
               {"list port listened on by another program", &Ports::dms, true,
                " is held by a program that does not answer the device-management list service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ports ports;
    const int holder = HoldPort(ports.*c.port, c.listening);
    ASSERT_GE(holder, 0);
    DMSManager manager(ports.Settings(), [] { return std::vector<ZNDevice>(); });
    std::vector<std::string> notices;
    manager.SetNotice([&](const std::string& line) { notices.push_back(line); });
    manager.Run();
    EXPECT_EQ(manager.StartedThreadCount(), 0u);
    EXPECT_FALSE(manager.ServerRunning());
    EXPECT_TRUE(notices.empty());
    const std::string name = "127.0.0.1:" + std::to_string(ports.*c.port);
    const std::string expected = (c.listening && c.port == &Ports::dms ? "" : "cannot listen on ") + name + c.error;
    EXPECT_EQ(manager.ServeError().rfind(expected, 0), 0u) << manager.ServeError();
    ::close(holder);
    EXPECT_TRUE(zn_test::LoopbackPortBindable(ports.dms));
    EXPECT_TRUE(zn_test::LoopbackPortBindable(ports.heartbeat));
    manager.Shutdown();
  }
}

// ---- zndms_daemon ----

// Names of the threads of a process (cut to 15 characters by the kernel).
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = zn_test::ReadFile(dir + "/" + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  ::closedir(d);
  return names;
}

class ZndmsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated die: a PCIe product (id above 128) whose br0 is 127.0.0.2,
    // so the search finds its two devices on that address.
    zn_test::SetProduct(0x8b);
    zn_test::EditDie([](nlohmann::json& die) { die["interfaces"]["br0"] = "127.0.0.2"; });
    ports_.Configure();
    die_ = std::make_unique<zn_test::ScriptedRtServer>("127.0.0.2", ports_.rt, DieA());
    ASSERT_TRUE(die_->Start());
  }

  // Runs the daemon with the ports written as JSON numbers and the stream
  // cap max_streams, registers one client (then while_serving runs) and
  // stops it with SIGTERM; what it printed.
  std::string ServeOnce(int max_streams, const std::string& out_file,
                        const std::function<void()>& while_serving = [] {}) {
    Ports::EditConfigFile([&](nlohmann::json& doc) {
      doc["dms"] = {{"listen_address", "127.0.0.1"},
                    {"rt_server_port", ports_.rt},
                    {"dms_server_port", ports_.dms},
                    {"heartbeat_server_port", ports_.heartbeat},
                    {"heartbeat_max_streams", max_streams}};
    });
    ::unlink(out_file.c_str());
    zn_test::StartedProgram daemon(zn_test::SpawnProgram({ZNDMS_DAEMON_PATH}, out_file));
    EXPECT_GT(daemon.pid(), 0);
    if (daemon.pid() <= 0) return "";
    EXPECT_TRUE(WaitFor([&] { return zn_test::LoopbackAccepts(ports_.heartbeat); })) << zn_test::ReadFile(out_file);
    zn_test::HeartbeatClient client("127.0.0.1:" + std::to_string(ports_.heartbeat));
    EXPECT_FALSE(client.Register(out_file).empty());
    EXPECT_TRUE(client.Close().ok());
    while_serving();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitWithin(30000), 0);
    return zn_test::ReadFile(out_file);
  }

  Ports ports_;
  std::unique_ptr<zn_test::ScriptedRtServer> die_;
};

TEST_F(ZndmsDaemonTest, ServesAMonitorCopyAndEndsWithZeroOnSignals) {
  zn_test::StartedProgram serving(zn_test::SpawnProgram({ZNDMS_DAEMON_PATH}, "serving.out"));
  ASSERT_GT(serving.pid(), 0);
  ASSERT_TRUE(WaitFor([&] {
    const auto vesks = GetVeskInfoList();
    return vesks.size() == 2 && vesks[0].status && vesks[1].status;
  })) << zn_test::ReadFile("serving.out");
  const auto vesks = GetVeskInfoList();
  EXPECT_EQ(vesks[0].ip, "127.0.0.2");
  EXPECT_EQ(vesks[0].engine_id, 0);
  EXPECT_EQ(vesks[1].engine_id, 1);
  EXPECT_TRUE(vesks[0].is_master);
  const auto devices = GetDeviceInfoList();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].status);
  EXPECT_EQ(devices[0].mem_total, 1000u);

  // The second copy monitors: only the poller runs, and when the first copy
  // ends, nobody serves.
  zn_test::StartedProgram monitor(zn_test::SpawnProgram({ZNDMS_DAEMON_PATH}, "monitor.out"));
  ASSERT_GT(monitor.pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ThreadNames(monitor.pid()).count("UpdateServerSta") == 1; }));
  // It says so, once.
  const std::string notice = "zndms_daemon: another copy serves on 127.0.0.1:" + std::to_string(ports_.dms) +
                             ": this one only monitors\n";
  EXPECT_TRUE(WaitFor([&] { return zn_test::ReadFile("monitor.out").find(notice) != std::string::npos; }))
      << zn_test::ReadFile("monitor.out");
  EXPECT_GE(ThreadNames(serving.pid()).count("RpcServerRunnin"), 1u);
  EXPECT_EQ(ThreadNames(monitor.pid()).count("RpcServerRunnin"), 0u);
  EXPECT_EQ(ThreadNames(monitor.pid()).count("RpcServerHeartb"), 0u);
  serving.Signal(SIGTERM);
  EXPECT_EQ(serving.WaitWithin(60000), 0) << zn_test::ReadFile("serving.out");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(zn_test::LoopbackAccepts(ports_.dms));
  EXPECT_TRUE(monitor.Running());
  monitor.Signal(SIGINT);
  EXPECT_EQ(monitor.WaitWithin(60000), 0) << zn_test::ReadFile("monitor.out");
  EXPECT_EQ(Occurrences(zn_test::ReadFile("monitor.out"), "another copy serves"), 1u)
      << zn_test::ReadFile("monitor.out");
}

std::vector<::dms::DMSProgramInfo> ProgramList(const Ports& ports) {
  auto stub = ListStub(ports);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  ::dms::DMSGetProgramReply reply;
  if (!stub->GetProgramList(&context, ::dms::DMSGetProgramRequest(), &reply).ok()) return {};
  return {reply.program_info().begin(), reply.program_info().end()};
}

// Heartbeat clients of the daemon: registration, memory on the emulated host
// board, the program list, the release at the end of a stream (blocks back on
// the board, board descriptors closed), and SIGTERM ending a live stream with
// its last reply.
TEST_F(ZndmsDaemonTest, HeartbeatClientsHoldMemoryUntilTheirStreamEnds) {
  zn_test::StartedProgram daemon(zn_test::SpawnProgram({ZNDMS_DAEMON_PATH}, "serving.out"));
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_TRUE(WaitFor([&] {
    const auto vesks = GetVeskInfoList();
    return vesks.size() == 2 && vesks[0].status;
  })) << zn_test::ReadFile("serving.out");
  const auto vesks = GetVeskInfoList();
  ASSERT_EQ(vesks[0].board_index, 0);
  ASSERT_TRUE(vesks[0].zone_list.count(Zone::AI));
  const std::string pid = std::to_string(daemon.pid());
  const std::string target = "127.0.0.1:" + std::to_string(ports_.heartbeat);
  const int ai = static_cast<int>(Zone::AI);

  // A client that ends right after its uuid is never listed.
  {
    zn_test::HeartbeatClient early(target);
    early.Open();
    zn_test::HeartbeatClient::Reply first;
    ASSERT_TRUE(early.Read(&first));
    EXPECT_FALSE(first.message.connected());
    EXPECT_EQ(first.message.uuid().size(), 36u);
    EXPECT_TRUE(early.Close().ok());
    EXPECT_TRUE(ProgramList(ports_).empty());
  }

  zn_test::HeartbeatClient client(target), other(target);
  const std::string uuid = client.Register("holder");
  ASSERT_FALSE(uuid.empty());
  const std::string other_uuid = other.Register("other");
  ASSERT_FALSE(other_uuid.empty());
  EXPECT_EQ(dms_test::OpenNodeDescriptors(pid, "/dev/Q710x0"), 4);  // two devices each
  const auto a = client.Malloc(uuid, 4096, 0, ai);
  const auto b = client.Malloc(uuid, 8192, 0, ai);
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  auto programs = ProgramList(ports_);
  ASSERT_EQ(programs.size(), 2u);
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program_name());
    ASSERT_EQ(p.memory_info_size(), 2);
    const bool holder = p.uuid() == uuid;
    EXPECT_EQ(p.program_name(), holder ? "holder" : "other");
    EXPECT_EQ(p.memory_info(0).dev_id(), 0u);
    EXPECT_EQ(p.memory_info(0).mem_used(), holder ? 2u : 0u);
    EXPECT_EQ(p.memory_info(0).tatol_size(), holder ? 12288u : 0u);
    EXPECT_EQ(p.start_time(), p.lastest_time());
  }

  std::vector<zn_test::HeartbeatClient::Reply> rest;
  EXPECT_TRUE(client.Close(&rest).ok());
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.back().message.connected());
  programs = ProgramList(ports_);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].uuid(), other_uuid);
  EXPECT_EQ(dms_test::OpenNodeDescriptors(pid, "/dev/Q710x0"), 2);
  // Both blocks are back on the board: the other client's blocks of the
  // same sizes land where they were (blocks are placed from the zone's top).
  EXPECT_EQ(other.Malloc(other_uuid, 4096, 0, ai).address(), a.address());
  EXPECT_EQ(other.Malloc(other_uuid, 8192, 0, ai).address(), b.address());

  // SIGTERM: the live stream ends with its last reply and status OK, its
  // memory is released, and the daemon ends with 0.
  other.StartBeating(200ms);
  auto ended = std::async(std::launch::async, [&] {
    std::vector<zn_test::HeartbeatClient::Reply> last;
    const grpc::Status status = other.Finish(&last);
    return status.ok() && !last.empty() && last.back().message.connected();
  });
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(daemon.WaitWithin(60000), 0) << zn_test::ReadFile("serving.out");
  // Its blocks went back to the board before the daemon ended.
  znmem_host_board board{-1, -1};
  ASSERT_EQ(znmem_host_board_open(&board, 0), 0);
  uint64_t address = 0;
  EXPECT_EQ(znmem_host_malloc(&board, 4096, vesks[0].zone_list.at(Zone::AI).c_str(), &address, vesks[0].chip_index), 0);
  EXPECT_EQ(address, a.address());
  EXPECT_EQ(znmem_host_free(&board, address, vesks[0].chip_index), 0);
  EXPECT_EQ(znmem_host_board_free(&board, 0), 0);
}

// Lines of text that begin with prefix.
size_t LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
  return count;
}

// A port held by another program (the heartbeat port, or the list port by a
// program that does not answer the list service): the daemon ends with 1 and
// one line naming that port, its reason printed once, instead of running on
// without the services.
TEST_F(ZndmsDaemonTest, HeldPortEndsItWithOne) {
  const std::string heartbeat = "127.0.0.1:" + std::to_string(ports_.heartbeat);
  const std::string list = "127.0.0.1:" + std::to_string(ports_.dms);
  struct Case {
    int port;
    std::string line;
  } cases[] = {{ports_.heartbeat, "zndms_daemon: cannot listen on " + heartbeat + ": Address already in use"},
               {ports_.dms, "zndms_daemon: " + list +
                                " is held by a program that does not answer the device-management list service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int holder = HoldPort(c.port, true);
    ASSERT_GE(holder, 0);
    ::unlink("held.out");
    zn_test::StartedProgram daemon(zn_test::SpawnProgram({ZNDMS_DAEMON_PATH}, "held.out"));
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_EQ(daemon.WaitWithin(30000), 1) << zn_test::ReadFile("held.out");
    ::close(holder);
    const std::string out = zn_test::ReadFile("held.out");
    EXPECT_EQ(LinesStartingWith(out, c.line), 1u) << out;
    EXPECT_EQ(Occurrences(out, c.line.substr(std::string("zndms_daemon: ").size())), 1u) << out;
    EXPECT_FALSE(zn_test::LoopbackAccepts(c.port == ports_.dms ? ports_.heartbeat : ports_.dms));
  }
}

// The list service answers a call on a connection of its own within bound
// (the channel connects again as often as it needs meanwhile).
bool ListAnswersWithin(const Ports& ports, std::chrono::seconds bound) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = ::dms::DMSService::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ports.dms),
                                                                    grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + bound);
  context.set_wait_for_ready(true);
  ::dms::DMSGetVeskReply reply;
  return stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply).ok();
}

// A heartbeat client registers at target within bound, trying again while
// its connection is refused.
bool RegistersWithin(const std::string& target, std::chrono::seconds bound) {
  return WaitFor(
      [&] {
        zn_test::HeartbeatClient client(target);
        const bool registered = !client.Register("real").empty();
        return client.Close().ok() && registered;
      },
      bound);
}

// The daemon at a low descriptor limit, its list and heartbeat ports each
// flooded with more connections than it has descriptors that make no call (of
// either kind): it closes those past its cap at once instead of running out,
// and once they end both services answer again within seconds; while 120
// such connections are held on a port, its service answers a real client.
TEST_F(ZndmsDaemonTest, ConnectionsWithoutCallsNeverEndServing) {
  constexpr int kLimit = 256;
  zn_test::RaiseDescriptorLimit();
  zn_test::StartedProgram daemon(zn_test::SpawnProgramWithDescriptorLimit({ZNDMS_DAEMON_PATH}, "serving.out", kLimit));
  ASSERT_GT(daemon.pid(), 0);
  const std::string heartbeat = "127.0.0.1:" + std::to_string(ports_.heartbeat);
  auto both_answer = [&](std::chrono::seconds bound) {
    return ListAnswersWithin(ports_, bound) && RegistersWithin(heartbeat, bound);
  };
  ASSERT_TRUE(both_answer(30s)) << zn_test::ReadFile("serving.out");
  for (const int port : {ports_.dms, ports_.heartbeat}) {
    SCOPED_TRACE(port == ports_.dms ? "list port" : "heartbeat port");
    for (const zn_test::Silence kind : {zn_test::Silence::kNoPreface, zn_test::Silence::kAfterPreface}) {
      SCOPED_TRACE(zn_test::SilenceName(kind));
      {
        zn_test::SilentConnections flood(port, 2 * kLimit, kind);
        EXPECT_EQ(flood.Opened(), 2 * kLimit);
        EXPECT_TRUE(flood.WaitClosedByService(kLimit, 30s)) << flood.ClosedByService();
      }
      EXPECT_TRUE(both_answer(10s)) << zn_test::ReadFile("serving.out");
    }
    zn_test::SilentConnections quiet(port, 60, zn_test::Silence::kNoPreface);
    zn_test::SilentConnections talked(port, 60, zn_test::Silence::kAfterPreface);
    EXPECT_TRUE(port == ports_.dms ? ListAnswersWithin(ports_, 20s) : RegistersWithin(heartbeat, 20s));
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitWithin(30000), 0) << zn_test::ReadFile("serving.out");
}

// The daemon at a limit of 1024 descriptors. One local user's process first
// holds all the heartbeat streams it may (registered, then silent), then more
// connections than the daemon's
// cap on the list and the heartbeat ports together, each with a call opened
// and never finished (pings answered). The daemon keeps that user to its
// share of both, refuses its new ones at once with one log line each naming
// the user, and meanwhile a client of another local user is answered on the
// list port and registers on the heartbeat port every time it asks, each
// time on a new connection.
TEST_F(ZndmsDaemonTest, OneUsersUnfinishedCallsLeaveOtherUsersServed) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  constexpr int kLimit = 1024;
  constexpr int kStreamShare = DMSHeartbeatServer::OnePeerMayHold(DMSHeartbeatServer::kDefaultMaxStreams);
  constexpr int kFlood = 600;  // on each port
  // The share is half the cap, which is below three quarters of the limit.
  constexpr int kMostShare = kLimit * 3 / 8;
  zn_test::RaiseDescriptorLimit();
  zn_test::StartedProgram daemon(zn_test::SpawnProgramWithDescriptorLimit({ZNDMS_DAEMON_PATH}, "serving.out", kLimit));
  ASSERT_GT(daemon.pid(), 0);
  const std::string heartbeat = "127.0.0.1:" + std::to_string(ports_.heartbeat);
  const std::string list = "127.0.0.1:" + std::to_string(ports_.dms);
  ASSERT_TRUE(ListAnswersWithin(ports_, 30s) && RegistersWithin(heartbeat, 30s)) << zn_test::ReadFile("serving.out");
  const std::string me = "local user " + std::to_string(::geteuid());
  {
    std::vector<std::unique_ptr<zn_test::HeartbeatClient>> streams;
    for (int i = 0; i < kStreamShare; ++i) {
      streams.push_back(std::make_unique<zn_test::HeartbeatClient>(heartbeat));
      ASSERT_FALSE(streams.back()->Register("share").empty()) << i;
    }
    // A stream of the same user is refused, its share held.
    for (int i = 0; i < 3; ++i) {
      zn_test::HeartbeatClient client(heartbeat);
      client.Open(10s);
      zn_test::HeartbeatClient::Reply reply;
      EXPECT_FALSE(client.Read(&reply));
      EXPECT_EQ(client.Finish().error_message(),
                "Too many heartbeat streams of " + me + " (" + std::to_string(kStreamShare) + " open)");
    }
    zn_test::CallFlood lists(ports_.dms, kFlood, "/dms.DMSService/GetVeskList");
    zn_test::CallFlood mallocs(ports_.heartbeat, kFlood, "/dms.DMSHeartbeat/Malloc");
    ASSERT_EQ(lists.Opened() + mallocs.Opened(), 2 * kFlood);
    EXPECT_TRUE(WaitFor([&] { return lists.ClosedByService() + mallocs.ClosedByService() >= 2 * kFlood - kMostShare; }))
        << lists.ClosedByService() << " " << mallocs.ClosedByService();
    std::string out;
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "list", list, 5, &out), 0) << out;
    EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kOtherUser, "register", heartbeat, 5, &out), 0) << out;
    // The flood's calls are still open, the places of its share held.
    EXPECT_LT(lists.ClosedByService() + mallocs.ClosedByService(), 2 * kFlood - 100);
  }
  const std::string log = zn_test::ReadFile("serving.out");
  EXPECT_EQ(zn_test::CountOf(log, me + " holds its share"), 1) << log;
  EXPECT_EQ(zn_test::CountOf(log, "Too many heartbeat streams of " + me), 1) << log;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitWithin(30000), 0) << zn_test::ReadFile("serving.out");
}

// The list service's calls are all unary: a call whose request never comes
// holds its connection only until the connection's age (60 s, give or take
// gRPC's tenth) and its grace (20 s, as the list calls wait for each other)
// are over, when the daemon closes it.
TEST_F(ZndmsDaemonTest, ListCallsWithoutTheirRequestEndAtTheConnectionAge) {
  zn_test::StartedProgram daemon(zn_test::SpawnProgramWithDescriptorLimit({ZNDMS_DAEMON_PATH}, "serving.out", 1024));
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_TRUE(ListAnswersWithin(ports_, 30s)) << zn_test::ReadFile("serving.out");
  const auto opened = Clock::now();
  zn_test::CallFlood flood(ports_.dms, 4, "/dms.DMSService/GetVeskList");
  ASSERT_EQ(flood.Opened(), 4);
  EXPECT_TRUE(flood.WaitClosedByService(4, 150s)) << flood.ClosedByService();
  EXPECT_GE(SecondsSince(opened), 70.0);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitWithin(30000), 0) << zn_test::ReadFile("serving.out");
}

// Ports written as JSON numbers, as README shows them, are used as their
// texts would be, without a word about their type.
TEST_F(ZndmsDaemonTest, NumericPortsServeWithoutWarnings) {
  const std::string out = ServeOnce(8, "numbers.out", [] {
    EXPECT_TRUE(WaitFor([&] {
      const auto vesks = GetVeskInfoList();
      return vesks.size() == 2 && vesks[0].status;  // the dies' port too
    }));
  });
  EXPECT_EQ(out.find("type must be"), std::string::npos) << out;
  EXPECT_EQ(out.find("dms/"), std::string::npos) << out;
}

// The start-up line of a lowered stream cap; its figures: the streams, the
// places before, the descriptors of a stream beside its connection, the
// connection places after.
struct CapLine {
  int streams = -1, places = -1, beside = -1, connections = -1;
};
CapLine ReadCapLine(const std::string& out, int configured) {
  const zn_test::Regex line("dms/heartbeat_max_streams " + std::to_string(configured) +
                             " is more than the ([0-9]+) streams that the ([0-9]+) connection places of this "
                             "process's descriptors leave room for \\(each stream holds ([0-9]+) descriptors of its "
                             "own beside its connection\\): at most ([0-9]+) are served, and ([0-9]+) connection "
                             "places stay beside their descriptors");
  std::vector<std::string> m;
  CapLine c;
  if (!line.Search(out, &m)) return c;
  EXPECT_EQ(m[1], m[4]);
  c.streams = std::stoi(m[1]);
  c.places = std::stoi(m[2]);
  c.beside = std::stoi(m[3]);
  c.connections = std::stoi(m[5]);
  return c;
}

// A stream's connection never gives way, and its boards take descriptors
// beside it, so the daemon serves at most half its connection places as
// streams with their boards: a larger "dms/heartbeat_max_streams" (here the
// largest the settings take, above half of the most places any process
// has) is lowered at start-up with one line, the places are lowered by the
// streams' boards, and clients register.
TEST_F(ZndmsDaemonTest, StreamCapAboveThePlacesIsLowered) {
  const std::string out = ServeOnce(4096, "capped.out");
  const CapLine c = ReadCapLine(out, 4096);
  ASSERT_GT(c.streams, 0) << out;
  // The emulated die's two devices: a board each.
  EXPECT_EQ(c.beside, 2);
  EXPECT_EQ(c.streams, runtime::dms::DMSHeartbeatServer::StreamsWithin(c.places, c.beside));
  EXPECT_EQ(c.connections, c.places - c.streams * c.beside);
  EXPECT_LE(2 * c.streams, c.connections);
  EXPECT_EQ(zn_test::CountOf(out, "dms/heartbeat_max_streams"), 1) << out;
}

// At a small descriptor limit, with the stream cap above what fits (so
// lowered to it) and every stream registered by local users (each of its
// boards open), and every other connection place held by another user's
// silent connections: the daemon still opens its own files (its probe of
// the die's runtime server, its log) and answers a new local client within
// a second, every time it asks.
TEST_F(ZndmsDaemonTest, EveryStreamRegisteredAtASmallLimitStillServes) {
  if (!zn_test::CanActAsOtherUsers()) GTEST_SKIP() << zn_test::kNeedsRoot;
  zn_test::RaiseDescriptorLimit();
  for (const int limit : {128, 256}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ports_.Configure();
    Ports::EditConfigFile([&](nlohmann::json& doc) { doc["dms"]["heartbeat_max_streams"] = 4096; });
    const std::string out_file = "small" + std::to_string(limit) + ".out";
    zn_test::StartedProgram daemon(zn_test::SpawnProgramWithDescriptorLimit({ZNDMS_DAEMON_PATH}, out_file, limit));
    ASSERT_GT(daemon.pid(), 0);
    const std::string heartbeat = "127.0.0.1:" + std::to_string(ports_.heartbeat);
    const std::string list = "127.0.0.1:" + std::to_string(ports_.dms);
    ASSERT_TRUE(ListAnswersWithin(ports_, 30s)) << zn_test::ReadFile(out_file);
    const CapLine cap = ReadCapLine(zn_test::ReadFile(out_file), 4096);
    ASSERT_GT(cap.streams, 0) << zn_test::ReadFile(out_file);
    {
      // Every stream: users that take what they may, one after another,
      // until one is refused its first; they leave the place kept for root
      // (the daemon's user too), which root then takes.
      std::vector<std::unique_ptr<zn_test::HoldingPeer>> users;
      int streams = 0;
      for (int uid = 65300; uid < 65300 + cap.streams + 1; ++uid) {
        users.push_back(std::make_unique<zn_test::HoldingPeer>(PEER_CLIENT_PATH, uid, "hold", heartbeat,
                                                               DMSHeartbeatServer::kStreamRoom));
        if (users.back()->Opened() <= 0) break;
        streams += users.back()->Opened();
      }
      EXPECT_EQ(streams, cap.streams - 1);
      std::string refused;
      EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", heartbeat, 1, &refused), 1);
      EXPECT_EQ(refused, "call 0: 8 Too many heartbeat streams (" + std::to_string(cap.streams - 1) +
                             " open, 1 kept for root)\n");
      zn_test::HeartbeatClient root(heartbeat);
      EXPECT_FALSE(root.Register("root").empty());
      // Every other place: another user's silent connections, more than the places.
      zn_test::HoldingPeer silent(PEER_CLIENT_PATH, zn_test::kOtherUser, "silent", list, cap.connections);
      zn_test::HoldingPeer silent2(PEER_CLIENT_PATH, zn_test::kThirdUser, "silent", list, cap.connections);
      EXPECT_TRUE(WaitFor([&] { return silent.ClosedByService() + silent2.ClosedByService() > 0; }));
      // The probe of the die's runtime server opens a socket every second.
      std::this_thread::sleep_for(3s);
      std::string out;
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "list", list, 1, &out,
                                         zn_test::kAnswerMs),
                  0)
            << round << ": " << out;
      }
      // The die is still seen up (each probe a socket of the daemon's own),
      // and every stream is still there: the next one is past the cap.
      const auto vesks = GetVeskInfoList();
      ASSERT_EQ(vesks.size(), 2u);
      EXPECT_TRUE(vesks[0].status && vesks[1].status);
      EXPECT_EQ(zn_test::RunPeerClient(PEER_CLIENT_PATH, zn_test::kFourthUser, "register", heartbeat, 1, &out), 1);
      EXPECT_EQ(out, "call 0: 8 Too many heartbeat streams (" + std::to_string(cap.streams) + " open)\n");
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitWithin(30000), 0) << zn_test::ReadFile(out_file);
    const std::string log = zn_test::ReadFile(out_file);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
  }
}

TEST_F(ZndmsDaemonTest, HelpAndUnusableSettings) {
  const auto help = zn_test::RunProgram({ZNDMS_DAEMON_PATH, "--help"});
  EXPECT_TRUE(help.ExitedOk());
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  struct Case {
    const char* key;
    nlohmann::json value;
  } cases[] = {{"dms_server_port", "0"}, {"rt_server_port", "65536"}, {"heartbeat_server_port", "12x"},
               {"listen_address", "localhost"}, {"heartbeat_max_streams", 0}, {"heartbeat_max_streams", "64k"},
               {"heartbeat_server_port", 10094.5}, {"dms_server_port", true}, {"listen_address", 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ports_.Configure();
    Ports::EditConfigFile([&](nlohmann::json& doc) { doc["dms"][c.key] = c.value; });
    const auto run = zn_test::RunProgram({ZNDMS_DAEMON_PATH});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
    EXPECT_NE(run.err.find(std::string("\"dms/") + c.key + "\""), std::string::npos) << run.err;
  }
}

// The console view of a daemon in the terminal's foreground: the header with
// the list service's port, views switched by keys, ^C ends it with 0 and the
// terminal as it was.
TEST_F(ZndmsDaemonTest, ConsoleViewUnderAPseudoTerminal) {
  // Standard input comes with O_APPEND set: the key reader's non-blocking
  // reads must leave the flags as they found them.
  zn_test::PtyTerminal t({ZNDMS_DAEMON_PATH}, 40, zn_test::PtyTerminal::Mode::kCooked,
                         [] { ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_APPEND); });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("\x1b[2J\x1b[HDMS Server is listening on port " + std::to_string(ports_.dms) + " - "));
  const std::string rest =
      "\r\n---Press \x1b[31mp\x1b[0m or \x1b[31mn\x1b[0m to switch revious or next views\r\n"
      "* [1] device info    * [2] vesk info    * [3] sensor info    * [4] model info    \r\n"
      "device infomation : \r\n";
  ASSERT_TRUE(t.WaitFor(rest));
  // Only the time stands between the port and the rest of the header.
  ASSERT_EQ(t.seen().size(), 8 + rest.size()) << t.seen();
  EXPECT_TRUE(zn_test::RegexMatch(t.seen().substr(0, 8), R"(\d\d:\d\d:\d\d)")) << t.seen();

  // The printing and key threads are started and named around the first
  // frame: wait for both instead of looking once.
  EXPECT_TRUE(WaitFor([&] {
    const auto threads = ThreadNames(t.pid());
    return threads.count("PrintVeskInfo") == 1 && threads.count("GetKeyPressed") == 1;
  })) << "one printing and one key thread";

  // Titles of the frames drawn during a while, and at least during two
  // frames: a loaded machine may take longer than a period for one.
  auto titles = [&](std::chrono::milliseconds period) {
    static const zn_test::Regex title("(device|vesk|sensor|model) infomation : ");
    std::set<std::string> seen;
    std::string out;
    const auto start = Clock::now();
    do {
      out += t.Collect(100ms);
      seen.clear();
      size_t frames = 0;
      for (const auto& m : title.SearchAll(out)) {
        seen.insert(m[1]);
        ++frames;
      }
      if (Clock::now() - start >= period && frames >= 2) break;
    } while (Clock::now() - start < 30s);
    return seen;
  };
  t.Send("nnnnn");
  ASSERT_TRUE(t.WaitFor("model infomation : "));
  EXPECT_EQ(titles(std::chrono::milliseconds(1500)), std::set<std::string>{"model"});  // 4 stays 4
  t.Send("p");
  ASSERT_TRUE(t.WaitFor("sensor infomation : "));
  t.Send("05xN");  // ignored
  EXPECT_EQ(titles(std::chrono::milliseconds(2500)), std::set<std::string>{"sensor"});
  for (const auto& [key, view] : std::vector<std::pair<std::string, std::string>>{
           {"2", "vesk"}, {"4", "model"}, {"1", "device"}, {"3", "sensor"}}) {
    t.Send(key);
    ASSERT_TRUE(t.WaitFor(view + " infomation : ")) << key;
  }

  // The key reader never changes standard input's flags (the open file is
  // standard error's too, where the frames go).
  int kept = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string info = zn_test::ReadFile("/proc/" + std::to_string(t.pid()) + "/fdinfo/0");
    std::vector<std::string> m;
    ASSERT_TRUE(zn_test::RegexSearch(info, R"(flags:\s*([0-7]+))", &m)) << info;
    const long flags = std::stol(m[1], nullptr, 8);
    EXPECT_TRUE(flags & O_APPEND) << info;
    if (!(flags & O_NONBLOCK)) ++kept;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(kept, 5);

  t.Send("\x03");  // ^C: SIGINT to the foreground group
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.Restored());
}

// A frame that cannot be written (standard error a pipe that nobody reads)
// is dropped; the view and the daemon go on.
TEST_F(ZndmsDaemonTest, FramesToAClosedPipeEndNothing) {
  zn_test::PtyTerminal t({ZNDMS_DAEMON_PATH}, 40, zn_test::PtyTerminal::Mode::kCooked, [] {
    ::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (::pipe(fds) != 0) _exit(126);
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(WaitFor([&] { return ThreadNames(t.pid()).count("PrintVeskInfo") == 1; }));
  std::this_thread::sleep_for(2500ms);  // frames were tried
  EXPECT_EQ(ThreadNames(t.pid()).count("PrintVeskInfo"), 1u);
  t.Send("\x03");
  EXPECT_EQ(t.Wait(), 0);
}

// With the console's log level at debug the log lines are the view: no frame
// is drawn, the model list is gathered once a second.
TEST_F(ZndmsDaemonTest, ConsoleAtDebugLevelDrawsNothing) {
  Ports::EditConfigFile([](nlohmann::json& doc) { doc["rt_basic"]["logger"]["console"]["level"] = 1; });
  zn_test::PtyTerminal t({ZNDMS_DAEMON_PATH}, 40, zn_test::PtyTerminal::Mode::kCooked);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("Model info : "));
  const std::string out = t.Collect(3500ms);
  EXPECT_EQ(out.find("DMS Server is listening"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  size_t models = 0;
  for (size_t at = out.find("Model info : "); at != std::string::npos; at = out.find("Model info : ", at + 1)) {
    ++models;
  }
  EXPECT_GE(models, 2u);
  EXPECT_LE(models, 5u);
  ::kill(t.pid(), SIGINT);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.Restored());
}

}  // namespace
