// The die's zone names, from the memory manager's zone table.
#include <fcntl.h>

#include <cstring>

#include "device_internal.h"

#ifdef ZN_DEVICE_HAVE_ZNMEM
#include "znmem.h"
#else
#include "platform/platform.h"
#endif

namespace zn {
namespace device {

namespace {

constexpr int kZoneSlots = 32;

#ifndef ZN_DEVICE_HAVE_ZNMEM
// The memory manager's zone-table reply (request 81), as the driver writes it.
struct ZoneEntry {
  uint64_t phy_addr;
  uint64_t size;
  uint64_t free_size;
  char zone_name[32];
};
struct ZoneTable {
  uint8_t zone_count;
  uint8_t reserved[7];
  ZoneEntry zones[kZoneSlots];
};
static_assert(sizeof(ZoneEntry) == 56, "zone entry layout");
static_assert(sizeof(ZoneTable) == 1800, "zone table layout");
constexpr unsigned long kZoneTableRequest = 81;
#endif

// Names of the first count slots; the count is clamped to the table's slots
// and a name is never read past its 32 bytes.
template <class Table>
void CollectNames(const Table& table, std::vector<std::string>* zones) {
  const int count = table.zone_count < kZoneSlots ? table.zone_count : kZoneSlots;
  for (int i = 0; i < count; ++i) {
    const char* name = table.zones[i].zone_name;
    zones->emplace_back(name, strnlen(name, sizeof table.zones[i].zone_name));
  }
}

}  // namespace

int ReadZoneNames(std::vector<std::string>* zones) {
  zones->clear();
#ifdef ZN_DEVICE_HAVE_ZNMEM
  znmem_resource_struct res;
  if (znmem_resource_create(&res) != 0) return -1;
  znmem_all_info info;
  memset(&info, 0, sizeof info);
  if (znmem_get_all_info(res, &info) == 0) CollectNames(info, zones);
  znmem_resource_free(res);
  return 0;
#else
  const int fd = zn::platform::Open(zn::platform::kZnmemNode, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ZoneTable table;
  memset(&table, 0, sizeof table);
  if (zn::platform::Ioctl(fd, kZoneTableRequest, &table) == 0) CollectNames(table, zones);
  zn::platform::Close(fd);
  return 0;
#endif
}

}  // namespace device
}  // namespace zn
