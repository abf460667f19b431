// Board helpers of the exporter.
#include "znexporter/board_helpers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/platform.h"
#include "znefuse.h"

namespace {

constexpr int kHostIpTries = 10;

// The register word that "devmem <address> 32" prints; negative on failure.
long long ReadRegisterWord(const char* address) {
  char out[512] = {0};
  const int rc = get_command({"devmem", address, "32"}, out);
  if (rc < 0) return rc;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(out, &end, 16);
  if (end == out) return -1;
  return static_cast<long long>(v & 0xFFFFFFFFull);
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  int status = 0;
  if (zn::platform::RunProgram(argv, nullptr, &status) != 0) {
    std::printf("[%s %d] Error executing command %s", "run_command", 25, argv.empty() ? "" : argv[0].c_str());
    return -74;
  }
  return status;
}

int get_command(const std::vector<std::string>& argv, char* out) {
  std::string output;
  int status = 0;
  if (zn::platform::RunProgram(argv, &output, &status) != 0) {
    std::printf("Failed to execute the command %s \r\n", argv.empty() ? "" : argv[0].c_str());
    return -1;
  }
  if (out != nullptr) {
    size_t n = output.find('\n');
    n = n == std::string::npos ? output.size() : n + 1;
    if (n > 511) n = 511;
    std::memcpy(out, output.data(), n);
  }
  return 0;
}

int remove_old_zndevice_files() {
  int failed = 0;
  for (const std::string& name : zn::platform::ListDir(kZnDeviceRecordDir)) {
    const std::string mapped = zn::platform::MapPath(std::string(kZnDeviceRecordDir) + name);
    struct stat st;
    if (::lstat(mapped.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(mapped.c_str()) != 0) failed = -1;
  }
  return failed;
}

int get_Chip_ID() {
  const long long word = ReadRegisterWord("0x1060050");
  if (word < 0) return static_cast<int>(word);
  return static_cast<int>((word >> 8) & 0x7);
}

int get_board_id() {
  const long long word = ReadRegisterWord("0x2840720");
  if (word < 0) return static_cast<int>(word);
  return static_cast<int>(static_cast<uint32_t>(word));
}

int getDeviceIp(const std::string& ifname, std::string* out) {
  std::string addr;
  if (zn::platform::GetInterfaceIPv4(ifname, &addr) != 0) {
    std::printf("ioctl SIOCGIFADDR failed \r");
    std::fflush(stdout);
    return -1;
  }
  std::printf("ioctl SIOCGIFADDR succ \r");
  if (out) *out = addr;
  return 0;
}

int get_host_ip_inner(std::string* out) {
  const int die = get_Chip_ID();
  if (die < 0) return die;
  std::string own;
  const int rc = getDeviceIp(die == 0 ? "br0" : "meth0", &own);
  if (rc != 0) return rc;
  struct in_addr a;
  if (::inet_pton(AF_INET, own.c_str(), &a) != 1) return -1;
  uint8_t b[4];
  std::memcpy(b, &a.s_addr, 4);
  if (b[3] < die + 1) return -1;
  b[3] = static_cast<uint8_t>(b[3] - (die + 1));
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  std::printf("host ip=%s \r\n", text);
  std::fflush(stdout);
  if (out) *out = text;
  return 0;
}

int get_host_ip(std::string* out) {
  for (int i = 0; i < kHostIpTries; ++i) {
    if (get_host_ip_inner(out) == 0) return 0;
    zn::platform::SleepFor(std::chrono::seconds(1));
  }
  return -1;
}

int get_chipid(std::string* out) {
  uint8_t id[16] = {0};
  znefuse_init();
  znefuse_get_chipid(id);
  znefuse_deinit();
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
  if (out) *out = std::string(text, 32);
  return 0;
}
