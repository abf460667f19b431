// Device description types, their dumps, and the device record format: golden
// bytes, agreement with cereal's own binary archive, hostile streams, record
// files and the host-side file search and board counters.
#include <sys/stat.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "die_setup.h"
#include "zndevice.h"

namespace {

using zn_test::WriteDieFile;

// The code under test prints through stdio, so text may still sit in the stdout buffer. Flushing
// first puts it into the current capture instead of losing it or letting it run into the next one.
// A capture must have been started with CaptureStdout, and this call ends it.
std::string Captured() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Builds a record with fixed contents. The argument decides just the device index, the uuid and
// the key flag, so two samples differ in few places and a mix-up between them shows there. Entries
// that are not set here, such as ve_info and sp_info, keep their defaults and stand for absent
// engines.
std::shared_ptr<ZNDeviceImpl> SampleDevice(int8_t device) {
  auto d = std::make_shared<ZNDeviceImpl>();
  d->board_id = 0;
  d->chip_id = 1;
  d->device_id = device;
  d->os_info.SetDeviceInfo(0, 0, "OS", "/etc/os-release");
  // The first argument is the DDR id and the second the index, the reverse of the order in which
  // the record stores them. This call gives index 0 and ddr_id 2.
  d->te_info.SetDeviceInfo(2, 0, "AI2", "/dev/te0");
  d->sysdma_info.SetDeviceInfo(-1, 0, "", "/dev/sysdma0");
  d->uuid = device == 0 ? "590876782a8b4b7e" : "a332f47f2e684591";
  d->chip_efuse_id = "5a4e0b0000000001c0de000011223344";
  d->ip_addr = "192.0.2.10";
  d->product_id = 129;
  d->product_name = "Q710H";
  d->te_computing_power = 8;
  d->ve_computing_power = 128;
  d->is_master = true;
  d->has_aes_key = device == 1;
  return d;
}

// Goes through the serializer under test. Expected values built with this helper show consistency
// only, so the golden tests also compare against hand-written bytes and CerealBytes.
template <class T>
std::string Bytes(const T& rec) {
  return serializeToStream(rec).str();
}

// Reference encoding made by cereal itself, used to prove that the project's writer produces the
// same format.
template <class T>
std::string CerealBytes(T& rec) {
  std::ostringstream os(std::ios::binary);
  {
    // The archive lives in its own scope because cereal guarantees complete output only once an
    // archive is destroyed. The text is taken after that.
    cereal::BinaryOutputArchive ar(os);
    ar(rec);
  }
  return os.str();
}

// Encodes a length or count the way the format stores it: eight bytes, lowest first. Le64(2) is 02
// followed by seven zero bytes. The shifts make the result independent of the host's byte order.
std::string Le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Comparing bytes covers whatever the serializer writes. The two direct comparisons do not go
// through it, so they still notice a uuid or zone that both writer and reader dropped.
void ExpectEqualRecords(const ZNDeviceImpl& a, const ZNDeviceImpl& b) {
  EXPECT_EQ(Bytes(a), Bytes(b));  // every field, in order
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_EQ(a.te_info.zone, b.te_info.zone);
}

// ---- Description types ----

TEST(Description, DefaultsAndSetDeviceInfo) {
  ZNDeviceImpl d;
  EXPECT_EQ(d.board_id, -1);
  EXPECT_EQ(d.chip_id, -1);
  EXPECT_EQ(d.device_id, -1);
  EXPECT_EQ(d.product_id, 0);
  // An index of -1 marks an entry as absent. ddr_id starts at 0, so it cannot be used to tell
  // whether an entry was filled in.
  for (const ZNDeviceInfoImpl* e : {&d.os_info, &d.te_info, &d.ve_info, &d.sysdma_info, &d.sp_info, &d.deca_info,
                                    &d.decb_info, &d.enc_info, &d.jpu_info}) {
    EXPECT_EQ(e->index, -1);
    EXPECT_EQ(e->ddr_id, 0);
  }
  ZNDeviceInfoImpl e;
  e.SetDeviceInfo(2, 0, "AI2", "/dev/te0");
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.ddr_id, 2);
}

TEST(Description, HandlesShareRecordsAndViewsOutliveHandles) {
  auto rec = SampleDevice(0);
  // The handle shares ownership of the record, which is why the test can later drop its own
  // pointer and go on reading through the handle.
  ZNDevice a(rec);
  ZNDeviceInfo te;
  {
    ZNDevice b = a;
    EXPECT_EQ(b.getUuid(), a.getUuid());
    // The view is taken from b, which is destroyed at the end of this scope. Reading te afterwards
    // shows that a view does not depend on the handle that produced it.
    te = b.getTEInfo();
  }
  // Drops the test's own reference. From here on the record lives through the handle a and
  // whatever the view holds.
  rec.reset();
  EXPECT_EQ(te.getZone(), "AI2");
  EXPECT_EQ(te.getDDRId(), 2);
  EXPECT_EQ(a.getHostSortedDeviceID(), 0);
  EXPECT_EQ(a.getHostSortedChipID(), 1);
  // Empty handles and views behave as absent entries instead of crashing.
  EXPECT_EQ(ZNDeviceInfo().getIndex(), -1);
  EXPECT_EQ(ZNDevice().getDeviceID(), -1);
  EXPECT_EQ(ZNDevice().getTEInfo().getIndex(), -1);
}

TEST(Description, Dumps) {
  auto rec = SampleDevice(1);
  // Both flags are cleared so that the dump takes its negative branches, which are spelled
  // differently: NO for the master flag and No for the key flag.
  rec->is_master = false;
  rec->has_aes_key = false;
  testing::internal::CaptureStdout();
  ZNDevice(rec).dumpZNDeviceInfo();
  const std::string handle_dump = Captured();
  // Entries with index -1 do not appear, so three engine lines remain of nine entries. The DDR id
  // is padded to two characters and the zone to six, which is why the sysdma line shows -1 and a
  // blank zone of full width.
  EXPECT_EQ(handle_dump,
            "---------ProductId: 129, ProductName: Q710H, BoardID: 0, ChipID: 1 DeviceID: 1, isMaster: NO Info---------\n"
            "--Tensor Engine Computing Power: 8TOPS, Vector Engine Computing Power: 128GFLOPS, IP: 192.0.2.10 Info--\n"
            "---------efuse chip id:5a4e0b0000000001c0de000011223344, has_aes_key: No---------.\n"
            "--------- uuid:a332f47f2e684591---------.\n"
            "product_sn: , iboard_sn: \n"
            "device index: 0, ddr_id:  0, memory zone:     OS, dev_node: /etc/os-release.\n"
            "device index: 0, ddr_id:  2, memory zone:    AI2, dev_node: /dev/te0.\n"
            "device index: 0, ddr_id: -1, memory zone:       , dev_node: /dev/sysdma0.\n");
  testing::internal::CaptureStdout();
  rec->dumpZNDeviceInfo();
  // Dumping an empty view must not crash. Its output lands in the same capture, but no expectation
  // below looks at it.
  ZNDeviceInfo().dumpDeviceInfo();
  const std::string record_dump = Captured();
  // The inner find locates the first newline and the outer one the second; adding 1 keeps that
  // newline. This compares exactly the first two lines and leaves the rest of the dump open.
  EXPECT_EQ(record_dump.substr(0, record_dump.find('\n', record_dump.find('\n') + 1) + 1),
            "---------BoardID: 0, ChipID: 1 DeviceID: 1 Info---------\n"
            "--Tensor Engine Computing Power: 8TOPS, Vector Engine Computing Power: 128GFLOPS, IP: 192.0.2.10 Info--\n");
  // The record's own dump has a space after the colon and no final full stop, unlike the handle's
  // dump. Both forms are fixed by these tests, so they cannot be merged without changing expected
  // text.
  EXPECT_NE(record_dump.find("---------efuse chip id: 5a4e0b0000000001c0de000011223344, has_aes_key: No---------\n"),
            std::string::npos);
}

// ---- Golden bytes ----

TEST(RecordBytes, DefaultRecordAndEmptyResult) {
  ZNDeviceImpl d;
  // An empty string still takes its eight length bytes, so the size of a default record is
  // constant. Adding, removing or widening a field changes this number and breaks the reading of
  // existing record files.
  EXPECT_EQ(Bytes(d).size(), 241u);
  ZNDeviceManagerImpl m;
  // An empty result is nine bytes: one for the product id and eight for the device count.
  EXPECT_EQ(Bytes(m), std::string(1, '\0') + Le64(0));
}

TEST(RecordBytes, DeviceRecordBeginsWithIdsAndOsEntry) {
  const auto d = SampleDevice(0);
  const std::string b = Bytes(*d);
  // The ids are board 0, chip 1 and device 0. An entry follows as index, DDR id, zone and node,
  // with a length before both strings, so the TE entry starts with 00 02. The explicit sizes in
  // the string constructors are needed because a zero byte would otherwise end the literal.
  const std::string expected = std::string("\x00\x01\x00", 3) + std::string("\x00\x00", 2) + Le64(2) + "OS" +
                               Le64(15) + "/etc/os-release" + std::string("\x00\x02", 2) + Le64(3) + "AI2";
  EXPECT_EQ(b.substr(0, expected.size()), expected);
  EXPECT_EQ(b, CerealBytes(*d));
}

TEST(RecordBytes, TwoDevicesCarryPointerIds) {
  ZNDeviceManagerImpl m;
  m.product_id = 129;
  m.devices = {SampleDevice(0), SampleDevice(1)};
  const std::string b = Bytes(m);
  const std::string dev0 = Bytes(*m.devices[0]);
  const std::string dev1 = Bytes(*m.devices[1]);
  // Product id 129 is the byte 81, followed by the count 2. A shared pointer is written as a
  // four-byte id, and the top bit says that its record follows: id 1 becomes 80000001, stored as
  // 01 00 00 80. The second device gets id 2 in the same way.
  EXPECT_EQ(b, std::string("\x81", 1) + Le64(2) + std::string("\x01\x00\x00\x80", 4) + dev0 +
                   std::string("\x02\x00\x00\x80", 4) + dev1);
  EXPECT_EQ(b, CerealBytes(m));

  ZNDeviceManagerImpl back;
  std::stringstream ss(b);
  deserializeFromStream(ss, back);
  EXPECT_EQ(back.product_id, 129);
  ASSERT_EQ(back.devices.size(), 2u);
  ExpectEqualRecords(*back.devices[0], *m.devices[0]);
  ExpectEqualRecords(*back.devices[1], *m.devices[1]);
}

TEST(RecordBytes, RepeatedPointerIsWrittenOnceAndSharedOnRead) {
  ZNDeviceManagerImpl m;
  m.devices = {SampleDevice(0)};
  // The list holds the same pointer twice, not two equal records. Two calls of SampleDevice would
  // give two ids and two full records.
  m.devices.push_back(m.devices[0]);
  const std::string b = Bytes(m);
  EXPECT_EQ(b, CerealBytes(m));
  // The second occurrence is id 1 without the top bit, meaning a record already seen, and no
  // record bytes follow it.
  EXPECT_EQ(b.substr(b.size() - 4), std::string("\x01\x00\x00\x00", 4));
  ZNDeviceManagerImpl back;
  std::stringstream ss(b);
  deserializeFromStream(ss, back);
  ASSERT_EQ(back.devices.size(), 2u);
  // This compares pointers, not contents: the reader has to hand back one shared object for both
  // places.
  EXPECT_EQ(back.devices[0], back.devices[1]);
}

TEST(RecordBytes, EmptyPointerIsWrittenAsZeroAndReadsBack) {
  ZNDeviceManagerImpl m;
  m.product_id = 7;
  m.devices = {nullptr, SampleDevice(0), nullptr};
  const std::string b = Bytes(m);
  EXPECT_EQ(b, CerealBytes(m));
  // The 13 bytes are the product id (1), the count 3 (8) and the first pointer (4). An empty
  // pointer has id 0 and no data after it.
  EXPECT_EQ(b.substr(0, 13), std::string("\x07", 1) + Le64(3) + std::string(4, '\0'));
  EXPECT_EQ(b.substr(b.size() - 4), std::string(4, '\0'));
  ZNDeviceManagerImpl back;
  std::stringstream ss(b);
  deserializeFromStream(ss, back);
  EXPECT_EQ(back.product_id, 7);
  ASSERT_EQ(back.devices.size(), 3u);
  EXPECT_EQ(back.devices[0], nullptr);
  ASSERT_NE(back.devices[1], nullptr);
  ExpectEqualRecords(*back.devices[1], *m.devices[1]);
  EXPECT_EQ(back.devices[2], nullptr);
  // Written again, it gives the same bytes.
  EXPECT_EQ(Bytes(back), b);
}

TEST(RecordBytes, StreamReadStartsAtReadPositionAndStopsAfterRecord) {
  const auto d = SampleDevice(1);
  std::stringstream ss;
  ss << "xyz" << Bytes(*d) << "tail";
  char skip[3];
  // Moves the read position past the three leading characters, so a reader that went back to the
  // start of the stream would take "xyz" for the ids.
  ss.read(skip, 3);
  ZNDeviceImpl back;
  deserializeFromStream(ss, back);
  ExpectEqualRecords(back, *d);
  std::string rest;
  // Reads on from where the record ended. A reader that fetched more than the record needs would
  // have swallowed part of "tail".
  ss >> rest;
  EXPECT_EQ(rest, "tail");
}

// ---- Hostile streams ----

TEST(HostileStreams, EveryTruncationThrowsAndLeavesTargetUnchanged) {
  ZNDeviceManagerImpl m;
  m.product_id = 11;
  m.devices = {SampleDevice(0), SampleDevice(1)};
  const std::string b = Bytes(m);
  // Runs over all proper prefixes, from the empty stream to one byte short of complete, so the cut
  // falls inside ids, lengths, strings and pointer ids alike.
  for (size_t n = 0; n < b.size(); ++n) {
    ZNDeviceManagerImpl target;
    // The value differs from the 11 in the stream. A reader that filled the target directly would
    // leave 11 behind once the first byte had been read.
    target.product_id = 77;
    std::stringstream ss(b.substr(0, n));
    EXPECT_THROW(deserializeFromStream(ss, target), cereal::Exception) << n;
    EXPECT_EQ(target.product_id, 77) << n;
    EXPECT_TRUE(target.devices.empty()) << n;
  }
  const std::string one = Bytes(*m.devices[0]);
  for (size_t n = 0; n < one.size(); ++n) {
    ZNDeviceImpl target;
    target.uuid = "keep";
    std::stringstream ss(one.substr(0, n));
    EXPECT_THROW(deserializeFromStream(ss, target), cereal::Exception) << n;
    EXPECT_EQ(target.uuid, "keep") << n;
  }
}

TEST(HostileStreams, MalformedRecordsAreRefused) {
  const std::string dev = Bytes(*SampleDevice(0));
  // The OS entry's zone length sits after 3 id bytes and 2 entry bytes.
  std::string huge_string = dev;
  // The length becomes 2^48 - 1. It has to be refused before memory of that size is requested, as
  // a std::bad_alloc would not satisfy the expected exception type.
  huge_string.replace(5, 8, Le64(0xFFFFFFFFFFFFull));
  std::string long_string = dev;
  // Here the case below really appends 100000 characters, so running out of data cannot be the
  // reason for the refusal; the length limit has to be.
  long_string.replace(5, 8, Le64(100000));

  const std::string head = std::string("\x0b", 1);
  // The manager cases start with a valid product id and then break the list. The count of 100000
  // comes with 400000 zero bytes, which is exactly enough for that many empty pointers of four
  // bytes, so the limit on the count is what must refuse it. The last case refers to id 5 without
  // the top bit although no record with that id came before.
  const struct {
    const char* what;
    std::string bytes;
    bool manager;
  } cases[] = {
      {"string length beyond the data", huge_string, false},
      {"string length beyond the cap", long_string + std::string(100000, 'x'), false},
      {"device count beyond the data", head + Le64(1ull << 60), true},
      {"device count beyond the cap", head + Le64(100000) + std::string(400000, '\0'), true},
      {"pointer to an unread record", head + Le64(1) + std::string("\x05\x00\x00\x00", 4), true},
  };
  for (const auto& c : cases) {
    std::stringstream ss(c.bytes);
    if (c.manager) {
      ZNDeviceManagerImpl m;
      EXPECT_THROW(deserializeFromStream(ss, m), cereal::Exception) << c.what;
      EXPECT_TRUE(m.devices.empty()) << c.what;
    } else {
      ZNDeviceImpl d;
      EXPECT_THROW(deserializeFromStream(ss, d), cereal::Exception) << c.what;
      // The three id bytes at the start of these streams are valid and hold device 0. Still seeing
      // the default -1 proves that nothing is stored in the target before the whole record has
      // been read.
      EXPECT_EQ(d.device_id, -1) << c.what;
    }
  }
}

TEST(HostileStreams, EverySingleByteCorruptionIsReadOrRefused) {
  ZNDeviceManagerImpl m;
  m.product_id = 11;
  m.devices = {SampleDevice(0), SampleDevice(1)};
  const std::string good = Bytes(m);
  for (size_t i = 0; i < good.size(); ++i) {
    // These are the edge values of a byte, signed and unsigned. They also set and clear the top
    // bit that separates a new pointer id from a repeated one.
    for (const unsigned char v : {0x00, 0x7F, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(v);
      std::stringstream ss(bad);
      ZNDeviceManagerImpl target;
      // Either outcome is accepted, but an exception of another type, such as std::length_error,
      // is not caught here and fails the test.
      try {
        deserializeFromStream(ss, target);
        // Whatever was read (complete records, and empty pointers where a
        // shifted read met an id 0) is written and read back unchanged.
        const std::string again = Bytes(target);
        std::stringstream back_stream(again);
        ZNDeviceManagerImpl back;
        deserializeFromStream(back_stream, back);
        // The comparison is with the rewritten bytes, not with the damaged stream, because a
        // smaller count leaves bytes unread. Setting the low count byte to 00, for example, turns
        // the count 2 into 0.
        EXPECT_EQ(Bytes(back), again) << i;
      } catch (const cereal::Exception&) {
        EXPECT_TRUE(target.devices.empty());
      }
    }
  }
}

// ---- Record files ----

struct FileNameCase {
  int board, chip, device;
  const char* uuid;
  const char* name;
};

TEST(RecordFiles, FormattedNames) {
  // In these rows the number after "zndevice" equals 6 * board + 2 * chip + device: 6 + 4 + 1 =
  // 11, and -6 - 2 - 1 = -9 for a default record. An empty uuid is accepted and leaves its place
  // blank. A uuid with other characters or with 17 digits gives an empty name, so it cannot add
  // path parts.
  const FileNameCase cases[] = {
      {1, 2, 1, "0123456789abcdef", "zndevice11_bid1_0123456789abcdef.bin"},
      {0, 0, 0, "590876782a8b4b7e", "zndevice0_bid0_590876782a8b4b7e.bin"},
      {-1, -1, -1, "", "zndevice-9_bid-1_.bin"},
      {0, 0, 0, "../../etc/passwd", ""},
      {0, 0, 0, "0123456789abcde/", ""},
      {0, 0, 0, "0123456789abcdef0", ""},
  };
  for (const auto& c : cases) {
    ZNDeviceImpl d;
    d.board_id = static_cast<int8_t>(c.board);
    d.chip_id = static_cast<int8_t>(c.chip);
    d.device_id = static_cast<int8_t>(c.device);
    d.uuid = c.uuid;
    EXPECT_EQ(d.getFormatedFileName(), c.name) << c.uuid;
  }
}

TEST(RecordFiles, WriteReadAndReplace) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/run/zndevice"), 0);
  auto d = SampleDevice(0);
  const std::string path = "/opt/zn/run/zndevice/" + d->getFormatedFileName();
  // The name does not depend on ip_addr, so the second write goes to the same path and has to
  // replace the first file.
  serializeToFile(path.c_str(), *d);
  d->ip_addr = "198.51.100.7";
  serializeToFile(path.c_str(), *d);
  ZNDeviceImpl back;
  deserializeFromFile(path.c_str(), back);
  ExpectEqualRecords(back, *d);
  EXPECT_EQ(back.ip_addr, "198.51.100.7");
  // Only the record file is left: the temporary name was renamed into place.
  EXPECT_EQ(zn::platform::ListDir("/opt/zn/run/zndevice"), std::vector<std::string>{d->getFormatedFileName()});

  ZNDeviceManagerImpl m;
  m.product_id = 11;
  m.devices = {SampleDevice(0), SampleDevice(1)};
  serializeToFile("result.bin", m);  // a relative path stays in the working directory
  ZNDeviceManagerImpl mback;
  deserializeFromFile("result.bin", mback);
  EXPECT_EQ(Bytes(mback), Bytes(m));
}

TEST(RecordFiles, UnwritableAndUnreadablePathsThrow) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ZNDeviceImpl d;
  EXPECT_THROW(serializeToFile("no-such-dir/x.bin", d), cereal::Exception);
  // A uuid that is not 16 hexadecimal digits gives no file name: the joined
  // path is the record folder itself and nothing is written.
  ASSERT_EQ(zn::platform::MakeDirs("/opt/zn/run/zndevice"), 0);
  d.uuid = "../../../../tmp/evil";
  // With an empty name the path ends at the folder's slash, so the write has to fail instead of
  // creating a file somewhere else.
  const std::string joined = "/opt/zn/run/zndevice/" + d.getFormatedFileName();
  EXPECT_THROW(serializeToFile(joined.c_str(), d), cereal::Exception);
  EXPECT_TRUE(zn::platform::ListDir("/opt/zn/run/zndevice").empty());
  d.uuid.clear();
  EXPECT_THROW(deserializeFromFile("no-such-file.bin", d), cereal::Exception);
  EXPECT_EQ(d.device_id, -1);
}

TEST(HostSearch, ReadsRecordFilesAndSkipsOthers) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  EXPECT_TRUE(searchZNDeviceOnHost().empty());  // no directory
  const std::string dir = "/opt/zn/run/zndevice/";
  // The folder's name carries the record prefix on purpose: the search must pass over it although
  // the name matches. The call also creates the record folder itself.
  ASSERT_EQ(zn::platform::MakeDirs(dir + "zndevice_subdir"), 0);
  auto d0 = SampleDevice(0), d1 = SampleDevice(1);
  serializeToFile((dir + d0->getFormatedFileName()).c_str(), *d0);
  serializeToFile((dir + d1->getFormatedFileName()).c_str(), *d1);
  // A valid record under a name without the prefix. The count of two found records shows that the
  // name decides, not the contents.
  serializeToFile((dir + "other.bin").c_str(), *d0);
  // This name matches but two bytes are no complete record. The search has to report the file on
  // stderr and carry on with the others.
  WriteDieFile(dir + "zndevice99_bid0_damaged.bin", "\x01\x02");
  testing::internal::CaptureStderr();
  const auto found = searchZNDeviceOnHost();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zndevice99_bid0_damaged.bin"), std::string::npos) << err;
  ASSERT_EQ(found.size(), 2u);
  std::vector<std::string> uuids = {found[0]->uuid, found[1]->uuid};
  // Directory order is not fixed, so the uuids are sorted before they are compared.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<std::string>{"590876782a8b4b7e", "a332f47f2e684591"}));
  EXPECT_TRUE(startsWith("zndevice", "zndevice"));
  // The text comes first and the prefix second. A text shorter than the prefix does not match.
  EXPECT_FALSE(startsWith("znd", "zndevice"));
}

TEST(BoardCounters, ReadFromSysfs) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // The die may already provide these files. They are removed so that the first expectations see
  // the missing-file case.
  for (const char* f : {"board_number", "board_start_status", "board_start_success_number"}) {
    ::unlink(zn::platform::MapPath(std::string("/sys/kernel/hx/") + f).c_str());
  }
  EXPECT_EQ(getHostTotalBoard(), 0);  // missing files count as 0
  EXPECT_FALSE(isBoardBringupFinish());
  EXPECT_EQ(getFailBoardNumber(), 0);
  WriteDieFile("/sys/kernel/hx/board_number", "4\n");
  // The fraction is cut off, not rounded: 3.9 counts as 3 boards, which leaves 4 - 3 = 1 failed.
  WriteDieFile("/sys/kernel/hx/board_start_success_number", "3.9\n");
  WriteDieFile("/sys/kernel/hx/board_start_status", "2\n");
  EXPECT_EQ(getHostTotalBoard(), 4);
  EXPECT_EQ(getUpBoardNumber(), 3);
  EXPECT_EQ(getFailBoardNumber(), 1);
  // A status of 2 does not count as finished although it is not zero; the value 1 below does.
  EXPECT_FALSE(isBoardBringupFinish());
  WriteDieFile("/sys/kernel/hx/board_start_status", "1\n");
  EXPECT_TRUE(isBoardBringupFinish());
  // A negative total is reported as 0, the same as an empty or missing file, so callers do not get
  // a negative count.
  WriteDieFile("/sys/kernel/hx/board_number", "-2\n");
  EXPECT_EQ(getHostTotalBoard(), 0);
  WriteDieFile("/sys/kernel/hx/board_number", "");
  EXPECT_EQ(getHostTotalBoard(), 0);
}

}  // namespace
