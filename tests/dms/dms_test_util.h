// Device records for the device-management tests: what libzndevice's search
// would report for one device of a die; descriptors a process holds on an
// emulated host board.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/emu.h"

#include "zndevice.h"

namespace dms_test {

struct DeviceSpec {
  int dev_id = 0;        // host-sorted id
  std::string ip;        // die address; empty: none
  int board = 0;
  int chip = 0;
  int ve_index = 0;      // -1: no vector engine (no engine id, no AI zone)
  std::string ve_zone = "AI1";
  int sp_index = 0;      // -1: no scratch pad
  std::string sp_zone = "SP0";
  int enc_index = -1;    // -1: no encoder
  std::string enc_zone = "CODEC0";
  bool master = false;
};

inline ZNDevice MakeDevice(const DeviceSpec& s) {
  auto d = std::make_shared<ZNDeviceImpl>();
  d->device_id = static_cast<int8_t>(s.dev_id);
  d->board_id = static_cast<int8_t>(s.board);
  d->chip_id = static_cast<int8_t>(s.chip);
  d->ip_addr = s.ip;
  d->is_master = s.master;
  d->ve_info.SetDeviceInfo(0, static_cast<int8_t>(s.ve_index), s.ve_zone, "/dev/ve");
  d->sp_info.SetDeviceInfo(0, static_cast<int8_t>(s.sp_index), s.sp_zone, "/dev/sp");
  d->enc_info.SetDeviceInfo(0, static_cast<int8_t>(s.enc_index), s.enc_zone, "/dev/vpu-encoder");
  return ZNDevice(d);
}

// Descriptors that process `pid` ("self" for this one) holds open on the
// emulated board node (system path, such as "/dev/Q710x0"); -1 when its
// descriptor table cannot be read.
inline int OpenNodeDescriptors(const std::string& pid, const std::string& node) {
  const std::string target = zn::emu::RootPath(node);
  const std::string dir = "/proc/" + pid + "/fd";
  // Raw system calls for the folder's own descriptor: gRPC closes the
  // connections a listener accepted and handed to it out of the thread
  // sanitizer's sight, so a descriptor number this helper took again would
  // look to it like a race with that listener.
  const long d = ::syscall(SYS_openat, AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return -1;
  int count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, d, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      char link[4096];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) ++count;
    }
  }
  ::syscall(SYS_close, d);
  return count;
}

}  // namespace dms_test
