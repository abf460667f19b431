// The bounded MessagePack reader against the JSON library's own reader (run
// through the same depth bound, so that neither can exhaust the stack): every
// input gives both the same value or both the same error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_depth.h"

namespace {

using json = nlohmann::json;

std::string Outcome(const std::string& bytes, bool ours) {
  try {
    const json j = ours ? zn::ParseMsgpackBounded(bytes) : zn::ParseBounded(bytes, json::input_format_t::msgpack);
    return "ok " + j.dump(-1, ' ', false, json::error_handler_t::replace) +
           (j.is_binary() ? " subtype " + std::to_string(j.get_binary().subtype()) : "");
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (Outcome(bytes, true) != Outcome(bytes, false)) std::abort();
  return 0;
}
