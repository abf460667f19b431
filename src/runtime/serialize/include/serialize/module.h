// In-memory model: a top module (ZnoModule) with its configuration, keyed
// sub-modules and embedded shared objects, saved as a model file; and the
// loading of an embedded shared object into the running process.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "serialize/config.h"

namespace zn {
namespace serialize {

class Module {
 public:
  virtual ~Module() = default;
  virtual bool Save(std::ostream* out) = 0;
  virtual bool Load(std::istream* in) = 0;
  virtual bool LoadFromBin(const void* data, size_t size) = 0;
};

// One hardware model held as opaque bytes.
class VordaModule : public Module {
 public:
  VordaModule();
  bool Save(std::ostream* out) override;
  bool Load(std::istream* in) override;
  bool LoadFromBin(const void* data, size_t size) override;

 private:
  std::stringbuf buffer_;
  std::iostream stream_;
};

// An embedded shared object. init() writes the bytes to a private temporary
// file and loads it; loading runs the object's initialisers, that is code
// from the model file.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const void* data, size_t size) : data(data), size(size) {}
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads the library once. On failure an error line is written and the
  // library stays unloaded (false).
  void init();
  // Address of name in the loaded library; null (with an error line) when
  // the library is not loaded or has no such symbol.
  void* FindSym(const char* name);
  explicit operator bool() const { return handle != nullptr; }

  std::string path;
  void* handle = nullptr;
  const void* data = nullptr;
  size_t size = 0;

 private:
  void RemoveFiles();
};

class ZnoModule : public Module {
 public:
  ZnoModule(ZNOConfig config, std::map<LibKind, DynamicLibrary> libs,
            std::map<std::string, std::unique_ptr<Module>> modules);
  ~ZnoModule() override;

  // Writes a model file (archive name "archive") to out. False when a
  // module fails to save or out is in a failed state afterwards.
  bool Save(std::ostream* out) override;
  bool Load(std::istream* in) override;
  bool LoadFromBin(const void* data, size_t size) override;

  const ZNOConfig& config() const { return config_; }

 private:
  ZNOConfig config_;
  std::map<LibKind, DynamicLibrary> libs_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
};

std::unique_ptr<Module> CreateVordaModule(const void* data, size_t size);
std::unique_ptr<ZnoModule> CreateZnoModule(ZNOConfig config, std::map<LibKind, DynamicLibrary> libs,
                                           std::map<std::string, std::unique_ptr<Module>> modules);

}  // namespace serialize
}  // namespace zn
