// The two archives that write and read device records in the byte layout of a
// cereal binary archive. The records' serialize members drive both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zndevice.h"

namespace zn {
namespace device {

// Bit 31 of a shared-pointer id: the record follows.
constexpr uint32_t kFirstOccurrence = 0x80000000u;
// Caps on what a record read from outside may ask for. A die has at most two
// devices; names, paths and serial numbers are short.
constexpr uint64_t kMaxStringBytes = 4096;
constexpr uint64_t kMaxDevices = 64;

[[noreturn]] void ThrowShortRead(uint64_t wanted, uint64_t got);
[[noreturn]] void ThrowMalformed(const std::string& what);

class RecordWriter {
 public:
  template <class... T>
  void operator()(T&... v) {
    (Put(v), ...);
  }
  const std::string& bytes() const { return out_; }

 private:
  void Put(int8_t v);
  void Put(uint8_t v);
  void Put(bool v);
  void Put(uint32_t v);
  void PutU64(uint64_t v);
  void Put(const std::string& s);
  void Put(ZNDeviceInfoImpl& e);
  void Put(ZNDeviceImpl& d);
  void Put(ZNDeviceManagerImpl& m);
  void Put(std::vector<std::shared_ptr<ZNDeviceImpl>>& v);

  std::string out_;
  std::map<const ZNDeviceImpl*, uint32_t> ids_;
};

// Reads from a byte range it does not own; every length is checked against the
// bytes that remain before it is used.
class RecordReader {
 public:
  RecordReader(const char* data, size_t size);
  template <class... T>
  void operator()(T&... v) {
    (Get(v), ...);
  }
  size_t consumed() const { return pos_; }

 private:
  void Need(uint64_t n);
  void Get(int8_t& v);
  void Get(uint8_t& v);
  void Get(bool& v);
  void Get(uint32_t& v);
  uint64_t GetU64();
  void Get(std::string& s);
  void Get(ZNDeviceInfoImpl& e);
  void Get(ZNDeviceImpl& d);
  void Get(ZNDeviceManagerImpl& m);
  void Get(std::vector<std::shared_ptr<ZNDeviceImpl>>& v);

  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  std::map<uint32_t, std::shared_ptr<ZNDeviceImpl>> seen_;
};

}  // namespace device
}  // namespace zn
