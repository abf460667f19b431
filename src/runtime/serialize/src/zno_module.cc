// ZnoModule: the top module of a model, saved as a model file.
#include <sstream>

#include "serialize/diagnosis.h"
#include "serialize/inline_container.h"
#include "serialize/module.h"

namespace zn {
namespace serialize {

ZnoModule::ZnoModule(ZNOConfig config, std::map<LibKind, DynamicLibrary> libs,
                     std::map<std::string, std::unique_ptr<Module>> modules)
    : config_(std::move(config)), libs_(std::move(libs)), modules_(std::move(modules)) {}

ZnoModule::~ZnoModule() {
  // Modules first, then libraries (their temporary files), then the config.
  modules_.clear();
  libs_.clear();
}

bool ZnoModule::Save(std::ostream* out) {
  bool saved = true;
  {
    // Blocks are reported as written; out's state is checked at the end.
    StreamWriter writer([out](const void* buf, size_t n) -> size_t {
      out->write(static_cast<const char*>(buf), static_cast<std::streamsize>(n));
      return n;
    });
    std::string config_text;
    EncodeConfig(&config_text, config_);
    writer.writeRecord("config", config_text.data(), config_text.size());
    for (const KBItem& item : config_.kbmap) {
      auto it = modules_.find(item.key);
      if (it == modules_.end()) {
        ZNS_FATAL() << "在要保存的model中找不到key: " << item.key;
      }
      std::ostringstream bytes;
      if (!it->second->Save(&bytes)) {
        saved = false;
        break;
      }
      const std::string s = bytes.str();
      writer.writeRecord(item.path, s.data(), s.size());
    }
    if (saved) {
      for (LibKind kind : config_.libs) {
        const std::string record = LibRecordName(kind);
        auto it = libs_.find(kind);
        if (it == libs_.end()) {
          ZNS_FATAL() << "在要保存的model中找不到path: " << record;
        }
        writer.writeRecord(record, it->second.data, it->second.size);
      }
    }
  }  // the writer finishes the archive: version record, central directory
  out->flush();  // so that a failure to write buffered bytes shows in out's state
  return saved && !out->fail();
}

bool ZnoModule::Load(std::istream*) {
  ZNS_FATAL() << "should never come here!!!";
  return false;
}

bool ZnoModule::LoadFromBin(const void*, size_t) {
  ZNS_FATAL() << "should never come here!!!";
  return false;
}

std::unique_ptr<ZnoModule> CreateZnoModule(ZNOConfig config, std::map<LibKind, DynamicLibrary> libs,
                                           std::map<std::string, std::unique_ptr<Module>> modules) {
  auto module = std::make_unique<ZnoModule>(std::move(config), std::move(libs), std::move(modules));
  return module;
}

}  // namespace serialize
}  // namespace zn
