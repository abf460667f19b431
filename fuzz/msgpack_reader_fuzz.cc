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
    // A map key without a string length byte is the one error our reader
    // words its own way: its code, byte and context are compared, not its text.
    std::string what = e.what();
    const std::string context = "while parsing MessagePack string: ";
    if (what.find("parse_error.113") != std::string::npos) {
      if (const auto at = what.find(context); at != std::string::npos) what.resize(at + context.size());
    }
    return what;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (Outcome(bytes, true) != Outcome(bytes, false)) std::abort();
  return 0;
}
