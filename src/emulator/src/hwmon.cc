// Hardware-monitor devices of the emulated die: each entry of "hwmon" in
// die.json becomes a folder "/sys/class/hwmon/hwmon<N>" with a "name" file
// and the value files the kernel's driver would show.
//
//   "hwmon": [{"name": "tmp75b", "files": {"temp1_input": "35000"}},
//             {"index": 3, "name": "ina226", "files": {...}}]
//
// N is the entry's "index" when given, else its position in the list, so a
// die may show gaps in the numbering.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "internal.h"

namespace zn {
namespace emu {
namespace internal {

namespace {

constexpr const char kHwmonClass[] = "/sys/class/hwmon";
// The monitor scans hwmon0 to hwmon19; more devices have no meaning.
constexpr int kMaxHwmonIndex = 63;

bool IsPlainFileName(const std::string& s) {
  return !s.empty() && s.size() < 64 && s != "." && s != ".." && s.find('/') == std::string::npos;
}

}  // namespace

void AddHwmonFiles(const nlohmann::json& hwmon, std::map<std::string, std::string>* files) {
  if (!hwmon.is_array()) throw std::runtime_error("hwmon is not a list");
  std::set<int> used;
  int position = 0;
  for (const auto& dev : hwmon) {
    const int index = dev.contains("index") ? dev.at("index").get<int>() : position;
    ++position;
    if (index < 0 || index > kMaxHwmonIndex || !used.insert(index).second) {
      throw std::runtime_error("bad hwmon index " + std::to_string(index));
    }
    const std::string dir = std::string(kHwmonClass) + "/hwmon" + std::to_string(index);
    (*files)[dir + "/name"] = dev.at("name").get<std::string>() + "\n";
    if (!dev.contains("files")) continue;
    for (auto& [file, value] : dev.at("files").items()) {
      if (!IsPlainFileName(file) || file == "name") throw std::runtime_error("bad hwmon file " + file);
      (*files)[dir + "/" + file] = value.get<std::string>() + "\n";
    }
  }
}

void ClearHwmon(const std::string& root) {
  const std::string dir = root + kHwmonClass;
  // Depth first, without following links: only the die's own tree goes.
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
      },
      16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace internal
}  // namespace emu
}  // namespace zn
