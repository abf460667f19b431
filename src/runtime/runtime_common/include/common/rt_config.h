// The runtime configuration store: one JSON document per process, read from
// ./rt_config.json on first use or generated with the key table's defaults
// when the file is absent. Every runtime component reads its keys through
// runtime::GetEnv<T>; the one store lives in libznrt_rt_logger.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/die_arith.h"

namespace rt_service {

class RtConfigPaser;

// One entry of the key table: how to write the key's default, which group
// (1, 2 or 4) it belongs to, and its help text (kept in memory only).
struct RtConfigMsg {
  std::function<bool(RtConfigPaser*)> setter;
  int32_t group = 1;
  std::string desc;
};

// The process-wide configuration store. No lock: the document is written only
// while Instance() constructs the store (thread-safe static initialisation)
// and only read afterwards.
class RtConfigPaser {
 public:
  static RtConfigPaser& Instance();

  // Reads ./rt_config.json, or generates and writes it. A file that exists
  // but does not parse ends the process with status 255 (the runtime cannot
  // run with a configuration it does not understand). Another user's file in
  // a folder that other users may write (a shared working folder) is not
  // read: anyone could have put it there to point the logs elsewhere. A
  // line says so, and the generated defaults are used (nothing is written).
  bool Init();

  // Writes value at path, creating (or replacing non-object) members on the
  // way. False only for an empty path.
  template <typename T>
  bool SetCfgVal(const std::vector<std::string>& path, const T& value);

  // The value at path converted to T, or empty when a member is missing, a
  // value on the way is no object, or the value does not convert (reported on
  // standard error). Reads the document in place, as any number of threads
  // may at once: the runtime writes it only while Instance() makes it (a
  // test's SetCfgVal comes before the work it sets up). A lookup costs the
  // path's members, not a copy of the whole document (the layers' attribute
  // records look a key up for every layer loaded).
  template <typename T>
  std::optional<T> GetCfgVal(const std::vector<std::string>& path) const;

  // The value at path as the document holds it (any JSON type), or empty
  // when a member on the way is missing; for callers that check the type
  // themselves.
  std::optional<nlohmann::json> GetCfgJson(const std::vector<std::string>& path) const;

  // Key table: full path ("rt_basic/logger/enable") to its entry.
  static std::map<std::string, RtConfigMsg> init_objs_map;

  // Every key of the table at its default, as a generated file holds them.
  static const nlohmann::json& DefaultDocument();

  RtConfigPaser(const RtConfigPaser&) = delete;
  RtConfigPaser& operator=(const RtConfigPaser&) = delete;

 private:
  RtConfigPaser();
  struct DefaultsOnly {};
  explicit RtConfigPaser(DefaultsOnly);  // the table's defaults; no file read or written
  // The key table's defaults for the groups RT_ENV_CONFIG selects.
  void FillDefaults();
  void Generate();

  nlohmann::json json_;
  std::string path_;
  bool initialized_ = false;
};

// A key that one object of a configuration document gives more than once
// (the last one counts): its path ("rt_basic/max_loop_passes"; an array
// element is its index) and how often the object gives it.
struct RepeatedCfgKey {
  std::string path;
  size_t times = 0;
};

// Parses one JSON value from the front of in into *doc, as the store reads
// ./rt_config.json: comments are not accepted, whatever follows the value is
// not examined, and a stream that failed to open reads as an empty one. False,
// with the JSON library's message in *error, when no value parses; never throws.
// With repeated, the keys the value gives more than once, in the order of
// their second occurrence.
bool ParseCfgDocument(std::istream& in, nlohmann::json* doc, std::string* error,
                      std::vector<RepeatedCfgKey>* repeated = nullptr);

// The value at path in doc converted to T, as GetCfgVal gives it.
template <typename T>
std::optional<T> LookupCfgVal(const nlohmann::json& doc, const std::vector<std::string>& path);

// Lower-cases s and cuts it at every sep; empty pieces are kept.
std::vector<std::string> SplitStr(std::string s, char sep);

namespace detail {

template <typename T>
inline std::optional<T> ConvertCfgValue(const nlohmann::json& j, const std::vector<std::string>& path) {
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      // A bool key reads true exactly when it reads as the integer 1, so
      // JSON true and the number 1 agree, and 2 or -1 read false.
      auto v = ConvertCfgValue<int>(j, path);
      if (!v) return std::nullopt;
      return *v == 1;
    } else {
      static_assert(std::is_integral_v<T>, "configuration values are strings, bools or integers");
      if (j.is_number_float()) {
        // A float in the file converts as the die converts it: truncated
        // toward zero, saturated, NaN as 0 (never undefined behaviour).
        return zn::DieCast<T>(j.get<double>());
      }
      if (j.is_number_unsigned()) return static_cast<T>(j.get<uint64_t>());
      if (j.is_number_integer()) return static_cast<T>(j.get<int64_t>());
      if (j.is_boolean()) return static_cast<T>(j.get<bool>() ? 1 : 0);
      // Strings, null, objects and arrays: let the library raise its error.
      return j.get<T>();
    }
  } catch (const std::exception& e) {
    std::string msg = fmt::format("Parse {} failed , warn : {}\n", path, e.what());
    std::fputs(msg.c_str(), stderr);
    return std::nullopt;
  }
}

}  // namespace detail

template <typename T>
bool RtConfigPaser::SetCfgVal(const std::vector<std::string>& path, const T& value) {
  if (path.empty()) return false;
  nlohmann::json* cur = &json_;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object()) *cur = nlohmann::json::object();
    auto it = cur->find(path[i]);
    if (it == cur->end() || !it->is_object()) (*cur)[path[i]] = nlohmann::json::object();
    cur = &(*cur)[path[i]];
  }
  if (!cur->is_object()) *cur = nlohmann::json::object();
  if constexpr (std::is_same_v<T, bool>) {
    (*cur)[path.back()] = value;
  } else if constexpr (std::is_integral_v<T>) {
    (*cur)[path.back()] = static_cast<int64_t>(value);
  } else {
    (*cur)[path.back()] = std::string(value);
  }
  return true;
}

// The member of doc at path, or null when a member on the way is missing or
// no object.
inline const nlohmann::json* FindCfgMember(const nlohmann::json& doc, const std::vector<std::string>& path) {
  const nlohmann::json* cur = &doc;
  for (const auto& name : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

template <typename T>
std::optional<T> LookupCfgVal(const nlohmann::json& doc, const std::vector<std::string>& path) {
  const nlohmann::json* member = FindCfgMember(doc, path);
  if (member == nullptr) return std::nullopt;
  return detail::ConvertCfgValue<T>(*member, path);
}

inline std::optional<nlohmann::json> RtConfigPaser::GetCfgJson(const std::vector<std::string>& path) const {
  const nlohmann::json* member = FindCfgMember(json_, path);
  if (member == nullptr) return std::nullopt;
  return *member;
}

template <typename T>
std::optional<T> RtConfigPaser::GetCfgVal(const std::vector<std::string>& path) const {
  return LookupCfgVal<T>(json_, path);
}

}  // namespace rt_service

namespace runtime {

namespace detail {

inline std::string ToLowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The single-key form of a path: "rt_basic" followed by the lower-cased
// pieces of key cut at sep ("logger/enable" -> rt_basic, logger, enable).
inline std::vector<std::string> SplitStr(std::string key, char sep) {
  std::vector<std::string> path{"rt_basic"};
  for (auto& piece : rt_service::SplitStr(std::move(key), sep)) path.push_back(std::move(piece));
  return path;
}

}  // namespace detail

// The value at a key path given as its member names from the root, each
// lower-cased before the lookup: GetEnv<int>({"rt_basic", "hw_queue"}).
template <typename T>
std::optional<T> GetEnv(const std::vector<std::string>& path) {
  auto& store = rt_service::RtConfigPaser::Instance();
  std::vector<std::string> lowered;
  lowered.reserve(path.size());
  for (const auto& name : path) lowered.push_back(detail::ToLowerAscii(name));
  return store.template GetCfgVal<T>(lowered);
}

// The value at path from ./rt_config.json, or, where the file has no such
// key, the key table's default: a file that leaves a group out (one with a
// "dms" group only) behaves as one generated with the defaults, not as the
// component's own fallback.
template <typename T>
std::optional<T> GetEnvOrDefault(const std::vector<std::string>& path) {
  if (auto v = GetEnv<T>(path)) return v;
  std::vector<std::string> lowered;
  lowered.reserve(path.size());
  for (const auto& name : path) lowered.push_back(detail::ToLowerAscii(name));
  return rt_service::LookupCfgVal<T>(rt_service::RtConfigPaser::DefaultDocument(), lowered);
}

// Braced lists of names pick this form (a braced list of two literals could
// otherwise also build a std::string from an iterator pair).
template <typename T>
std::optional<T> GetEnv(std::initializer_list<std::string> path) {
  return GetEnv<T>(std::vector<std::string>(path));
}

// A key under "rt_basic", written with "/" between nested names:
// GetEnv<bool>("hook_signal_enable"), GetEnv<int>("logger/console/level").
template <typename T>
std::optional<T> GetEnv(const std::string& key) {
  auto& store = rt_service::RtConfigPaser::Instance();
  return store.template GetCfgVal<T>(detail::SplitStr(key, '/'));
}

}  // namespace runtime
