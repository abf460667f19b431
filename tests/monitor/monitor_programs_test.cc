// znsmi and zninfo as programs on the emulated die; zninfo against Debian's
// mosquitto on loopback with the host peer (znInfo in host mode) in this
// process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "monitor_fixtures.h"
#include "platform/platform.h"
#include "programs.h"
#include "znexporter/board_helpers.h"
#include "znexporter/zn_client.h"
#include "znexporter/zninfo.h"
#include "znmem.h"

namespace {

using monitor_test::Child;
using monitor_test::Count;
using monitor_test::WaitFor;

std::string Line(char ch, int len) { return "+" + std::string(static_cast<size_t>(len - 2), ch) + "+\n"; }

// ---- znsmi ----

TEST(Znsmi, ReportOnAFixtureDie) {
  zn_test::EditDie([](nlohmann::json& die) {
    die["zones"] = {{{"name", "AI1"}, {"phy_addr", "0x100000000"}, {"size", "0x20000000"}},
                    {{"name", "SP0"}, {"phy_addr", "0x180000000"}, {"size", "0x10000000"}}};
    die["hwmon"] = {{{"name", "asr_temp_sensor"}, {"files", monitor_test::OnChipFiles(40)}}};
    die["time_scale"] = 100;
  });
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t phy = 0;
  ASSERT_EQ(znmem_block_alloc(res, 412ull << 20, "AI1", &phy), 0);
  // The driver reports this process; the die's process table knows it as 4242.
  monitor_test::AddProcEntry(4242, "NStgid:\t4242\t" + std::to_string(getpid()),
                             std::string("/usr/bin/infer\0-m\0", 18));

  Child smi({ZN_ZNSMI}, "znsmi");
  ASSERT_EQ(smi.Wait(), 0) << smi.err();
  const std::string golden =
      "version: znsmi v2.4.2.\n" + Line('-', 41) + "| Board |  CPU0 |  CPU1 |  CPU2 |   AI0 |\n" + Line('=', 41) +
      "|   0.0 |  41.0 |  42.0 |  43.0 |  44.0 |\n" + Line('-', 41) + "|   SP0 |  DDR0 |  DDR1 |  DDR2 |   AI1 | \n" +
      Line('=', 41) + "|  47.0 |  46.0 |  48.0 |  49.0 |  45.0 |\n" + Line('-', 41) + Line('-', 41) +
      "| Zone_ID | ZoneName |     Memory-Usage |\n" + Line('=', 41) + "|       0 |      AI1 |    412MiB/512MiB |\n" +
      "|       1 |      SP0 |      0MiB/256MiB |\n" + Line('-', 41) + Line('-', 64) +
      "| PID        | Process                          | Memory Usage |\n" + Line('=', 64) +
      "| 4242       | /usr/bin/infer                   |       412MiB |\n" + Line('-', 64);
  EXPECT_EQ(smi.out(), golden);
  znmem_block_free(res, phy);
  znmem_resource_free(res);
}

TEST(Znsmi, OptionsDecideWhetherAReportIsMade) {
  monitor_test::SetTimeScale(100);
  struct Case {
    std::vector<std::string> args;
    bool report;
  };
  const std::vector<Case> cases = {
      {{}, true}, {{"-v"}, true}, {{"-s"}, true}, {{"-l"}, true},
      {{"-f"}, false}, {{"-r"}, false}, {{"-U", "2"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZN_ZNSMI};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child smi(argv, "znsmi");
    EXPECT_EQ(smi.Wait(), 0);
    const std::string out = smi.out();
    EXPECT_EQ(Count(out, "version: znsmi v2.4.2.\n"), c.report ? 1u : 0u) << argv.size();
    EXPECT_EQ(out.find("Zone_ID") != std::string::npos, c.report);
  }
  Child version({ZN_ZNSMI, "--version"}, "version");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.out(), "version: znsmi v2.4.2.\n");
  Child bad({ZN_ZNSMI, "-x"}, "bad");
  EXPECT_NE(bad.Wait(), 0);
  EXPECT_NE(bad.err().find("invalid option"), std::string::npos);
  Child positional({ZN_ZNSMI, "extra"}, "positional");
  EXPECT_NE(positional.Wait(), 0);
  EXPECT_NE(positional.out().find("state->arg_num: 0\n"), std::string::npos);
}

TEST(Znsmi, RefreshingReportsEndWithZeroOnSigint) {
  monitor_test::SetTimeScale(100);
  Child smi({ZN_ZNSMI, "-l", "-p"}, "znsmi");
  ASSERT_TRUE(WaitFor([&] { return Count(smi.out(), "version: ") >= 3; }));
  smi.Signal(SIGINT);
  EXPECT_EQ(smi.Wait(), 0);
  size_t clears = 0;
  for (const auto& cmd : zn::platform::RecordedCommands()) clears += cmd == std::vector<std::string>{"clear"};
  EXPECT_GE(clears, 2u);  // one per refreshed report, run without a shell
}

// ---- zninfo without a broker ----

void DieAt(const nlohmann::json& interfaces, double time_scale) {
  zn_test::EditDie([&](nlohmann::json& die) {
    die["interfaces"] = interfaces;
    die["time_scale"] = time_scale;
  });
}

void WriteSettings(const std::string& text, mode_t mode = 0600) {
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/etc"), 0);
  const std::string path = zn::platform::MapPath(kBrokerSettingsPath);
  ::unlink(path.c_str());
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Zninfo, EndsWhenTheHostOrBrokerCannotBeFound) {
  DieAt({{"lo", "127.0.0.1"}}, 100);
  Child no_br0({ZN_ZNINFO}, "no_br0");
  EXPECT_EQ(no_br0.Wait(), 255);
  EXPECT_EQ(Count(no_br0.out(), "ioctl SIOCGIFADDR failed \r"), 10u);

  DieAt({{"br0", "127.0.0.2"}}, 100);
  const zn_test::ClosedLoopbackPort closed;  // no broker there, nor anyone else's listener
  const int port = closed.port();
  ASSERT_GT(port, 0);
  WriteSettings("port = " + std::to_string(port) + "\n");
  Child no_broker({ZN_ZNINFO}, "no_broker");
  EXPECT_EQ(no_broker.Wait(), 1);
  EXPECT_NE(no_broker.out().find("host ip=127.0.0.1 \r\n"), std::string::npos);
  // It says what it waits for before the first try.
  EXPECT_NE(no_broker.out().find("zninfo: waiting for the MQTT broker at 127.0.0.1:" + std::to_string(port) + " ("),
            std::string::npos)
      << no_broker.out();
  EXPECT_EQ(no_broker.err(), "cannot connect to MQTT broker 127.0.0.1:" + std::to_string(port) + "\n");

  WriteSettings("port = 1883\nuser = die\npassword = pw-not-shown\n", 0644);
  Child loose({ZN_ZNINFO}, "loose");
  EXPECT_EQ(loose.Wait(), 1);
  EXPECT_NE(loose.err().find(kBrokerSettingsPath), std::string::npos);
  EXPECT_EQ((loose.out() + loose.err()).find("pw-not-shown"), std::string::npos);

  Child help({ZN_ZNINFO, "--help"}, "help");
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.out().find("Usage: zninfo"), std::string::npos);
}

// A settings file that is no regular file is refused at once with its name:
// a FIFO of the owner-only mode (which nobody writes: a reader that opened it
// plainly would wait until killed), a folder, a link.
TEST(Zninfo, ASettingsFileThatIsNoFileIsRefusedAtOnce) {
  DieAt({{"br0", "127.0.0.2"}}, 100);
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/etc"), 0);
  const std::string path = zn::platform::MapPath(kBrokerSettingsPath);
  std::ofstream("linked_settings") << "port = 2000\n";
  ASSERT_EQ(::chmod("linked_settings", 0600), 0);
  const std::string linked = std::filesystem::current_path().string() + "/linked_settings";
  const struct {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(path.c_str(), 0600); }},
      {"folder", [&] { return ::mkdir(path.c_str(), 0700); }},
      {"link", [&] { return ::symlink(linked.c_str(), path.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    ASSERT_EQ(c.make(), 0);
    Child zninfo({ZN_ZNINFO}, c.what);
    // At once: well within the deadline on a loaded machine.
    EXPECT_EQ(zninfo.Wait(std::chrono::seconds(10)), 1) << zninfo.out() << zninfo.err();
    EXPECT_NE(zninfo.err().find(std::string("zninfo: ") + kBrokerSettingsPath + ": "), std::string::npos)
        << zninfo.err();
    EXPECT_EQ(zninfo.out().find("waiting for the MQTT broker"), std::string::npos) << zninfo.out();
  }
  std::filesystem::remove_all(path);
}

// ---- zninfo against the broker ----

// A client of this process: the host peer or a watcher of every topic.
struct Peer {
  znClient client;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // topic, payload

  Peer(const char* id, const std::string& user, const std::string& password, int port) : client(id) {
    BrokerSettings s;
    s.port = port;
    s.user = user;
    s.password = password;
    client.set_broker(s);
  }
  bool Connect() {
    std::string host = "127.0.0.1";
    if (client.connect_in(host) != 0) return false;
    client.loop_start();
    return WaitFor([&] { return client.connected() == 1; }, std::chrono::seconds(10));
  }
  // Records every message of the topics, subscribing again after reconnects.
  void Watch(const std::vector<std::string>& topics) {
    auto subscribe = [this, topics] {
      for (const auto& t : topics) {
        client.subscribe_register(t, [this](const mosquitto_message* m) {
          std::lock_guard<std::mutex> g(mu);
          seen.emplace_back(m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen));
        });
      }
    };
    client.connect_callback_register([subscribe](int& flag) {
      if (flag == 1) subscribe();
    });
    subscribe();
  }
  // Frames seen on a topic with a message id (0: any payload).
  std::vector<std::string> Seen(const std::string& topic, int id = 0) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& [t, p] : seen) {
      int32_t got = 0;
      if (p.size() >= 4) std::memcpy(&got, p.data(), 4);
      if (t == topic && (id == 0 || got == id)) out.push_back(p);
    }
    return out;
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_message m{};
    m.topic = const_cast<char*>(topic.c_str());
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 2;
    client.send_message(m);
  }
  // Ends the network thread: no callback runs afterwards.
  void Stop() {
    if (stopped) return;
    stopped = true;
    client.disconnect();  // the network thread leaves its loop on its own
    client.loop_stop(false);
  }
  virtual ~Peer() { Stop(); }
  bool stopped = false;
};

// The host peer: znInfo in host mode on its own connection; the network
// thread ends before the protocol object goes.
struct HostPeer : Peer {
  znInfo info{1, &client};
  HostPeer(const std::string& password, int port) : Peer("host-peer", "host", password, port) {}
  ~HostPeer() override { Stop(); }
};

std::string Frame(int32_t id, const std::string& data) {
  std::string f(72, '\0');
  const int32_t len = static_cast<int32_t>(data.size());
  std::memcpy(&f[0], &id, 4);
  std::memcpy(&f[4], &len, 4);
  std::memcpy(&f[8], "host/board", 10);
  return f + data;
}

std::string Seconds(int64_t s) { return std::string(reinterpret_cast<const char*>(&s), 8); }

size_t RecordFiles() {
  size_t n = 0;
  for (const auto& name : zn::platform::ListDir(kZnDeviceRecordDir)) n += name.rfind("zndevice", 0) == 0;
  return n;
}

class ZninfoBroker : public testing::Test {
 protected:
  void SetUp() override {
    mosqpp::lib_init();
    ASSERT_TRUE(broker_.Start()) << broker_.log();
    DieAt({{"lo", "127.0.0.1"}, {"br0", "127.0.0.2"}}, 20);  // one exporter cycle: 0.1 s
    WriteSettings("port = " + std::to_string(broker_.port()) + "\nuser = die\npassword = " +
                  broker_.die_password() + "\n");
  }
  void TearDown() override {
    broker_.Stop();
    mosqpp::lib_cleanup();
  }

  monitor_test::Broker broker_;
};

TEST_F(ZninfoBroker, DieAndHostPeerRunTheProtocol) {
  std::string chip;
  get_chipid(&chip);
  const std::string die_topic = chip + "/board";
  Peer watcher("watcher", "host", broker_.host_password(), broker_.port());
  ASSERT_TRUE(watcher.Connect());
  watcher.Watch({"host/board", "host/znhwmoninfo", "host/znmeminfo", "client/board", die_topic});
  HostPeer host(broker_.host_password(), broker_.port());
  znInfo& host_info = host.info;
  ASSERT_TRUE(host.Connect());
  ASSERT_TRUE(WaitFor([&] { return host_info.state() == 1; }));

  Child die({ZN_ZNINFO}, "zninfo");
  // States 1 to 4: hello, records (one file per device), time.
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), "date -s @") >= 1; })) << die.out() << die.err();
  EXPECT_EQ(RecordFiles(), 2u);
  const auto hellos = watcher.Seen("host/board", 1);
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].size(), 72u);
  // The die may act on the time message before the watcher's network thread
  // has taken its copy from the broker.
  ASSERT_TRUE(WaitFor([&] { return !watcher.Seen(die_topic, 6).empty(); }));
  const auto times = watcher.Seen(die_topic, 6);
  EXPECT_EQ(times[0].size(), 80u);
  EXPECT_TRUE(std::ifstream(zn::emu::Root() + "/clock_offset").good());  // the die's clock was set

  // Both snapshots every cycle.
  ASSERT_TRUE(WaitFor([&] { return watcher.Seen("host/znhwmoninfo").size() >= 3; }));
  EXPECT_GE(watcher.Seen("host/znmeminfo").size(), 3u);
  EXPECT_EQ(watcher.Seen("host/znhwmoninfo")[0].size(), 4u + 8 + 4 + 4 + 15 * 8);

  // Id 7 makes the die in state 4 send its records again. The host answers
  // them with id 4 as it answers any records, which moves the die on to ask
  // for the time again (id 5); the host's id 6 sets the clock once more and
  // the die is back in state 4. Each step is waited for by what it leaves.
  for (const auto& name : zn::platform::ListDir(kZnDeviceRecordDir)) {
    ::unlink(zn::platform::MapPath(std::string(kZnDeviceRecordDir) + name).c_str());
  }
  const size_t records_before = watcher.Seen("host/board", 3).size();
  const size_t acks_before = watcher.Seen(die_topic, 4).size();
  const size_t time_asks_before = watcher.Seen("host/board", 5).size();
  const size_t times_before = watcher.Seen(die_topic, 6).size();
  host_info.loop();
  ASSERT_TRUE(WaitFor([&] { return RecordFiles() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return watcher.Seen("host/board", 3).size() > records_before; }));
  // The die asks for the time on every loop pass until it has it, and the
  // host answers each ask: the clock may be set more than once here.
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), "date -s @") >= 2; })) << die.out();
  ASSERT_TRUE(WaitFor([&] { return watcher.Seen(die_topic, 6).size() > times_before; }));
  EXPECT_GT(watcher.Seen(die_topic, 4).size(), acks_before);
  EXPECT_GT(watcher.Seen("host/board", 5).size(), time_asks_before);

  // Malformed frames are dropped by the die.
  watcher.Publish(die_topic, std::string(10, 'x'));
  watcher.Publish(die_topic, Frame(6, "1234"));
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), "die: dropped a frame") >= 2; })) << die.out();

  // A reconnect restarts at state 1 and goes through to 4 again. Clock
  // settings alone do not show it (repeated time asks set the clock again
  // before the broker goes): the test waits for the new connection, then for
  // a clock setting after it.
  const std::string connected = "Connected to MQTT broker successfully!";
  broker_.Stop();
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), connected) >= 2; }, std::chrono::seconds(40))) << die.out();
  ASSERT_TRUE(WaitFor([&] {
    const std::string out = die.out();
    const size_t again = out.find(connected, out.find(connected) + connected.size());
    return again != std::string::npos && out.find("date -s @", again) != std::string::npos;
  })) << die.out();
  EXPECT_EQ(die.Stop(SIGTERM), 128 + SIGTERM);
}

TEST_F(ZninfoBroker, OnlyTheHostAccountSetsTheDiesClock) {
  zn_test::SetChipId("00000000000000000000000000000000");
  const std::string die_topic = "00000000000000000000000000000000/board";
  Child die({ZN_ZNINFO}, "zninfo");
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), "Connected to MQTT broker successfully!") >= 1; }))
      << die.out() << die.err();
  EXPECT_NE(broker_.log().find("as client00000000000000000000000000000000 "), std::string::npos) << broker_.log();

  Peer forger("forger", "die", broker_.die_password(), broker_.port());
  ASSERT_TRUE(forger.Connect());
  Peer host("host-account", "host", broker_.host_password(), broker_.port());
  ASSERT_TRUE(host.Connect());
  // The die subscribes once connected; wait for its hellos to see it is ready.
  ASSERT_TRUE(WaitFor([&] { return Count(broker_.log(), "Received PUBLISH from client0000") >= 2; }));

  forger.Publish(die_topic, Frame(6, Seconds(1700000000)));
  forger.Publish("client/board", Frame(7, ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several die cycles
  EXPECT_EQ(Count(die.out(), "date -s @"), 0u);
  EXPECT_EQ(Count(broker_.log(), "Denied PUBLISH from forger"), 2u) << broker_.log();
  EXPECT_EQ(Count(die.out(), "Product:"), 0u);  // no records sent on the forged id 7
  EXPECT_FALSE(std::ifstream(zn::emu::Root() + "/clock_offset").good());

  host.Publish(die_topic, Frame(6, Seconds(1700000000)));
  ASSERT_TRUE(WaitFor([&] { return Count(die.out(), "date -s @1700000000 \r\n") == 1; })) << die.out();
  EXPECT_TRUE(std::ifstream(zn::emu::Root() + "/clock_offset").good());
  die.Stop(SIGTERM);
}

}  // namespace
