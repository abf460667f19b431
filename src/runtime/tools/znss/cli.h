// The command line of znss: its options, the server list and device list
// grammars, and the filling of the console configuration.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace znss {

// "name=address" pieces separated by commas; empty pieces are skipped, the
// first of equal names wins. Throws std::invalid_argument
// ("Invalid format, expected name=ip") for a piece without '='.
std::unordered_map<std::string, std::string> parse_name_ip(const std::string& text);

// Comma-separated device ids, each read like std::stoi (which throws for a
// piece without a leading number or out of the int range); empty pieces are
// skipped; negative ids are kept as their two's-complement value.
std::vector<uint64_t> parse_device_ids(const std::string& text);

// Registers the options, parses and fills Config; true when the caller goes
// on to show. Parse errors, an interval below 1 ms and --help write to
// standard error.
bool parse_cmdline(int argc, char* argv[]);

}  // namespace znss
