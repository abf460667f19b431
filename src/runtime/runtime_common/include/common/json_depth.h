// Decoding JSON text and MessagePack with the nesting depth bounded while the
// bytes are read. The JSON library's MessagePack reader descends one C++ call
// per nested array or map, so a small record of deeply nested arrays (120,000
// levels in 121 KB) overflows the stack before any size check could look at
// the value; the bound stops the reader at the first level past it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zn {

// Deepest nesting of arrays and objects a document may have (the top-level
// value is level 1). Graph documents are a handful of levels deep per graph:
// document, layer list, layer, attribute record, its members (up to about 10
// with nested attribute values); a nested graph adds two (its entry in
// "sub_graph_map" and its document), and the loader refuses graphs nested more
// than 64 deep, so no document it can run comes near 256. Each level costs a
// few hundred bytes of stack in the reader (a few KB under ASan), well inside
// the stack of any thread that loads a model.
inline constexpr std::size_t kMaxDocumentDepth = 256;

// Builds the value as the library's own DOM reader does and refuses a level
// past max_depth.
template <typename Json>
class DepthBoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  DepthBoundedSax(Json& result, std::size_t max_depth) : Base(result, true), max_depth_(max_depth) {}

  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Decodes one value from input (anything the library's sax_parse takes: a
// string, a stream, an iterator pair) in the given format. strict: the input
// holds exactly one value. Throws the library's parse errors, and
// std::length_error for a document nested deeper than max_depth.
template <typename Json = nlohmann::json, typename Input>
Json ParseBounded(Input&& input, nlohmann::json::input_format_t format, bool strict = true,
                  std::size_t max_depth = kMaxDocumentDepth) {
  Json value;
  DepthBoundedSax<Json> sax(value, max_depth);
  const bool ok = Json::sax_parse(std::forward<Input>(input), &sax, format, strict);
  if (sax.too_deep()) {
    throw std::length_error("document nested deeper than " + std::to_string(max_depth) + " levels");
  }
  // The DOM reader throws on every error it sees; a false result without one
  // is an input that ended early.
  if (!ok) throw std::runtime_error("document ends inside a value");
  return value;
}

template <typename Json = nlohmann::json>
Json ParseMsgpackBounded(const std::string& bytes, bool strict = true, std::size_t max_depth = kMaxDocumentDepth) {
  return ParseBounded<Json>(bytes, nlohmann::json::input_format_t::msgpack, strict, max_depth);
}

}  // namespace zn
