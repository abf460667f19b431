// Sensor and memory snapshots, their archives and publishers.
#include "znexporter/snapshots.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "platform/platform.h"
#include "znexporter/board_helpers.h"
#include "znexporter/zn_client.h"
#include "znexporter/zninfo.h"
#include "znhwmon/hwmon.h"
#include "znhwmon/process_names.h"
#include "znhwmon/znmm_collector.h"
#include "znmem.h"

namespace {

// Snapshot files and streams are small; a bigger one is not a snapshot.
constexpr size_t kMaxSnapshotBytes = 1 << 20;
// This bound is applied only on reading. The label that collectData stores, "null", is far below
// it.
constexpr uint64_t kMaxLabelBytes = 4096;

// Appends values back to back with no padding, tags or version, so the order of the calls in
// Encode is the format. The matching Decode has to read the same widths in the same order.
class Writer {
 public:
  // The type of the argument decides how many bytes are written, so it is part of the format. An
  // int32_t 1 becomes the bytes 01 00 00 00; the list counts name uint64_t explicitly to stay 8
  // bytes wide.
  template <class T>
  void Put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);  // the die and this machine are little-endian
    out_.append(b, sizeof b);
  }
  void Raw(const char* p, size_t n) { out_.append(p, n); }
  // An 8-byte length, then the characters without a terminator: "null" takes 12 bytes.
  void String(const std::string& s) {
    Put<uint64_t>(s.size());
    out_ += s;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads from a buffer it only borrows, so the buffer must outlive the reader. Every read passes
// Need before pos_ moves, which keeps pos_ <= size_; a read beyond the end throws and leaves pos_
// where it was.
class Reader {
 public:
  Reader(const char* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T Get() {
    Need(sizeof(T));
    T v;
    // Copied rather than read through a T pointer because fields are packed and may be unaligned.
    // After the label "null" (12 bytes) and two 4-byte ids, the first double starts at offset 20.
    std::memcpy(&v, data_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  void Raw(char* p, size_t n) {
    Need(n);
    std::memcpy(p, data_ + pos_, n);
    pos_ += n;
  }
  std::string String() {
    const uint64_t n = Get<uint64_t>();
    if (n > kMaxLabelBytes) throw std::runtime_error("snapshot label too long");
    Need(n);
    std::string s(data_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  // A list count, checked against the bytes left for items of item_bytes.
  uint64_t Count(size_t item_bytes) {
    // Dividing the bytes left avoids n * item_bytes, which could wrap for a huge n. With 100 bytes
    // left and 32-byte items, a count of 3 passes and 4 throws.
    const uint64_t n = Get<uint64_t>();
    if (n > (size_ - pos_) / item_bytes) throw std::runtime_error("snapshot list count beyond the data");
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  void Need(uint64_t n) {
    // Written as a subtraction because pos_ + n could wrap around for a large 64-bit n; size_ -
    // pos_ cannot, as pos_ never exceeds size_.
    if (n > size_ - pos_) throw std::runtime_error("snapshot data ends early");
  }
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Field order here and in the Decode below must change together; a swap on one side only would
// still decode, with the values in the wrong fields.
std::string Encode(const ZNHwmonInfoImpl& r) {
  Writer w;
  w.String(r.label);
  w.Put(r.board_id);
  w.Put(r.chip_id);
  for (double v : {r.vin, r.vout, r.iout, r.power, r.board_temp}) w.Put(v);
  for (double v : r.chip_temp) w.Put(v);
  return w.bytes();
}

// Returns the number of bytes used and accepts further bytes behind the record, which lets
// FromStream step through several records.
size_t Decode(const char* data, size_t size, ZNHwmonInfoImpl& out) {
  Reader rd(data, size);
  ZNHwmonInfoImpl r;
  r.label = rd.String();
  // Encode takes the width from the field's type while this side names it, so a change of the
  // field's type needs a change here too.
  r.board_id = rd.Get<int32_t>();
  r.chip_id = rd.Get<int32_t>();
  for (double* v : {&r.vin, &r.vout, &r.iout, &r.power, &r.board_temp}) *v = rd.Get<double>();
  for (double& v : r.chip_temp) v = rd.Get<double>();
  // Assigned only after every read has succeeded, so an exception leaves the caller's record
  // unchanged.
  out = r;
  return rd.consumed();
}

// Fixed fields come first, then two lists, each behind a 64-bit count. Names are written as whole
// arrays, whatever their text length, so each list entry has a constant size that Decode can check
// the count against.
std::string Encode(const ZNmeminfoImpl& r) {
  Writer w;
  w.Put(r.board_id);
  w.Put(r.chip_id);
  w.Put(r.marker);
  w.Put(r.os_mem.total);
  w.Put(r.os_mem.free);
  w.Put(r.os_mem.used);
  w.Put<uint64_t>(r.zones.size());
  for (const auto& z : r.zones) {
    w.Raw(z.name, sizeof z.name);
    w.Put(z.total);
    w.Put(z.free);
    w.Put(z.used);
  }
  w.Put<uint64_t>(r.processes.size());
  for (const auto& p : r.processes) {
    w.Raw(p.name, sizeof p.name);
    w.Put(p.pid);
    w.Put(p.bytes);
  }
  return w.bytes();
}

size_t Decode(const char* data, size_t size, ZNmeminfoImpl& out) {
  Reader rd(data, size);
  ZNmeminfoImpl r;
  r.board_id = rd.Get<int32_t>();
  r.chip_id = rd.Get<int32_t>();
  r.marker = rd.Get<int32_t>();
  r.os_mem.total = rd.Get<uint64_t>();
  r.os_mem.free = rd.Get<uint64_t>();
  r.os_mem.used = rd.Get<uint64_t>();
  // 32 bytes is one encoded zone: three 8-byte counters and 8 bytes of name. A damaged count fails
  // here, before the loop starts to grow the vector. The number must follow any change to the
  // entry layout.
  const uint64_t zones = rd.Count(32);
  for (uint64_t i = 0; i < zones; ++i) {
    ZnMemInfoArchive z;
    rd.Raw(z.name, sizeof z.name);
    z.total = rd.Get<uint64_t>();
    z.free = rd.Get<uint64_t>();
    z.used = rd.Get<uint64_t>();
    r.zones.push_back(z);
  }
  // 48 bytes is one encoded process: 16 for pid and bytes, 32 for the name.
  const uint64_t processes = rd.Count(48);
  for (uint64_t i = 0; i < processes; ++i) {
    ZnProcessMemInfoArchive p;
    rd.Raw(p.name, sizeof p.name);
    p.pid = rd.Get<uint64_t>();
    p.bytes = rd.Get<uint64_t>();
    r.processes.push_back(p);
  }
  out = r;
  return rd.consumed();
}

std::stringstream ToStream(const std::string& bytes) {
  std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
  ss << bytes;
  return ss;
}

// Decodes one record from the stream's current read position and moves that position behind it, so
// records written one after another can be read by repeated calls. With a four-byte label and ten
// chip temperatures a sensor record takes 12 + 8 + 40 + 80 = 140 bytes, and the next read starts
// at 140.
template <class Record>
void FromStream(std::stringstream& stream, Record& record) {
  const std::streampos start = stream.tellg();
  // tellg gives -1 on a failed stream; it has to be caught before the cast below turns it into a
  // huge offset.
  if (start == std::streampos(-1)) throw std::runtime_error("snapshot stream unreadable");
  const std::string all = stream.str();
  const size_t off = static_cast<size_t>(start);
  if (off > all.size()) throw std::runtime_error("snapshot data ends early");
  const size_t used = Decode(all.data() + off, all.size() - off, record);
  // Reached only when Decode did not throw, so a bad record leaves the read position in front of
  // it.
  stream.seekg(start + static_cast<std::streamoff>(used));
}

void WriteFile(const char* path, const std::string& bytes) {
  // Checked first because the error text below also builds a string from path, which must not be
  // null.
  if (path == nullptr) throw std::runtime_error("no snapshot file path");
  if (zn::platform::WriteFileReplacing(path, bytes) != 0) {
    throw std::runtime_error(std::string("cannot write ") + path + ": " + std::strerror(errno));
  }
}

std::string ReadFile(const char* path) {
  if (path == nullptr) throw std::runtime_error("no snapshot file path");
  std::string data;
  // One byte above the limit is requested so that the size check can tell a full file from a
  // longer one: 1048576 bytes pass, 1048577 are refused.
  if (zn::platform::ReadFileUpTo(path, kMaxSnapshotBytes + 1, &data) != 0) {
    throw std::runtime_error(std::string("cannot read ") + path + ": " + std::strerror(errno));
  }
  if (data.size() > kMaxSnapshotBytes) throw std::runtime_error(std::string("snapshot file too large: ") + path);
  return data;
}

// The message only points at topic and bytes, so both must stay alive until send_message returns.
// The casts are needed because the C struct has non-const pointers.
void Publish(znClient* client, const char* topic, const std::string& bytes) {
  mosquitto_message m;
  std::memset(&m, 0, sizeof m);
  m.mid = 0;
  m.topic = const_cast<char*>(topic);
  m.payload = const_cast<char*>(bytes.data());
  m.payloadlen = static_cast<int>(bytes.size());
  m.qos = 2;
  m.retain = false;
  // The same mutex that znInfo::PublishLocked holds, so a snapshot and a die's protocol frame are
  // not sent at the same time.
  std::lock_guard<std::mutex> g(g_mtx);
  client->send_message(m);
}

}  // namespace

// ---- Collection ----

void ZNHwmonInfoImpl::collectData() {
  // The order matters: the search builds the sensor list, the sampling fills the averages, and the
  // getters only read those averages. The sampling blocks for at least a second.
  HWMonCollector collector;
  collector.monitorSearch();
  collector.collectMonData();
  const HwMonData p = collector.getCorePowerData();
  const HwMonData b = collector.getBoardTSensorData();
  const HwMonData t = collector.getTSensorData();
  // The power record holds input voltage, output voltage, output current and power in that order.
  // A sensor that was not found gives an all-zero record, so its fields become 0 rather than an
  // error.
  vin = p.values[0];
  vout = p.values[1];
  iout = p.values[2];
  power = p.values[3];
  board_temp = b.values[0];
  for (int i = 0; i < 10; ++i) chip_temp[i] = t.values[i];
  board_id = get_board_id();
  chip_id = get_Chip_ID();
  label = "null";
}

int get_memory_info(ZnOSMemInfoArchive& info) {
  struct sysinfo si;
  if (::sysinfo(&si) != 0) {
    std::printf("sysinfo failed \r");
    return -1;
  }
  // sysinfo counts in blocks of mem_unit bytes; widening before the multiplication keeps the
  // product in 64 bits. 1000 blocks of 4096 bytes give 4096000.
  info.total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  info.free = static_cast<uint64_t>(si.freeram) * si.mem_unit;
  info.used = info.total - info.free;
  return 0;
}

std::string get_process_name_by_pid(int pid) {
  // This text is the result when the command line cannot be read, as ReadProcessName then leaves
  // name unchanged.
  std::string name = "Need kernel v4.1.0 or above";
  ReadProcessName(find_host_pid(pid), &name);
  return name;
}

// Entries are appended to zones and processes, so call it once on a fresh record, as send_data
// does. If the memory device cannot be opened, it returns before any field is set.
void ZNmeminfoImpl::collectData() {
  znmem_resource_struct res;
  if (znmem_resource_create(&res) != 0) {
    std::printf("znmm init fail\r");
    std::fflush(stdout);
    return;
  }
  board_id = get_board_id();
  chip_id = get_Chip_ID();
  marker = 1;
  ZnmmCollector collector(&res);
  // Both lists are copied out while the handle is open; the collector only borrows res, so these
  // calls must come before znmem_resource_free.
  const std::vector<ZnMemInfo> zone_list = collector.getZnMemInfo();
  const std::vector<ZnProcessMemInfo> process_list = collector.getZnProcessMemInfo();
  get_memory_info(os_mem);
  znmem_resource_free(res);
  for (const auto& z : zone_list) {
    ZnMemInfoArchive a;
    std::memcpy(a.name, z.name, sizeof a.name);
    a.total = z.total;
    a.free = z.free;
    a.used = z.used;
    zones.push_back(a);
  }
  for (const auto& p : process_list) {
    ZnProcessMemInfoArchive a;
    // Names are cut to 30 characters to fit the array: one of 40 loses its last 10. The copy below
    // uses the cut name's own length, as a shorter name has fewer bytes to read.
    const std::string name = get_process_name_by_pid(static_cast<int>(p.pid)).substr(0, 30);
    std::memcpy(a.name, name.data(), name.size());
    a.pid = static_cast<uint64_t>(p.pid);
    a.bytes = p.bytes;
    processes.push_back(a);
  }
}

// ---- Archives ----

std::stringstream znHwmonInfoSerializeToStream(const ZNHwmonInfoImpl& record) { return ToStream(Encode(record)); }

void znHwmonInfoDeserializeFromStream(std::stringstream& stream, ZNHwmonInfoImpl& record) {
  FromStream(stream, record);
}

void znHwmonInfoserializeToFile(const char* path, const ZNHwmonInfoImpl& record) { WriteFile(path, Encode(record)); }

void znHwmonInfodeserializeFromFile(const char* path, ZNHwmonInfoImpl& record) {
  const std::string data = ReadFile(path);
  Decode(data.data(), data.size(), record);
}

std::stringstream znMemInfoSerializeToStream(const ZNmeminfoImpl& record) { return ToStream(Encode(record)); }

void znMemInfoDeserializeFromStream(std::stringstream& stream, ZNmeminfoImpl& record) { FromStream(stream, record); }

void znMemInfoSerializeToFile(const char* path, const ZNmeminfoImpl& record) { WriteFile(path, Encode(record)); }

void znMemInfoDeserializeFromFile(const char* path, ZNmeminfoImpl& record) {
  const std::string data = ReadFile(path);
  Decode(data.data(), data.size(), record);
}

// ---- Publishers ----

void znhwmonclient::send_data() {
  // The slow sampling runs before Publish takes the lock, so it does not hold up other senders.
  ZNHwmonInfoImpl snapshot;
  snapshot.collectData();
  Publish(client_, "host/znhwmoninfo", Encode(snapshot));
}

void znmeminfoclient::send_data() {
  // The record is published even when collectData returned early; its two lists are then empty.
  ZNmeminfoImpl snapshot;
  snapshot.collectData();
  Publish(client_, "host/znmeminfo", Encode(snapshot));
}
