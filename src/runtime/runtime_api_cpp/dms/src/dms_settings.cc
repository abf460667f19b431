// The "dms" group of ./rt_config.json.
#include "dms/dms_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/rt_config.h"

namespace runtime::dms {

const char* const rt_server_port = "10088";
const char* const dms_server_port = "10091";
const char* const heartbeat_server_port = "10094";

namespace {

// A present key as text: a JSON text as it stands, a JSON integer in decimal,
// any other value in its JSON form (which no check accepts). The type is
// looked at here, so that a number, as README writes the ports, is no
// conversion failure to warn about.
std::optional<std::string> KeyText(const char* key) {
  const auto value = rt_service::RtConfigPaser::Instance().GetCfgJson({"dms", key});
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
  // Bounded: the text goes into a one-line error message.
  constexpr size_t kShown = 64;
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, kShown);
}

bool ValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

}  // namespace

bool ReadDMSSettings(DMSSettings* out, std::string* error) {
  *out = DMSSettings();
  bool ok = true;
  auto fail = [&](const char* key, const std::string& value, const char* expected) {
    if (ok && error != nullptr) *error = fmt::format("\"dms/{}\" is \"{}\"; expected {}", key, value, expected);
    ok = false;
  };
  if (auto address = KeyText("listen_address")) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address->c_str(), &parsed) == 1) {
      out->listen_address = *address;
    } else {
      fail("listen_address", *address, "a dotted IPv4 address");
    }
  }
  const std::pair<const char*, std::string*> ports[] = {
      {"rt_server_port", &out->rt_server_port},
      {"dms_server_port", &out->dms_server_port},
      {"heartbeat_server_port", &out->heartbeat_server_port},
  };
  for (const auto& [key, field] : ports) {
    if (auto text = KeyText(key)) {
      if (ValidPort(*text)) {
        *field = *text;
      } else {
        fail(key, *text, "a port 1..65535");
      }
    }
  }
  if (auto text = KeyText("heartbeat_max_streams")) {
    const bool digits = !text->empty() && text->size() <= 4 &&
                        text->find_first_not_of("0123456789") == std::string::npos;
    const long cap = digits ? std::strtol(text->c_str(), nullptr, 10) : 0;
    if (cap >= 1 && cap <= 4096) {
      out->heartbeat_max_streams = static_cast<int>(cap);
    } else {
      fail("heartbeat_max_streams", *text, "a number 1..4096");
    }
  }
  return ok;
}

DMSSettings ConfiguredDMSSettings() {
  DMSSettings settings;
  std::string unused;
  ReadDMSSettings(&settings, &unused);
  return settings;
}

}  // namespace runtime::dms
