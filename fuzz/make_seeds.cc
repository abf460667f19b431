// Writes the small valid inputs the fuzz corpora start from, with the
// project's own writers: make_seeds <corpus folder> (one sub-folder per target).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zn_test/sample_model_file.h"
#include "zndevice.h"

namespace {

using nlohmann::json;

// main sets this before the first Put. Put adds the "/" itself, so the folder is given without a
// trailing one.
std::string g_root;

// Writes one seed as <g_root>/<target>/<name>, in binary mode so the bytes land unchanged. mkdir's
// result is ignored because the folder usually exists from an earlier Put; if it could not be
// made, fopen fails and the program exits with 1. An existing seed of the same name is
// overwritten.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_root + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

using zn_test::Msgpack;

// y = reshape(a + c, [3, 2]) + b with a constant c: the main document and its
// layers as one chunk.
json MainDoc() { return zn_test::SampleMainDoc(); }
json Layers() { return zn_test::SampleLayerChunk(); }

// Lays out a graph_load input: one flags byte, the length of main as two bytes with the low one
// first, then main and chunk. A main of 300 bytes gives 0x2C 0x01. The length holds at most 65535,
// so main must stay within that; chunk has no length and runs to the end of the input.
std::string GraphInput(uint8_t flags, const std::string& main, const std::string& chunk) {
  std::string out;
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(main.size() & 0xFF));
  out.push_back(static_cast<char>((main.size() >> 8) & 0xFF));
  return out + main + chunk;
}

using zn_test::SampleConfigText;
using zn_test::SampleGraphConfigText;

// The sample model file with only the main document as its graph record, the
// graph configuration as written text and an empty constant record.
std::string Model(bool compress) {
  zn_test::SampleModelFile file;
  file.graph = Msgpack(MainDoc());
  file.graph_config = SampleGraphConfigText();
  file.const_data = std::string();
  file.compress = compress;
  return file.Bytes();
}

// Builds a device record in which only device_id and is_master depend on id: id 0 is the master,
// any other id is not. Members not set here keep the defaults of ZNDeviceImpl.
ZNDeviceImpl Device(int8_t id) {
  ZNDeviceImpl d;
  d.board_id = 0;
  d.chip_id = 1;
  d.device_id = id;
  d.os_info.SetDeviceInfo(0, 0, "OS", "/etc/os-release");
  d.te_info.SetDeviceInfo(2, 0, "AI2", "/dev/te0");
  d.uuid = "590876782a8b4b7e";
  d.product_id = 129;
  d.product_name = "Q710H";
  d.is_master = id == 0;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // Testing argc first keeps strcmp off a missing argument. A request for help prints to stdout
  // and returns 0, while a wrong argument count prints to stderr and returns 2.
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: %s <corpus folder>\n", argv[0]);
    return argc == 2 ? 0 : 2;
  }
  g_root = argv[1];
  // mkdir makes only the last folder of a path, so the parent of the corpus folder must already
  // exist.
  mkdir(g_root.c_str(), 0755);

  // The two model seeds differ only in the compress setting, so both hold the same records.
  Put("zno_reader", "graph_model.zno", Model(false));
  Put("zno_reader", "graph_model_deflated.zno", Model(true));

  Put("config_decode", "config.json", SampleConfigText());
  Put("config_decode", "graph_config.json", SampleGraphConfigText());

  const std::string main = Msgpack(MainDoc());
  // The flags are 7 | 8 = 15. In this program the seeds with a MessagePack chunk have the low
  // three bits set, and the seeds with a JSON text chunk use flags 2.
  Put("graph_load", "run_msgpack_chunk", GraphInput(7 | (1 << 3), main, Msgpack(Layers())));
  // Indent -1 writes the JSON on one line. The replace handler turns string bytes that are not
  // UTF-8 into U+FFFD, where the default strict handler would throw and stop the program before
  // the remaining seeds are written.
  Put("graph_load", "prepare_json_chunk", GraphInput(2, main, Layers().dump(-1, ' ', false, json::error_handler_t::replace)));

  // Well-formed documents that are wrong in meaning: outputs placed outside
  // the memory they reuse, order lists that skip or repeat a layer, graph
  // outputs no layer writes, and records nested past the reader's bound.
  const uint8_t run = 7 | (1 << 3);
  // Takes doc by value, so a change touches only this copy and each seed starts from a fresh
  // sample document.
  auto with = [](json doc, const std::function<void(json&)>& change) {
    change(doc);
    return doc;
  };
  // Replaces the whole property record of output s in the second layer, so any key the caller
  // leaves out is gone. Compare the next seed's edit of r, which changes one key and keeps the
  // rest.
  auto s_property = [](json& l, json property) { l["layer_list"][1]["output_property"]["s"] = std::move(property); };
  // Places the 24 bytes of s, six floats of four bytes, at offset 4096 of graph input a. r is
  // pointed at a as well, so both outputs claim the same memory.
  Put("graph_load", "reuse_graph_input_offset",
      GraphInput(run, main, Msgpack(with(Layers(), [&](json& l) {
                   s_property(l, {{"data_type", 3}, {"is_static_data", true}, {"has_mem_reuse", true},
                                  {"reuse_name", "a"}, {"data_offset", 4096}, {"static_bytes", 24}});
                   l["layer_list"][2]["output_property"]["r"]["reuse_name"] = "a";
                 }))));
  Put("graph_load", "reuse_bool_in_constant",
      GraphInput(run, main, Msgpack(with(Layers(), [&](json& l) {
                   // Here s asks for 256 bytes inside constant c, although the reshaped result has
                   // only 3 * 2 = 6 elements.
                   s_property(l, {{"data_type", 0}, {"is_static_data", true}, {"has_mem_reuse", true},
                                  {"reuse_name", "c"}, {"static_bytes", 256}});
                 }))));
  Put("graph_load", "order_list_repeats", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                       d["order_list"] = {0, 1, 2, 3, 3};
                                                     })),
                                                     Msgpack(Layers())));
  // Layer 2 is the one left out, although its record is still present in the chunk.
  Put("graph_load", "order_list_skips", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                     d["order_list"] = {0, 1, 3};
                                                   })),
                                                   Msgpack(Layers())));
  Put("graph_load", "output_is_constant", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                       d["output_names"] = {"c"};
                                                     })),
                                                     Msgpack(Layers())));
  // In MessagePack 0x91 opens an array of one element and 0xc0 is nil, so this is nil inside 60000
  // arrays. The 60001 bytes still fit the two-byte length that GraphInput writes; a depth above
  // 65534 would not.
  Put("graph_load", "nested_main", GraphInput(run, std::string(60000, '\x91') + '\xc0', Msgpack(Layers())));
  // Nested graphs shared by many paths: a 20-level fan of one graph name,
  // through both branches of a condition (loads; one runner per level) and
  // through two subgraph layers (refused: a runner would need 2^21 - 2).
  for (const bool condition : {true, false}) {
    // Wraps a layer list as a graph with inputs f and p and output r. Every level has this same
    // interface, so any level can serve as the "g" of the level around it. The order list follows
    // the layers' own indices: [1] for a condition, [1, 2] for two subgraph layers.
    auto nested = [](const json& layers) {
      json d = {{"input_names", {"f", "p"}},
                {"output_names", {"r"}},
                {"input_property", {{"f", {{"data_type", 1}}}, {"p", {{"data_type", 3}}}}},
                {"layer_list", layers},
                {"order_list", json::array()}};
      for (const auto& l : layers) d["order_list"].push_back(l.at("layer_index"));
      return d;
    };
    auto control = [](int index, int op, json in, const std::string& out, json names) {
      return json{{"layer_index", index},     {"op_type", op},
                  {"input_names", in},        {"output_names", {out}},
                  {"output_property", {{out, {{"data_type", 3}}}}}, {"attr", json::object()},
                  {"sub_graphname_list", names}};
    };
    // With condition set, one layer names g for both branches; its inputs after the first, f and
    // p, line up with the inputs of g. Otherwise two layers call g in a chain, the second reading
    // the s that the first wrote, so the instances double at each level.
    auto uses = [&](const std::string& f, const std::string& p, const std::string& out) {
      if (condition) return json::array({control(1, 246, {f, f, p}, out, {"g", "g"})});
      return json::array({control(1, 245, {f, p}, "s", {"g"}), control(2, 245, {f, "s"}, out, {"g"})});
    };
    json doc = nested(json::array({json{{"layer_index", 1}, {"op_type", 238}, {"input_names", {"p", "p"}},
                                        {"output_names", {"r"}}, {"output_property", {{"r", {{"data_type", 3}}}}},
                                        {"attr", {{"func_name", "Add"}, {"lib_name", ""}}}}}));
    // Starts from the innermost graph, r = p + p, and wraps it 19 times, which makes 20 levels.
    // With two uses per level the counts run 2, 4, ... 2^20, and their sum is 2^21 - 2. doc has to
    // move into outer before outer moves back into doc.
    for (int level = 1; level < 20; ++level) {
      json outer = nested(uses("f", "p", "r"));
      outer["sub_graph_map"] = {{"g", std::move(doc)}};
      doc = std::move(outer);
    }
    const json layers = {{"layer_list", uses("flag", "a", "y")}};
    // Empty lists are written as json::array() because empty braces would not make a JSON array.
    // The layers travel in the chunk, while the nested graphs travel here in the main document.
    json fan = {{"order_list", json::array()},
                {"model_version_info_map", {{"static_mem_pool_size", "4096"}}},
                {"input_names", {"flag", "a"}},
                {"output_names", {"y"}},
                {"input_property", {{"flag", {{"data_type", 1}}}, {"a", {{"data_type", 3}}}}},
                {"sub_graph_map", {{"g", std::move(doc)}}}};
    for (const auto& l : layers.at("layer_list")) fan["order_list"].push_back(l.at("layer_index"));
    Put("graph_load", condition ? "nested_fan_condition" : "nested_fan_subgraph",
        GraphInput(7 | (5 << 3), Msgpack(fan), Msgpack(layers)));
  }

  // A copy layer whose copies leave output bytes unwritten, and one whose
  // copies write bytes twice: y [4, 8] from x by two copies.
  for (const bool twice : {false, true}) {
    // Source and destination use the same address for a given offset; only data_flag, 3 for input
    // and 4 for output, tells them apart.
    auto desc = [](int flag, uint64_t at, uint32_t len) {
      return json{{"valid_", true}, {"addr_", 0x20000000 + at}, {"len_", len}, {"data_flag", flag}};
    };
    json copies = json::array();
    // Each copy moves 64 bytes. With the second at 32, bytes 32 to 63 are written twice; with it
    // at 96, bytes 64 to 95 are written by neither. The casts give both list elements one type,
    // which the braced list needs.
    for (const uint64_t at : {uint64_t{0}, static_cast<uint64_t>(twice ? 32 : 96)}) {
      copies.push_back({{"input_info_", desc(3, at, 64)}, {"output_info_", desc(4, at, 64)},
                        {"input_tensor_name_", "x"}, {"output_tensor_name_", "y"}});
    }
    const json node = {{"type_", 5}, {"m2m_param_", {{"type_", 2}, {"layer_number_", 1}, {"m2m_params_", copies}}}};
    const json layers = {{"layer_list",
                          {{{"layer_index", 1},
                            {"op_type", 270},
                            {"input_names", {"x"}},
                            {"output_names", {"y"}},
                            {"output_property",
                             {{"y", {{"data_type", 3}, {"is_static_data", true}, {"static_offset", 0},
                                     {"static_bytes", 128}, {"static_shape", {4, 8}}}}}},
                            {"attr", {{"src_attr", {{"object_class", "HXHardwareAttr"}, {"device_node_", node}}}}}}}}};
    const json copy_main = {{"order_list", {1}},
                            {"model_version_info_map", {{"static_mem_pool_size", "4096"}}},
                            {"input_names", {"x"}},
                            {"output_names", {"y"}},
                            {"input_property", {{"x", {{"data_type", 3}}}}}};
    Put("graph_load", twice ? "copy_writes_twice" : "copy_leaves_bytes",
        GraphInput(7 | (2 << 3), Msgpack(copy_main), Msgpack(layers)));
  }
  // The brackets balance, so this is well-formed JSON whose only difficulty is its depth. It can
  // be longer than 65535 bytes because the chunk carries no length field.
  Put("graph_load", "nested_json_chunk", GraphInput(2, main, std::string(100000, '[') + std::string(100000, ']')));
  {
    zn_test::SampleModelFile file;
    file.graph_config = "{\"graph_io\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    Put("zno_reader", "nested_graph_config.zno", file.Bytes());
  }

  // CPU-operator layers whose attributes or constants ask for unbounded
  // work: a Chunk of 10^11 pieces of graph input a, and an ROIAlign of a box
  // of 10^12 pixels over constant features.
  auto one_input = [](json doc, json order) {
    doc["input_names"] = {"a"};
    doc["input_property"] = {{"a", {{"data_type", 3}}}};
    doc["order_list"] = std::move(order);
    return doc;
  };
  // Builds a CPU-operator layer with output y. The operator's attributes travel as text in
  // lib_name, as name=value items with a type letter in front and semicolons between.
  auto sw_op = [](int index, const char* func, json inputs, const char* attrs) {
    return json{{"layer_index", index}, {"op_type", 238}, {"input_names", std::move(inputs)},
                {"output_names", {"y"}}, {"output_property", {{"y", {{"data_type", 3}}}}},
                {"attr", {{"func_name", func}, {"lib_name", attrs}}}};
  };
  // Builds a constant layer whose static_bytes follows from the values, four bytes per float. The
  // product of shape must equal the number of values; nothing here checks it.
  auto constant = [](int index, const char* name, const std::vector<float>& values, std::vector<int64_t> shape) {
    json c{{"layer_index", index}, {"op_type", 248}, {"output_names", {name}},
           {"output_property", {{name, {{"data_type", 3}, {"is_const_data", true},
                                        {"static_bytes", values.size() * sizeof(float)}, {"static_shape", shape}}}}},
           {"attr", {{"name", name}}}};
    c["attr"]["data"] = zn_test::FloatBytes(values);
    return c;
  };
  Put("graph_load", "chunk_count_past_outputs",
      GraphInput(run, Msgpack(with(one_input(MainDoc(), {0}), [](json& d) { d["const_data_len"] = 0; })),
                 Msgpack(json{{"layer_list", {sw_op(0, "Chunk", {"a"}, "I:axis=1;I:num=100000000000")}}})));
  // const_data_len must be the sum of the two constants: f has 16 floats or 64 bytes, r has 5
  // floats or 20 bytes, together 84. Change it along with the values. By the usual ROIAlign rule a
  // sampling_ratio of 0 derives the sample count from the box size, which is what makes the box
  // costly.
  Put("graph_load", "roi_align_box_past_samples",
      GraphInput(run, Msgpack(with(one_input(MainDoc(), {0, 1, 2}), [](json& d) { d["const_data_len"] = 84; })),
                 Msgpack(json{{"layer_list",
                               {constant(0, "f", std::vector<float>(16, 1.0f), {1, 4, 4, 1}),
                                constant(1, "r", {0, 0, 0, 1e12f, 1e12f}, {1, 5}),
                                sw_op(2, "ROIAlign", {"f", "r"},
                                      "A:output_size=[2,2];F:spatial_scale=1.0;I:sampling_ratio=0;B:aligned=false")}}})));

  // One small text gathers several syntax forms: a comment line, an exponent, a hexadecimal value
  // with a trailing comment, a CRLF line end among LF ones, and a key with an empty value.
  Put("ini_reader", "settings.ini",
      "# device settings\n[device]\nname = te0\ncount = 2\nscale = 1.5e3\n\n[limits]\nmax=0x10 # hex\r\n"
      "[empty]\nkey=\n");

  ZNDeviceManagerImpl manager;
  manager.product_id = 129;
  manager.devices.push_back(std::make_shared<ZNDeviceImpl>(Device(0)));
  manager.devices.push_back(std::make_shared<ZNDeviceImpl>(Device(1)));
  // The pointer is copied, not the device: a third Device(0) would be a separate object and no
  // repeat.
  manager.devices.push_back(manager.devices[0]);  // a repeated record is written by reference
  Put("device_records", "manager.bin", serializeToStream(manager).str());
  Put("device_records", "device.bin", serializeToStream(Device(1)).str());

  Put("rt_config", "rt_config.json",
      R"({"rt_basic": {"hw_queue": 2, "deadline": 120.5, "perf_debug": true, "server_ip": "localhost",
          "logger": {"enable": 1, "console": {"level": 4}, "file": {"max_size": 5242880, "file_name": "trace.log"}}},
          "rt_service": {"use_dev_id": -1, "server_address": "0.0.0.0:10088"}})");
  return 0;
}
