// Graph-document parsing and the per-tensor IO properties.
#include "rtgraph/json_helper.h"

#include <malloc.h>

#include <ext/stdio_filebuf.h>
#include <istream>

#include "common/json_depth.h"
#include "common/logging.h"
#include "platform/files.h"
#include "rtgraph/rt_keys.h"

namespace rt_graph {

using namespace runtime::log;

// Reads one JSON value from a file. The result is assigned only once parsing has succeeded, so
// after a false return the caller's document is as it was.
bool ParserFileToJson(const std::string& path, json& out) {
  // The platform's reader of a user's file: a FIFO or device there is
  // refused at once, never waited on.
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) {
    cerror("File(%s) can't open!", path.c_str());
    return false;
  }
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
  // The stream only points at the buffer, which therefore has to be declared first and outlive it.
  std::istream in(&file);
  try {
    // One value; what follows it is not examined.
    out = zn::ParseBounded(in, json::input_format_t::json, false);
  } catch (const std::exception&) {
    cerror("Illegal file(%s) data format!", path.c_str());
    return false;
  }
  return true;
}

// Parses a document held in memory: format 1 is MessagePack, any other value is JSON text. The
// stream is taken by value, so it can be emptied here without touching the caller's.
bool ParserFileToJson(std::stringstream stream, json& out, int format) {
  json value;
  try {
    // Documents nested deeper than zn::kMaxDocumentDepth are refused while
    // they are read, before the reader's recursion can exhaust the stack.
    if (format == 1) {
      value = zn::ParseMsgpackBounded(stream.str());
    } else {
      value = zn::ParseBounded(stream, json::input_format_t::json);
    }
  } catch (const std::exception& e) {
    cerror("Illegal data format! %s", e.what());
    return false;
  }
  // Reached only after a complete parse; a failure above leaves the caller's document unchanged.
  out = std::move(value);
  // This resets the state flags only; the next call is what empties the text.
  stream.clear();
  stream.str(std::string());
  // The document's bytes are gone; give the freed heap back at once.
  ReleaseFreedHeap();
  return true;
}

void ReleaseFreedHeap() {
#if !defined(ZN_SANITIZED)
  // Asks glibc to hand free heap pages back to the system, keeping no extra padding at the top.
  // With ZN_SANITIZED defined the function does nothing.
  malloc_trim(0);
#endif
}

// Tests for a required key and logs its absence. A document that is not an object gives false
// instead of throwing, and a key whose value is null counts as present.
bool CheckJsonKey(const std::string& key, const json& doc) {
  if (doc.is_object() && doc.contains(key)) return true;
  cerror("Json data does not have key(%s)!", key.c_str());
  return false;
}

// Reads an optional member: if it is absent, the map is left alone and the result is still true.
// Malformed content is reported by a thrown type_error, not by false, and entries stored before
// the bad one remain in the map.
bool JsonIOInfoToConstProperty(const std::string& key, const json& doc,
                               std::unordered_map<std::string, RtIOInfo>& properties) {
  if (!doc.is_object() || !doc.contains(key)) return true;
  const json& member = doc.at(key);
  if (!member.is_object()) {
    throw json::type_error::create(302, "type must be object, but is " + std::string(member.type_name()), &member);
  }
  for (const auto& [name, prop] : member.items()) {
    RtIOInfo info;
    // A null, {} or [] entry skips the reads but is still stored with default properties, so later
    // lookups by name find it.
    if (!(prop.is_null() || (prop.is_object() && prop.empty()) || (prop.is_array() && prop.empty()))) {
      int32_t data_type = 0;
      JsonToAttr(k_data_type, prop, data_type);
      info.data_type = data_type;
      JsonToAttr(k_need_invalid, prop, info.need_invalid);
      JsonToAttr(k_need_flush, prop, info.need_flush);
      JsonToAttr(k_has_mem_reuse, prop, info.has_mem_reuse);
      JsonToAttr(k_reuse_tensor_name, prop, info.reuse_tensor_name);
      JsonToAttr(k_is_static_data, prop, info.is_static_data);
      JsonToAttr(k_is_const_data, prop, info.is_const_data);
      unsigned long value = 0;
      JsonToAttr(k_static_bytes, prop, value);
      info.static_bytes = value;
      if (info.is_static_data) {
        // Cleared before each read so that the byte count cannot pass for an offset if the read
        // assigns nothing.
        value = 0;
        JsonToAttr(k_static_offset, prop, value);
        info.static_offset = value;
        value = 0;
        JsonToAttr(k_data_offset, prop, value);
        info.data_offset = value;
      }
      if (prop.is_object() && prop.contains(k_static_shape)) {
        const json& shape = prop.at(k_static_shape);
        // Keeps an absent or null shape apart from an empty one: null leaves this false, while []
        // sets it true with no dimensions, which FixedShape accepts as fixed.
        info.has_static_shape = !shape.is_null();
        auto take = [&info](const json& e) {
          if (!e.is_number()) {
            throw json::type_error::create(302, "type must be number, but is " + std::string(e.type_name()), &e);
          }
          info.static_shape.push_back(zn::JsonInteger<int64_t>(e));
        };
        if (shape.is_array() || shape.is_object()) {
          for (const auto& e : shape) take(e);
        } else if (!shape.is_null()) {
          // A bare number is a shape of one dimension: 5 is stored as [5].
          take(shape);
        }
      }
    }
    // Replaces any properties the map already holds under this name.
    properties[name] = std::move(info);
  }
  return true;
}

}  // namespace rt_graph
