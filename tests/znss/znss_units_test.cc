// The status console's routines that need no server: the server and device
// list grammars, the configuration file, cell rendering, the row window and
// the record formatting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "cli.h"
#include "config.h"
#include "console.h"
#include "rpc_client.h"

namespace {

using znss::Cell;
using znss::Config;
using znss::SlotTable;

TEST(ZnssCommandLine, ServerListGrammar) {
  struct Case {
    const char* text;
    std::unordered_map<std::string, std::string> want;
  } cases[] = {
      {"znrt=0.0.0.0", {{"znrt", "0.0.0.0"}}},
      {"a=1.2.3.4,,b=5.6.7.8", {{"a", "1.2.3.4"}, {"b", "5.6.7.8"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"a=1.2.3.4,a=5.6.7.8", {{"a", "1.2.3.4"}}},
      {",=,", {{"", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(znss::parse_name_ip(c.text), c.want) << c.text;
  try {
    znss::parse_name_ip("a=1,b");
    ADD_FAILURE() << "a piece without '=' was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid format, expected name=ip");
  }
}

TEST(ZnssCommandLine, DeviceListGrammar) {
  struct Case {
    const char* text;
    std::vector<uint64_t> want;
  } cases[] = {
      {",0,,1,", {0, 1}},
      {"1x", {1}},
      {" +2", {2}},
      {"-1", {std::numeric_limits<uint64_t>::max()}},
  };
  for (const auto& c : cases) EXPECT_EQ(znss::parse_device_ids(c.text), c.want) << c.text;
  for (const char* bad : {"z", "0,z", "2147483648"}) {
    EXPECT_ANY_THROW(znss::parse_device_ids(bad)) << bad;
  }
}

class ZnssConfigFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // In the test's own working folder: cases run in parallel.
    const std::string path = "znss_config_" + std::to_string(++files_) + ".json";
    std::ofstream(path) << text;
    return path;
  }
  int files_ = 0;
};

TEST_F(ZnssConfigFile, MissingFileGivesTheBuiltInPages) {
  Config c;
  c.port = "1234";
  ASSERT_TRUE(c.init(""));
  ASSERT_EQ(c.pages.size(), 3u);
  EXPECT_EQ(c.uiadd2all_pages, (std::vector<std::string>{"device", "model"}));
  const auto& device = c.pages.at("device");
  std::vector<std::string> headers;
  for (const auto& f : device) headers.push_back(f.name);
  EXPECT_EQ(headers, (std::vector<std::string>{"status", "device", "zone", "ai[use/total]", "os[use/total]", "cpu%",
                                               "te%", "ve%", "task_count", "name(ip:port)"}));
  EXPECT_EQ(c.pages.at("model")[7].slot_ids, (std::vector<znss::slots>{znss::infer_done, znss::infer_req}));
  EXPECT_EQ(c.pages.at("sensor")[12].name, "SPO0");
  EXPECT_EQ(c.pages.at("sensor")[12].slot_ids, (std::vector<znss::slots>{znss::spo0}));
  // Command-line values set before the call stay.
  EXPECT_EQ(c.port, "1234");
  EXPECT_EQ(c.interval, 300);
}

TEST_F(ZnssConfigFile, Members) {
  {
    Config c;
    ASSERT_TRUE(c.init(Write(R"({"port": 10089})")));
    EXPECT_TRUE(c.pages.empty());
    EXPECT_EQ(c.port, "10089");
    EXPECT_EQ(c.interval, 300);
    EXPECT_EQ(c.count, 1);
    EXPECT_TRUE(c.ip_maps.empty());
  }
  {
    Config c;
    ASSERT_TRUE(c.init(Write(R"([{"port": 1}])")));
    EXPECT_EQ(c.port, "10088");
  }
  {
    Config c;
    ASSERT_TRUE(c.init(Write(R"({"ip_maps": {"a": "127.0.0.2"}, "count": 4, "mode": "device", "interval": 7,
        "device_set": [1, 3], "pages": {"p": {"fields": {"a": 3.5, "x": [0, "y", 1], "z": 45}, "uiadd2all": false},
        "ignored": 3, "nofields": {"uiadd2all": true}}})")));
    EXPECT_EQ(c.ip_maps, (std::unordered_map<std::string, std::string>{{"a", "127.0.0.2"}}));
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.mode, "device");
    EXPECT_EQ(c.interval, 7);
    EXPECT_EQ(c.device_set, (std::set<uint64_t>{1, 3}));
    ASSERT_EQ(c.pages.size(), 1u);
    const auto& p = c.pages.at("p");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].name, "a");
    EXPECT_TRUE(p[0].slot_ids.empty());
    EXPECT_EQ(p[1].slot_ids, (std::vector<znss::slots>{znss::name, znss::ip}));
    // A number outside the vocabulary is kept and belongs to no family.
    ASSERT_EQ(p[2].slot_ids.size(), 1u);
    EXPECT_EQ(znss::FamilyOf(p[2].slot_ids[0]), znss::SlotFamily::none);
    EXPECT_EQ(c.uiadd2all_pages, (std::vector<std::string>{"p"}));
  }
}

TEST_F(ZnssConfigFile, Failures) {
  const std::string dir = std::filesystem::current_path().string();
  for (const std::string& path : {Write(R"({"port": 0})"), Write(R"({"port": 65536})"),
                                  Write(R"({"port": "10088"})"), Write("{nope"), dir}) {
    Config c;
    EXPECT_FALSE(c.init(path)) << path;
    EXPECT_EQ(c.port, "10088");
  }
  // Numbers are range-checked before they become ints: 4294990384 is not
  // read as 23088, nor 4294967297 as 1. (The messages, written by the
  // asynchronous logger, are checked in the program test.)
  for (const char* text : {R"({"port": 4294990384})", R"({"port": -4294957208})", R"({"port": 0.5})",
                           R"({"port": 65535.5e10})", R"({"interval": 0})", R"({"interval": -100})",
                           R"({"interval": 4294967297})", R"({"count": 4294967297})"}) {
    Config c;
    EXPECT_FALSE(c.init(Write(text))) << text;
    EXPECT_EQ(c.port, "10088") << text;
    EXPECT_EQ(c.interval, 300) << text;
    EXPECT_EQ(c.count, 1) << text;
  }
  {
    // The bounds themselves are taken.
    Config c;
    ASSERT_TRUE(c.init(Write(R"({"port": 65535, "interval": 1, "count": -2147483648})")));
    EXPECT_EQ(c.port, "65535");
    EXPECT_EQ(c.interval, 1);
    EXPECT_EQ(c.count, INT_MIN);
  }
  // Members before the failing one stay applied.
  Config c;
  EXPECT_FALSE(c.init(Write(R"({"ip_maps": {"a": "1.2.3.4"}, "port": 65536})")));
  EXPECT_EQ(c.ip_maps.size(), 1u);
}

TEST(ZnssRender, Cells) {
  struct Case {
    int slot;
    Cell cell;
    const char* want;
  } cases[] = {
      {znss::ai_used, Cell(uint64_t{1} << 30), "1024MiB"},
      {znss::ai_total, Cell(uint64_t{4} << 30), "4096MiB"},
      {znss::os_total, Cell(uint64_t{3} << 30), "3072MiB"},
      {znss::os_used, Cell(uint64_t{(1 << 20) - 1}), "0MiB"},
      {znss::te_util, Cell(0.25), "25.000000"},
      {znss::ve_util, Cell(-1.0), "0.000000"},
      {znss::cpu_util, Cell(1000.0), "10000.000000"},
      {znss::fps, Cell(2.5), "2.500"},
      {znss::status, Cell(std::string("Down")), "Down"},
      {znss::device_id, Cell(int32_t{-1}), "-1"},
      {znss::infer_req, Cell(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {znss::name, Cell(true), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(znss::RenderCell(c.slot, c.cell), c.want) << c.slot;
}

TEST(ZnssRender, RowWindow) {
  EXPECT_EQ(znss::RowsPerPage(9, 1), 3);
  EXPECT_EQ(znss::RowsPerPage(6, 1), 0);
  EXPECT_EQ(znss::RowsPerPage(24, 2), 4);
  EXPECT_EQ(znss::RowsPerPage(24, 0), -4);
  struct Case {
    int64_t rows, per_page;
    uint64_t page;
    int64_t hi, lo;
  } cases[] = {
      {7, 3, 1, 6, 4}, {7, 3, 2, 3, 1}, {7, 3, 3, 0, 0},
      // A screen page past this table's last row is empty (hi < lo).
      {2, 3, 2, -2, 0},
  };
  for (const auto& c : cases) {
    const auto w = znss::PageWindow(c.rows, c.per_page, c.page);
    EXPECT_EQ(w.hi, c.hi) << c.rows << " " << c.page;
    EXPECT_EQ(w.lo, c.lo) << c.rows << " " << c.page;
  }
}

class ZnssRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::get().device_set = {0, 1};
    Config::get().port = "4321";
  }
  static std::vector<std::string> Texts(const SlotTable& t, znss::slots s) {
    std::vector<std::string> out;
    for (const auto& c : t.at(s)) out.push_back(znss::RenderCell(s, c));
    return out;
  }
  static znss::ModelInfo Model(uint64_t dev, uint64_t req, uint64_t rep, double fps, const char* server = "a") {
    znss::ModelInfo m;
    m.model_name_list = {"net", "alias"};
    m.model_id = 7;
    m.infer_request_count = req;
    m.infer_reply_count = rep;
    m.fps = fps;
    m.device_id = dev;
    m.name = server;
    m.ip = std::string("ip-") + server;
    return m;
  }
};

TEST_F(ZnssRecords, DevicesFilteredByDeviceSet) {
  std::vector<znss::DeviceInfo> devices(3);
  devices[0].device_id = 0;
  devices[0].status = true;
  devices[1].device_id = 1;
  devices[2].device_id = -1;  // a replacement record
  auto t = znss::format_to_records(devices);
  EXPECT_EQ(Texts(t, znss::status), (std::vector<std::string>{"Activate", "Down"}));
  EXPECT_EQ(Texts(t, znss::port), (std::vector<std::string>{"4321", "4321"}));
  Config::get().device_set = {1};
  t = znss::format_to_records(devices);
  EXPECT_EQ(Texts(t, znss::device_id), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(znss::format_to_records(std::vector<znss::DeviceInfo>{}).empty());
}

TEST_F(ZnssRecords, ModelRowsAndTotals) {
  const std::vector<znss::ModelInfo> models = {Model(1, 10, 8, 2.0), Model(0, 5, 5, -1.0, "b"),
                                               Model(0, 1, 3, 4.0, "c"), Model(5, 100, 100, 9.0)};
  auto t = znss::format_to_records(models);
  EXPECT_EQ(Texts(t, znss::model_device), (std::vector<std::string>{"1", "0", "0", "0", "1", "All"}));
  EXPECT_EQ(Texts(t, znss::model_use), (std::vector<std::string>{"0", "0", "0", "ALL", "ALL", "ALL"}));
  EXPECT_EQ(Texts(t, znss::fps), (std::vector<std::string>{"2.000", "0.000", "4.000", "3.000", "2.000", "5.000"}));
  EXPECT_EQ(Texts(t, znss::infer_req), (std::vector<std::string>{"10", "5", "1", "6", "10", "16"}));
  EXPECT_EQ(Texts(t, znss::task_count),
            (std::vector<std::string>{"2", "0", "18446744073709551614", "18446744073709551614", "2", "0"}));
  EXPECT_EQ(Texts(t, znss::model_name)[0], R"(["net", "alias"])");
  EXPECT_EQ(Texts(t, znss::model_id)[3], "None");
  // The last model added to a total names it.
  EXPECT_EQ(Texts(t, znss::name), (std::vector<std::string>{"a", "b", "c", "c", "a", "c"}));
  Config::get().device_set = {1};
  t = znss::format_to_records(models);
  EXPECT_EQ(Texts(t, znss::model_device), (std::vector<std::string>{"1", "1", "All"}));
  EXPECT_TRUE(znss::format_to_records(std::vector<znss::ModelInfo>{}).empty());
}

TEST_F(ZnssRecords, Sensors) {
  znss::SensorInfo s;
  s.name = "a";
  s.ip = "127.0.0.2";
  s.sensor = {{"AI0", 41.5}, {"SP0", 3.0}, {"SPO0", 9.0}, {"other", 1.0}};
  const auto t = znss::format_to_records(std::vector<znss::SensorInfo>{s});
  EXPECT_EQ(t.size(), 17u);
  EXPECT_EQ(Texts(t, znss::ai0), (std::vector<std::string>{"41.500"}));
  EXPECT_EQ(Texts(t, znss::spo0), (std::vector<std::string>{"3.000"}));
  EXPECT_EQ(Texts(t, znss::vout), (std::vector<std::string>{"NULL"}));
}

// The interactive view asks for a rebuild once per interval whether or not
// the last one is drawn: only the newest waits, so a slow server never piles
// refreshes up (nor memory, nor the delay before a key acts).
TEST(ZnssConsole, OneViewWaitsAtATime) {
  znss::Console console;
  std::atomic<int> drawn{0};
  std::atomic<int> last{-1};
  for (int i = 0; i < 1000; ++i) {
    console.postView([&, i] {
      ++drawn;
      last = i;
    });
  }
  std::thread loop([&] { console.exec(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (drawn.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Events posted as such still all run, before the waiting view.
  std::atomic<int> events{0};
  for (int i = 0; i < 3; ++i) console.postEvent([&] { ++events; });
  console.postEvent([&] { console.quit(); });
  loop.join();
  EXPECT_EQ(drawn.load(), 1);
  EXPECT_EQ(last.load(), 999);
  EXPECT_EQ(events.load(), 3);
}

// Standard input and output of the process moved to /dev/null for the life
// of the object: the console's input thread reads no one's terminal and its
// screens clear no one's.
class QuietTerminal {
 public:
  QuietTerminal() : in_(dup(STDIN_FILENO)), out_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietTerminal() {
    std::fflush(stdout);
    dup2(in_, STDIN_FILENO);
    dup2(out_, STDOUT_FILENO);
    close(in_);
    close(out_);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  const int in_;
  const int out_;
};

// After "q" on a page the input thread asks for the menu once per interval;
// the menu's "q" quits on the input thread while the event thread may be in
// the middle of one of those menus. That menu finds the loop ending: it
// neither starts a second input thread (std::terminate, with the terminal
// left as the console set it) nor keeps the loop alive. The event below is
// that moment, made certain.
TEST(ZnssConsole, MenuThatMeetsAQuitEndsTheLoop) {
  const int interval = Config::get().interval;
  Config::get().interval = 1;
  int menus = 0;
  {
    QuietTerminal quiet;
    znss::Console console;
    console.postEvent([&] {
      console.quit();
      console.show("ui");
      ++menus;
    });
    console.show("ui");
  }
  Config::get().interval = interval;
  EXPECT_EQ(menus, 1);
}

}  // namespace
