// Model files (the container of zn::serialize::StreamWriter) around the
// sample graph of sample_graph.h: a graph-only configuration naming
// "bins/main_graph", the packed document, its graph configuration and the
// constant data. Each record can be replaced or left out to make damaged
// files. Needs znrt_znserialize.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "zn_test/sample_graph.h"

namespace zn_test {

// The "config" record: graph-only mode with one torch graph "main_graph".
inline std::string SampleConfigText() {
  zn::serialize::ZNOConfig config;
  config.mode = zn::serialize::kExecModeGraphOnly;
  config.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  std::string text;
  zn::serialize::EncodeConfig(&text, config);
  return text;
}

// Record texts of a model file; an empty optional leaves the record out.
struct SampleModelFile {
  std::optional<std::string> config = SampleConfigText();
  std::optional<std::string> graph = Msgpack(SampleGraphDoc());
  std::optional<std::string> graph_config = SampleGraphConfigJson().dump();
  std::optional<std::string> const_data = SampleConstBytes();
  // Deflate the records that have content (an empty record is stored).
  bool compress = false;

  void WriteTo(zn::serialize::StreamWriter& writer) const {
    auto put = [&](const char* name, const std::optional<std::string>& text) {
      if (text) writer.writeRecord(name, text->data(), text->size(), compress && !text->empty());
    };
    put("config", config);
    put("bins/main_graph", graph);
    put("bins/main_graph_config", graph_config);
    put("bins/main_graph_const", const_data);
    writer.writeEndOfFile();
  }

  // The file's bytes (archive name "archive").
  std::string Bytes() const {
    std::string out;
    zn::serialize::StreamWriter writer([&out](const void* data, size_t n) {
      out.append(static_cast<const char*>(data), n);
      return n;
    });
    WriteTo(writer);
    return out;
  }

  // The file at path (archive name taken from the path).
  void Write(const std::string& path) const {
    zn::serialize::StreamWriter writer(path);
    WriteTo(writer);
  }
};

}  // namespace zn_test
