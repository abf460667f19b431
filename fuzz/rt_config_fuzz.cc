// The runtime configuration file (./rt_config.json): parsed as the store
// parses it (its repeated keys scanned too), then every key of the key table
// read in each type its readers use.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/rt_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  nlohmann::json doc;
  std::string error;
  std::vector<rt_service::RepeatedCfgKey> repeated;
  if (!rt_service::ParseCfgDocument(in, &doc, &error, &repeated)) return 0;
  for (const auto& [key, msg] : rt_service::RtConfigPaser::init_objs_map) {
    const std::vector<std::string> path = rt_service::SplitStr(key, '/');
    (void)rt_service::LookupCfgVal<int>(doc, path);
    (void)rt_service::LookupCfgVal<int64_t>(doc, path);
    (void)rt_service::LookupCfgVal<uint32_t>(doc, path);
    (void)rt_service::LookupCfgVal<bool>(doc, path);
    (void)rt_service::LookupCfgVal<std::string>(doc, path);
  }
  return 0;
}
