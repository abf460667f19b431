// The bounded MessagePack reader against the JSON library's own reader (run
// through the same depth and value bounds, so that neither can exhaust the
// stack or the memory): every input gives both the same value, type and value
// at every level, or both the same error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_depth.h"
#include "zn_test/msgpack_differential.h"

namespace {

using json = nlohmann::json;

json Ours(const std::string& bytes) { return zn::ParseMsgpackBounded(bytes); }
json Library(const std::string& bytes) { return zn::ParseBounded(bytes, json::input_format_t::msgpack); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!zn_test::ReadsDiffer(bytes, Ours, Library).empty()) std::abort();
  return 0;
}
