// Encoding and decoding of the model file's JSON configuration records.
#include "serialize/config.h"

#include <sstream>

#include "common/json_depth.h"
#include "common/json_integer.h"
#include "serialize/diagnosis.h"

namespace zn {
namespace serialize {

using nlohmann::json;

namespace {
// Maps the configuration structures to and from JSON through to_json and from_json overloads,
// which the JSON library finds by argument type. EncodeConfig prints the resulting value as text.
// Both decoders parse with a depth bound, fill a copy of the caller's structure and assign it back
// only once every conversion has succeeded. Conversion errors travel as exceptions up to the
// decoders, which log them and return false.
template <typename E>
E FromText(const json& j, const char* text0, const char* text1) {
  // Anything other than the two listed strings (another word, a number) is 0.
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // Only an exact match with text1 gives 1, so "vorda" is 1 while "Vorda" is 0 like "torch".
    // text0 has no part in the result.
    if (s == text1) return static_cast<E>(1);
    (void)text0;
  }
  return static_cast<E>(0);
}
}  // namespace

const char* ExecModeText(ExecMode v) { return v == kExecModeGraphOnly ? "graph_only" : "znc"; }
const char* GraphKindText(GraphKind v) { return v == kGraphKindVorda ? "vorda" : "torch"; }
const char* LibKindText(LibKind v) { return v == kLibKindArm ? "arm" : "x86"; }
std::string LibRecordName(LibKind kind) { return kind == kLibKindX86 ? "libs/x86.so" : "libs/arm.so"; }

void to_json(json& j, const ExecMode& v) { j = ExecModeText(v); }
void to_json(json& j, const GraphKind& v) { j = GraphKindText(v); }
void to_json(json& j, const LibKind& v) { j = LibKindText(v); }
// The order of the two texts is the numbering: the second stands for enum value 1. It must stay in
// step with the enum and with ExecModeText, or a saved mode would load as the other one.
void from_json(const json& j, ExecMode& v) { v = FromText<ExecMode>(j, "znc", "graph_only"); }
void from_json(const json& j, GraphKind& v) { v = FromText<GraphKind>(j, "torch", "vorda"); }

void to_json(json& j, const KBItem& v) {
  j = json::object();
  j["key"] = v.key;
  j["path"] = v.path;
  j["kind"] = v.kind;
}

// A missing key or a non-string key or path throws, while an unknown kind quietly becomes value 0
// through FromText.
void from_json(const json& j, KBItem& v) {
  v.key = j.at("key").get<std::string>();
  v.path = j.at("path").get<std::string>();
  from_json(j.at("kind"), v.kind);
}

void to_json(json& j, const EntryPoint& v) {
  j = json::object();
  j["key"] = v.key;
  j["symbol"] = v.symbol;
}

void from_json(const json& j, EntryPoint& v) {
  v.key = j.at("key").get<std::string>();
  v.symbol = j.at("symbol").get<std::string>();
}

void to_json(json& j, const ZNOConfig& v) {
  j = json::object();
  j["mode"] = v.mode;
  // Starting from json::array() makes an empty list print as []. A default json value would print
  // as null, which the array check on kbmap refuses when decoding.
  json libs = json::array();
  for (LibKind k : v.libs) libs.push_back(k);
  j["libs"] = libs;
  json kbmap = json::array();
  for (const KBItem& item : v.kbmap) kbmap.push_back(item);
  j["kbmap"] = kbmap;
  json entries = json::array();
  for (const EntryPoint& e : v.entrypoints) entries.push_back(e);
  j["entrypoints"] = entries;
}

// Takes only mode and kbmap from the record; libs and entrypoints keep what v held on entry.
void from_json(const json& j, ZNOConfig& v) {
  if (!j.is_object()) {
    throw json::type_error::create(305, std::string("cannot use operator[] with a string argument with ") +
                                            j.type_name(), &j);
  }
  from_json(j.at("mode"), v.mode);
  const json& kbmap = j.at("kbmap");
  // Needed because the loop below would accept other types: iterating null yields nothing, and
  // iterating an object yields its member values.
  if (!kbmap.is_array()) {
    throw json::type_error::create(302, std::string("type must be array, but is ") + kbmap.type_name(), &kbmap);
  }
  // Collected apart, so v.kbmap is replaced only after each item has converted.
  std::vector<KBItem> items;
  for (const json& e : kbmap) items.push_back(e.get<KBItem>());
  v.kbmap = std::move(items);
}

void from_json(const json& j, GraphConfig& v) {
  v.const_data_len = zn::JsonInteger<uint64_t>(j.at("const_data_len"));
  v.static_mem_pool_size = zn::JsonInteger<uint64_t>(j.at("static_mem_pool_size"));
  v.Size_DATA = zn::JsonInteger<uint64_t>(j.at("Size_DATA"));
  // Optional, as is main_graph_split_sizes: when the key is absent, v keeps its former value. The
  // other keys read here are required, and at() throws without them.
  if (j.contains("hw_params_need_tcm_memory_size")) {
    v.hw_params_need_tcm_memory_size = zn::JsonInteger<uint64_t>(j.at("hw_params_need_tcm_memory_size"));
  }
  if (j.contains("main_graph_split_sizes")) {
    v.main_graph_split_sizes = zn::JsonIntegers<uint64_t>(j.at("main_graph_split_sizes"));
  }
  v.input_names = j.at("input_names").get<std::vector<std::string>>();
  v.output_names = j.at("output_names").get<std::vector<std::string>>();
  const json& io = j.at("graph_io");
  // Entry i of the type, shape and byte vectors describes input_names[i]. The loop appends, so
  // these vectors must be empty on entry for the positions to line up; the output loop works the
  // same way. A name that graph_io lacks throws.
  for (const std::string& name : v.input_names) {
    const json& t = io.at(name);
    v.input_data_types.push_back(zn::JsonInteger<int32_t>(t.at("data_type")));
    v.input_shapes.push_back(zn::JsonIntegers<int64_t>(t.at("shape")));
    v.input_bytes.push_back(zn::JsonInteger<int64_t>(t.at("bytes")));
  }
  for (const std::string& name : v.output_names) {
    const json& t = io.at(name);
    v.output_data_types.push_back(zn::JsonInteger<int32_t>(t.at("data_type")));
    v.output_shapes.push_back(zn::JsonIntegers<int64_t>(t.at("shape")));
    v.output_bytes.push_back(zn::JsonInteger<int64_t>(t.at("bytes")));
  }
}

bool EncodeConfig(std::string* out, ZNOConfig config) {
  if (out == nullptr) return false;
  json j = config;
  std::ostringstream os;
  os.width(4);  // the JSON printer takes the stream's width as its indentation
  os << j;
  *out = os.str();
  return true;
}

bool DecodeConfig(ZNOConfig* out, const void* data, size_t size, size_t stored) {
  if (out == nullptr) return false;
  try {
    // Null data is read as empty text whatever size says, since building a string from a null
    // pointer with a length is undefined.
    std::istringstream is(std::string(static_cast<const char*>(data), data ? size : 0));
    // One value from the front; what follows it is not examined. The depth
    // bound keeps a deeply nested record from exhausting the stack when the
    // value is copied or destroyed.
    json j = ParseBounded(is, json::input_format_t::json, false, kMaxDocumentDepth, stored);
    // Starting from *out lets fields that the record does not set survive, and a failure halfway
    // leaves the caller's configuration untouched.
    ZNOConfig decoded = *out;
    from_json(j, decoded);
    *out = std::move(decoded);
    return true;
  } catch (const std::exception& e) {
    ZNS_ERROR_LINE() << "DecodeConfig failed: " << e.what();
    return false;
  }
}

bool DecodeGraphConfig(GraphConfig* out, std::string text, size_t stored) {
  if (out == nullptr) return false;
  try {
    std::istringstream is(text);
    json j = ParseBounded(is, json::input_format_t::json, false, kMaxDocumentDepth, stored);
    // Also carries over the optional sizes, which from_json leaves alone when their keys are
    // absent.
    GraphConfig decoded = *out;
    from_json(j, decoded);
    *out = std::move(decoded);
    return true;
  } catch (const std::exception& e) {
    ZNS_ERROR_LINE() << "DecodeGraphConfig failed: " << e.what();
    return false;
  }
}

}  // namespace serialize
}  // namespace zn
