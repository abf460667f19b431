// The exporter's broker settings file.
#include "znexporter/broker_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/files.h"

namespace {

// The settings file is a few lines; anything longer is not it.
constexpr size_t kMaxSettingsBytes = 4096;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

int LoadBrokerSettings(const std::string& path, BrokerSettings* out, std::string* error) {
  BrokerSettings s;
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return -1;
  };
  // Through the platform's reader of the die's files: a link is refused, and
  // a FIFO or device is refused at once, never waited on.
  const char* const unsafe = "must be a regular file of this user that only its owner may read or write (mode 0600)";
  struct stat st;
  std::string text;
  if (zn::platform::ReadDieFileUpTo(path, kMaxSettingsBytes + 1, &text, &st) != 0) {
    if (errno == ENOENT) {
      *out = s;
      return 0;
    }
    if (errno == EINVAL) return fail(unsafe);
    return fail(std::string("cannot open: ") + std::strerror(errno));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return fail(unsafe);
  if (text.size() > kMaxSettingsBytes) return fail("too large");
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("line " + std::to_string(number) + ": expected key = value");
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key == "port") {
      char* end = nullptr;
      errno = 0;
      const long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || errno != 0 || *end != '\0' || p < 1 || p > 65535) {
        return fail("line " + std::to_string(number) + ": port must be 1 to 65535");
      }
      s.port = static_cast<int>(p);
    } else if (key == "user") {
      s.user = value;
    } else if (key == "password") {
      s.password = value;
    } else {
      return fail("line " + std::to_string(number) + ": unknown setting \"" + key + "\"");
    }
  }
  if (s.user.empty() && !s.password.empty()) return fail("a password needs a user");
  *out = s;
  return 0;
}
