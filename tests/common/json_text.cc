// The one instantiation of nlohmann-json's text parser for the tests.
#include "zn_test/json_text.h"

#include <istream>

namespace zn_test {

nlohmann::json ParseJson(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::json ParseJson(std::istream& in) { return nlohmann::json::parse(in); }

nlohmann::json ParseJsonOrDiscarded(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json ParseJsonOrDiscarded(std::istream& in) { return nlohmann::json::parse(in, nullptr, false); }

}  // namespace zn_test
