// The status console's server clients, queries and page tables against
// scripted runtime servers on 127.0.0.2 and 127.0.0.3 (real gRPC).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "config.h"
#include "console.h"
#include "rpc_client.h"
#include "zn_test/loopback.h"
#include "zn_test/scripted_rt_server.h"

namespace {

using znss::Config;

// Splits on newlines and drops them. A final newline adds no empty element, so the size of the
// result is the number of printed lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each device entry opens with total and then free memory, so used memory is derived: device 0 has
// 4 GiB total and 3 GiB free, which the tests expect back as 1 GiB used. Device 1 is entirely free
// and must show 0 used.
zn_test::RtScript TwoDevices() {
  zn_test::RtScript s;
  s.devices[0] = {uint64_t{4} << 30, uint64_t{3} << 30, 0.25, 0.5, 3};
  s.devices[1] = {uint64_t{2} << 30, uint64_t{2} << 30, 0.0, 0.125, 0};
  s.os_mem_total = uint64_t{8} << 30;
  s.os_mem_used = uint64_t{1} << 30;
  s.cpu_rate = 0.75;
  return s;
}

// Shares one port number and the process-wide Config among all dies of a test. A test first starts
// its fake dies, if it needs them at that point, then calls Servers, and only then builds an
// RpcClient or Console, because a new client already holds a handle for each configured address.
class ZnssQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dies listen on 127.0.0.2 and 127.0.0.3 at the port this test holds
    // on 127.0.0.1, which no other process can take meanwhile.
    port_ = held_.port();
    ASSERT_GT(port_, 0);
    Config& c = Config::get();
    // Config is a singleton, so it is reset here to keep one test's servers or device set from
    // leaking into the next. Port and device set are assigned before init, which with an empty
    // path fills in the built-in pages and leaves such values alone.
    c = Config();
    c.port = std::to_string(port_);
    c.device_set = {0, 1};
    ASSERT_TRUE(c.init(""));
  }
  // Replaces the whole map, from display name to address; nothing is merged with an earlier call.
  void Servers(std::unordered_map<std::string, std::string> servers) { Config::get().ip_maps = std::move(servers); }
  zn_test::ClosedLoopbackPort held_;
  int port_ = 0;
};

TEST_F(ZnssQuery, UnreachableServerGivesDownRows) {
  Servers({{"znrt", "127.0.0.2"}});
  znss::RpcClient client;
  const auto devices = client.get_device_info();
  ASSERT_EQ(devices.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(devices[i].status);
    EXPECT_EQ(devices[i].name, "znrt");
    EXPECT_EQ(devices[i].device_id, i);
    EXPECT_EQ(devices[i].ai_total, 0u);
  }
  // The zone needs no reply from the server, and its number runs against the index: device 0 is
  // AI2, device 1 is AI1.
  EXPECT_EQ(devices[0].zone, "AI2");
  EXPECT_EQ(devices[1].zone, "AI1");
  // Only devices get placeholder rows for a server that is down; models and sensors simply yield
  // nothing.
  EXPECT_TRUE(client.get_model_info().empty());
  EXPECT_TRUE(client.get_sensor_info().empty());
  EXPECT_EQ(client.AnsweredQueries(), 0u);
}

TEST_F(ZnssQuery, DevicesModelsAndSensors) {
  auto a = TwoDevices();
  // The last two numbers of a model are its device index and its reuse count, so "lost" sits on
  // index 5.
  a.models = {{{"net"}, 11, 10, 8, 2.0, 5, 1, 9, 0, 3},
              {{"other", "alias"}, 12, 4, 6, -1.0, 1, 1, 1, 1, 1},
              {{"lost"}, 13, 100, 100, 50.0, 1, 1, 1, 5, 1}};
  // AI0 is reported twice on purpose: the later reading, 41.5, must replace 40.0.
  a.sensors = {{"AI0", 40.0}, {"AI0", 41.5}, {"SP0", 3.0}};
  auto b = TwoDevices();
  // The memory, utilization and task count calls still work on die b, so its device 0 counts as
  // answered even without OS figures.
  b.failing = {"GetOsInfo", "GetModelListInfo", "GetDevInfo"};
  b.devices.erase(1);  // device 1 of die b answers NOT_FOUND
  zn_test::ScriptedRtServer die_a("127.0.0.2", port_, a);
  zn_test::ScriptedRtServer die_b("127.0.0.3", port_, b);
  ASSERT_TRUE(die_a.Start());
  ASSERT_TRUE(die_b.Start());
  Servers({{"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  znss::RpcClient client;

  const auto devices = client.get_device_info();
  // Two servers times two devices: a failed device keeps its place in the result, so indices 0 and
  // 1 belong to die a, 2 and 3 to die b.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_TRUE(devices[0].status);
  EXPECT_EQ(devices[0].ip, "127.0.0.2");
  EXPECT_EQ(devices[0].ai_total, uint64_t{4} << 30);
  EXPECT_EQ(devices[0].ai_used, uint64_t{1} << 30);
  EXPECT_EQ(devices[0].task_count, 3u);
  EXPECT_DOUBLE_EQ(devices[0].ve_util, 0.5);
  EXPECT_EQ(devices[0].os_total, uint64_t{8} << 30);
  EXPECT_DOUBLE_EQ(devices[0].cpu_util, 0.75);
  // A failed GetOsInfo alone reads as zeros.
  EXPECT_EQ(devices[2].ip, "127.0.0.3");
  EXPECT_TRUE(devices[2].status);
  EXPECT_EQ(devices[2].ai_total, uint64_t{4} << 30);
  EXPECT_EQ(devices[2].os_total, 0u);
  EXPECT_EQ(devices[2].cpu_util, 0.0);
  // A failed device call gives a replacement record, which no view shows.
  EXPECT_FALSE(devices[3].status);
  EXPECT_EQ(devices[3].device_id, -1);
  EXPECT_EQ(devices[3].name, "");
  // The size of one column is the number of rows. Index -1 is not in device_set, so four records
  // leave three rows.
  EXPECT_EQ(znss::format_to_records(devices).at(znss::status).size(), 3u);
  // Three devices answered; the NOT_FOUND reply got no status.
  EXPECT_EQ(client.AnsweredQueries(), 3u);

  // Only die a answers the model list; the model on index 5 is not its device.
  const auto models = client.get_model_info();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].model_name_list, (std::vector<std::string>{"net"}));
  EXPECT_EQ(models[1].device_id, 1u);
  EXPECT_EQ(models[1].model_reuse, 1u);
  EXPECT_EQ(models[1].name, "a");
  // The count runs on over the client's life: three device answers plus die a's model list. Die
  // b's failed call adds nothing.
  EXPECT_EQ(client.AnsweredQueries(), 4u);

  const auto sensors = client.get_sensor_info();
  ASSERT_EQ(sensors.size(), 1u);
  EXPECT_EQ(sensors[0].sensor, (std::map<std::string, double>{{"AI0", 41.5}, {"SP0", 3.0}}));
  EXPECT_EQ(client.AnsweredQueries(), 5u);
}

// A connected server that answers too late gives replacement records with index -1, unlike an
// unreachable one, whose Down rows keep their index.
TEST_F(ZnssQuery, ReplyPastTheDeadlineFails) {
  auto s = TwoDevices();
  s.delays["GetMemInfo"] = std::chrono::milliseconds(4000);
  zn_test::ScriptedRtServer die("127.0.0.2", port_, s);
  ASSERT_TRUE(die.Start());
  Servers({{"a", "127.0.0.2"}});
  znss::RpcClient client;
  const auto start = std::chrono::steady_clock::now();
  auto devices = client.get_device_info();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device_id, -1);
  EXPECT_EQ(devices[1].device_id, -1);
  // Two devices asked one after the other, each waiting out the 3 s deadline, take about 6 s; the
  // bound leaves 100 ms for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5900));
  EXPECT_EQ(client.AnsweredQueries(), 0u);
  die.Stop();
}

TEST_F(ZnssQuery, DownServerGetsAFreshHandleUntilItAnswers) {
  Servers({{"a", "127.0.0.2"}});
  znss::RpcClient client;
  // Handles are keyed by address, not by the display name "a".
  const auto first = client.Handles().at("127.0.0.2");
  EXPECT_FALSE(first->connected);
  // With nothing listening yet, an update must swap the unconnected handle for a new one.
  client.updateDeviceInfo();
  const auto second = client.Handles().at("127.0.0.2");
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->connected);

  zn_test::ScriptedRtServer die("127.0.0.2", port_, TwoDevices());
  ASSERT_TRUE(die.Start());
  client.updateDeviceInfo();
  const auto kept = client.Handles().at("127.0.0.2");
  EXPECT_TRUE(kept->connected);
  client.updateDeviceInfo();
  // Once connected, the same handle must survive further updates and still carry queries, as the
  // next line checks.
  EXPECT_EQ(client.Handles().at("127.0.0.2"), kept);
  EXPECT_EQ(client.get_device_info()[0].ai_total, uint64_t{4} << 30);
}

TEST_F(ZnssQuery, PageTables) {
  auto s = TwoDevices();
  s.sensors = {{"AI0", 40.0}};
  zn_test::ScriptedRtServer die("127.0.0.2", port_, s);
  ASSERT_TRUE(die.Start());
  Servers({{"a", "127.0.0.2"}});
  znss::Console console;
  // This reference points into the singleton, so the test may change other members of Config below
  // but must not reassign its pages.
  const auto& pages = Config::get().pages;

  // The built-in device page: title, a header of ten columns, the rows from
  // the last device to the first.
  auto lines = Lines(console.showDetail("device", pages.at("device"), false));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "device info :");
  EXPECT_EQ(lines[1].find("|   status   |  device |  zone |"), 0u) << lines[1];
  std::vector<std::string> headers;
  for (const auto& f : pages.at("device")) {
    // Looks for each configured name between spaces anywhere in the header, so this loop proves
    // presence, not column order.
    const auto at = lines[1].find(" " + f.name + " ");
    ASSERT_NE(at, std::string::npos) << f.name;
    headers.push_back(f.name);
  }
  EXPECT_EQ(headers.size(), 10u);
  // Device 1 comes first. Its 2 GiB are all free, hence 0MiB of 2048MiB.
  EXPECT_EQ(lines[2].find("|   Activate |       1 |   AI1 |      0MiB/2048MiB |"), 0u) << lines[2];
  EXPECT_NE(lines[3].find("1024MiB/4096MiB "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("|       0 |   AI2 |"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("a/127.0.0.2/" + std::to_string(port_) + " "), std::string::npos) << lines[3];
  // The CPU rate 0.75 is shown as a percentage with six decimals.
  EXPECT_NE(lines[3].find("75.000000"), std::string::npos) << lines[3];

  // Device and sensor slots on one page: two blocks, device first, with NULL
  // for the slots the block's table lacks.
  const std::vector<znss::Fields> mixed = {{"dev", {znss::device_id}}, {"ai", {znss::ai0}}, {"none", {}}};
  lines = Lines(console.showDetail("mixed", mixed, false));
  // One title, then a header and two rows for the devices, then a header and one row for the
  // sensors: 1 + 3 + 2 = 6.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "|  dev |  ai |  none ");
  // A slot from the other family prints NULL, while a column with no slots at all stays blank.
  EXPECT_EQ(lines[2], "|    1 | NULL |       ");
  EXPECT_EQ(lines[3], "|    0 | NULL |       ");
  // The header is printed again for each block because column widths follow that block's cells:
  // "ai" is wider here to fit 40.000.
  EXPECT_EQ(lines[4], "|  dev |    ai    |  none ");
  EXPECT_EQ(lines[5], "| NULL |   40.000 |       ");

  // Common slots alone ask nothing; a table without rows says so.
  EXPECT_EQ(console.showDetail("t", {{"n", {znss::name, znss::status}}}, false), "t info :\n");
  // The die has no device 7, so no row survives. Unlike the page of common slots above, this one
  // did query a server, and it prints the notice under its title.
  Config::get().device_set = {7};
  EXPECT_EQ(console.showDetail("device", pages.at("device"), false), "device info :\nNo information available\n");
}

}  // namespace
