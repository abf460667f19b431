// A second local process for the heartbeat tests. Without --hold it asks for
// memory under a uuid it was told and gives back an address, on a channel of
// its own (from FROM, "ip:port", when given: a socket bound there with
// SO_REUSEADDR, even when another connection has that address and port), and
// prints what the service answered, one line per call:
//
//   heartbeat_caller TARGET UUID DEV_ID ZONE SIZE ADDRESS [FROM]
//   malloc <status code> <address in hex> <error text>
//   free <status code> <error text>
//
// With --hold it is a client that registers, takes COUNT blocks and then
// beats every 100 ms until it is killed or its stream ends:
//
//   heartbeat_caller --hold TARGET PROGRAM DEV_ID ZONE SIZE COUNT
//   uuid <uuid> from <local ip:port>
//   block <address in hex>                  (COUNT lines)
//
// TARGET is "ip:port" (IPv4). Exit status 0 when the calls were made (--hold:
// never, 1 when its stream ended), 2 on bad arguments, 3 when FROM could not
// connect, 4 when --hold could not register or take its blocks.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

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

// "ip:port" into its parts.
bool ParseEndpoint(const std::string& text, std::string* ip, int* port) {
  const size_t colon = text.rfind(':');
  uint64_t number = 0;
  if (colon == std::string::npos || !ParseU64(text.c_str() + colon + 1, &number) || number > 65535) return false;
  *ip = text.substr(0, colon);
  *port = static_cast<int>(number);
  return true;
}

int Hold(char** argv) {
  std::string ip;
  int port = 0;
  uint64_t dev_id = 0, zone = 0, size = 0, count = 0;
  if (!ParseEndpoint(argv[2], &ip, &port) || !ParseU64(argv[4], &dev_id) || dev_id > 1000 ||
      !ParseU64(argv[5], &zone) || zone > 1000 || !ParseU64(argv[6], &size) || !ParseU64(argv[7], &count) ||
      count > 64) {
    return 2;
  }
  int local_port = 0;
  auto channel = zn_test::ChannelFrom("127.0.0.1", 0, ip, port, &local_port);
  if (!channel) return 3;
  zn_test::HeartbeatClient client(channel);
  const std::string uuid = client.Register(argv[3]);
  if (uuid.empty()) return 4;
  std::printf("uuid %s from 127.0.0.1:%d\n", uuid.c_str(), local_port);
  for (uint64_t i = 0; i < count; ++i) {
    const auto granted = client.Malloc(uuid, size, static_cast<int32_t>(dev_id), static_cast<int32_t>(zone));
    if (!granted.error().empty()) return 4;
    std::printf("block 0x%" PRIx64 "\n", granted.address());
  }
  std::fflush(stdout);
  // The stream ends with the process; beating keeps the client's side alive
  // and tells when the service ended it.
  while (client.Send(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "--hold") == 0) return Hold(argv);
  uint64_t dev_id = 0, zone = 0, size = 0, address = 0;
  if ((argc != 7 && argc != 8) || !ParseU64(argv[3], &dev_id) || dev_id > 1000 || !ParseU64(argv[4], &zone) ||
      zone > 1000 || !ParseU64(argv[5], &size) || !ParseU64(argv[6], &address)) {
    std::fprintf(stderr, "Usage: %s TARGET UUID DEV_ID ZONE SIZE ADDRESS [FROM]\n"
                 "       %s --hold TARGET PROGRAM DEV_ID ZONE SIZE COUNT\n",
                 argc > 0 ? argv[0] : "heartbeat_caller", argc > 0 ? argv[0] : "heartbeat_caller");
    return 2;
  }
  std::unique_ptr<zn_test::HeartbeatClient> client;
  if (argc == 8) {
    std::string target_ip, from_ip;
    int target_port = 0, from_port = 0;
    if (!ParseEndpoint(argv[1], &target_ip, &target_port) || !ParseEndpoint(argv[7], &from_ip, &from_port)) return 2;
    auto channel = zn_test::ChannelFrom(from_ip, from_port, target_ip, target_port);
    if (!channel) {
      std::printf("no connection from %s: %s\n", argv[7], std::strerror(errno));
      return 3;
    }
    client = std::make_unique<zn_test::HeartbeatClient>(channel);
  } else {
    client = std::make_unique<zn_test::HeartbeatClient>(argv[1]);
  }
  grpc::Status status;
  const auto granted =
      client->Malloc(argv[2], size, static_cast<int32_t>(dev_id), static_cast<int32_t>(zone), &status);
  std::printf("malloc %d 0x%" PRIx64 " %s\n", static_cast<int>(status.error_code()), granted.address(),
              granted.error().c_str());
  const auto freed = client->Free(argv[2], address, static_cast<int32_t>(dev_id), &status);
  std::printf("free %d %s\n", static_cast<int>(status.error_code()), freed.error().c_str());
  return 0;
}
