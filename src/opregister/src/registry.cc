// The process-wide operator registry: one map from operator key to creator,
// guarded by one mutex that covers nothing but the lookup or the insertion.
#include "opregister/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
// Statically initialised, so registrars of libraries loaded before anything
// else still find it ready.
std::mutex creator_map_mtx_;
}  // namespace

Registry::Registry() : creator_map_(new std::unordered_map<std::string, std::shared_ptr<OpCreator>>()) {}

Registry::~Registry() { delete creator_map_; }

Registry* Registry::GetRegistry() {
  static Registry op_registry;
  return &op_registry;
}

bool Registry::AddCreator(const std::string& key, std::shared_ptr<OpCreator> creator) {
  if (creator_map_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(creator_map_mtx_);
    if (creator_map_->find(key) == creator_map_->end()) {
      creator_map_->emplace(key, std::move(creator));
      return true;
    }
  }
  // A clash of keys between operator libraries must never look like success.
  // The process ends at once: other threads may still use the registry, so
  // no exit-time destructor is run under them.
  std::printf("plugin: %s was exist and cannot register classes repeatedly!\n", key.c_str());
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

std::shared_ptr<OpCreator> Registry::GetCreator(const std::string& key) {
  if (creator_map_ == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(creator_map_mtx_);
  auto it = creator_map_->find(key);
  if (it == creator_map_->end()) return nullptr;
  return it->second;
}

std::vector<std::string> Registry::Keys() {
  std::vector<std::string> keys;
  if (creator_map_ == nullptr) return keys;
  {
    std::lock_guard<std::mutex> lock(creator_map_mtx_);
    keys.reserve(creator_map_->size());
    for (const auto& entry : *creator_map_) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool CheckOpPluginName(const std::string& name) {
  const auto underscore = name.find('_');
  if (underscore == std::string::npos) {
    return Registry::GetRegistry()->GetCreator(name) != nullptr;
  }
  // Cast keys carry two type names; the runtime builds them from "Cast".
  if (name.compare(0, underscore, "Cast") != 0) return false;
  return Registry::GetRegistry()->GetCreator("Cast") != nullptr;
}

std::shared_ptr<OpPlugin> CreateOpPlugin(const std::string& key) {
  // The copied pointer keeps the creator alive while Create() runs unlocked.
  std::shared_ptr<OpCreator> creator = Registry::GetRegistry()->GetCreator(key);
  if (!creator) return nullptr;
  return creator->Create();
}
