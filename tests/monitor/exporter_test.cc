// libznexporter without a network: snapshot archives (golden bytes, agreement
// with cereal, hostile data), protocol frames and their checks, broker
// settings, and the board helpers on the emulated die.
#include <sys/stat.h>
#include <unistd.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor_fixtures.h"
#include "platform/platform.h"
#include "znexporter/board_helpers.h"
#include "znexporter/broker_settings.h"
#include "znexporter/snapshots.h"
#include "znexporter/zn_client.h"
#include "znexporter/zninfo.h"
#include "znmem.h"
#include "zndevice.h"
#include "programs.h"

namespace {

using monitor_test::Count;

// Builds the expected bytes of an integer, lowest byte first: Le(258, 4) gives 02 01 00 00.
// Positions from 8 on are filled with zero without shifting, because shifting a 64-bit value by 64
// or more is undefined.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(i < 8 ? static_cast<char>((v >> (8 * i)) & 0xFF) : '\0');
  return s;
}
// Gives the bytes of a fixed-width text field: Fixed("AI1", 8) is three letters and five zeros.
// Text of n or more characters leaves no zero at the end, which the frame tests use to make an
// unterminated topic.
std::string Fixed(const std::string& text, size_t n) {
  std::string s = text;
  s.resize(n, '\0');
  return s;
}

// ---- Snapshots ----

TEST(Snapshots, SensorSnapshotOfADieWithoutSensors) {
  // An empty device list leaves the die without hwmon entries, so the snapshot has to fall back on
  // its defaults.
  monitor_test::SetHwmon({});
  ZNHwmonInfoImpl s;
  s.collectData();
  const std::string bytes = znHwmonInfoSerializeToStream(s).str();
  // label "null"; board 0 and chip 0 from the default die's registers; zeros.
  const std::string golden = Le(4, 8) + "null" + Le(0, 4) + Le(0, 4) + std::string(15 * 8, '\0');
  // 8 bytes of label length, 4 of label, two 4-byte ids and 15 doubles make 8 + 4 + 8 + 120 = 140.
  // The doubles are vin, vout, iout, power, board_temp and ten chip_temp values. Asserting the
  // size first makes a layout change show as a number rather than as a dump of bytes.
  ASSERT_EQ(bytes.size(), 140u);
  EXPECT_EQ(bytes, golden);
}

TEST(Snapshots, SensorArchiveMatchesCerealAndReadsBack) {
  ZNHwmonInfoImpl s;
  s.label = "null";
  s.board_id = 3;
  s.chip_id = 2;
  s.vin = 12;
  s.vout = 0.85;
  s.iout = 30;
  s.power = 25.5;
  s.board_temp = 35;
  for (int i = 0; i < 10; ++i) s.chip_temp[i] = 40 + i;
  std::ostringstream ref(std::ios::binary);
  {
    // The inner braces end the archive's life before ref is read, so whatever it does on
    // destruction is already in the stream.
    cereal::BinaryOutputArchive ar(ref);
    // The order of these arguments is the byte layout. The hand-written serializer must follow the
    // same order, or the comparison below fails.
    ar(s.label, s.board_id, s.chip_id, s.vin, s.vout, s.iout, s.power, s.board_temp, s.chip_temp);
  }
  std::stringstream ss = znHwmonInfoSerializeToStream(s);
  // str() copies the buffer without moving the read position, so the deserializer below still
  // starts at the first byte.
  EXPECT_EQ(ss.str(), ref.str());
  ZNHwmonInfoImpl back;
  znHwmonInfoDeserializeFromStream(ss, back);
  // Serializing the copy again compares the fields in one step, with the doubles bit for bit.
  EXPECT_EQ(znHwmonInfoSerializeToStream(back).str(), ref.str());

  znHwmonInfoserializeToFile("snap.bin", s);
  ZNHwmonInfoImpl from_file;
  znHwmonInfodeserializeFromFile("snap.bin", from_file);
  // The last chip temperature is also the last value in the archive (40 + 9), so a read that stops
  // early or slips out of step shows here.
  EXPECT_EQ(from_file.chip_temp[9], 49);
}

TEST(Snapshots, MemorySnapshotGoldenBytes) {
  ZNmeminfoImpl m;
  m.board_id = 1;
  m.chip_id = 2;
  m.marker = 1;
  m.os_mem = {8, 3, 5};
  ZnMemInfoArchive a{"AI1", 512, 100, 412};
  ZnMemInfoArchive b{"SP0", 256, 256, 0};
  m.zones = {a, b};
  // A zone takes 32 bytes: an 8-byte name padded with zeros and three 8-byte numbers in the order
  // total, used, free.
  const std::string zone_bytes = Fixed("AI1", 8) + Le(512, 8) + Le(100, 8) + Le(412, 8) + Fixed("SP0", 8) +
                                 Le(256, 8) + Le(256, 8) + Le(0, 8);
  // Three 4-byte integers (12 bytes) and the three os_mem numbers (24) put the zone count at
  // offset 36. Two zones of 32 bytes follow from offset 44, and the process count sits at 108,
  // which gives 116 bytes in all. The tests here cut and patch archives at these offsets.
  const std::string golden = Le(1, 4) + Le(2, 4) + Le(1, 4) + Le(8, 8) + Le(3, 8) + Le(5, 8) + Le(2, 8) +
                             zone_bytes + Le(0, 8);
  const std::string bytes = znMemInfoSerializeToStream(m).str();
  ASSERT_EQ(bytes.size(), 116u);
  EXPECT_EQ(bytes, golden);

  ZnProcessMemInfoArchive p;
  // The text has 27 characters, so with its terminator it fits the 32-byte name field. The bytes
  // after it must be zero already, since the expected archive pads with zeros.
  std::strcpy(p.name, "Need kernel v4.1.0 or above");
  // A pid of -1 has to survive the unsigned field: it is written as eight FF bytes.
  p.pid = static_cast<uint64_t>(-1);
  p.bytes = 1 << 20;
  m.processes = {p};
  std::stringstream ss = znMemInfoSerializeToStream(m);
  // The first 108 bytes stay as they were. Only the trailing count of 0 is replaced, by a count of
  // 1 and one 48-byte record of name (32), pid (8) and bytes (8).
  EXPECT_EQ(ss.str(), bytes.substr(0, 108) + Le(1, 8) + Fixed(p.name, 32) + Le(p.pid, 8) + Le(p.bytes, 8));
  ZNmeminfoImpl back;
  znMemInfoDeserializeFromStream(ss, back);
  // Stops the test before the index below could reach into an empty vector.
  ASSERT_EQ(back.processes.size(), 1u);
  EXPECT_STREQ(back.processes[0].name, p.name);
  EXPECT_STREQ(back.zones[1].name, "SP0");
}

TEST(Snapshots, HostileArchivesAreRefusedAndLeaveTheTargetAlone) {
  ZNmeminfoImpl good;
  good.marker = 1;
  good.zones.resize(2);
  const std::string bytes = znMemInfoSerializeToStream(good).str();
  // The cuts use the offsets of the golden archive: byte 20 lies within the os_mem numbers (12 to
  // 35), and the zone count occupies bytes 36 to 43, so the patched archive continues from byte
  // 44.
  std::vector<std::string> bad = {
      bytes.substr(0, 20),                               // ends inside os memory
      bytes.substr(0, bytes.size() - 1),                 // ends inside the process count
      bytes.substr(0, 36) + Le(1ull << 60, 8) + bytes.substr(44),  // zone count far beyond the data
  };
  for (const auto& b : bad) {
    ZNmeminfoImpl target;
    // 7 differs from the 1 stored in the archives. The first cut comes after the marker, so a
    // reader that filled the target field by field would already have overwritten it when the data
    // ran out.
    target.marker = 7;
    std::stringstream ss(b, std::ios::in | std::ios::out | std::ios::binary);
    // The exception type matters. Resizing a vector to 2^60 elements would throw length_error or
    // bad_alloc, neither of which is a runtime_error, so the count has to be checked against the
    // remaining data before memory is requested.
    EXPECT_THROW(znMemInfoDeserializeFromStream(ss, target), std::runtime_error);
    EXPECT_EQ(target.marker, 7);
  }
  ZNHwmonInfoImpl h;
  // The label claims 2^40 characters but one follows, so the length check applies to strings as
  // well as to lists.
  std::stringstream huge_label(Le(1ull << 40, 8) + "x", std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_THROW(znHwmonInfoDeserializeFromStream(huge_label, h), std::runtime_error);
}

TEST(Snapshots, FailedDriverGivesMarkerZeroAndEmptyLists) {
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  // The fault hits the opening of the device node, so collectData fails before it can ask the
  // driver for anything.
  f.request = zn::emu::kOpOpen;
  zn::emu::InjectFault(f);
  testing::internal::CaptureStdout();
  ZNmeminfoImpl m;
  m.collectData();
  const std::string out = testing::internal::GetCapturedStdout();
  // Compares just the last 15 characters, the length of the message with its carriage return, so
  // other output may come before it.
  EXPECT_EQ(out.substr(out.size() - 15), "znmm init fail\r") << out;
  // Three 4-byte zeros, 24 zero bytes of os_mem and two zero counts: 52 bytes. A failed collection
  // therefore still gives a complete archive that a reader can parse.
  const std::string golden = Le(0, 4) + Le(0, 4) + Le(0, 4) + std::string(24, '\0') + Le(0, 8) + Le(0, 8);
  EXPECT_EQ(znMemInfoSerializeToStream(m).str(), golden);
}

TEST(Snapshots, CollectedMemorySnapshotNamesProcesses) {
  zn_test::SetProduct(11, 2, 5);  // chip 2 on board 5
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t phy = 0;
  // Without a block held by this process the driver would have no process to report, and the
  // process list checked below would be empty.
  ASSERT_EQ(znmem_block_alloc(res, 1 << 20, "AI1", &phy), 0);
  // The NStgid line links process 4242 of the table to this test's own pid, which is the id the
  // driver reports. The command line is built with an explicit length of 8 because it contains
  // zero bytes; from a plain literal the string would end after "infer".
  monitor_test::AddProcEntry(4242, "NStgid:\t4242\t" + std::to_string(getpid()), std::string("infer\0x\0", 8));
  ZNmeminfoImpl m;
  m.collectData();
  EXPECT_EQ(m.marker, 1);
  EXPECT_EQ(m.board_id, 5);
  EXPECT_EQ(m.chip_id, 2);
  EXPECT_EQ(m.zones.size(), 7u);
  EXPECT_GT(m.os_mem.total, 0u);
  // The used amount follows from the other two numbers, so the three must come from the same
  // reading to agree.
  EXPECT_EQ(m.os_mem.used, m.os_mem.total - m.os_mem.free);
  ASSERT_EQ(m.processes.size(), 1u);
  EXPECT_EQ(m.processes[0].pid, static_cast<uint64_t>(getpid()));  // the driver's id is kept
  EXPECT_STREQ(m.processes[0].name, "infer");                      // the name is the die's process's
  // A pid without an entry yields this fixed text instead of an empty name.
  EXPECT_EQ(get_process_name_by_pid(99999999), "Need kernel v4.1.0 or above");
  // The block goes back through the resource that allocated it, so it must be freed before the
  // resource is.
  znmem_block_free(res, phy);
  znmem_resource_free(res);
}

// ---- Frames ----

std::string Frame(int32_t id, int32_t len, const std::string& topic, const std::string& data = "") {
  // A frame is a 72-byte head (id 4, length 4, topic 64) followed by the data. The length is a
  // separate argument rather than data.size(), so that a test can state a length that does not
  // match the data.
  return Le(static_cast<uint32_t>(id), 4) + Le(static_cast<uint32_t>(len), 4) + Fixed(topic, 64) + data;
}

TEST(Frames, BuiltFramesHaveTheirSizesAndTopics) {
  znClient client("frame-test");
  const std::string chip = "5a4e0b0000000001c0de000011223344";
  znInfo die(0, &client, chip);
  znmsg frame;
  mosquitto_message m;
  die.generate_msg_from_client(1, &m, &frame, nullptr, 0);
  EXPECT_EQ(m.payloadlen, 72);
  // Two topics are in play: this one says where the message is published, while the topic inside
  // the payload names the sender's own address for the answer.
  EXPECT_STREQ(m.topic, "host/board");
  EXPECT_EQ(m.qos, 2);
  EXPECT_FALSE(m.retain);
  EXPECT_EQ(std::string(static_cast<char*>(m.payload), 72), Frame(1, 0, chip + "/board"));

  znInfo host(1, &client);
  znmsg request;
  std::string why;
  const std::string hello = Frame(5, 0, chip + "/board");
  // The request is produced by parsing raw bytes, as on arrival, because the host takes its reply
  // topic from the parsed frame.
  ASSERT_TRUE(ParseFrame(hello.data(), static_cast<int>(hello.size()), &request, &why)) << why;
  const int64_t now = 1700000000;
  // The reply goes to the topic carried in the request, and the 8 bytes of time make the payload
  // 72 + 8 = 80.
  host.generate_msg_from_host(6, &m, &frame, &request, &now, 8);
  EXPECT_EQ(m.payloadlen, 80);
  EXPECT_EQ(std::string(m.topic), chip + "/board");
  EXPECT_EQ(std::string(static_cast<char*>(m.payload), 80), Frame(6, 8, "host/board", Le(now, 8)));
  // A broadcast answers nobody, so it takes no request and goes to a fixed topic.
  host.generate_broadcast_msg_from_host(7, &m, &frame, nullptr, 0);
  EXPECT_STREQ(m.topic, "client/board");
  EXPECT_EQ(m.payloadlen, 72);
}

TEST(Frames, MalformedFramesAreRefusedWhereTheyArrive) {
  const std::string t = "5a4e0b0000000001c0de000011223344/board";
  struct Case {
    const char* what;
    std::string payload;
    bool ok;
  };
  // The cases sit on the limits: 71 bytes is one short of the head, and 1024 data bytes pass while
  // 1025 fail even though the data is really there. A time frame must carry exactly 8 bytes. A
  // topic of 64 letters leaves no terminator within its field, so reading it as a C string would
  // run on past the field.
  const std::vector<Case> cases = {
      {"hello", Frame(1, 0, t), true},
      {"time", Frame(6, 8, "host/board", Le(5, 8)), true},
      {"record of 1024 bytes", Frame(3, 1024, t, std::string(1024, 'r')), true},
      {"shorter than the head", Frame(1, 0, t).substr(0, 71), false},
      {"negative length", Frame(3, -1, t, "abc"), false},
      {"length beyond 1024", Frame(3, 1025, t, std::string(1025, 'r')), false},
      {"length beyond the payload", Frame(3, 10, t, "short"), false},
      {"topic without terminator", Frame(1, 0, std::string(64, 'a')), false},
      {"time with 4 bytes", Frame(6, 4, "host/board", Le(5, 4)), false},
      {"time with 9 bytes", Frame(6, 9, "host/board", Le(5, 9)), false},
  };
  for (const auto& c : cases) {
    znmsg f;
    std::string why;
    EXPECT_EQ(ParseFrame(c.payload.data(), static_cast<int>(c.payload.size()), &f, &why), c.ok) << c.what;
    if (!c.ok) {
      // A refusal must come with a reason, since the handlers print it when they drop a frame.
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
  // A die's topic is exactly 32 hex digits followed by "/board". The refused ones have 31 digits,
  // a non-hex letter, a further path part, or no chip id at all.
  for (const auto& [topic, ok] : std::vector<std::pair<std::string, bool>>{
           {t, true},
           {"00000000000000000000000000000000/board", true},
           {"host/board", false},
           {"5a4e0b0000000001c0de00001122334/board", false},
           {"5a4e0b0000000001c0de0000112233zz/board", false},
           {"5a4e0b0000000001c0de000011223344/board/x", false},
           {"../../../../../../../../../../etc/board", false}}) {
    EXPECT_EQ(IsDieTopic(topic), ok) << topic;
  }
}

TEST(Frames, DieStatesFollowTheHostsAnswers) {
  znClient client("state-test");
  znInfo die(0, &client, "00000000000000000000000000000000");
  EXPECT_EQ(die.state(), 0);
  int flag = 1;
  die.connect_on_handler(flag);
  EXPECT_EQ(die.state(), 1);
  // Hands a payload straight to the handler without a broker. The casts only satisfy mosquitto's
  // non-const fields, and the payload string outlives the call.
  auto deliver = [&](const std::string& payload) {
    mosquitto_message m{};
    m.topic = const_cast<char*>("00000000000000000000000000000000/board");
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    die.client_board_handler(&m);
  };
  testing::internal::CaptureStdout();
  // The host's answers lead the die from state 1 onwards: id 2 gives state 2, id 4 gives state 3,
  // and id 6 with a valid time gives state 4.
  deliver(Frame(2, 0, "host/board"));
  EXPECT_EQ(die.state(), 2);
  deliver(Frame(4, 0, "host/board"));
  EXPECT_EQ(die.state(), 3);
  deliver(Frame(6, 8, "host/board", Le(static_cast<uint64_t>(-5), 8)));  // a negative time is refused
  EXPECT_EQ(die.state(), 3);
  // The same id with 4 data bytes is dropped before the handler acts on it, so the state stays at
  // 3.
  deliver(Frame(6, 4, "host/board", Le(5, 4)));
  EXPECT_EQ(die.state(), 3);
  deliver(Frame(6, 8, "host/board", Le(1700000000, 8)));
  EXPECT_EQ(die.state(), 4);
  // Id 7 only makes the die send its records again; the host's answer to
  // them (id 4) moves it on to ask for the time, and id 6 back to state 4.
  deliver(Frame(7, 0, "host/board"));
  EXPECT_EQ(die.state(), 4);
  deliver(Frame(4, 0, "host/board"));
  EXPECT_EQ(die.state(), 3);
  deliver(Frame(6, 8, "host/board", Le(1700000001, 8)));
  EXPECT_EQ(die.state(), 4);
  deliver(Frame(2, 0, "host/board"));  // transitions follow the ids unconditionally
  EXPECT_EQ(die.state(), 2);
  flag = 0;
  die.connect_on_handler(flag);
  EXPECT_EQ(die.state(), 5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("date -s @1700000000 \r\n"), std::string::npos);
  EXPECT_NE(out.find("date -s @1700000001 \r\n"), std::string::npos);
  EXPECT_NE(out.find("die: dropped a frame: negative time"), std::string::npos);
  EXPECT_NE(out.find("die: dropped a frame: time frame with 4 data bytes"), std::string::npos);
  struct timespec ts;
  ASSERT_EQ(zn::platform::ClockGetTime(CLOCK_REALTIME, &ts), 0);
  // The die's wall clock must now follow the time from the last accepted frame. The margin of 60
  // seconds covers the one-second difference between the two times sent and the run time of the
  // test.
  EXPECT_LT(std::llabs(static_cast<long long>(ts.tv_sec) - 1700000000LL), 60);
}

TEST(Frames, HostFilesOnlyWellFormedRecordsOfDieTopics) {
  znClient client("host-test");
  znInfo host(1, &client);
  const std::string chip = "5a4e0b0000000001c0de000011223344";
  auto deliver = [&](const std::string& payload) {
    mosquitto_message m{};
    m.topic = const_cast<char*>("host/board");
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    host.host_board_handler(&m);
  };
  ZNDeviceManagerImpl manager;
  manager.searchZNDevices();
  ASSERT_EQ(manager.devices.size(), 2u);
  // One record holds the whole device list, so a single frame can lead to several files.
  const std::string record = serializeToStream(manager).str();
  // The record has to fit a frame; otherwise the drops counted below could come from its size
  // instead of its topic or content.
  ASSERT_LE(record.size(), 1024u);
  auto files = [] {
    size_t n = 0;
    // rfind with position 0 matches at the start only, so this counts names beginning with
    // "zndevice"; the comparison adds 0 or 1.
    for (const auto& name : zn::platform::ListDir(kZnDeviceRecordDir)) n += name.rfind("zndevice", 0) == 0;
    return n;
  };

  testing::internal::CaptureStdout();
  deliver(Frame(3, static_cast<int32_t>(record.size()), "host/znmeminfo", record));   // not a die's topic
  deliver(Frame(3, static_cast<int32_t>(record.size()), "../../etc/board", record));  // not a die's topic
  // The stated length is right here, so the frame itself parses and it is the content that is
  // refused.
  deliver(Frame(3, 5, chip + "/board", "\x01\x02\x03\x04\x05"));                    // not a record
  EXPECT_EQ(files(), 0u);
  manager.devices[1]->uuid = "../../../../x";  // a name the record could choose is not used
  const std::string forged = serializeToStream(manager).str();
  deliver(Frame(3, static_cast<int32_t>(forged.size()), chip + "/board", forged));
  // The record holds two devices but one file appears: the device with the path as its uuid is
  // dropped and its neighbour is still filed.
  EXPECT_EQ(files(), 1u);
  deliver(Frame(3, static_cast<int32_t>(record.size()), chip + "/board", record));
  const std::string out = testing::internal::GetCapturedStdout();
  // The unchanged record names device 0 again, which reuses its file, and adds device 1, so the
  // count goes from 1 to 2 and not to 3.
  EXPECT_EQ(files(), 2u);
  // Two bad topics, one payload that is not a record and one forged uuid make four drops.
  EXPECT_EQ(Count(out, "host: dropped a frame"), 4u) << out;
  EXPECT_NE(out.find("host recv msgid:3 msg_topic:" + chip + "/board \r\n"), std::string::npos);
  ZNDeviceImpl back;
  deserializeFromFile((std::string(kZnDeviceRecordDir) + manager.devices[0]->getFormatedFileName()).c_str(), back);
  EXPECT_EQ(back.uuid, manager.devices[0]->uuid);
}

TEST(Frames, ARecordLongerThanTheDataAreaIsNotSent) {
  // Records carry the die's address text (product 129): an absurdly long one
  // makes the record of two devices longer than the frame's data area.
  zn_test::SetProduct(129);
  // Two devices carrying 600 characters each already need 1200 bytes, more than the 1024 of the
  // data area.
  zn_test::EditDie([](nlohmann::json& die) { die["interfaces"]["br0"] = std::string(600, '9'); });
  znClient client("long-record");
  znInfo die(0, &client, "5a4e0b0000000001c0de000011223344");
  int flag = 1;
  die.connect_on_handler(flag);
  const std::string two = Frame(2, 0, "host/board");
  mosquitto_message m{};
  m.topic = const_cast<char*>("client/board");
  m.payload = const_cast<char*>(two.data());
  m.payloadlen = static_cast<int>(two.size());
  die.client_board_handler(&m);
  // loop() acts according to the state, and state 2 is the one in which the die sends its record.
  // Without it the message below would be missing for another reason.
  ASSERT_EQ(die.state(), 2);
  testing::internal::CaptureStdout();
  die.loop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("is longer than 1024 bytes: not sent"), std::string::npos) << out;
}

// ---- Broker settings ----

TEST(BrokerSettings, OwnerOnlyFileGivesPortAndAccount) {
  // port and user are compared only when rc is 0; in the refused cases they are fillers.
  struct Case {
    const char* what;
    const char* text;
    mode_t mode;
    int rc;
    int port;
    const char* user;
  };
  const std::vector<Case> cases = {
      {"full", "# broker\nport = 18830\nuser = die0\npassword = s3cret\n", 0600, 0, 18830, "die0"},
      {"port only", "port=2000\n", 0400, 0, 2000, ""},
      {"group readable", "port = 2000\n", 0640, -1, 0, ""},
      {"world readable", "port = 2000\n", 0604, -1, 0, ""},
      {"bad port", "port = 70000\n", 0600, -1, 0, ""},
      {"unknown key", "host = 1.2.3.4\n", 0600, -1, 0, ""},
      {"password without user", "password = x\n", 0600, -1, 0, ""},
  };
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/etc"), 0);
  // The loader takes the die's path, while unlink, chmod and symlink act on the machine's file
  // system and need the mapped one.
  const std::string mapped = zn::platform::MapPath(kBrokerSettingsPath);
  for (const auto& c : cases) {
    ::unlink(mapped.c_str());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. The old file is removed first because one with mode 0400 could not be reopened
    // for writing by an ordinary user.
    std::ofstream(mapped) << c.text;
    // The mode is set explicitly, since the one given at creation depends on the umask.
    ASSERT_EQ(::chmod(mapped.c_str(), c.mode), 0);
    BrokerSettings s;
    std::string error;
    EXPECT_EQ(LoadBrokerSettings(kBrokerSettingsPath, &s, &error), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(s.port, c.port) << c.what;
      EXPECT_EQ(s.user, c.user) << c.what;
    } else {
      EXPECT_NE(error.find(kBrokerSettingsPath), std::string::npos) << c.what;
    }
    // Checked on success and failure alike: the password must not reach the error text.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.what;
  }
  // A symbolic link is not followed; no file means port 1883, anonymous.
  // (Its target is a valid owner-only settings file of the test's own
  // folder, so only the link itself can be the reason for the refusal.)
  ::unlink(mapped.c_str());
  std::ofstream("linked_settings") << "port = 2000\n";
  ASSERT_EQ(::chmod("linked_settings", 0600), 0);
  const std::string linked = std::filesystem::current_path().string() + "/linked_settings";
  ASSERT_EQ(::symlink(linked.c_str(), mapped.c_str()), 0);
  BrokerSettings s;
  std::string error;
  EXPECT_EQ(LoadBrokerSettings(kBrokerSettingsPath, &s, &error), -1);
  ::unlink(mapped.c_str());
  // A value that is neither the default nor one from a file, so the 1883 below shows that loading
  // resets the settings even when no file exists.
  s.port = 5;
  EXPECT_EQ(LoadBrokerSettings(kBrokerSettingsPath, &s, &error), 0);
  EXPECT_EQ(s.port, 1883);
  EXPECT_TRUE(s.user.empty());
}

// ---- Board helpers ----

void SetInterfaces(const nlohmann::json& interfaces) {
  // The scale of 100 shortens the sleeps the helpers take on the die's clock; it has no influence
  // on the addresses.
  zn_test::EditDie([&](nlohmann::json& die) {
    die["interfaces"] = interfaces;
    die["time_scale"] = 100;
  });
}

TEST(BoardHelpers, HostAddressFromTheDiesInterface) {
  struct Case {
    uint32_t chip;
    nlohmann::json interfaces;
    int rc;
    const char* host;
  };
  // The host's address is the die's with its last octet lowered, by 1 for chip 0 and by 3 for chip
  // 2: 5 - 1 and 7 - 3 both give 4. For chip 2 an octet of 2 would give -1, so the call fails. The
  // first two cases list both interfaces, which shows that the chip decides which one is read.
  const std::vector<Case> cases = {
      {0, {{"br0", "192.168.3.5"}, {"meth0", "10.0.0.9"}}, 0, "192.168.3.4"},
      {2, {{"br0", "10.0.0.9"}, {"meth0", "192.168.3.7"}}, 0, "192.168.3.4"},
      {0, {{"br0", "127.0.0.2"}}, 0, "127.0.0.1"},
      {2, {{"meth0", "192.168.3.2"}}, -1, ""},  // last octet would drop below 0
      {1, {{"br0", "192.168.3.5"}}, -1, ""},    // dies 1 and 2 use meth0
  };
  for (const auto& c : cases) {
    zn_test::SetProduct(11, c.chip);
    SetInterfaces(c.interfaces);
    EXPECT_EQ(get_Chip_ID(), static_cast<int>(c.chip));
    std::string host;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_host_ip(&host), c.rc) << c.interfaces.dump();
    const std::string out = testing::internal::GetCapturedStdout();
    // On failure the expected text is empty, so the output string must stay as it was.
    EXPECT_EQ(host, c.host);
    if (c.rc == 0) {
      EXPECT_NE(out.find(std::string("host ip=") + c.host + " \r\n"), std::string::npos);
    }
  }
}

TEST(BoardHelpers, ChipIdBoardIdAndRecordFolder) {
  zn_test::SetChipId("00ab0000000000000000000000000080");
  std::string id;
  EXPECT_EQ(get_chipid(&id), 0);
  EXPECT_EQ(id, "00ab0000000000000000000000000000");  // bit 7 of the last byte cleared
  zn_test::SetProduct(11, 0, 0x12345);
  // The value needs more than 16 bits, so an id cut to a short would be noticed.
  EXPECT_EQ(get_board_id(), 0x12345);

  char out[512] = {0};
  EXPECT_EQ(get_command({"devmem", "0x1060050", "32"}, out), 0);
  EXPECT_STREQ(out, "0x0000000B\n");

  // Creating the subfolder creates the record folder above it as well.
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/run/zndevice/sub"), 0);
  const std::string dir = zn::platform::MapPath(kZnDeviceRecordDir);
  std::ofstream(dir + "zndevice0_bid0_x.bin") << "x";
  std::ofstream(dir + "sub/keep") << "x";
  std::ofstream(zn::emu::Root() + "/outside") << "x";
  // The link stands in the record folder but points outside it, so a cleanup that followed links
  // would reach a file it does not own.
  ASSERT_EQ(::symlink((zn::emu::Root() + "/outside").c_str(), (dir + "link").c_str()), 0);
  // Only plain files directly in the folder go. The subfolder with its content, the link and the
  // link's target are checked to remain.
  EXPECT_EQ(remove_old_zndevice_files(), 0);
  EXPECT_FALSE(zn::platform::Exists(std::string(kZnDeviceRecordDir) + "zndevice0_bid0_x.bin"));
  EXPECT_TRUE(zn::platform::Exists(std::string(kZnDeviceRecordDir) + "sub/keep"));
  EXPECT_TRUE(zn::platform::Exists(std::string(kZnDeviceRecordDir) + "link"));
  EXPECT_TRUE(std::ifstream(zn::emu::Root() + "/outside").good());
}

}  // namespace
