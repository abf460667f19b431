// The comparison of the bounded MessagePack reader with the JSON library's
// reader, shared by the reader's test and its fuzz target: both read the same
// bytes, and must give the same value (type and value at every level, not
// only the same text: a signed 1 and an unsigned 1, or a NaN and a null,
// print alike) or the same error. Header-only, over nlohmann::json.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zn_test {

// Where `a` and `b` first differ, as a path from `at` with what differs;
// empty when they have the same type and value at every level. Floats are
// compared by their bits (a NaN equals the same NaN, -0 differs from 0),
// binary values by bytes and subtype, objects by their keys in order.
inline std::string FirstDifference(const nlohmann::json& a, const nlohmann::json& b, const std::string& at = "$") {
  using value_t = nlohmann::json::value_t;
  if (a.type() != b.type()) return at + ": " + a.type_name() + " (" + std::to_string(static_cast<int>(a.type())) +
                                   ") against " + b.type_name() + " (" + std::to_string(static_cast<int>(b.type())) + ")";
  auto differ = [&] { return at + ": " + a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             " against " + b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  switch (a.type()) {
    case value_t::object: {
      if (a.size() != b.size()) return at + ": " + std::to_string(a.size()) + " members against " + std::to_string(b.size());
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key()) return at + ": key " + i.key() + " against " + j.key();
        std::string d = FirstDifference(*i, *j, at + "." + i.key());
        if (!d.empty()) return d;
      }
      return "";
    }
    case value_t::array: {
      if (a.size() != b.size()) return at + ": " + std::to_string(a.size()) + " items against " + std::to_string(b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        std::string d = FirstDifference(a[i], b[i], at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0 ? "" : differ();
    }
    case value_t::binary: {
      const auto& x = a.get_binary();
      const auto& y = b.get_binary();
      if (x.has_subtype() != y.has_subtype() || (x.has_subtype() && x.subtype() != y.subtype())) {
        return at + ": binary subtype " + (x.has_subtype() ? std::to_string(x.subtype()) : "none") + " against " +
               (y.has_subtype() ? std::to_string(y.subtype()) : "none");
      }
      return static_cast<const std::vector<std::uint8_t>&>(x) == static_cast<const std::vector<std::uint8_t>&>(y)
                 ? ""
                 : differ();
    }
    default:  // null, boolean, string, integer or unsigned number: same type, so == compares the value
      return a == b ? "" : differ();
  }
}

// An error's text as compared: a map key without a string length byte is the
// one error the bounded reader words its own way, so only its code, byte and
// context are kept.
inline std::string ComparedErrorText(const std::exception& e) {
  std::string what = e.what();
  const std::string context = "while parsing MessagePack string: ";
  if (what.find("parse_error.113") != std::string::npos) {
    if (const auto at = what.find(context); at != std::string::npos) what.resize(at + context.size());
  }
  return what;
}

// How the two reads of one input differ: empty when both give the same value
// or both the same error. `ours` and `reference` read a std::string and
// return a json value or throw.
template <typename Ours, typename Reference>
std::string ReadsDiffer(const std::string& bytes, Ours ours, Reference reference) {
  nlohmann::json a, b;
  std::string error_a, error_b;
  bool ok_a = true, ok_b = true;
  try {
    a = ours(bytes);
  } catch (const std::exception& e) {
    ok_a = false;
    error_a = ComparedErrorText(e);
  }
  try {
    b = reference(bytes);
  } catch (const std::exception& e) {
    ok_b = false;
    error_b = ComparedErrorText(e);
  }
  if (ok_a && ok_b) return FirstDifference(a, b);
  if (!ok_a && !ok_b) return error_a == error_b ? "" : "errors: " + error_a + " against " + error_b;
  return ok_a ? "a value against the error " + error_b : "the error " + error_a + " against a value";
}

}  // namespace zn_test
