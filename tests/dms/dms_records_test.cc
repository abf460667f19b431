// Device-management records without a network: their log forms, the time
// stamp text, the wire conversion, the discovery mapping of a device record
// and the terminal table engine.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "dms/dms_manager.h"
#include "dms/dms_records.h"
#include "dms/dms_wire.h"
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

}  // namespace
