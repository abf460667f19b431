// Information mode (benchmark_model_info.h).
#include "benchmark_model_info.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace model_info {

namespace {

// A record buffer of the container reader, released with free().
struct Record {
  std::unique_ptr<void, decltype(&std::free)> data{nullptr, &std::free};
  size_t size = 0;
};

Record Fetch(zn::serialize::StreamReader& reader, const std::string& name) {
  Record r;
  auto [p, n] = reader.getRecord(name);
  r.data.reset(p);
  r.size = n;
  return r;
}

}  // namespace

int GetModelInfo(const std::vector<std::string>& models) {
  for (const auto& path : models) {
    zn::serialize::StreamReader reader(path);
    std::cout << std::filesystem::path(path).stem().string() << ": " << std::endl;
    if (!reader.Status()) {
      std::cout << "Parsing zno config failed!" << std::endl;
      return -1;
    }
    zn::serialize::ZNOConfig config;
    {
      Record rec = Fetch(reader, "config");
      if (rec.data == nullptr || !zn::serialize::DecodeConfig(&config, rec.data.get(), rec.size)) {
        std::cout << "Parsing zno config failed!" << std::endl;
        return -1;
      }
    }
    for (const auto& item : config.kbmap) {
      Record rec = Fetch(reader, item.path + "_config");
      if (rec.data == nullptr) {
        std::cout << "Parsing " << item.path << "_config failed!" << std::endl;
        return -1;
      }
      std::istringstream in(std::string(static_cast<const char*>(rec.data.get()), rec.size));
      nlohmann::json doc;
      try {
        in >> doc;
      } catch (const std::exception& e) {
        std::cout << "Parsing " << item.path << "_config failed: " << e.what() << std::endl;
        return -1;
      }
      std::cout << doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    std::cout << "\n" << std::endl;
  }
  return 0;
}

}  // namespace model_info
