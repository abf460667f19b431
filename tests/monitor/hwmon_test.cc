// libznhwmon on the emulated die: sensor discovery and readings, the board
// log files, device memory usage, process names, shared sampling; and the
// die facilities behind them (hwmon devices, devmem, the scaled clock).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "monitor_fixtures.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "znhwmon/hwmon.h"
#include "znhwmon/process_names.h"
#include "znhwmon/sensor_readings.h"
#include "znhwmon/znmm_collector.h"
#include "znmem.h"

namespace {

using monitor_test::HwmonDevice;
using monitor_test::OnChipFiles;
using monitor_test::SetHwmon;

// The files hold thousandths: 12000 reads as 12, 850 as 0.85 and 30000 as 30. There is no power
// file, so the power of 25.5 expected below is the product 0.85 * 30.
const nlohmann::json kPmicFiles = {{"in1_input", "12000"}, {"in2_input", "850"}, {"curr1_input", "30000"}};

// Flattens the monitors to name@path strings in the order they were found, so one comparison
// covers kind, place and order.
std::vector<std::string> MonitorPaths(const HWMonCollector& c) {
  std::vector<std::string> out;
  for (const auto& m : c.getMonitors()) out.push_back(m->getDevName() + "@" + m->getDevPath());
  return out;
}

// ---- Discovery ----

struct SearchCase {
  const char* what;
  // A device's third value, where given, is its hwmon number; the first case uses 0 and 2 to leave
  // hwmon1 missing. Without it the devices are numbered by their position in the list.
  std::vector<HwmonDevice> devices;
  std::vector<std::pair<std::string, std::string>> logs;  // system path, contents
  std::vector<std::string> expected;                      // name@path in discovery order
};

TEST(HwmonSearch, FindsSensorsByExactNameAndBoardLogs) {
  // An unknown device still takes up its number: coretemp is hwmon0 and is skipped, so max20796 is
  // expected at hwmon1. For the board logs the path is the log file itself, under the name of the
  // sensor it stands in for.
  const std::vector<SearchCase> cases = {
      {"gap at hwmon1 does not stop the scan",
       {{"asr_temp_sensor", OnChipFiles(), 0}, {"tmp75b", {{"temp1_input", "30000"}}, 2}},
       {},
       {"asr_temp_sensor@/sys/class/hwmon/hwmon0", "tmp75b@/sys/class/hwmon/hwmon2"}},
      {"a name that only begins with tmp75b matches nothing", {{"tmp75bX", {{"temp1_input", "1"}}}}, {}, {}},
      {"unknown devices are ignored, all four kinds found",
       {{"coretemp", {}}, {"max20796", kPmicFiles}, {"ina226", {}}, {"asr_temp_sensor", {}}, {"tmp75b", {}}},
       {},
       {"max20796@/sys/class/hwmon/hwmon1", "ina226@/sys/class/hwmon/hwmon2",
        "asr_temp_sensor@/sys/class/hwmon/hwmon3", "tmp75b@/sys/class/hwmon/hwmon4"}},
      {"board logs come after the kernel's devices",
       {{"tmp75b", {{"temp1_input", "30000"}}}},
       {{kBoardPmicLog, "vin:12000 vout:850 iout:30000\n"}, {kBoardTSensorLog, "temp:45\n"}},
       {"tmp75b@/sys/class/hwmon/hwmon0", std::string("tmp75b@") + kBoardTSensorLog,
        std::string("max20796@") + kBoardPmicLog}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetHwmon(c.devices);
    for (const auto& [path, text] : c.logs) zn_test::WriteDieFile(path, text);
    HWMonCollector collector;
    collector.monitorSearch();
    EXPECT_EQ(MonitorPaths(collector), c.expected);
    // A log left behind would appear as an extra monitor in the next case, because SetHwmon
    // replaces only the kernel's devices.
    for (const auto& [path, text] : c.logs) zn_test::RemoveDieFile(path);
  }
}

// ---- Readings ----

TEST(HwmonReadings, HardwareAndLogSourcesAverageToTheSameUnits) {
  struct Case {
    const char* what;
    std::vector<HwmonDevice> devices;
    std::vector<std::pair<std::string, std::string>> logs;
    double power[4];
    double board;
  };
  // The sources differ in scale: the kernel's board temperature is in thousandths (35500 is 35.5),
  // while the log's "temp:45" is already in degrees. The four power values are vin, vout, iout and
  // their derived power. In the last case vin does not scan and becomes 0, yet the other keys
  // still count: 0.85 * 2 = 1.7.
  const std::vector<Case> cases = {
      {"PMIC and board sensor of the kernel",
       {{"max20796", kPmicFiles}, {"tmp75b", {{"temp1_input", "35500"}}}},
       {},
       {12, 0.85, 30, 25.5},
       35.5},
      {"PMIC and board temperature from the daemon's logs",
       {},
       {{kBoardPmicLog, "pmic status\nvin:12000 vout:850 iout:30000\n"}, {kBoardTSensorLog, "temp:45\n"}},
       {12, 0.85, 30, 25.5},
       45},
      {"both board sensors: the kernel's is found first",
       {{"tmp75b", {{"temp1_input", "30000"}}}},
       {{kBoardTSensorLog, "temp:45\n"}},
       {0, 0, 0, 0},
       30},
      {"a key whose number does not scan reads 0",
       {},
       {{kBoardPmicLog, "vin:abc vout:850 iout:2000\n"}},
       {0, 0.85, 2, 1.7},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetHwmon(c.devices);
    for (const auto& [path, text] : c.logs) zn_test::WriteDieFile(path, text);
    HWMonCollector collector;
    collector.monitorSearch();
    // The order is fixed: the search finds the monitors, this call samples and averages them, and
    // the getters below return what it stored.
    collector.collectMonData();
    const HwMonData p = collector.getCorePowerData();
    // The values come from divisions and averages of doubles, so they are compared within a small
    // margin.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p.values[i], c.power[i], 1e-9) << i;
    EXPECT_NEAR(collector.getBoardTSensorData().values[0], c.board, 1e-9);
    for (const auto& [path, text] : c.logs) zn_test::RemoveDieFile(path);
  }
}

TEST(HwmonReadings, OnChipChannelsAndPowerMonitorAreAveraged) {
  SetHwmon({{"asr_temp_sensor", OnChipFiles(40)},
            {"ina226", {{"in1_input", "12000"}, {"curr1_input", "2500"}, {"power1_input", "30000"}}}});
  HWMonCollector collector;
  collector.monitorSearch();
  // Returns one averaged entry per monitor in discovery order, so index 0 is the on-chip sensor
  // and index 1 the ina226.
  const std::vector<HwMonData> avg = collector.collectMonData();
  ASSERT_EQ(avg.size(), 2u);
  EXPECT_EQ(avg[0].type, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(avg[0].values[i], 40 + i);
  EXPECT_EQ(avg[1].type, 3);
  // Unlike the PMIC, this device supplies its own power reading, so the third value comes from a
  // file and is not computed.
  EXPECT_DOUBLE_EQ(avg[1].values[0], 12);
  EXPECT_DOUBLE_EQ(avg[1].values[1], 2.5);
  EXPECT_DOUBLE_EQ(avg[1].values[2], 30);
  // Means of differing samples, and type 0 for absent kinds.
  Tmp75bSensor t("/nowhere");
  HwMonData a, b;
  a.values[0] = 40000;
  b.values[0] = 41000;
  // getData works on the samples it is handed and needs no file at the sensor's path. The mean of
  // 40000 and 41000 is 40500, which becomes 40.5 degrees.
  EXPECT_DOUBLE_EQ(t.getData({a, b}).values[0], 40.5);
  // Type 0 tells a caller that the sensor is absent, which a value of 0 alone could not.
  EXPECT_EQ(collector.getCorePowerData().type, 0);
  EXPECT_EQ(collector.getBoardTSensorData().type, 0);
}

TEST(HwmonReadings, NoSensorStillSamplesTenTimes) {
  SetHwmon({}, 10);  // ten samples of 100 ms = 1 s of die time = 100 ms here
  HWMonCollector collector;
  collector.monitorSearch();
  const auto t0 = zn::platform::MonotonicNow();
  EXPECT_TRUE(collector.collectMonData().empty());
  // Both times are read from the die's clock, so the limit is the unscaled second. The waits
  // between samples take place even when there is nothing to read.
  EXPECT_GE(zn::platform::MonotonicNow() - t0, std::chrono::seconds(1));
  EXPECT_EQ(collector.getTSensorData().type, 0);
  EXPECT_EQ(collector.getBoardTSensorData().type, 0);
  EXPECT_EQ(collector.getCorePowerData().type, 0);
}

TEST(HwmonLocks, LockFilesAreOwnerOnlyAndNeverFollowLinks) {
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/run/znsmi"), 0);
  // On success the caller gets an open descriptor that holds the lock until free_lock.
  const int fd = alloc_lock(kBoardPmicLock);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(zn::platform::Stat(kBoardPmicLock, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock is exclusive: a second descriptor cannot take it meanwhile.
  const int other = zn::platform::Open(kBoardPmicLock, O_RDWR | O_CLOEXEC);
  // flock belongs to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes the attempt fail at once; without it the test would wait for itself
  // forever.
  EXPECT_NE(zn::platform::Flock(other, LOCK_EX | LOCK_NB), 0);
  free_lock(fd);
  EXPECT_EQ(zn::platform::Flock(other, LOCK_EX | LOCK_NB), 0);
  zn::platform::Close(other);

  const std::string link = zn::platform::MapPath(kBoardTSensorLock);
  // The link's target does not exist. An open that followed the link and created files would make
  // it, which the last check of this test would notice.
  ASSERT_EQ(::symlink((zn::emu::Root() + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(alloc_lock(kBoardTSensorLock), -1);
  EXPECT_FALSE(zn::platform::Exists("/elsewhere"));
}

// ---- Device memory usage ----

TEST(ZnmmCollector, ZonesAndProcessesAsTheDriverReportsThem) {
  // The second name is longer than the 8-byte name field of the collector's records, to show how
  // it is cut.
  zn_test::SetZones({"AI1", "CODEC_LONG_NAME"});  // 16 MiB each
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t phy = 0;
  // 3 MiB from the zone AI1 should appear twice: as that zone's used amount and as this process's
  // share.
  ASSERT_EQ(znmem_block_alloc(res, 3 << 20, "AI1", &phy), 0);
  ZnmmCollector c(&res);

  const auto zones = c.getZnMemInfo();
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_STREQ(zones[1].name, "CODEC_L");  // 15 characters cut to 7
  EXPECT_EQ(zones[0].total, 16u << 20);
  EXPECT_EQ(zones[0].used, 3u << 20);
  EXPECT_EQ(zones[0].used, zones[0].total - zones[0].free);
  auto procs = c.getZnProcessMemInfo();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].pid, getpid());
  EXPECT_EQ(procs[0].bytes, 3u << 20);

  // The driver's reply rewritten: a 0-byte entry is left out, pid -1 kept,
  // counts beyond the reply's slots are not trusted.
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = ZNMEM_REQ_PID_INFO;
  f.mutate = [](void* rec) {
    auto* info = static_cast<znmem_pid_info*>(rec);
    info->count = 1000;
    // Fills the reply's 64 slots: slot 0 has pid -1, slot i has pid 100 + i, and only even slots
    // have a byte count other than 0.
    for (int i = 0; i < 64; ++i) info->entries[i] = {i == 0 ? -1 : 100 + i, 0, i % 2 == 0 ? 1u : 0u};
  };
  zn::emu::InjectFault(f);
  procs = c.getZnProcessMemInfo();
  // Of 64 slots the 32 even ones remain. The last is slot 62, hence pid 162 below. A loop running
  // to the stated count of 1000 would read past the end of the reply.
  ASSERT_EQ(procs.size(), 32u);
  EXPECT_EQ(procs[0].pid, -1);
  EXPECT_EQ(procs[31].pid, 162);
  f.request = ZNMEM_REQ_ALL_INFO;
  f.mutate = [](void* rec) { static_cast<znmem_all_info*>(rec)->zone_count = 255; };
  zn::emu::InjectFault(f);
  // The stated 255 zones are limited to the 32 the reply has room for.
  EXPECT_EQ(c.getZnMemInfo().size(), 32u);

  // A failing driver call gives empty lists.
  zn::emu::ClearFaults();
  for (unsigned long req : {static_cast<unsigned long>(ZNMEM_REQ_ALL_INFO), static_cast<unsigned long>(ZNMEM_REQ_PID_INFO)}) {
    // With no mutate function the fault makes the request itself fail instead of altering its
    // reply.
    zn::emu::Fault fail;
    fail.node = "/dev/znmem";
    fail.request = req;
    zn::emu::InjectFault(fail);
  }
  EXPECT_TRUE(c.getZnMemInfo().empty());
  EXPECT_TRUE(c.getZnProcessMemInfo().empty());
  // A collector built without a resource also answers with an empty list.
  EXPECT_TRUE(ZnmmCollector().getZnMemInfo().empty());
  znmem_block_free(res, phy);
  znmem_resource_free(res);
}

// ---- Process names ----

TEST(ProcessNames, NestedIdsMapThroughNStgid) {
  // The explicit length of 29 keeps the zero bytes between the arguments: 14 + 1, 7 + 1 and 5 + 1.
  // The NStgid line lists the outer id 4242 and the nested id 7.
  monitor_test::AddProcEntry(4242, "NStgid:\t4242\t7", std::string("/usr/bin/infer\0--model\0m.zno\0", 29));
  monitor_test::AddProcEntry(4300, "NStgid:\t4300", std::string("other\n", 6));
  // The lookup runs from the nested id to the outer one: 7 is the last id on the line of process
  // 4242.
  EXPECT_EQ(find_host_pid(7), 4242);
  EXPECT_EQ(find_host_pid(4300), 4300);  // no nested id: itself
  // An id that no entry lists is returned unchanged, so callers get a number either way and learn
  // from ReadProcessName whether it has a name.
  EXPECT_EQ(find_host_pid(9), 9);
  std::string name = "unchanged";
  ASSERT_TRUE(ReadProcessName(4242, &name));
  // Only the text up to the first zero byte is the name; the arguments after it are left out.
  EXPECT_EQ(name, "/usr/bin/infer");
  ASSERT_TRUE(ReadProcessName(4300, &name));
  EXPECT_EQ(name, "other");  // final newline dropped
  // The marker text shows that a failed read leaves the caller's string alone.
  name = "unchanged";
  EXPECT_FALSE(ReadProcessName(9, &name));  // not in the die's table (the machine's 9 is no die process)
  EXPECT_EQ(name, "unchanged");
  EXPECT_FALSE(ReadProcessName(1, &name));  // 1 runs on every machine
  EXPECT_EQ(name, "unchanged");
}

// ---- Named readings for the runtime server ----

TEST(SensorReadings, ConsoleNamesFromChannelRoles) {
  HwMonData chip, board, power;
  chip.type = 1;
  // Channel i holds 40 + i, so an expected value gives its channel away: AI0 with 44 is channel 4,
  // SP0 with 47 is channel 7. Channel 0 has no name, and no 40 is expected.
  for (int i = 0; i < 10; ++i) chip.values[i] = 40 + i;
  board.type = 4;
  board.values[0] = 35;
  power.type = 2;
  const double p[] = {12, 0.85, 30, 25.5};
  std::copy(p, p + 4, power.values);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : zn::hwmon::NameReadings(chip, board, power)) got.emplace_back(r.name, r.value);
  const std::vector<std::pair<std::string, double>> expected = {
      {"AI0", 44},  {"AI1", 45},  {"CPU0", 41},   {"CPU1", 42}, {"CPU2", 43}, {"Board", 35},   {"CURR", 30},
      {"DDR0", 46}, {"DDR1", 48}, {"DDR2", 49}, {"POWER", 25.5}, {"SP0", 47}, {"VIN", 12}, {"VOUT", 0.85}};
  // Comparing the vectors checks the order of the names as well as their values.
  EXPECT_EQ(got, expected);
  // Absent sensors give no names.
  EXPECT_EQ(zn::hwmon::NameReadings(HwMonData{}, board, HwMonData{}).size(), 1u);
  EXPECT_TRUE(zn::hwmon::NameReadings(HwMonData{}, HwMonData{}, HwMonData{}).empty());
}

TEST(SensorReadings, ConcurrentCallersShareOneRoundPerPeriod) {
  SetHwmon({{"asr_temp_sensor", OnChipFiles()}, {"max20796", kPmicFiles}}, 100);
  // A period no test outlasts, however loaded the machine: every call
  // falls within the first round's.
  zn::hwmon::SharedSensorSampler sampler(std::chrono::hours(24 * 365));
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // its own element, which needs no lock.
  std::vector<size_t> sizes(6);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { sizes[i] = sampler.Readings().size(); });
  }
  // The sizes may be read only after the joins, which order the threads' writes before the checks.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sampler.Rounds(), 1u);
  // Nine on-chip names and four from the PMIC make 13.
  for (size_t s : sizes) EXPECT_EQ(s, 13u);  // every name but Board
  EXPECT_EQ(sampler.Readings().size(), 13u);
  EXPECT_EQ(sampler.Rounds(), 1u) << "a call after the round, within its period, shares it";

  // A round lasts 1 s of die time; once the period has passed since a
  // round's start, the next call samples again.
  zn::hwmon::SharedSensorSampler quick(std::chrono::seconds(100));
  quick.Readings();
  EXPECT_EQ(quick.Rounds(), 1u);
  // The period counts from the start of a round, and this sleep begins after the round has ended,
  // so at least 100 seconds have passed by the next call. At a scale of 100 the wait takes about
  // one real second.
  zn::platform::SleepFor(std::chrono::seconds(100));
  quick.Readings();
  EXPECT_EQ(quick.Rounds(), 2u);
}

// ---- Die facilities ----

TEST(EmulatedDie, DevmemAnswersFromTheRegisterFile) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    int status;
  };
  // The order matters: the fourth case writes the register that the next two read. 0x1234abcd is
  // stored lowest byte first as CD AB 34 12, so the byte at offset 2 is 0x34. Without a width 32
  // bits are read, and the output has one hex digit per 4 bits.
  const std::vector<Case> cases = {
      {{"devmem", "0x1060050", "32"}, "0x0000000B\n", 0},
      {{"devmem", "0x1060050"}, "0x0000000B\n", 0},
      {{"devmem", "0x2840460", "16"}, "0x0400\n", 0},
      {{"devmem", "0x2840720", "32", "0x1234abcd"}, "", 0},
      {{"devmem", "0x2840720", "32"}, "0x1234ABCD\n", 0},
      {{"/sbin/devmem", "0x2840722", "8"}, "0x34\n", 0},
      {{"devmem", "0x4000000", "32"}, "devmem: address out of range 0x4000000\n", 1},
      {{"devmem", "zz"}, "devmem: bad address zz\n", 1},
      {{"devmem", "0x0", "12"}, "devmem: bad width 12\n", 1},
  };
  for (const auto& c : cases) {
    // The old text must be replaced even when the program prints nothing, as the write case does.
    std::string out = "stale";
    int status = -1;
    // The return value says whether the program was run; its own failure shows up in status, so
    // the bad-address cases also return 0 here.
    ASSERT_EQ(zn::platform::RunProgram(c.argv, &out, &status), 0);
    EXPECT_EQ(out, c.output) << c.argv[1];
    EXPECT_EQ(status, c.status) << c.argv[1];
  }
  // Other programs are only recorded.
  std::string out = "stale";
  // A program the die does not emulate succeeds with empty output, and its arguments can be looked
  // up afterwards.
  ASSERT_EQ(zn::platform::RunProgram({"clear"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(zn::platform::RecordedCommands().back(), std::vector<std::string>{"clear"});
}

TEST(EmulatedDie, TimeScaleSpeedsUpSleepsAndTheMonotonicClock) {
  EXPECT_EQ(zn::platform::TimeScale(), 1.0);
  monitor_test::SetTimeScale(500);
  EXPECT_EQ(zn::platform::TimeScale(), 500.0);
  const auto real0 = std::chrono::steady_clock::now();
  const auto die0 = zn::platform::MonotonicNow();
  // 20 seconds of die time at a scale of 500 are 20000 / 500 = 40 ms of real time, the lower limit
  // checked below.
  zn::platform::SleepFor(std::chrono::seconds(20));
  const auto real = std::chrono::steady_clock::now() - real0;
  // The die's clock is scaled along with the sleep, so code that measures its own waiting sees the
  // full 20 seconds.
  EXPECT_GE(zn::platform::MonotonicNow() - die0, std::chrono::seconds(20));
  EXPECT_GE(real, std::chrono::milliseconds(40));
  // Sped up: 40 ms here. Bounded by the unscaled sleep alone, so that a
  // loaded machine that wakes the sleeper late still passes.
  EXPECT_LT(real, std::chrono::seconds(20));
  monitor_test::SetTimeScale(0.5);  // slowing down is not offered
  // A factor below 1 is not applied, and the scale returns to 1 rather than staying at 500.
  EXPECT_EQ(zn::platform::TimeScale(), 1.0);
}

}  // namespace
