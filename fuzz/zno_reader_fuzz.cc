// Model files (.zno) through the container reader in its three forms (memory
// buffer, file, std::istream), then every record read back, and the JSON
// configuration records decoded where they are found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace {

using zn::serialize::StreamReader;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void ReadEverything(StreamReader& reader) {
  if (!reader.Status()) return;
  (void)reader.version();
  for (const std::string& name : reader.getAllRecords()) {
    if (!reader.hasRecord(name)) std::abort();  // listed names are found
    (void)reader.getRecordID(name);
    (void)reader.getRecordOffset(name);
    auto [data, size] = reader.getRecord(name);
    if (data == nullptr) continue;
    // Touch every byte so that a short buffer shows up under ASan.
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<const unsigned char*>(data)[i];
    asm volatile("" : : "r"(sum));
    if (name == "config") {
      zn::serialize::ZNOConfig config;
      (void)zn::serialize::DecodeConfig(&config, data, size);
    } else if (EndsWith(name, "_config")) {
      zn::serialize::GraphConfig config;
      (void)zn::serialize::DecodeGraphConfig(&config, std::string(static_cast<const char*>(data), size));
    }
    if (!reader.freeRecord(name)) std::abort();
  }
  auto [none, none_size] = reader.getRecord("no/such/record");
  if (none != nullptr || none_size != 0) std::abort();
  char buf[64];
  (void)reader.read(0, buf, sizeof buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    StreamReader reader(data, size);
    ReadEverything(reader);
  }
  {
    StreamReader reader(zn_fuzz::WriteScratchFile("model.zno", data, size));
    ReadEverything(reader);
  }
  {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    StreamReader reader(&in);
    ReadEverything(reader);
  }
  return 0;
}
