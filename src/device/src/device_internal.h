// Internals of the device search shared between its source files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zndevice.h"

namespace zn {
namespace device {

// Product classes that select rows of the engine table.
enum ProductClass : unsigned {
  kAlways = 1u << 0,
  kTeOnAi0 = 1u << 1,     // product 4, or products 1 and 3 with zone "AI0"
  kTeOnAi2 = 1u << 2,     // every other product
  kDecbOnDev0 = 1u << 3,  // products 0, 2, 6 to 11 and above 128
  kGroupP = 1u << 4,      // products 0, 2, 6 to 11
  kAbove128 = 1u << 5,    // PCIe cards with a product number of 1 or more
  kProduct5 = 1u << 6,
  kP13WithAi0 = 1u << 7,  // products 1 and 3 with zone "AI0"
  kP3WithAi0 = 1u << 8,
  kHasDevice1 = 1u << 9,  // every product that has a device 1
  kDev1OnAi1 = 1u << 10,  // device 1 works in "AI1": group P, above 128, product 5
};

unsigned ProductClasses(uint8_t product_id, bool has_ai0);

struct EngineRow {
  int8_t device;
  unsigned when;
  ZNDeviceInfoImpl ZNDeviceImpl::*entry;
  int8_t index;
  int8_t ddr_id;
  const char* zone;
  const char* node;
};

// The OS entry and the engine-table entries of one device.
void FillEngineEntries(ZNDeviceImpl& rec, int8_t device_index, uint8_t product_id, bool has_ai0);

// 16 lower-case hexadecimal digits derived from the chip id by two CRC-32s.
std::string UuidFromChipId(const uint8_t chip[16], int8_t device_index);

// The zone names of the die in zone-table order; 0, or non-zero when the
// memory manager cannot be opened or asked.
int ReadZoneNames(std::vector<std::string>* zones);

}  // namespace device
}  // namespace zn
