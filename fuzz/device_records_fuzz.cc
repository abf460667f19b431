// Device record streams and files (the cereal binary layout of the device
// manager and device records). A decoded record must encode and decode again.
#include <cereal/details/helpers.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "zndevice.h"

namespace {

template <class Record>
void DecodeStream(const std::string& bytes) {
  std::stringstream stream(bytes, std::ios::in | std::ios::out | std::ios::binary);
  Record rec;
  try {
    deserializeFromStream(stream, rec);
  } catch (const cereal::Exception&) {
    return;
  }
  std::stringstream again = serializeToStream(rec);
  Record copy;
  deserializeFromStream(again, copy);  // throws (and so crashes) on a writer/reader mismatch
  if (serializeToStream(copy).str() != again.str()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  DecodeStream<ZNDeviceManagerImpl>(bytes);
  DecodeStream<ZNDeviceImpl>(bytes);
  const std::string path = zn_fuzz::WriteScratchFile("zndevice0_bid0_.bin", data, size);
  try {
    ZNDeviceImpl rec;
    deserializeFromFile(path.c_str(), rec);
    (void)rec.getFormatedFileName();
  } catch (const cereal::Exception&) {
  }
  return 0;
}
