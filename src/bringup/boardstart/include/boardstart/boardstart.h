// libboardstart: starts every accelerator board of the host, one thread per
// board (boot loader, product id, DDR configurations, die 0's images, the
// wait for the dies, the host's network interface), then writes the die
// address map and reports the number of started boards to the driver.
// The second-stage start program on die 0 uses the same search, log and
// loader for dies 1 and 2.
#ifndef ZN_BRINGUP_BOARDSTART_BOARDSTART_H_
#define ZN_BRINGUP_BOARDSTART_BOARDSTART_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "boardstart/image_loader.h"
#include "znpcie.h"

// The device-class table (one row).
struct hx_dev_info {
  char class_path_name[128];
  char dev_search_prefix[128];
  char dev_file_prefix[128];
  char dev_buf_file_prefix[128];
  char dev_filename_prefix[128];
  char dev_uuid_prefix[128];
  int32_t dev_type;
};

// One board found by search_device.
struct device_info {
  uint32_t device_id;  // j of "/dev/Q710x<j>": board number and znpcie_open index
  char device_pathname[128];
  char device_buf_pathname[128];
  char class_pathname[128];
  char link_name[128];
  char bus_name[256];
  int32_t status;  // discovery status, -3 when found
  uint32_t load_addr_selector;
  uint32_t list_index;
  char image_dir[256];
  uint32_t network_segment;  // packed IPv4, first octet most significant
  uint32_t status_word;      // bit 0 network, 1 die 0, 2 die 1, 3 die 2; bits 8-15 board
};

enum LogLevel { INFO = 0, WARNING = 1, ERROR = 2 };

// The bring-up log and the die address map.
inline constexpr char kBringupLogPath[] = "/opt/zn/run/log/vesk_bringup.log";
inline constexpr char kDeviceIpMapPath[] = "/opt/vesk_ip_map";

extern "C" BOARDSTART_API int pcie_auto_start(const char* image_directory, uint32_t base_address,
                                              uint32_t* result);

BOARDSTART_API int get_dev_info_cnt();
BOARDSTART_API std::vector<device_info> search_device();
BOARDSTART_API void create_device_ip_map_file(std::vector<device_info>& devices);
BOARDSTART_API int set_board_start_status(int count);

// One process-wide log stream; lines are written whole and flushed.
BOARDSTART_API int init_log(const char* path);
BOARDSTART_API void close_log();
BOARDSTART_API void log_message(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
BOARDSTART_API void get_current_time(char* buffer, size_t length);

BOARDSTART_API void dump_dev_info();
BOARDSTART_API void dump_device_info(const device_info* device);
BOARDSTART_API void dump_device_info(const std::vector<device_info>& devices);
BOARDSTART_API bool file_exists(char* path);
BOARDSTART_API void get_bus_name(char* path, char* out);

namespace boardstart {

// Reads a system-control register of the board every `pace` of die time
// until accept(value) holds: true with the value, or false once the die
// clock's whole seconds have advanced by more than limit_seconds. A failed
// read counts as the value 0.
BOARDSTART_API bool WaitForRegister(znpcie_board_struct* board, uint32_t offset,
                                    const std::function<bool(uint32_t)>& accept, int limit_seconds,
                                    std::chrono::nanoseconds pace, uint32_t* value);

// One thread per board record: prepare(record, list index) fills the record
// and tells whether to start it; body runs on the record. A thread that
// cannot be created is reported and not joined; the others are joined in
// list order before this returns.
BOARDSTART_API void RunBoardThreads(std::vector<device_info>& devices, void* (*body)(void*),
                                    const std::function<bool(device_info&, size_t)>& prepare);

}  // namespace boardstart

#endif  // ZN_BRINGUP_BOARDSTART_BOARDSTART_H_
