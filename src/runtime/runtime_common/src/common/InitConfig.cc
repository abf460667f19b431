// INI reading: a byte scanner with the states start, key, value and comment.
#include "common/InitConfig.h"

#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <iterator>
#include <vector>

#include "platform/files.h"

void InitSection::insertItem(const std::string& key, const std::string& value) {
  items_.emplace(key, value);
}

std::string InitSection::getValue(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? std::string() : it->second;
}

bool InitSection::empty() const { return items_.empty(); }

void InitSection::clear() { items_.clear(); }

// Completes the named section: it is listed in order of completion, and a
// section seen before keeps its items. Pairs read before the first named
// section are only cleared here, so they join the first named section.
void InitConfig::CompleteSection(std::string& name, InitSection& pending) {
  if (name.empty()) return;
  section_order_.push_back(name);
  sections_.emplace(name, pending);
  pending.clear();
  name.clear();
}

bool InitConfig::loadFile(const std::string& path) {
  // The platform's reader of a user's file: a FIFO or device there is
  // refused at once, never waited on.
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) return false;
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
  std::istream in(&file);
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  enum class State { kStart, kKey, kValue, kComment };
  State state = State::kStart;
  std::string section, key, value;
  InitSection pending;

  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '[') {
      CompleteSection(section, pending);
      // Every byte up to "]" belongs to the name; a further "[" completes the
      // name read so far and starts another.
      for (++i; i < data.size() && data[i] != ']'; ++i) {
        if (data[i] == '[') {
          CompleteSection(section, pending);
          continue;
        }
        section.push_back(data[i]);
      }
      state = State::kKey;
    } else if (c == '\r' || c == '\n') {
      if (!key.empty()) pending.insertItem(key, value);
      key.clear();
      value.clear();
      state = State::kKey;
    } else if (c == '#') {
      state = State::kComment;
    } else if (c == '=') {
      if (state == State::kKey) {
        state = State::kValue;
      } else if (state == State::kValue) {
        value.push_back(c);
      }
    } else if (state == State::kKey) {
      key.push_back(c);
    } else if (state == State::kValue) {
      value.push_back(c);
    }
  }
  if (!key.empty()) pending.insertItem(key, value);
  CompleteSection(section, pending);
  return true;
}

std::string InitConfig::getValue(const std::string& section, const std::string& key) const {
  auto it = sections_.find(section);
  return it == sections_.end() ? std::string() : it->second.getValue(key);
}

int InitConfig::getIntValue(const std::string& section, const std::string& key) const {
  const std::string value = getValue(section, key);
  if (value.empty()) return -1;
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}
