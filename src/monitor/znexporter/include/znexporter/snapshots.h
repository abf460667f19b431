// The two snapshots every exporter cycle publishes: the die's sensors
// ("host/znhwmoninfo") and its memory ("host/znmeminfo"), with their binary
// archives (the byte layout of a cereal binary archive: little-endian, no
// padding, a string or list as a u64 count and its items).
//
// Sensor snapshot: string label; i32 board_id, chip_id; f64 vin, vout, iout,
// power, board_temp; 10 x f64 chip_temp.
// Memory snapshot: i32 board_id, chip_id, marker; 3 x u64 os memory; u64 zone
// count, per zone char[8] name and 3 x u64; u64 process count, per process
// char[32] name, u64 pid, u64 bytes.
#ifndef ZN_MONITOR_ZNEXPORTER_SNAPSHOTS_H_
#define ZN_MONITOR_ZNEXPORTER_SNAPSHOTS_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

class znClient;

class ZNHwmonInfoImpl {
 public:
  // A fresh collector's search and one ten-sample round; absent sensors give 0.
  void collectData();

  std::string label;
  int32_t board_id = 0;
  int32_t chip_id = 0;
  double vin = 0;         // V
  double vout = 0;        // V
  double iout = 0;        // A
  double power = 0;       // W
  double board_temp = 0;  // degrees Celsius
  double chip_temp[10] = {0};
};

struct ZnOSMemInfoArchive {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;
  uint64_t used = 0;
};

struct ZnMemInfoArchive {
  char name[8] = {0};
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
};

struct ZnProcessMemInfoArchive {
  char name[32] = {0};  // at most 30 characters, zero-padded
  uint64_t pid = 0;
  uint64_t bytes = 0;
};

class ZNmeminfoImpl {
 public:
  // Opens the memory driver, reads zones, processes and the die's main
  // memory, closes it; when the driver cannot be opened prints
  // "znmm init fail\r" and leaves the snapshot as it was.
  void collectData();

  int32_t board_id = 0;
  int32_t chip_id = 0;
  int32_t marker = 0;  // 1 in a collected snapshot
  ZnOSMemInfoArchive os_mem;
  std::vector<ZnMemInfoArchive> zones;
  std::vector<ZnProcessMemInfoArchive> processes;
};

// Archives. Readers check every count against the bytes that remain and
// throw std::runtime_error on short or malformed data (the target is then
// unchanged); file writers throw when the file cannot be written.
std::stringstream znHwmonInfoSerializeToStream(const ZNHwmonInfoImpl& record);
void znHwmonInfoDeserializeFromStream(std::stringstream& stream, ZNHwmonInfoImpl& record);
void znHwmonInfoserializeToFile(const char* path, const ZNHwmonInfoImpl& record);
void znHwmonInfodeserializeFromFile(const char* path, ZNHwmonInfoImpl& record);
std::stringstream znMemInfoSerializeToStream(const ZNmeminfoImpl& record);
void znMemInfoDeserializeFromStream(std::stringstream& stream, ZNmeminfoImpl& record);
void znMemInfoSerializeToFile(const char* path, const ZNmeminfoImpl& record);
void znMemInfoDeserializeFromFile(const char* path, ZNmeminfoImpl& record);

// The die's main memory from the kernel's system information; 0, or -1 after
// printing "sysinfo failed \r" (the record unchanged).
int get_memory_info(ZnOSMemInfoArchive& info);
// The name of a process the memory driver reports (nested ids mapped to the
// die's), or "Need kernel v4.1.0 or above" when its command line is unreadable.
std::string get_process_name_by_pid(int pid);

// Publishers: collect, serialise and publish (QoS 2, not retained) under g_mtx.
class znhwmonclient {
 public:
  explicit znhwmonclient(znClient* client) : client_(client) {}
  void send_data();

 private:
  znClient* client_;
};

class znmeminfoclient {
 public:
  explicit znmeminfoclient(znClient* client) : client_(client) {}
  void send_data();

 private:
  znClient* client_;
};

#endif  // ZN_MONITOR_ZNEXPORTER_SNAPSHOTS_H_
