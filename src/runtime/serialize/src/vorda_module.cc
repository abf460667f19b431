// VordaModule: a hardware model kept as opaque bytes.
#include <string>

#include "serialize/module.h"

namespace zn {
namespace serialize {

VordaModule::VordaModule() : buffer_(std::ios::in | std::ios::out), stream_(&buffer_) {}

bool VordaModule::Save(std::ostream* out) {
  *out << stream_.rdbuf();  // consumes the unread bytes; none sets out's fail bit
  return out->good();
}

bool VordaModule::Load(std::istream* in) {
  stream_ << in->rdbuf();  // appends; an exhausted input sets the fail bit
  return stream_.good();
}

bool VordaModule::LoadFromBin(const void* data, size_t size) {
  std::istringstream in(std::string(static_cast<const char*>(data), data ? size : 0));
  return Load(&in);
}

std::unique_ptr<Module> CreateVordaModule(const void* data, size_t size) {
  auto module = std::make_unique<VordaModule>();
  module->LoadFromBin(data, size);
  return module;
}

}  // namespace serialize
}  // namespace zn
