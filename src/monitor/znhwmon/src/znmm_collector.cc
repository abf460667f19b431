// Zone and per-process device memory usage from the memory driver.
#include "znhwmon/znmm_collector.h"

#include <algorithm>
#include <cstring>

#include "znmem.h"

namespace {

// The reply tables have room for this many entries; a driver count above
// them is not trusted.
constexpr unsigned kZoneSlots = 32;
constexpr unsigned kProcessSlots = 64;

}  // namespace

std::vector<ZnMemInfo> ZnmmCollector::getZnMemInfo() const {
  std::vector<ZnMemInfo> out;
  // A missing resource and a failed driver call both give an empty list, so callers can't tell
  // either from a driver that reports no zones.
  if (resource_ == nullptr) return out;
  znmem_all_info reply;
  std::memset(&reply, 0, sizeof reply);
  if (znmem_get_all_info(*static_cast<znmem_resource_struct*>(resource_), &reply) != 0) return out;
  // Caps the loop at the table size: a reported count of 40 reads 32 entries.
  const unsigned count = std::min<unsigned>(reply.zone_count, kZoneSlots);
  for (unsigned i = 0; i < count; ++i) {
    const znmem_zone_entry& z = reply.zones[i];
    ZnMemInfo m;
    // The copy leaves the last byte for the terminator set below, so a name that fills the field
    // is cut but still ends in NUL.
    std::memcpy(m.name, z.zone_name, sizeof m.name - 1);
    m.name[sizeof m.name - 1] = '\0';
    m.total = z.size;
    m.free = z.free_size;
    // The driver gives size and free space only; used is derived, so 1024 MiB with 256 MiB free
    // gives 768 MiB.
    m.used = m.total - m.free;
    out.push_back(m);
  }
  return out;
}

std::vector<ZnProcessMemInfo> ZnmmCollector::getZnProcessMemInfo() const {
  std::vector<ZnProcessMemInfo> out;
  if (resource_ == nullptr) return out;
  znmem_pid_info reply;
  std::memset(&reply, 0, sizeof reply);
  if (znmem_get_pid_info_sum(*static_cast<znmem_resource_struct*>(resource_), &reply) != 0) return out;
  const unsigned count = std::min<unsigned>(reply.count, kProcessSlots);
  for (unsigned i = 0; i < count; ++i) {
    // Entries that hold no memory are dropped, so the list can be shorter than the reported count.
    // The ids are passed on as the driver gives them, without mapping between namespaces.
    if (reply.entries[i].bytes == 0) continue;
    out.push_back({static_cast<int64_t>(reply.entries[i].pid), reply.entries[i].bytes});
  }
  return out;
}
