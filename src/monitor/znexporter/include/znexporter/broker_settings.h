// Where and as whom the exporter meets the MQTT broker: the broker's port and
// an optional account, from the settings file "/opt/zn/etc/zninfo.conf".
//
//   # lines of key = value; '#' starts a comment line
//   port = 1883
//   user = die0
//   password = ...
//
// The file holds a password, so it must be a regular file that only its owner
// can read or write (mode 0600 or stricter); any looser file is refused.
// Without the file: port 1883, no account (anonymous). The password is never
// printed or logged.
#ifndef ZN_MONITOR_ZNEXPORTER_BROKER_SETTINGS_H_
#define ZN_MONITOR_ZNEXPORTER_BROKER_SETTINGS_H_

#include <string>

struct BrokerSettings {
  int port = 1883;
  std::string user;      // empty: anonymous
  std::string password;  // used only with a user
};

inline constexpr char kBrokerSettingsPath[] = "/opt/zn/etc/zninfo.conf";

// Reads the settings file (a system path, placed by libznplatform). 0 with
// *out filled (defaults when the file does not exist); -1 with the reason in
// *error when the file is unsafe or malformed (the reason never holds the
// password).
int LoadBrokerSettings(const std::string& path, BrokerSettings* out, std::string* error);

#endif  // ZN_MONITOR_ZNEXPORTER_BROKER_SETTINGS_H_
