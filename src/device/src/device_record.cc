// Device record files and streams, the host-side record file search and the
// host's board counters.
//
// The byte format is that of a cereal binary archive of the records' fields in
// declaration order (little-endian numbers, u64 string lengths and vector
// counts, u32 shared-pointer ids with bit 31 on a record's first occurrence).
// It is written and read here by two small archives of our own so that a
// stream from outside is checked against its remaining bytes, and against a
// cap, before anything is allocated; cereal::Exception is still what callers
// catch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cereal/details/helpers.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "common/die_arith.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "record_archive.h"
#include "zndevice.h"

namespace zn {
namespace device {

[[noreturn]] void ThrowShortRead(uint64_t wanted, uint64_t got) {
  throw cereal::Exception("Failed to read " + std::to_string(wanted) + " bytes from input stream! Read " +
                          std::to_string(got));
}

[[noreturn]] void ThrowMalformed(const std::string& what) { throw cereal::Exception(what); }

// ---- RecordWriter ----

void RecordWriter::Put(int8_t v) { out_.push_back(static_cast<char>(v)); }
void RecordWriter::Put(uint8_t v) { out_.push_back(static_cast<char>(v)); }
void RecordWriter::Put(bool v) { out_.push_back(v ? 1 : 0); }
void RecordWriter::Put(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void RecordWriter::PutU64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void RecordWriter::Put(const std::string& s) {
  PutU64(s.size());
  out_.append(s);
}
void RecordWriter::Put(ZNDeviceInfoImpl& e) { e.serialize(*this); }
void RecordWriter::Put(ZNDeviceImpl& d) { d.serialize(*this); }
void RecordWriter::Put(ZNDeviceManagerImpl& m) { m.serialize(*this); }
void RecordWriter::Put(std::vector<std::shared_ptr<ZNDeviceImpl>>& v) {
  PutU64(v.size());
  for (auto& p : v) {
    if (!p) {
      Put(uint32_t{0});
      continue;
    }
    auto it = ids_.find(p.get());
    if (it != ids_.end()) {
      Put(it->second);
      continue;
    }
    const uint32_t id = static_cast<uint32_t>(ids_.size() + 1);
    ids_.emplace(p.get(), id);
    Put(id | kFirstOccurrence);
    Put(*p);
  }
}

// ---- RecordReader ----

RecordReader::RecordReader(const char* data, size_t size) : data_(data), size_(size) {}

void RecordReader::Need(uint64_t n) {
  if (n > size_ - pos_) ThrowShortRead(n, size_ - pos_);
}

void RecordReader::Get(int8_t& v) {
  Need(1);
  v = static_cast<int8_t>(data_[pos_++]);
}
void RecordReader::Get(uint8_t& v) {
  Need(1);
  v = static_cast<uint8_t>(data_[pos_++]);
}
void RecordReader::Get(bool& v) {
  uint8_t b = 0;
  Get(b);
  // Any non-zero byte reads as true, as a cast from the stored byte would.
  v = b != 0;
}
void RecordReader::Get(uint32_t& v) {
  Need(4);
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 4;
}
uint64_t RecordReader::GetU64() {
  Need(8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return v;
}
void RecordReader::Get(std::string& s) {
  const uint64_t len = GetU64();
  if (len > kMaxStringBytes) ThrowMalformed("record string of " + std::to_string(len) + " bytes is too long");
  Need(len);
  s.assign(data_ + pos_, static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
}
void RecordReader::Get(ZNDeviceInfoImpl& e) { e.serialize(*this); }
void RecordReader::Get(ZNDeviceImpl& d) { d.serialize(*this); }
void RecordReader::Get(ZNDeviceManagerImpl& m) { m.serialize(*this); }
void RecordReader::Get(std::vector<std::shared_ptr<ZNDeviceImpl>>& v) {
  const uint64_t count = GetU64();
  // Every element takes at least its pointer id; a new record takes more.
  if (count > kMaxDevices) ThrowMalformed("record holds " + std::to_string(count) + " devices");
  Need(count * 4);
  std::vector<std::shared_ptr<ZNDeviceImpl>> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    Get(id);
    // An empty pointer is written as id 0 and reads back as an empty pointer.
    if (id == 0) {
      out.emplace_back();
    } else if (id & kFirstOccurrence) {
      auto rec = std::make_shared<ZNDeviceImpl>();
      Get(*rec);
      seen_[id & ~kFirstOccurrence] = rec;
      out.push_back(std::move(rec));
    } else {
      auto it = seen_.find(id);
      if (it == seen_.end()) ThrowMalformed("Error while trying to deserialize a smart pointer. Could not find id " +
                                            std::to_string(id));
      out.push_back(it->second);
    }
  }
  v.swap(out);
}

}  // namespace device
}  // namespace zn

using zn::device::RecordReader;
using zn::device::RecordWriter;

namespace {

// A device record file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordFileBytes = 1u << 20;
constexpr char kRecordDir[] = "/opt/zn/run/zndevice/";

template <class Record>
std::string Encode(const Record& rec) {
  RecordWriter w;
  w(const_cast<Record&>(rec));
  return w.bytes();
}

// Decodes into a fresh record and assigns only on success, so a damaged
// stream never leaves a half-filled target. Returns the bytes consumed.
template <class Record>
size_t Decode(const char* data, size_t size, Record& target) {
  RecordReader r(data, size);
  Record tmp;
  r(tmp);
  target = std::move(tmp);
  return r.consumed();
}

std::string ReadWholeFile(const char* path) {
  std::string data;
  if (zn::platform::ReadFileUpTo(path, kMaxRecordFileBytes + 1, &data) != 0) zn::device::ThrowShortRead(1, 0);
  if (data.size() > kMaxRecordFileBytes) {
    zn::device::ThrowMalformed(std::string("record file too large: ") + path);
  }
  return data;
}

// Replaces the file as a whole (temporary file and rename), so a reader
// never meets a half-written record file.
void WriteFileReplacing(const char* path, const std::string& bytes) {
  // A folder is no record file (an empty file name joined to the record folder).
  const size_t len = strlen(path);
  size_t written = 0;
  if (len == 0 || path[len - 1] == '/' || zn::platform::WriteFileReplacing(path, bytes, &written) != 0) {
    throw cereal::Exception("Failed to write " + std::to_string(bytes.size()) + " bytes to output stream! Wrote " +
                            std::to_string(written));
  }
}

template <class Record>
void DecodeFromStream(std::stringstream& stream, Record& target) {
  const std::streampos start = stream.tellg();
  if (start == std::streampos(-1)) zn::device::ThrowShortRead(1, 0);
  const std::string all = stream.str();
  const size_t off = static_cast<size_t>(start);
  const size_t avail = off <= all.size() ? all.size() - off : 0;
  const size_t used = Decode(all.data() + (all.size() - avail), avail, target);
  stream.seekg(start + static_cast<std::streamoff>(used));
}

bool IsHexUuid(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int ReadBoardCounter(const char* path) {
  FILE* f = zn::platform::Fopen(path, "r");
  if (!f) return 0;
  char line[128] = {0};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return 0;
  const double v = strtod(line, nullptr);
  return static_cast<int>(zn::DieCast<uint32_t>(std::trunc(v)));
}

}  // namespace

// ---- File names ----

std::string ZNDeviceImpl::getFormatedFileName() const {
  if (!uuid.empty() && !IsHexUuid(uuid)) return std::string();
  const int number = (static_cast<int>(board_id) * 3 + static_cast<int>(chip_id)) * 2 + static_cast<int>(device_id);
  char name[96];
  snprintf(name, sizeof name, "zndevice%d_bid%d_%s.bin", number, static_cast<int>(board_id), uuid.c_str());
  return name;
}

// ---- Files and streams ----

void serializeToFile(const char* path, ZNDeviceManagerImpl& manager) {
  if (!path) zn::device::ThrowMalformed("no record file path");
  WriteFileReplacing(path, Encode(manager));
}

void serializeToFile(const char* path, ZNDeviceImpl& device) {
  if (!path) zn::device::ThrowMalformed("no record file path");
  WriteFileReplacing(path, Encode(device));
}

void deserializeFromFile(const char* path, ZNDeviceManagerImpl& manager) {
  if (!path) zn::device::ThrowShortRead(1, 0);
  const std::string data = ReadWholeFile(path);
  Decode(data.data(), data.size(), manager);
}

void deserializeFromFile(const char* path, ZNDeviceImpl& device) {
  if (!path) zn::device::ThrowShortRead(1, 0);
  const std::string data = ReadWholeFile(path);
  Decode(data.data(), data.size(), device);
}

std::stringstream serializeToStream(const ZNDeviceManagerImpl& manager) {
  std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
  ss << Encode(manager);
  return ss;
}

std::stringstream serializeToStream(const ZNDeviceImpl& device) {
  std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
  ss << Encode(device);
  return ss;
}

void deserializeFromStream(std::stringstream& stream, ZNDeviceManagerImpl& manager) {
  DecodeFromStream(stream, manager);
}

void deserializeFromStream(std::stringstream& stream, ZNDeviceImpl& device) { DecodeFromStream(stream, device); }

// ---- Host side ----

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::shared_ptr<ZNDeviceImpl>> searchZNDeviceOnHost() {
  std::vector<std::shared_ptr<ZNDeviceImpl>> result;
  const std::string dir = kRecordDir;
  if (!zn::platform::Exists(dir)) return result;
  std::vector<std::string> paths;
  for (const std::string& name : zn::platform::ListDir(dir)) {
    if (!startsWith(name, "zndevice")) continue;
    const std::string path = dir + name;
    struct stat st;
    if (zn::platform::Stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    paths.push_back(path);
  }
  for (const std::string& path : paths) {
    ZNDeviceImpl rec;
    try {
      deserializeFromFile(path.c_str(), rec);
    } catch (const cereal::Exception& e) {
      // One damaged file must not hide the records of the other boards.
      fprintf(stderr, "skipping device record file %s: %s\n", path.c_str(), e.what());
      continue;
    }
    result.push_back(std::make_shared<ZNDeviceImpl>(rec));
  }
  return result;
}

int getHostTotalBoard() { return ReadBoardCounter("/sys/kernel/hx/board_number"); }

bool isBoardBringupFinish() { return ReadBoardCounter("/sys/kernel/hx/board_start_status") == 1; }

int getFailBoardNumber() {
  const int total = ReadBoardCounter("/sys/kernel/hx/board_number");
  const int up = ReadBoardCounter("/sys/kernel/hx/board_start_success_number");
  return total - up;
}

int getUpBoardNumber() { return ReadBoardCounter("/sys/kernel/hx/board_start_success_number"); }
