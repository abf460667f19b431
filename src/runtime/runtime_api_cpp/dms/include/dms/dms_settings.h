// Where the device-management service listens and where it reaches the dies'
// runtime servers: the "dms" group of ./rt_config.json, each key optional.
//
//   "dms/listen_address"        IPv4 address both services listen on and the
//                               client functions call; default "127.0.0.1"
//                               (this host only: the program list hands out the
//                               uuids that authorise memory calls)
//   "dms/rt_server_port"        runtime server of every die, default "10088"
//   "dms/dms_server_port"       list service, default "10091"
//   "dms/heartbeat_server_port" heartbeat service, default "10094"
//   "dms/heartbeat_max_streams" heartbeat streams open at once, default 64
//                               (each holds a server thread for its life)
// Ports are decimal texts (or JSON numbers) 1..65535; the stream cap a number
// (or decimal text) 1..4096.
#pragma once

#include <string>

namespace runtime::dms {

extern const char* const rt_server_port;         // "10088"
extern const char* const dms_server_port;        // "10091"
extern const char* const heartbeat_server_port;  // "10094"

struct DMSSettings {
  std::string listen_address = "127.0.0.1";
  std::string rt_server_port = runtime::dms::rt_server_port;
  std::string dms_server_port = runtime::dms::dms_server_port;
  std::string heartbeat_server_port = runtime::dms::heartbeat_server_port;
  int heartbeat_max_streams = 64;

  // "<listen_address>:<dms_server_port>"
  std::string DmsTarget() const { return listen_address + ":" + dms_server_port; }
};

// Reads the settings. False, with one line naming the key, its value and what
// is expected in *error, when a present value is unusable; *out then holds the
// defaults for that key.
bool ReadDMSSettings(DMSSettings* out, std::string* error);

// The settings with every unusable value left at its default.
DMSSettings ConfiguredDMSSettings();

}  // namespace runtime::dms
