// The die's zone names, from the memory manager's zone table (libznmem).
#include <cstring>

#include "device_internal.h"
#include "znmem.h"

namespace zn {
namespace device {

int ReadZoneNames(std::vector<std::string>* zones) {
  zones->clear();
  znmem_resource_struct res;
  if (znmem_resource_create(&res) != 0) return -1;
  znmem_all_info info;
  memset(&info, 0, sizeof info);
  if (znmem_get_all_info(res, &info) == 0) {
    // The count is clamped to the table's slots and a name never read past
    // its 32 bytes, whatever the driver reported.
    constexpr int kSlots = static_cast<int>(sizeof info.zones / sizeof info.zones[0]);
    const int count = info.zone_count < kSlots ? info.zone_count : kSlots;
    for (int i = 0; i < count; ++i) {
      const char* name = info.zones[i].zone_name;
      zones->emplace_back(name, strnlen(name, sizeof info.zones[i].zone_name));
    }
  }
  znmem_resource_free(res);
  return 0;
}

}  // namespace device
}  // namespace zn
