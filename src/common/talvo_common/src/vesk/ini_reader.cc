// The INI reader: line grammar, loading and lenient typed lookups.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <stdexcept>

#include "platform/files.h"
#include "talvo_common/ini_config.h"

namespace zndriver {

namespace {

const char* Required(const char* s) {
  if (s == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  return s;
}

// Erases the first occurrence of c unless it is the value's first character.
void EraseFirstUnlessLeading(std::string& value, char c) {
  const size_t pos = value.find(c);
  if (pos != std::string::npos && pos != 0) value.erase(pos, 1);
}

}  // namespace

bool CConfig::IsSpace(char c) { return c == ' ' || c == '\t'; }

bool CConfig::IsCommentChar(char c) { return c == '#'; }

void CConfig::Trim(std::string& str) {
  size_t begin = 0;
  while (begin < str.size() && IsSpace(str[begin])) ++begin;
  size_t end = str.size();
  while (end > begin && IsSpace(str[end - 1])) --end;
  str = str.substr(begin, end - begin);
}

bool CConfig::AnalyseLine(const std::string& line, std::string& section, std::string& key,
                          std::string& value) {
  if (line.empty()) return false;
  size_t content_end = line.size();
  const size_t hash = line.find('#');
  if (hash != std::string::npos) {
    if (hash == 0) return false;  // a comment line
    content_end = hash;
  }
  // Brackets are searched in the whole line, a trailing comment included.
  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open != std::string::npos && close != std::string::npos) {
    // A "]" before the first "[" gives the empty name.
    section = close > open ? line.substr(open + 1, close - open - 1) : std::string();
    return true;
  }
  const std::string content = line.substr(0, content_end);
  const size_t eq = content.find('=');
  if (eq == std::string::npos) return false;
  key = content.substr(0, eq);
  value = content.substr(eq + 1);  // further "=" belong to the value
  Trim(key);
  Trim(value);
  if (key.empty()) return false;
  // Line ends left by CRLF files; a value that is only one keeps it.
  EraseFirstUnlessLeading(value, '\r');
  EraseFirstUnlessLeading(value, '\n');
  return true;
}

bool CConfig::ReadConfig(const std::string& filename) {
  settings_.clear();
  // The platform's reader of a user's file (./device.ini of the runtime
  // service): a FIFO or device there is refused at once, never waited on.
  const int fd = zn::platform::OpenRegularFile(filename);
  if (fd < 0) return false;
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream in(&file);
  std::string line;
  std::string section;  // kept from line to line
  std::string key;
  std::string value;
  std::map<std::string, std::string> entries;  // the working set of the newest section
  while (std::getline(in, line)) {
    if (AnalyseLine(line, section, key, value)) {
      auto it = settings_.find(section);
      if (it == settings_.end()) {
        entries.clear();
        settings_.emplace(section, std::map<std::string, std::string>());
      } else {
        entries[key] = value;
        it->second = entries;
      }
    }
    key.clear();
    value.clear();
  }
  return true;
}

const std::string* CConfig::Find(const char* section, const char* item) const {
  const std::string section_name(Required(section));
  const std::string key(Required(item));
  auto s = settings_.find(section_name);
  if (s == settings_.end()) return nullptr;
  auto k = s->second.find(key);
  if (k == s->second.end()) return nullptr;
  return &k->second;
}

std::string CConfig::ReadString(const char* section, const char* item,
                                const char* default_value) {
  Required(default_value);
  const std::string* v = Find(section, item);
  return v ? *v : std::string(default_value);
}

int CConfig::ReadInt(const char* section, const char* item, const int& default_value) {
  const std::string* v = Find(section, item);
  if (v == nullptr) return default_value;
  const long n = strtol(v->c_str(), nullptr, 10);
  return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(n))));
}

float CConfig::ReadFloat(const char* section, const char* item, const float& default_value) {
  const std::string* v = Find(section, item);
  if (v == nullptr) return default_value;
  const double d = strtod(v->c_str(), nullptr);
  // Narrowing as the hardware does it, without the undefined C++ conversion
  // of values beyond the float range.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Round to nearest: from FLT_MAX plus half a unit in the last place on,
    // the result is infinite.
    const float magnitude = std::fabs(d) >= 0x1.ffffffp+127 ? HUGE_VALF : FLT_MAX;
    return std::copysign(magnitude, static_cast<float>(d > 0 ? 1 : -1));
  }
  return static_cast<float>(d);
}

CConfig::SectionMap CConfig::GetMaps() { return settings_; }

}  // namespace zndriver
