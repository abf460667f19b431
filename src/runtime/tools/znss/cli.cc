#include "cli.h"

#include <fmt/format.h>

#include <climits>
#include <iostream>
#include <stdexcept>

#include "cmdline/cmdline.h"
#include "config.h"

namespace znss {

namespace {

// Documentation address (TEST-NET-1) in the help's device example.
constexpr const char* kSampleIp = "192.0.2.10";

cmdline::parser& Parser() {
  static cmdline::parser parser;
  return parser;
}

std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_name_ip(const std::string& text) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& piece : Pieces(text)) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("Invalid format, expected name=ip");
    out.emplace(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return out;
}

std::vector<uint64_t> parse_device_ids(const std::string& text) {
  std::vector<uint64_t> out;
  for (const auto& piece : Pieces(text)) out.push_back(static_cast<uint64_t>(static_cast<int64_t>(std::stoi(piece))));
  return out;
}

bool parse_cmdline(int argc, char* argv[]) {
  cmdline::parser& a = Parser();
  a.add<std::string>("config", 'c', "the parse configuration file [josn]", false, "");
  a.add<std::string>("mode", 'm', "get message mode.Default all", false, "all");
  a.add<std::string>("ip", 'i', "The IP address of znrt that needs to be queried. Default znrt=0.0.0.0", false,
                     "znrt=0.0.0.0");
  a.add<int>("port", 'p', "The port of znrt that needs to be queried. Default 10088", false, 10088,
             cmdline::range(1, 65535));
  a.add<int>("count", 0, "exec count. Default 1", false, 1, cmdline::range(0, INT_MAX));
  a.add<int>("interval", 0, "refresh interval[ms]. Default 500", false, 500);
  a.add<std::string>("device", 'd',
                     "List of device id for testing, joined by comma \u2018,\u2019 , e.g. 0,1 for using both AI "
                     "engine. Default is 0,1",
                     false, "0,1");
  a.set_program_name("znss");
  const std::string help = fmt::format(
      "\nUsage:\n\t{}\n\t{}\n\t{}\n\t{}\n\t{}",
      fmt::format("device example:\n\t\tznss -m device -i znrt={} -p 10088 -d 0,1", kSampleIp),
      "sensor example:\n\t\tznss -m sensor", "model example:\n\t\tznss -m model --count 20 --interval 1000 --device 0",
      "all info example:\n\t\tznss -m all --count 20 --interval 1000 --device 0,1",
      "config example:\n\t\tznss -c ./znss_config.json");
  a.add("help", 'h', help);

  if (!a.parse(argc, argv)) {
    for (const auto& e : a.errors()) std::cerr << e << std::endl;
    std::cerr << a.usage();
    return false;
  }
  if (a.exist("help")) {
    std::cerr << a.usage();
    return false;
  }
  // A word that is no option would otherwise be dropped, and the query go
  // to the default address ("znss 127.0.0.1" asking 0.0.0.0).
  if (!a.rest().empty()) {
    std::cerr << "znss: unexpected argument \"" << a.rest().front() << "\" (options only; a server is -i NAME=IP)"
              << std::endl;
    return false;
  }
  Config& config = Config::get();
  const std::string path = a.get<std::string>("config");
  if (!path.empty()) return config.init(path);
  config.interval = a.get<int>("interval");
  // Every view and repetition sleeps the interval; below 1 ms the interactive
  // view's input thread would never sleep.
  if (config.interval < kMinInterval) {
    std::cerr << "--interval must be at least " << kMinInterval << " ms, " << config.interval << " was given"
              << std::endl;
    return false;
  }
  config.count = a.get<int>("count");
  config.mode = a.get<std::string>("mode");
  config.ip_maps = parse_name_ip(a.get<std::string>("ip"));
  config.port = std::to_string(a.get<int>("port"));
  for (uint64_t id : parse_device_ids(a.get<std::string>("device"))) config.device_set.insert(id);
  return config.init("");
}

}  // namespace znss
