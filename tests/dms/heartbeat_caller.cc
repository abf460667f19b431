// A second local process for the heartbeat tests: on a channel of its own it
// asks for memory under a uuid it was told and gives back an address, and
// prints what the service answered, one line per call:
//
//   heartbeat_caller TARGET UUID DEV_ID ZONE SIZE ADDRESS
//   malloc <status code> <address in hex> <error text>
//   free <status code> <error text>
//
// Exit status 0 when both calls were made, 2 on bad arguments.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zn_test/heartbeat_client.h"

namespace {

bool ParseU64(const char* text, uint64_t* out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t dev_id = 0, zone = 0, size = 0, address = 0;
  if (argc != 7 || !ParseU64(argv[3], &dev_id) || dev_id > 1000 || !ParseU64(argv[4], &zone) || zone > 1000 ||
      !ParseU64(argv[5], &size) || !ParseU64(argv[6], &address)) {
    std::fprintf(stderr, "Usage: %s TARGET UUID DEV_ID ZONE SIZE ADDRESS\n", argc > 0 ? argv[0] : "heartbeat_caller");
    return 2;
  }
  zn_test::HeartbeatClient client(argv[1]);
  grpc::Status status;
  const auto granted =
      client.Malloc(argv[2], size, static_cast<int32_t>(dev_id), static_cast<int32_t>(zone), &status);
  std::printf("malloc %d 0x%" PRIx64 " %s\n", static_cast<int>(status.error_code()), granted.address(),
              granted.error().c_str());
  const auto freed = client.Free(argv[2], address, static_cast<int32_t>(dev_id), &status);
  std::printf("free %d %s\n", static_cast<int>(status.error_code()), freed.error().c_str());
  return 0;
}
