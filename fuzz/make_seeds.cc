// Writes the small valid inputs the fuzz corpora start from, with the
// project's own writers: make_seeds <corpus folder> (one sub-folder per target).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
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
