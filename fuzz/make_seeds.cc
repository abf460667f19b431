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

std::string g_root;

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
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: %s <corpus folder>\n", argv[0]);
    return argc == 2 ? 0 : 2;
  }
  g_root = argv[1];
  mkdir(g_root.c_str(), 0755);

  Put("zno_reader", "graph_model.zno", Model(false));
  Put("zno_reader", "graph_model_deflated.zno", Model(true));

  Put("config_decode", "config.json", SampleConfigText());
  Put("config_decode", "graph_config.json", SampleGraphConfigText());

  const std::string main = Msgpack(MainDoc());
  Put("graph_load", "run_msgpack_chunk", GraphInput(7 | (1 << 3), main, Msgpack(Layers())));
  Put("graph_load", "prepare_json_chunk", GraphInput(2, main, Layers().dump(-1, ' ', false, json::error_handler_t::replace)));

  // Well-formed documents that are wrong in meaning: outputs placed outside
  // the memory they reuse, order lists that skip or repeat a layer, graph
  // outputs no layer writes, and records nested past the reader's bound.
  const uint8_t run = 7 | (1 << 3);
  auto with = [](json doc, const std::function<void(json&)>& change) {
    change(doc);
    return doc;
  };
  auto s_property = [](json& l, json property) { l["layer_list"][1]["output_property"]["s"] = std::move(property); };
  Put("graph_load", "reuse_graph_input_offset",
      GraphInput(run, main, Msgpack(with(Layers(), [&](json& l) {
                   s_property(l, {{"data_type", 3}, {"is_static_data", true}, {"has_mem_reuse", true},
                                  {"reuse_name", "a"}, {"data_offset", 4096}, {"static_bytes", 24}});
                   l["layer_list"][2]["output_property"]["r"]["reuse_name"] = "a";
                 }))));
  Put("graph_load", "reuse_bool_in_constant",
      GraphInput(run, main, Msgpack(with(Layers(), [&](json& l) {
                   s_property(l, {{"data_type", 0}, {"is_static_data", true}, {"has_mem_reuse", true},
                                  {"reuse_name", "c"}, {"static_bytes", 256}});
                 }))));
  Put("graph_load", "order_list_repeats", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                       d["order_list"] = {0, 1, 2, 3, 3};
                                                     })),
                                                     Msgpack(Layers())));
  Put("graph_load", "order_list_skips", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                     d["order_list"] = {0, 1, 3};
                                                   })),
                                                   Msgpack(Layers())));
  Put("graph_load", "output_is_constant", GraphInput(run, Msgpack(with(MainDoc(), [](json& d) {
                                                       d["output_names"] = {"c"};
                                                     })),
                                                     Msgpack(Layers())));
  Put("graph_load", "nested_main", GraphInput(run, std::string(60000, '\x91') + '\xc0', Msgpack(Layers())));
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
  auto sw_op = [](int index, const char* func, json inputs, const char* attrs) {
    return json{{"layer_index", index}, {"op_type", 238}, {"input_names", std::move(inputs)},
                {"output_names", {"y"}}, {"output_property", {{"y", {{"data_type", 3}}}}},
                {"attr", {{"func_name", func}, {"lib_name", attrs}}}};
  };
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
  Put("graph_load", "roi_align_box_past_samples",
      GraphInput(run, Msgpack(with(one_input(MainDoc(), {0, 1, 2}), [](json& d) { d["const_data_len"] = 84; })),
                 Msgpack(json{{"layer_list",
                               {constant(0, "f", std::vector<float>(16, 1.0f), {1, 4, 4, 1}),
                                constant(1, "r", {0, 0, 0, 1e12f, 1e12f}, {1, 5}),
                                sw_op(2, "ROIAlign", {"f", "r"},
                                      "A:output_size=[2,2];F:spatial_scale=1.0;I:sampling_ratio=0;B:aligned=false")}}})));

  Put("ini_reader", "settings.ini",
      "# device settings\n[device]\nname = te0\ncount = 2\nscale = 1.5e3\n\n[limits]\nmax=0x10 # hex\r\n"
      "[empty]\nkey=\n");

  ZNDeviceManagerImpl manager;
  manager.product_id = 129;
  manager.devices.push_back(std::make_shared<ZNDeviceImpl>(Device(0)));
  manager.devices.push_back(std::make_shared<ZNDeviceImpl>(Device(1)));
  manager.devices.push_back(manager.devices[0]);  // a repeated record is written by reference
  Put("device_records", "manager.bin", serializeToStream(manager).str());
  Put("device_records", "device.bin", serializeToStream(Device(1)).str());

  Put("rt_config", "rt_config.json",
      R"({"rt_basic": {"hw_queue": 2, "deadline": 120.5, "perf_debug": true, "server_ip": "localhost",
          "logger": {"enable": 1, "console": {"level": 4}, "file": {"max_size": 5242880, "file_name": "trace.log"}}},
          "rt_service": {"use_dev_id": -1, "server_address": "0.0.0.0:10088"}})");
  return 0;
}
