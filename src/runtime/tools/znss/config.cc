#include "config.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "platform/files.h"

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

// An int member of the file, range-checked before it is narrowed: a number
// such as 4294990384 would otherwise wrap into the range (to 23088). Values
// that are not numbers go through the JSON library's own conversion, whose
// type error the caller reports. False, after the error log message
// "<member> range(lo,hi)" with the given value, when it lies outside [lo, hi].
bool IntMember(const Json& doc, const char* member, int64_t lo, int64_t hi, int* out) {
  const Json& v = doc[member];
  bool in_range = false;
  int value = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    in_range = u <= static_cast<uint64_t>(hi) && static_cast<int64_t>(u) >= lo;
    if (in_range) value = static_cast<int>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    in_range = i >= lo && i <= hi;
    if (in_range) value = static_cast<int>(i);
  } else if (v.is_number_float()) {
    // Truncated toward zero, as the library's own conversion does.
    const double t = std::trunc(v.get<double>());
    in_range = t >= static_cast<double>(lo) && t <= static_cast<double>(hi);
    if (in_range) value = static_cast<int>(t);
  } else {
    value = v.get<int>();
    in_range = value >= lo && value <= hi;
  }
  if (!in_range) {
    runtime::log::error("{} range({},{}), given {}", member, lo, hi, v.dump());
    return false;
  }
  *out = value;
  return true;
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

// The console's configuration is a page list of a few kilobytes.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;

bool Config::init(std::string path) {
  try {
    Json doc;
    if (!std::filesystem::exists(std::filesystem::status(path))) {
      doc = Json::parse(kBuiltIn);
    } else {
      std::string text, error;
      if (!zn::platform::ReadUserFile(path, kMaxConfigBytes, &text, &error)) {
        runtime::log::error("failed to init config {} : {}", path, error);
        return false;
      }
      doc = Json::parse(text);
    }
    if (doc.is_object()) {
      if (doc.contains("ip_maps") && doc["ip_maps"].is_object()) {
        for (const auto& [n, addr] : doc["ip_maps"].items()) ip_maps[n] = addr.get<std::string>();
      }
      if (doc.contains("port")) {
        int p = 0;
        if (!IntMember(doc, "port", 1, 65535, &p)) return false;
        port = std::to_string(p);
      }
      if (doc.contains("count") && !IntMember(doc, "count", INT_MIN, INT_MAX, &count)) return false;
      if (doc.contains("mode")) mode = doc["mode"].get<std::string>();
      // Every view and repetition sleeps the interval; below 1 ms the
      // interactive view's input thread would never sleep.
      if (doc.contains("interval") && !IntMember(doc, "interval", kMinInterval, INT_MAX, &interval)) return false;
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
