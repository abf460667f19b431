#include "config.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/logging.h"

namespace znss {

namespace {

using Json = nlohmann::ordered_json;

// The built-in pages; columns appear on screen in the order listed.
const char* const kBuiltIn = R"json({
  "pages": {
    "device": {
      "uiadd2all": true,
      "fields": {
        "status": 4, "device": 5, "zone": 8, "ai[use/total]": [9, 10], "os[use/total]": [11, 12],
        "cpu%": 15, "te%": 13, "ve%": 14, "task_count": 3, "name(ip:port)": [0, 1, 2]
      }
    },
    "model": {
      "uiadd2all": true,
      "fields": {
        "device": 18, "id/model_name": [19, 20], "use": 21, "avg[ms]": 22, "min[ms]": 23,
        "max[ms]": 24, "fps": 25, "infer[done/req]": [27, 26], "name(ip)": [0, 1]
      }
    },
    "sensor": {
      "fields": {
        "name(ip)": [0, 1], "AI0": 28, "AI1": 29, "CPU0": 31, "CPU1": 32, "CPU2": 33, "Board": 30,
        "CURR": 34, "DDR0": 35, "DDR1": 36, "DDR2": 37, "POWER": 38, "SPO0": 39, "VIN": 40, "VOUT": 41
      }
    }
  }
})json";

// Slot numbers from a file stay plain ints: a number outside 0-41 is kept and
// later marks no family and renders as NULL.
slots SlotFromJson(const Json& v) { return static_cast<slots>(v.get<int>()); }

std::vector<Fields> ColumnsFromJson(const Json& fields) {
  std::vector<Fields> columns;
  if (!fields.is_object()) return columns;
  for (const auto& [header, value] : fields.items()) {
    Fields f;
    f.name = header;
    if (value.is_number_integer()) {
      f.slot_ids.push_back(SlotFromJson(value));
    } else if (value.is_array()) {
      for (const auto& e : value) {
        if (e.is_number_integer()) f.slot_ids.push_back(SlotFromJson(e));
      }
    }
    columns.push_back(std::move(f));
  }
  return columns;
}

}  // namespace

SlotFamily FamilyOf(int slot) {
  if (slot >= 0 && slot <= 4) return SlotFamily::common;
  if (slot >= 5 && slot <= 17) return SlotFamily::device;
  if (slot >= 18 && slot <= 27) return SlotFamily::model;
  if (slot >= 28 && slot <= 41) return SlotFamily::sensor;
  return SlotFamily::none;
}

Config& Config::get() {
  static Config config;
  return config;
}

bool Config::init(std::string path) {
  try {
    Json doc;
    if (!std::filesystem::exists(std::filesystem::status(path))) {
      doc = Json::parse(kBuiltIn);
    } else {
      std::ifstream in(path);
      doc = Json::parse(in);
    }
    if (doc.is_object()) {
      if (doc.contains("ip_maps") && doc["ip_maps"].is_object()) {
        for (const auto& [n, addr] : doc["ip_maps"].items()) ip_maps[n] = addr.get<std::string>();
      }
      if (doc.contains("port")) {
        const int p = doc["port"].get<int>();
        if (p < 1 || p > 65535) {
          runtime::log::error("port range(1,65535)");
          return false;
        }
        port = std::to_string(p);
      }
      if (doc.contains("count")) count = doc["count"].get<int>();
      if (doc.contains("mode")) mode = doc["mode"].get<std::string>();
      if (doc.contains("interval")) interval = doc["interval"].get<int>();
      if (doc.contains("device_set")) {
        for (uint64_t id : doc["device_set"].get<std::set<uint64_t>>()) device_set.insert(id);
      }
      if (doc.contains("pages") && doc["pages"].is_object()) {
        for (const auto& [page, value] : doc["pages"].items()) {
          if (!value.is_object() || !value.contains("fields")) continue;
          pages[page] = ColumnsFromJson(value["fields"]);
          if (value.contains("uiadd2all")) uiadd2all_pages.push_back(page);
        }
      }
    }
    runtime::log::debug("config json : {}", doc.dump(2));
    return true;
  } catch (const std::exception& e) {
    runtime::log::error("failed to init config {} : {}", path, e.what());
    return false;
  }
}

}  // namespace znss
