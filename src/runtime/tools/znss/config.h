// The status console's settings: servers to ask, their common port, the device
// ids to show, how often and in which mode to show, and the display pages,
// each a list of columns made of numbered slots.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace znss {

// Table cells. 0-4 belong to the rows of every family, 5-17 come from the
// device query, 18-27 from the model query, 28-41 from the sensor query.
enum slots : int {
  name = 0,
  ip = 1,
  port = 2,
  task_count = 3,
  status = 4,
  device_id = 5,
  device_index = 6,
  ve_index = 7,
  zone = 8,
  ai_used = 9,
  ai_total = 10,
  os_used = 11,
  os_total = 12,
  te_util = 13,
  ve_util = 14,
  cpu_util = 15,
  board_id = 16,
  chip_id = 17,
  model_device = 18,
  model_id = 19,
  model_name = 20,
  model_use = 21,
  avg_ms = 22,
  min_ms = 23,
  max_ms = 24,
  fps = 25,
  infer_req = 26,
  infer_done = 27,
  ai0 = 28,
  ai1 = 29,
  board = 30,
  cpu0 = 31,
  cpu1 = 32,
  cpu2 = 33,
  curr = 34,
  ddr0 = 35,
  ddr1 = 36,
  ddr2 = 37,
  power = 38,
  spo0 = 39,
  vin = 40,
  vout = 41,
};

// Which query fills a slot. A number outside 0-41 (possible from a file)
// belongs to no family and is never filled.
enum class SlotFamily { common, device, model, sensor, none };
SlotFamily FamilyOf(int slot);

// One column of a page: its header and the slots shown in it, left to right.
struct Fields {
  std::string name;
  std::vector<slots> slot_ids;
};

// The shortest refresh interval in milliseconds, in every mode.
constexpr int kMinInterval = 1;

class Config {
 public:
  static Config& get();

  // Loads the file at path, or the built-in pages when it does not exist (the
  // empty path included). False after logging a failure (a port outside
  // 1..65535, an interval below kMinInterval, a count outside the int range
  // among them); members applied before the failure stay applied.
  bool init(std::string path);

  std::unordered_map<std::string, std::string> ip_maps;
  std::set<uint64_t> device_set;
  std::map<std::string, std::vector<Fields>> pages;
  int interval = 300;  // ms
  int count = 1;
  std::string mode = "all";
  std::string port = "10088";  // decimal text
  std::vector<std::string> uiadd2all_pages;
};

}  // namespace znss
