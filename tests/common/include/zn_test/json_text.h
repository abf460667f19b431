// JSON text to documents for the tests, compiled once (json_text.cc in
// zn_test_support): nlohmann-json's parser, lexer and input adapters are
// otherwise instantiated and code-generated again in every test file that
// reads a document.
#pragma once

#include <iosfwd>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zn_test {

// The document of a JSON text; throws nlohmann::json::parse_error as
// nlohmann::json::parse does.
nlohmann::json ParseJson(std::string_view text);
// The document read from a stream to its end; throws as ParseJson.
nlohmann::json ParseJson(std::istream& in);

// As ParseJson, but malformed text gives a discarded value
// (is_discarded()) instead of an exception: nlohmann::json::parse(text,
// nullptr, false).
nlohmann::json ParseJsonOrDiscarded(std::string_view text);
nlohmann::json ParseJsonOrDiscarded(std::istream& in);

}  // namespace zn_test
