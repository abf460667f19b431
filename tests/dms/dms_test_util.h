// Device records for the device-management tests: what libzndevice's search
// would report for one device of a die.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace dms_test
