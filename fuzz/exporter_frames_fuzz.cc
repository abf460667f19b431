// What the exporter receives or reads back: protocol frames (the payload of
// every protocol message) and the sensor and memory snapshot archives. A
// decoded snapshot must encode to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "znexporter/snapshots.h"
#include "znexporter/zninfo.h"

namespace {

template <class Record, class Read, class Write>
void RoundTrip(const std::string& bytes, Read read, Write write) {
  std::stringstream stream(bytes, std::ios::in | std::ios::out | std::ios::binary);
  Record rec;
  try {
    read(stream, rec);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::streamoff used = stream.tellg();
  if (used < 0 || write(rec).str() != bytes.substr(0, static_cast<size_t>(used))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  znmsg frame;
  std::string why;
  if (ParseFrame(data, static_cast<int>(size), &frame, &why)) {
    if (frame.len < 0 || frame.len > 1024 || std::memchr(frame.topic, '\0', sizeof frame.topic) == nullptr) {
      std::abort();
    }
    (void)IsDieTopic(frame.topic);
  }
  RoundTrip<ZNHwmonInfoImpl>(bytes, znHwmonInfoDeserializeFromStream, znHwmonInfoSerializeToStream);
  RoundTrip<ZNmeminfoImpl>(bytes, znMemInfoDeserializeFromStream, znMemInfoSerializeToStream);
  return 0;
}
