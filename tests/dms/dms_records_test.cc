// Device-management records without a network: their log forms, the time
// stamp text, the wire conversion, the discovery mapping of a device record
// the terminal table engine and the information tables built on it.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "dms/dms_manager.h"
#include "dms/dms_records.h"
#include "dms/dms_wire.h"
#include "dms/info_tables.h"
#include "dms/table_layout.h"
#include "dms_test_util.h"

namespace {

using namespace runtime::dms;
using runtime::log::detail::to_string;

std::string LocalEpochText() {
  const std::time_t zero = 0;
  std::tm local{};
  localtime_r(&zero, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(DmsLogForms, RecordsReadAsTheServiceLogsThem) {
  VeskInfo vesk;
  vesk.dev_id = 10;
  vesk.chip_index = 2;
  vesk.board_index = 1;
  vesk.engine_id = 0;
  vesk.zone_list = {{Zone::AI, "AI1"}, {Zone::SCPD, "SP0"}};
  vesk.ip = "127.0.0.2";
  vesk.status = true;
  vesk.is_master = true;

  MemoryTag memory;
  memory.info = std::make_shared<VeskInfo>(vesk);
  memory.size = 0x3000;
  memory.blocks = {{0x1a0000000, 0x1000}, {0x100000000, 0x2000}};
  HeartbeatTag heartbeat;
  heartbeat.tag.emplace(10, std::move(memory));

  DeviceInfo device;
  device.status = true;
  device.dev_id = 1;
  device.zone_id = 1;
  device.zone_name = "AI2";
  device.mem_inuse = 512;
  device.mem_total = 1024;
  device.te_util_rate = 0.25;
  device.ve_util_rate = 1.0 / 3;
  device.task_count = 7;
  device.os_total = 99;  // not in the form

  SensorInfo sensor{0, 2, "127.0.0.3", {{"temp1", 40.5}, {"in1", 12000}}};
  ModelInfo model;
  model.model_name_list = {"add", "sub"};
  model.model_id = 255;
  model.model_reuse = 2;
  model.infer_request_count = 16;
  model.infer_reply_count = 15;
  model.fps = 1e-7;
  model.min_time = UINT64_MAX;  // not in the form

  ProgramInfo program{"say \"hi\" \\o/", "u-1", "s", "l", {{0, 1, 4096}, {1, 2, 8192}}};

  const std::string vesk_form =
      "runtime::dms::VeskInfo{\"dev_id\":10,\"engine_id\":0,\"chip_index\":2,\"board_index\":1,"
      "\"zone_list\":{SCPD: \"SP0\", AI: \"AI1\"},\"ip\":\"127.0.0.2\",\"status\":true}";
  struct Case {
    std::string got, expected;
  } cases[] = {
      {to_string(MemroyInfo{0, 1, 4096}), "runtime::dms::MemroyInfo{\"dev_id\":0,\"mem_used\":0x1,\"tatol_size\":0x1000}"},
      {to_string(vesk), vesk_form},
      {to_string(VeskInfo{}),
       "runtime::dms::VeskInfo{\"dev_id\":0,\"engine_id\":0,\"chip_index\":0,\"board_index\":0,\"zone_list\":{},"
       "\"ip\":\"\",\"status\":false}"},
      {to_string(device),
       "runtime::dms::DeviceInfo{\"dev_id\":1,\"zone_name\":\"AI2\",\"mem_inuse\":0x200,\"mem_total\":0x400,"
       "\"te_util_rate\":0.25,\"ve_util_rate\":0.333333,\"task_count\":7,\"status\":true}"},
      {to_string(sensor),
       "runtime::dms::SensorInfo{\"board_id\":0,\"chip_id\":2,\"ip\":\"127.0.0.3\","
       "\"sensor\":{\"in1\": 12000, \"temp1\": 40.5}}"},
      {to_string(model),
       "runtime::dms::ModelInfo{\"model_name_list\":[\"add\", \"sub\"],\"model_id\":0xff,\"model_reuse\":2,"
       "\"infer_request_count\":0x10,\"infer_reply_count\":0xf,\"fps\":1e-07}"},
      {to_string(program),
       "runtime::dms::ProgramInfo{\"program_name\":\"say \\\"hi\\\" \\\\o/\",\"uuid\":\"u-1\",\"start_time\":\"s\","
       "\"lastest_time\":\"l\",\"mem_info\":[runtime::dms::MemroyInfo{\"dev_id\":0,\"mem_used\":0x1,"
       "\"tatol_size\":0x1000}, runtime::dms::MemroyInfo{\"dev_id\":1,\"mem_used\":0x2,\"tatol_size\":0x2000}]}"},
      {to_string(ProgramInfo{"p", "u", "", "", {}}),
       "runtime::dms::ProgramInfo{\"program_name\":\"p\",\"uuid\":\"u\",\"start_time\":\"\",\"lastest_time\":\"\","
       "\"mem_info\":[]}"},
      // dev_id 10 reads 10 inside the device record and 0xa as the tag's key.
      {to_string(heartbeat), "runtime::dms::HeartbeatTag{\"tag\":{0xa: runtime::dms::MemoryTag{\"info\":" + vesk_form +
                                 ",\"size\":0x3000,\"blocks\":{0x100000000: 0x2000, 0x1a0000000: 0x1000}}}}"},
      {to_string(MemoryTag{}), "runtime::dms::MemoryTag{\"info\":null,\"size\":0x0,\"blocks\":{}}"},
      {to_string(HeartbeatTag{}), "runtime::dms::HeartbeatTag{\"tag\":{}}"},
      {to_string(Zone::AI), "AI"},
      {to_string(Zone::CODEC), "CODEC"},
      {to_string(Property::sensor), "sensor"},
      {to_string(Property::max), "max"},
      {fmt::format("{}", std::vector<MemroyInfo>{{3, 0, 0}}),
       "[runtime::dms::MemroyInfo{\"dev_id\":3,\"mem_used\":0x0,\"tatol_size\":0x0}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // The times inside a heartbeat record have no text form of their own.
  HeartbeatMsg msg{"prog", {1, 2}, {3, 4}};
  const std::string form = to_string(msg);
  EXPECT_EQ(form, fmt::format("runtime::dms::HeartbeatMsg{{\"name\":\"prog\",\"start_timespec\":Timespec(0x{:x}),"
                              "\"latest_timespec\":Timespec(0x{:x})}}",
                              reinterpret_cast<uintptr_t>(&msg.start_timespec),
                              reinterpret_cast<uintptr_t>(&msg.latest_timespec)));
}

TEST(DmsLogForms, TimespecText) {
  EXPECT_EQ(TimespecText({0, 7}), LocalEpochText() + ".7");
  EXPECT_EQ(fmt::format("{}", Timespec{0, 7}), LocalEpochText() + ".7");
  EXPECT_EQ(TimespecText({0, 123456789}), LocalEpochText() + ".123456789");
  // Seconds local time cannot convert are written as a number; nothing throws.
  EXPECT_EQ(TimespecText({INT64_MAX, 5}), "9223372036854775807.5");
  EXPECT_EQ(TimespecText({INT64_MIN, 0}), "-9223372036854775808.0");
}

TEST(DmsWire, RecordsTravelAndComeBack) {
  VeskInfo vesk;
  vesk.dev_id = 3;
  vesk.chip_index = -1;
  vesk.board_index = 2;
  vesk.engine_id = -1;
  vesk.zone_list = {{Zone::SCPD, "SP1"}, {Zone::CODEC, "CODEC0"}};
  vesk.ip = "127.0.0.3";
  vesk.status = true;
  vesk.is_master = true;
  ::dms::DMSVeskInfo vesk_msg;
  ToMessage(vesk, &vesk_msg);
  const VeskInfo vesk_back = FromMessage(vesk_msg);
  EXPECT_EQ(to_string(vesk_back), to_string(vesk));
  EXPECT_TRUE(vesk_back.is_master);
  // A zone number the records do not know is dropped.
  vesk_msg.add_zone_list()->set_zone(7);
  EXPECT_EQ(FromMessage(vesk_msg).zone_list.size(), 2u);

  DeviceInfo device{true, 1, 1, "AI2", 10, 20, 0.5, 0.25, 4, 0.75, 30, 40};
  ::dms::DMSDeviceInfo device_msg;
  ToMessage(device, &device_msg);
  const DeviceInfo device_back = FromMessage(device_msg);
  EXPECT_EQ(to_string(device_back), to_string(device));
  // The OS values do not travel.
  EXPECT_EQ(device_back.cpu_util_rate, 0.0);
  EXPECT_EQ(device_back.os_use, 0u);
  EXPECT_EQ(device_back.os_total, 0u);

  // mem_used travels in 32 bits.
  ProgramInfo program{"p", "u", "a", "b", {{1, (1ull << 32) + 5, 1ull << 40}}};
  ::dms::DMSProgramInfo program_msg;
  ToMessage(program, &program_msg);
  const ProgramInfo program_back = FromMessage(program_msg);
  ASSERT_EQ(program_back.mem_info.size(), 1u);
  EXPECT_EQ(program_back.mem_info[0].mem_used, 5u);
  EXPECT_EQ(program_back.mem_info[0].tatol_size, 1ull << 40);
  EXPECT_EQ(program_back.lastest_time, "b");

  SensorInfo sensor{1, 2, "127.0.0.2", {{"a", 1.5}, {"b", -2}}};
  ::dms::DMSSensorInfo sensor_msg;
  ToMessage(sensor, &sensor_msg);
  EXPECT_EQ(to_string(FromMessage(sensor_msg)), to_string(sensor));
}

TEST(DmsDiscovery, DeviceRecordMapping) {
  using dms_test::DeviceSpec;
  struct Case {
    const char* what;
    DeviceSpec device;
    std::string expected;
  } cases[] = {
      {"chip 5 is chip 2 of its board", {4, "127.0.0.2", 1, 5, 0, "AI1", 0, "SP0", 0, "CODEC0", true},
       "runtime::dms::VeskInfo{\"dev_id\":4,\"engine_id\":0,\"chip_index\":2,\"board_index\":1,"
       "\"zone_list\":{SCPD: \"SP0\", AI: \"AI1\", CODEC: \"CODEC0\"},\"ip\":\"127.0.0.2\",\"status\":false}"},
      {"chip -1 stays -1; no address is 0.0.0.0", {0, "", -1, -1, 1, "AI2", 1, "SP1", -1, "", false},
       "runtime::dms::VeskInfo{\"dev_id\":0,\"engine_id\":1,\"chip_index\":-1,\"board_index\":-1,"
       "\"zone_list\":{SCPD: \"SP1\", AI: \"AI2\"},\"ip\":\"0.0.0.0\",\"status\":false}"},
      {"no SP entry, no SCPD zone", {2, "127.0.0.3", 0, 0, 0, "AI1", -1, "SP0", -1, "", false},
       "runtime::dms::VeskInfo{\"dev_id\":2,\"engine_id\":0,\"chip_index\":0,\"board_index\":0,"
       "\"zone_list\":{AI: \"AI1\"},\"ip\":\"127.0.0.3\",\"status\":false}"},
      {"no vector engine: engine -1, no AI zone", {3, "127.0.0.3", 0, 4, -1, "AI1", 0, "SP0", -1, "", false},
       "runtime::dms::VeskInfo{\"dev_id\":3,\"engine_id\":-1,\"chip_index\":1,\"board_index\":0,"
       "\"zone_list\":{SCPD: \"SP0\"},\"ip\":\"127.0.0.3\",\"status\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VeskInfo v = VeskFromDevice(dms_test::MakeDevice(c.device));
    EXPECT_EQ(to_string(v), c.expected);
    EXPECT_EQ(v.is_master, c.device.master);
  }
}

// Two devices reporting the same host-sorted id: the later one stays.
TEST(DmsDiscovery, EqualIdsKeepTheLaterDevice) {
  DMSManager manager(DMSSettings(), [] {
    return std::vector<ZNDevice>{dms_test::MakeDevice({5, "127.0.0.2", 0, 0, 0, "AI1"}),
                                 dms_test::MakeDevice({5, "127.0.0.3", 0, 1, 1, "AI2"})};
  });
  manager.UpdateVeskInfo(DMSIpInfo());
  const auto map = manager.GetVeskInfoMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(5).ip, "127.0.0.3");
  EXPECT_EQ(map.at(5).engine_id, 1);
}

TEST(DmsDiscovery, DeviceTexts) {
  const ZNDevice d = dms_test::MakeDevice({1, "127.0.0.2", 0, 2, 1, "AI2", 1, "SP1"});
  EXPECT_EQ(DeviceInfoText(d.getVEInfo()), "ZNDeviceInfo(index=1,ddr=0,zone=AI2,node=/dev/ve)");
  EXPECT_EQ(DeviceText(d),
            "ZNDevice(\nip: 127.0.0.2 ,board: 0, chip: 2,device :1, \n"
            "os=ZNDeviceInfo(index=-1,ddr=0,zone=,node=),\n"
            "AI=[te=ZNDeviceInfo(index=-1,ddr=0,zone=,node=),ve=ZNDeviceInfo(index=1,ddr=0,zone=AI2,node=/dev/ve),"
            "sysdma=ZNDeviceInfo(index=-1,ddr=0,zone=,node=),sp=ZNDeviceInfo(index=1,ddr=0,zone=SP1,node=/dev/sp)]\n"
            "codec=[deca=ZNDeviceInfo(index=-1,ddr=0,zone=,node=),decb=ZNDeviceInfo(index=-1,ddr=0,zone=,node=),"
            "enc=ZNDeviceInfo(index=-1,ddr=0,zone=CODEC0,node=/dev/vpu-encoder),"
            "jpu=ZNDeviceInfo(index=-1,ddr=0,zone=,node=)]\npcie=[,,0]\n,sort=[1,2]other=[,])");
}

// ---- table engine ----

const std::string kCyan = "\x1b[36m";
const std::string kReset = "\x1b[0m";

std::string Row(TableLayout& layout, std::initializer_list<TableCell> cells) {
  TableRow row;
  for (const auto& c : cells) row.insert(c);
  return RenderRow(layout, row);
}

TEST(DmsTable, FirstRowFixesWidths) {
  TableLayout layout;
  const std::string first = Row(layout, {MakeCell(layout, "name", std::string("ab")),
                                         MakeCell(layout, "use", 123456), MakeCell(layout, "master", true)});
  // Text widens nothing here (header longer); the number and the boolean never widen.
  EXPECT_EQ(first, "|     ab| 123456|     true");
  const std::string second = Row(layout, {MakeCell(layout, "name", std::string("a much longer name")),
                                          MakeCell(layout, "use", 7u), MakeCell(layout, "master", false)});
  EXPECT_EQ(second, "| a much longer name|     7|    false");
  EXPECT_EQ(RenderHeader(layout),
            "| " + kCyan + " name " + kReset + "| " + kCyan + " use " + kReset + "| " + kCyan + " master " + kReset);
}

TEST(DmsTable, CellsLongerThanThirtyBytesAreCut) {
  const std::string thirty(30, 'x');
  const std::string thirty_one = std::string(30, 'y') + "z";
  EXPECT_EQ(TruncateCell(thirty, 30), thirty);
  EXPECT_EQ(TruncateCell(thirty_one, 30), std::string(30, 'y') + "...");
  TableLayout layout;
  const auto cell = MakeCell(layout, "zone", thirty_one);
  EXPECT_EQ(cell.second, std::string(30, 'y') + "...");
  ASSERT_EQ(layout.columns.size(), 1u);
  EXPECT_EQ(layout.columns[0].width, 31u);  // the whole value, before the cut
  // C strings never widen a new column.
  MakeCell(layout, "id", "None");
  EXPECT_EQ(layout.columns[1].width, 2u);
  // A later value never widens an existing column.
  MakeCell(layout, "zone", std::string(40, 'w'));
  EXPECT_EQ(layout.columns[0].width, 31u);
}

TEST(DmsTable, MissingAndEmptyCellsShiftTheRow) {
  TableLayout layout;
  Row(layout, {MakeCell(layout, "a", std::string("1")), MakeCell(layout, "bb", std::string("2")),
               MakeCell(layout, "c", std::string("3"))});
  // Only a and c: b writes nothing, not even its bar.
  EXPECT_EQ(Row(layout, {MakeCell(layout, "c", std::string("z")), MakeCell(layout, "a", std::string("x"))}),
            "|   x|   z");
  // An empty text is left out the same way; the first text of a header stays.
  TableRow row;
  row.insert(MakeCell(layout, "a", std::string("")));
  row.insert(MakeCell(layout, "bb", std::string("q")));
  row.insert(MakeCell(layout, "bb", std::string("r")));
  EXPECT_EQ(RenderRow(layout, row), "|    q");
  // Columns that only later rows bring still reach the header line.
  Row(layout, {MakeCell(layout, "late", 1)});
  EXPECT_EQ(RenderHeader(layout), "| " + kCyan + " a " + kReset + "| " + kCyan + " bb " + kReset + "| " + kCyan +
                                      " c " + kReset + "| " + kCyan + " late " + kReset);
}

TEST(DmsTable, HeadersAreCentredOddSpaceRight) {
  TableLayout layout;
  MakeCell(layout, "ab", std::string("abc"));  // width 3, field 5: one space left, two right
  EXPECT_EQ(RenderHeader(layout), "| " + kCyan + " ab  " + kReset);
  EXPECT_EQ(RenderHeader(TableLayout()), "");
}

// ---- information tables ----

// One line of a table: "| " and each text right-aligned in its field (the
// column's width + 2).
std::string Cells(std::initializer_list<std::pair<size_t, std::string>> fields) {
  std::string out;
  for (const auto& [field, text] : fields) out += "| " + std::string(field - text.size(), ' ') + text;
  return out;
}

// The header line: each name centred in its field, an odd space on the right.
std::string Heads(std::initializer_list<std::pair<size_t, std::string>> fields) {
  std::string out;
  for (const auto& [field, name] : fields) {
    const size_t left = (field - name.size()) / 2;
    out += "| " + kCyan + std::string(left, ' ') + name + std::string(field - name.size() - left, ' ') + kReset;
  }
  return out;
}

// Lists that give fixed records and count their calls.
struct FixedLists {
  std::vector<DeviceInfo> devices;
  std::vector<VeskInfo> vesks;
  std::vector<SensorInfo> sensors;
  std::vector<ModelInfo> models;
  int calls = 0;
  InfoLists Lists() {
    return {[this] { ++calls; return devices; }, [this] { ++calls; return vesks; },
            [this] { ++calls; return sensors; }, [this] { ++calls; return models; }};
  }
};

DeviceInfo UpDevice() {
  DeviceInfo d;
  d.status = true;
  d.dev_id = 0;
  d.zone_id = 1;
  d.zone_name = "AI1";
  d.mem_inuse = 1610612736;  // 1536 MiB
  d.mem_total = 2147483648;  // 2048 MiB
  d.os_use = 1048575;        // under one MiB
  d.os_total = 4294967296;
  d.te_util_rate = 0.5;
  d.ve_util_rate = 0.25;
  d.cpu_util_rate = 1.0;
  d.task_count = 3;
  return d;
}

DeviceInfo DownDevice() {
  DeviceInfo d;
  d.dev_id = 1;
  d.zone_id = 0;
  d.zone_name = "AI2";
  d.mem_total = 4096;  // not shown for a down device
  return d;
}

TEST(DmsInfoTables, DeviceTableUpDeviceFirst) {
  FixedLists lists;
  lists.devices = {UpDevice(), DownDevice()};
  const std::string text = InfoTableText(Property::device, lists.Lists());
  // 14 columns: the down line's memory columns are its own, last.
  const std::string header =
      Heads({{10, "status"}, {8, "device"}, {9, "zone_id"}, {11, "zone_name"}, {9, "ai_use"}, {10, "ai_total"},
             {8, "os_use"}, {10, "os_total"}, {14, "te_util_rate"}, {14, "ve_util_rate"}, {15, "cpu_util_rate"},
             {12, "task_count"}, {9, "mem_use"}, {11, "mem_total"}});
  const std::string up = Cells({{10, "Activate"}, {8, "0"}, {9, "1"}, {11, "AI1"}, {9, "1536MiB"}, {10, "2048MiB"},
                                {8, "0MiB"}, {10, "4096MiB"}, {14, "50.000000 %"}, {14, "25.000000 %"},
                                {15, "100.000000 %"}, {12, "3"}});
  // Nine cells in layout order: from the fifth on they stand under other headers.
  const std::string down = Cells({{10, "Down"}, {8, "1"}, {9, "0"}, {11, "AI2"}, {14, "None"}, {14, "None"},
                                  {12, "None"}, {9, "None"}, {11, "None"}});
  EXPECT_EQ(text, "device infomation : \n" + header + "\n" + up + "\n" + down + "\n");
  EXPECT_EQ(up.substr(0, 12), "|   Activate");
  EXPECT_EQ(lists.calls, 1);
}

TEST(DmsInfoTables, DeviceTableDownDeviceFirst) {
  FixedLists lists;
  lists.devices = {DownDevice(), UpDevice()};
  const std::string text = InfoTableText(Property::device, lists.Lists());
  // "status" opened by "Down" is 6 wide: "Down" gets four spaces, "Activate" none.
  const std::string header =
      Heads({{8, "status"}, {8, "device"}, {9, "zone_id"}, {11, "zone_name"}, {9, "mem_use"}, {11, "mem_total"},
             {14, "te_util_rate"}, {14, "ve_util_rate"}, {12, "task_count"}, {9, "ai_use"}, {10, "ai_total"},
             {8, "os_use"}, {10, "os_total"}, {15, "cpu_util_rate"}});
  const std::string down = Cells({{8, "Down"}, {8, "1"}, {9, "0"}, {11, "AI2"}, {9, "None"}, {11, "None"},
                                  {14, "None"}, {14, "None"}, {12, "None"}});
  const std::string up = Cells({{8, "Activate"}, {8, "0"}, {9, "1"}, {11, "AI1"}, {14, "50.000000 %"},
                                {14, "25.000000 %"}, {12, "3"}, {9, "1536MiB"}, {10, "2048MiB"}, {8, "0MiB"},
                                {10, "4096MiB"}, {15, "100.000000 %"}});
  EXPECT_EQ(text, "device infomation : \n" + header + "\n" + down + "\n" + up + "\n");
  EXPECT_EQ(down.substr(0, 10), "|     Down");
  EXPECT_EQ(up.substr(0, 11), "| Activate|");
}

TEST(DmsInfoTables, VeskTable) {
  FixedLists lists;
  VeskInfo a;
  a.status = true;
  a.dev_id = 0;
  a.ip = "127.0.0.2";
  a.board_index = 0;
  a.chip_index = 1;
  a.engine_id = 0;
  a.is_master = true;
  a.zone_list = {{Zone::SCPD, "SP0"}, {Zone::AI, "AI1"}};  // no CODEC
  VeskInfo b;
  b.dev_id = 3;
  b.ip = "127.0.0.3";
  b.board_index = 1;
  b.chip_index = 2;
  b.engine_id = -1;
  b.zone_list = {{Zone::SCPD, ""}, {Zone::AI, "AI2"}, {Zone::CODEC, "CODEC0"}};
  lists.vesks = {a, b};
  const std::string text = InfoTableText(Property::vesk, lists.Lists());
  // Numbers and booleans never widen a column; zone texts do.
  const std::string header = Heads({{10, "status"}, {8, "device"}, {11, "ip"}, {7, "board"}, {6, "chip"},
                                    {9, "zone_id"}, {8, "master"}, {6, "SCPD"}, {5, "AI"}, {7, "CODEC"}});
  EXPECT_EQ(text, "vesk infomation : \n" + header + "\n" +
                      Cells({{10, "Activate"}, {8, "0"}, {11, "127.0.0.2"}, {7, "0"}, {6, "1"}, {9, "0"},
                             {8, "true"}, {6, "SP0"}, {5, "AI1"}, {7, "None"}}) +
                      "\n" +
                      Cells({{10, "Down"}, {8, "3"}, {11, "127.0.0.3"}, {7, "1"}, {6, "2"}, {9, "None"},
                             {8, "false"}, {6, "None"}, {5, "AI2"}, {7, "CODEC0"}}) +
                      "\n");
}

TEST(DmsInfoTables, SensorTable) {
  FixedLists lists;
  SensorInfo a;
  a.board_id = 0;
  a.chip_id = 1;
  a.ip = "127.0.0.2";  // not shown
  a.sensor = {{"temp", 71.99}, {"power", -0.5}};
  SensorInfo b;
  b.board_id = 1;
  b.chip_id = 2;
  b.sensor = {{"volt", 123456.7}};
  lists.sensors = {a, b};
  const std::string text = InfoTableText(Property::sensor, lists.Lists());
  // Sensor columns in name order, as wide as the name: a wider value pushes the line.
  EXPECT_EQ(text, "sensor infomation : \n" +
                      Heads({{7, "board"}, {6, "chip"}, {7, "power"}, {6, "temp"}, {6, "volt"}}) + "\n" +
                      Cells({{7, "0"}, {6, "1"}, {7, "0"}, {6, "71"}}) + "\n" +
                      Cells({{7, "1"}, {6, "2"}, {6, "123456"}}) + "\n");
}

TEST(DmsInfoTables, ModelTableWithTotals) {
  FixedLists lists;
  // name list, id, reuse, requests, replies, fps, avg, min, max, device
  lists.models = {
      {{"a_rather_long_model_name", "second"}, 2, 2, 10, 9, 30.5, 3, UINT64_MAX, 5, 0},
      {{"resnet"}, 1, 1, 4, 4, -1.0, 1, 1, 2, 0},
      {{"yolo"}, 3, 1, 7, 6, 12.25, 8, 6, 9, 1},
  };
  const std::string text = InfoTableText(Property::model, lists.Lists());
  // The first name list (40 bytes) sets its column's width and is cut to 30
  // bytes and "..."; all-ones min shows 0; fps -1 shows 0.00 yet counts.
  const std::string header = Heads({{8, "device"}, {42, "id:model_name"}, {5, "use"}, {9, "avg[ms]"},
                                    {9, "max[ms]"}, {9, "min[ms]"}, {7, "fps"}, {17, "infer[done/req]"}});
  const std::vector<std::string> lines = {
      Cells({{8, "0"}, {42, "2:[\"a_rather_long_model_name\",..."}, {5, "2"}, {9, "3"}, {9, "5"}, {9, "0"},
             {7, "30.50"}, {17, "9/10"}}),
      Cells({{8, "0"}, {42, "1:[\"resnet\"]"}, {5, "1"}, {9, "1"}, {9, "2"}, {9, "1"}, {7, "0.00"}, {17, "4/4"}}),
      Cells({{8, "1"}, {42, "3:[\"yolo\"]"}, {5, "1"}, {9, "8"}, {9, "9"}, {9, "6"}, {7, "12.25"}, {17, "6/7"}}),
      Cells({{8, "0"}, {42, "All"}, {5, "None"}, {9, "None"}, {9, "None"}, {9, "None"}, {7, "29.50"},
             {17, "13/14"}}),
      Cells({{8, "1"}, {42, "All"}, {5, "None"}, {9, "None"}, {9, "None"}, {9, "None"}, {7, "12.25"}, {17, "6/7"}}),
      Cells({{8, "ALL"}, {42, "All"}, {5, "None"}, {9, "None"}, {9, "None"}, {9, "None"}, {7, "41.75"},
             {17, "19/21"}}),
  };
  std::string expected = "model infomation : \n" + header + "\n";
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(text, expected);

  // Totals of negative fps only are shown as 0.00.
  lists.models = {{{"m"}, 1, 1, 1, 1, -2.0, 1, 1, 1, 4}};
  const std::string one = InfoTableText(Property::model, lists.Lists());
  EXPECT_NE(one.find(Cells({{8, "4"}, {15, "All"}, {5, "None"}, {9, "None"}, {9, "None"}, {9, "None"},
                            {6, "0.00"}, {17, "1/1"}})),
            std::string::npos)
      << one;
}

TEST(DmsInfoTables, NoInformationAvailable) {
  FixedLists lists;  // every list empty
  for (const Property p : {Property::device, Property::vesk, Property::sensor, Property::model}) {
    EXPECT_EQ(InfoTableText(p, lists.Lists()), to_string(p) + " infomation : \n\nNo information available");
  }
  EXPECT_EQ(lists.calls, 4);
  // min and max name no table and fetch nothing, also through the exported
  // function and the process-wide manager.
  EXPECT_EQ(InfoTableText(Property::min, lists.Lists()), "min infomation : \n\nNo information available");
  EXPECT_EQ(QueryDMSInfo(Property::min), "min infomation : \n\nNo information available");
  EXPECT_EQ(QueryDMSInfo(Property::max), "max infomation : \n\nNo information available");
  EXPECT_EQ(lists.calls, 4);
}

}  // namespace
