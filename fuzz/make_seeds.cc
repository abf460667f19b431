// Writes the small valid inputs the fuzz corpora start from, with the
// project's own writers: make_seeds <corpus folder> (one sub-folder per target).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serialize/config.h"
#include "serialize/inline_container.h"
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

std::string Msgpack(const json& j) {
  const auto v = json::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

json MainDoc() {
  return json::parse(R"({
    "order_list": [0, 1, 2, 3],
    "model_version_info_map": {"static_mem_pool_size": "4096"},
    "const_data_len": 24,
    "input_names": ["a", "b"], "output_names": ["y"],
    "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
}

// y = reshape(a + c, [3, 2]) + b with a constant c.
json Layers() {
  json c = json::parse(R"({"layer_index": 0, "op_type": 248, "output_names": ["c"],
    "output_property": {"c": {"data_type": 3, "is_const_data": true, "static_bytes": 24, "static_shape": [2, 3]}},
    "attr": {"name": "c"}})");
  const float values[6] = {10, 20, 30, 40, 50, 60};
  c["attr"]["data"] = std::string(reinterpret_cast<const char*>(values), sizeof values);
  return json{{"layer_list", json::array({c, json::parse(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["a", "c"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})"), json::parse(R"({"layer_index": 2, "op_type": 69,
    "input_names": ["s"], "output_names": ["r"],
    "output_property": {"r": {"data_type": 3, "has_mem_reuse": true, "reuse_name": "s"}},
    "attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}}})"),
    json::parse(R"({"layer_index": 3, "op_type": 238, "input_names": ["r", "b"], "output_names": ["y"],
    "output_property": {"y": {"data_type": 3}}, "attr": {"func_name": "Add", "lib_name": ""}})")})}};
}

std::string GraphInput(uint8_t flags, const std::string& main, const std::string& chunk) {
  std::string out;
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(main.size() & 0xFF));
  out.push_back(static_cast<char>((main.size() >> 8) & 0xFF));
  return out + main + chunk;
}

std::string GraphConfigText() {
  return R"({"const_data_len": 24, "static_mem_pool_size": 4096, "Size_DATA": 0,
    "input_names": ["a", "b"], "output_names": ["y"],
    "graph_io": {"a": {"data_type": 3, "shape": [2, 3], "bytes": 24},
                 "b": {"data_type": 3, "shape": [3, 2], "bytes": 24},
                 "y": {"data_type": 3, "shape": [3, 2], "bytes": 24}}})";
}

std::string ConfigText() {
  zn::serialize::ZNOConfig config;
  config.mode = zn::serialize::kExecModeGraphOnly;
  config.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  std::string text;
  zn::serialize::EncodeConfig(&text, config);
  return text;
}

std::string Model(bool compress) {
  std::string bytes;
  {
    zn::serialize::StreamWriter writer([&bytes](const void* p, size_t n) {
      bytes.append(static_cast<const char*>(p), n);
      return n;
    });
    const std::string config = ConfigText();
    const std::string graph = Msgpack(MainDoc());
    const std::string graph_config = GraphConfigText();
    writer.writeRecord("config", config.data(), config.size(), compress);
    writer.writeRecord("bins/main_graph", graph.data(), graph.size(), compress);
    writer.writeRecord("bins/main_graph_config", graph_config.data(), graph_config.size(), compress);
    writer.writeRecord("bins/main_graph_const", "", 0);
    writer.writeEndOfFile();
  }
  return bytes;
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

  Put("config_decode", "config.json", ConfigText());
  Put("config_decode", "graph_config.json", GraphConfigText());

  const std::string main = Msgpack(MainDoc());
  Put("graph_load", "run_msgpack_chunk", GraphInput(7 | (1 << 3), main, Msgpack(Layers())));
  Put("graph_load", "prepare_json_chunk", GraphInput(2, main, Layers().dump(-1, ' ', false, json::error_handler_t::replace)));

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
