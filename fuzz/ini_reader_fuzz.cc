// INI settings files through the reader, then every section and key looked
// up in each typed form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "talvo_common/ini_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zndriver::CConfig config;
  if (!config.ReadConfig(zn_fuzz::WriteScratchFile("settings.ini", data, size))) return 0;
  for (const auto& [section, keys] : config.GetMaps()) {
    for (const auto& [key, value] : keys) {
      (void)config.ReadString(section.c_str(), key.c_str(), "");
      (void)config.ReadInt(section.c_str(), key.c_str(), 0);
      (void)config.ReadFloat(section.c_str(), key.c_str(), 0.0f);
    }
    (void)config.ReadInt(section.c_str(), "absent key", 7);
  }
  return 0;
}
