// Device memory usage of the die: zones and the memory each process holds,
// from the memory driver's two status calls on a handle the caller owns.
#ifndef ZN_MONITOR_ZNHWMON_ZNMM_COLLECTOR_H_
#define ZN_MONITOR_ZNHWMON_ZNMM_COLLECTOR_H_

#include <cstdint>
#include <vector>

// One zone.
struct ZnMemInfo {
  char name[8] = {0};  // at most 7 characters, zero-terminated
  uint64_t total = 0;  // bytes
  uint64_t free = 0;
  uint64_t used = 0;   // total - free
};

// One process that holds device memory.
struct ZnProcessMemInfo {
  int64_t pid = 0;  // as the driver reports it (possibly a nested namespace's id)
  uint64_t bytes = 0;
};

class ZnmmCollector {
 public:
  ZnmmCollector() = default;
  // resource: the caller's open znmem_resource_struct, borrowed.
  explicit ZnmmCollector(void* resource) : resource_(resource) {}

  // One entry per zone in the driver's order (at most 32); empty when the
  // driver call fails.
  std::vector<ZnMemInfo> getZnMemInfo() const;
  // One entry per process with a non-zero count (at most 64 entries are
  // read); empty when the driver call fails.
  std::vector<ZnProcessMemInfo> getZnProcessMemInfo() const;

 private:
  void* resource_ = nullptr;
};

#endif  // ZN_MONITOR_ZNHWMON_ZNMM_COLLECTOR_H_
