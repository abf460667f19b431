// mcu_upgrade: sends a new MCU firmware image (class 0xCC command 23, then the
// image in 80-byte packets, each acknowledged).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcu_link.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPacketData = 64;
// The MCU's flash is far smaller; anything bigger is not a firmware image.
constexpr size_t kMaxImageBytes = size_t{16} << 20;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Packets of at most 64 bytes: {u32 more, u32 length, data[64], 8 zero
// bytes}; more is 1 while over 64 bytes remained before the packet. Each
// packet and its ack is one exchange with its own deadline, so the whole
// upgrade is bounded by the image's packet count. Empty, or the failed step.
std::string send_mcu_pak(const std::vector<uint8_t>& image) {
  const size_t packets = (image.size() + kPacketData - 1) / kPacketData;
  size_t at = 0;
  for (size_t p = 1; at < image.size(); ++p) {
    const size_t left = image.size() - at;
    const size_t n = left > kPacketData ? kPacketData : left;
    uint8_t packet[MCU_FRAME_BYTES] = {0};
    PutU32(packet, left > kPacketData ? 1u : 0u);
    PutU32(packet + 4, static_cast<uint32_t>(n));
    std::memcpy(packet + 8, image.data() + at, n);
    mcu_exchange_restart();
    const char* failed = nullptr;
    if (send_mcu_data(packet, MCU_FRAME_BYTES) != 0) {
      failed = "packet not sent";
    } else if (wait_mcu_ack() != 0) {
      failed = "no ack to packet";
    }
    if (failed != nullptr) {
      return std::string(failed) + " " + std::to_string(p) + " of " + std::to_string(packets) +
             mcu_exchange_lateness();
    }
    at += n;
  }
  return std::string();
}

std::string Upgrade(const std::vector<uint8_t>& image) {
  int rc = open_mcu_cmd(0xCC, 23, 0);
  if (rc == 0 && wait_mcu_ack() != 0) rc = -5;
  const std::string failed =
      rc != 0 ? std::string(mcu_exchange_step(rc, 0)) + mcu_exchange_lateness() : send_mcu_pak(image);
  free_uart_to_mcu();
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("Usage: %s mcu_firmware_path\n", argv[0]);
    return 0;
  }
  if (argc != 2) std::printf("Usage: %s mcu_firmware_path\n", argv[0]);
  if (argc < 2) return -1;
  // One image: a second word would otherwise be dropped while the upgrade
  // goes on.
  if (argc > 2) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes one firmware path)\n", argv[0], argv[2]);
    return -1;
  }
  // A mistyped option is no firmware path (a file of that name is ./-NAME).
  if (argv[1][0] == '-' && argv[1][1] != '\0') {
    std::fprintf(stderr, "%s: unknown option \"%s\" (it takes one firmware path)\n", argv[0], argv[1]);
    return -1;
  }
  // The image is the user's file, used as given: never placed under the
  // emulated die's root (a path under /dev or /opt names the machine's file,
  // as for any other program). Everything about it is settled before the
  // port is opened: a FIFO or device is never waited on, and an empty file or
  // one that is not a regular file is no image (the upgrade command would go
  // out with no packet after it).
  std::string bytes;
  if (zn::platform::ReadRegularFileUpTo(argv[1], kMaxImageBytes + 1, &bytes) != 0) {
    const std::string why = zn::platform::RegularFileErrorText(errno);
    std::fprintf(stderr, "Error: Cannot open file %s for reading: %s\n", zn::platform::PrintableFileName(argv[1]).c_str(),
                 why.c_str());
    return -1;
  }
  if (bytes.empty() || bytes.size() > kMaxImageBytes) {
    std::fprintf(stderr, "Error: %s is not a firmware image (%s)\n", zn::platform::PrintableFileName(argv[1]).c_str(),
                 bytes.empty() ? "an empty file" : "larger than 16 MiB");
    return -1;
  }
  if (zn::platform::CheckDie() != 0) return 1;
  const std::vector<uint8_t> image(bytes.begin(), bytes.end());
  const std::string failed = Upgrade(image);
  if (!failed.empty()) {
    std::printf("MCU upgrade failed: %s\n", failed.c_str());
    return -1;
  }
  return 0;
}
