// Information mode (benchmark_model_info.h).
#include "benchmark_model_info.h"

#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace model_info {

// Prints, for each model path in order, the file's stem and then the JSON configuration document
// of each module that the model's decoded main configuration lists in kbmap. The main
// configuration is decoded first because its entries supply the names of the module records. The
// first problem ends the call with -1, and what was printed before it stays on the output.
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
      std::string text;
      size_t stored = 0;
      if (!reader.getDocumentRecord("config", &text, &stored) ||
          !zn::serialize::DecodeConfig(&config, text.data(), text.size(), stored)) {
        std::cout << "Parsing zno config failed!" << std::endl;
        return -1;
      }
    }
    for (const auto& item : config.kbmap) {
      std::string text;
      size_t stored = 0;
      if (!reader.getDocumentRecord(item.path + "_config", &text, &stored)) {
        std::cout << "Parsing " << item.path << "_config failed!" << std::endl;
        return -1;
      }
      nlohmann::json doc;
      try {
        // One value from the front, as a stream read takes it.
        doc = zn::ParseBounded(text, nlohmann::json::input_format_t::json, false, zn::kMaxDocumentDepth, stored);
      } catch (const std::exception& e) {
        std::cout << "Parsing " << item.path << "_config failed: " << e.what() << std::endl;
        return -1;
      }
      // Bytes that are not valid UTF-8 come out as the replacement character; the default handler
      // would throw here, outside the try block.
      std::cout << doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    std::cout << "\n" << std::endl;
  }
  return 0;
}

}  // namespace model_info
