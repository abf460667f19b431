// The device-class table, the board search and its diagnostics.
#include <cstdio>
#include <cstring>
#include <string>

#include "boardstart/boardstart.h"
#include "platform/platform.h"

namespace {

// Device nodes searched per table row: "/dev/Q710x0" .. "/dev/Q710x127".
constexpr int kMaxDeviceNodes = 128;

const hx_dev_info kDevInfo[] = {
    {"/sys/class/hx", "/sys/class/hx/", "/dev/Q710x", "", "Q710x", "/sys/kernel/hx/t2_", 2},
};

void Dashes(int row) { std::printf("---------------------------%d-------------------------\n", row); }

}  // namespace

int get_dev_info_cnt() { return static_cast<int>(sizeof kDevInfo / sizeof kDevInfo[0]); }

void dump_dev_info() {
  for (int i = 0; i < get_dev_info_cnt(); ++i) {
    const hx_dev_info& d = kDevInfo[i];
    Dashes(i);
    std::printf("class path name: %s\n", d.class_path_name);
    std::printf("dev_search_prefix: %s\n", d.dev_search_prefix);
    std::printf("dev_file_prefix: %s\n", d.dev_file_prefix);
    std::printf("dev_buf_file_prefix: %s\n", d.dev_buf_file_prefix);
    std::printf("dev_filename_prefix: %s\n", d.dev_filename_prefix);
    std::printf("dev_uuid_prefix: %s\n", d.dev_uuid_prefix);
    std::printf("dev type: %s\n", d.dev_type == 1 ? "2260" : "easic");
    Dashes(i);
  }
}

bool file_exists(char* path) { return path != nullptr && zn::platform::Exists(path); }

void get_bus_name(char* path, char* out) {
  if (path == nullptr || out == nullptr) return;
  // The last component of the path's parent's parent folder.
  std::string p = path;
  for (int up = 0; up < 2; ++up) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    p = slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  std::snprintf(out, 256, "%s", name.c_str());
}

std::vector<device_info> search_device() {
  std::vector<device_info> found;
  for (int row = 0; row < get_dev_info_cnt(); ++row) {
    const hx_dev_info& t = kDevInfo[row];
    for (int j = 0; j < kMaxDeviceNodes; ++j) {
      device_info d;
      std::memset(&d, 0, sizeof d);
      d.device_id = static_cast<uint32_t>(j);
      std::snprintf(d.device_pathname, sizeof d.device_pathname, "%s%d", t.dev_file_prefix, j);
      std::snprintf(d.device_buf_pathname, sizeof d.device_buf_pathname, "%s%d", t.dev_buf_file_prefix, j);
      std::snprintf(d.class_pathname, sizeof d.class_pathname, "%s%s%d", t.dev_search_prefix,
                    t.dev_filename_prefix, j);
      d.status = -3;
      if (file_exists(d.device_pathname)) {
        d.list_index = static_cast<uint32_t>(found.size());
        found.push_back(d);
      }
    }
  }
  return found;
}

void dump_device_info(const device_info* d) {
  if (d == nullptr) return;
  std::printf("----------------------------------------------------\n");
  std::printf("device id: %d\n", static_cast<int>(d->device_id));
  std::printf("class pathname: %s\n", d->class_pathname);
  std::printf("link name: %s\n", d->link_name);
  std::printf("bus name: %s\n", d->bus_name);
  std::printf("device pathname: %s\n", d->device_pathname);
  std::printf("device buf pathname: %s\n", d->device_buf_pathname);
  std::printf("----------------------------------------------------\n");
}

void dump_device_info(const std::vector<device_info>& devices) {
  for (const device_info& d : devices) dump_device_info(&d);
}
