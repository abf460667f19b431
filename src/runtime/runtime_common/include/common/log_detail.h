// Text conversions for log message arguments: type and enumerator names taken
// from GCC's __PRETTY_FUNCTION__ text (no hand-written name tables), value
// texts for scalars, containers and enumerations, and printable ("reflected")
// structures.
//
// Making a structure printable: declare, in the structure's own namespace,
//
//   inline auto RtLogReflect(const MyRecord*) {
//     return runtime::log::detail::Reflection("my_record",
//         RT_LOG_FIELD(MyRecord, a), RT_LOG_FIELD(MyRecord, b));
//   }
//
// Then to_string(rec) and fmt's "{}" both give my_record{"a":1,"b":"x"}.
#pragma once

// clang (the fuzz build) writes the same "T = " and "N = " texts, with ", "
// where GCC writes "; T ", and the parsers below read both alike.
#if !defined(__GNUC__)
#error "The type-name and enum-name helpers parse GCC's __PRETTY_FUNCTION__ text"
#endif

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace runtime::log::detail {

// ---------------------------------------------------------------- type names

// GCC spells this "const char* runtime::log::detail::get_type_static_name()
// [with T = HX_ErrorCode]".
template <typename T>
const char* get_type_static_name() {
  return __PRETTY_FUNCTION__;
}

// The part of a name behind its last ':' ("A::B" gives "B").
inline std::string_view GetSampleErrcodeName(std::string_view name) {
  auto pos = name.rfind(':');
  return pos == std::string_view::npos ? name : name.substr(pos + 1);
}

// The unqualified type name: the key under which an enumeration's error table
// is registered, identical in every component that derives it.
template <typename T>
std::string get_type_name() {
  std::string_view sig = get_type_static_name<T>();
  if (sig.empty()) return {};
  auto start = sig.find("T = ");
  if (start == std::string_view::npos) return {};
  start += 4;
  auto end = sig.find(']', start);
  std::string_view name = sig.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return std::string(GetSampleErrcodeName(name));
}

// ---------------------------------------------------------- enumerator names

// GCC spells this "... get_enum_static_name() [with T = E; T N = E_VALUE]",
// or "T N = (E)15" for a value without an enumerator.
template <typename T, T N>
const char* get_enum_static_name() {
  return __PRETTY_FUNCTION__;
}

template <auto First, auto End, typename E, size_t... I>
void static_for_break_impl(E value, std::string& out, std::index_sequence<I...>) {
  using U = std::underlying_type_t<E>;
  const long long v = static_cast<long long>(static_cast<U>(value));
  // Stops at the first match (|| short-circuits).
  (void)((v == static_cast<long long>(First) + static_cast<long long>(I)
              ? (out = get_enum_static_name<E, static_cast<E>(First + static_cast<decltype(First)>(I))>(), true)
              : false) ||
         ...);
}

// Compile-time loop over First..End-1: fills out with the signature text of
// get_enum_static_name for the value equal to value (untouched when none is).
template <auto First, auto End, typename E>
void static_for_break(E value, std::string& out) {
  static_assert(End > First, "empty range");
  static_for_break_impl<First, End>(value, out, std::make_index_sequence<static_cast<size_t>(End - First)>{});
}

// Whether the number form of an enumeration reads its value as unsigned: so
// when its underlying type is, and for an enumeration that declares, in its
// own namespace,
//   constexpr bool RtLogEnumIsUnsigned(const E*) { return true; }
// (HX_DataType: its codes are unsigned 32-bit numbers in every interface, so
// the all-ones code reads 4294967295, never -1, whatever its declared type).
template <typename E, typename = void>
struct enum_is_unsigned : std::is_unsigned<std::underlying_type_t<E>> {};
template <typename E>
struct enum_is_unsigned<E, std::void_t<decltype(RtLogEnumIsUnsigned(static_cast<const E*>(nullptr)))>>
    : std::bool_constant<RtLogEnumIsUnsigned(static_cast<const E*>(nullptr))> {};

// The value in decimal as enum_is_unsigned says it is read.
template <typename E>
std::string enum_number_text(E value) {
  using U = std::underlying_type_t<E>;
  if constexpr (enum_is_unsigned<E>::value) {
    return std::to_string(static_cast<unsigned long long>(static_cast<std::make_unsigned_t<U>>(value)));
  } else {
    return std::to_string(static_cast<long long>(static_cast<U>(value)));
  }
}

// The enumerator's name (qualified as the compiler writes it, or only its last
// component when short_name is set); a cast text such as "(HX_DataType)15" for
// a value without an enumerator; the type name, "::(", the value and ")" for a
// value outside Min..Max-1.
template <typename E, int Min = 0, int Max = 512>
std::string get_enum_name(E value, bool short_name) {
  static_assert(std::is_enum_v<E>, "get_enum_name is for enumerations");
  std::string sig;
  static_for_break<Min, Max>(value, sig);
  if (sig.empty()) return get_type_name<E>() + "::(" + enum_number_text(value) + ")";
  std::string_view s = sig;
  auto start = s.find("N = ");
  if (start == std::string_view::npos) return {};
  start += 4;
  auto end = s.find(']', start);
  std::string_view name = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (short_name) name = GetSampleErrcodeName(name);
  return std::string(name);
}

// --------------------------------------------------------------- reflection

template <typename C, typename M>
struct FieldRef {
  const char* name;
  M C::*member;
};

template <typename C, typename M>
constexpr FieldRef<C, M> Field(const char* name, M C::*member) {
  return {name, member};
}

template <typename... F>
struct ReflectionInfo {
  const char* name;
  std::tuple<F...> fields;
};

template <typename... F>
constexpr ReflectionInfo<F...> Reflection(const char* name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

#define RT_LOG_FIELD(Type, member) ::runtime::log::detail::Field(#member, &Type::member)

template <typename T, typename = void>
struct is_reflected : std::false_type {};
template <typename T>
struct is_reflected<T, std::void_t<decltype(RtLogReflect(static_cast<const T*>(nullptr)))>> : std::true_type {};
template <typename T>
inline constexpr bool is_reflected_v = is_reflected<T>::value;

// ------------------------------------------------------------- value texts

template <typename T, typename = void>
struct is_sequence : std::false_type {};
template <typename T>
struct is_sequence<T, std::void_t<typename T::value_type, decltype(std::declval<const T&>().begin()),
                                  decltype(std::declval<const T&>().end())>> : std::true_type {};

template <typename T, typename = void>
struct is_associative : std::false_type {};
template <typename T>
struct is_associative<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};

template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
inline constexpr bool is_string_like_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*>;

inline std::string to_string(bool v) { return v ? "true" : "false"; }

// The text in double quotes with '"' and '\' escaped by a backslash.
inline std::string to_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
inline std::string to_string(const std::string& s) { return to_string(std::string_view(s)); }
inline std::string to_string(const char* s) { return to_string(std::string_view(s ? s : "")); }

template <typename T>
std::string to_string(const T& value);

template <typename T>
void parse_impl(std::ostream& os, const T& value) {
  static_assert(is_reflected_v<T>, "parse_impl needs a reflection declaration (RtLogReflect)");
  const auto info = RtLogReflect(static_cast<const T*>(nullptr));
  std::string text = info.name;
  text += '{';
  std::apply(
      [&](const auto&... field) {
        ((text += '"', text += field.name, text += "\":", text += to_string(value.*(field.member)), text += ','),
         ...);
      },
      info.fields);
  // The last comma (or the brace when there are no fields) becomes "}".
  text.back() = '}';
  os << text;
}

// The value's text for a log message; see the table of kinds in the
// logging documentation. 64-bit integers print as "0x" and hexadecimal.
template <typename T>
std::string to_string(const T& value) {
  using V = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (is_string_like_v<V>) {
    return to_string(std::string_view(value));
  } else if constexpr (std::is_array_v<V> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>) {
    return to_string(std::string_view(value));
  } else if constexpr (std::is_integral_v<V> && sizeof(V) == 8) {
    return fmt::format("0x{:x}", static_cast<uint64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    // The stream's default form: six significant digits, fixed or exponent.
    std::ostringstream os;
    os << value;
    return os.str();
  } else if constexpr (is_shared_ptr<V>::value) {
    // A shared record prints as the record it points to; an empty one as null.
    return value ? to_string(*value) : std::string("null");
  } else if constexpr (std::is_enum_v<V>) {
    std::string name = get_enum_name(value, true);
    if (name.empty()) return enum_number_text(value);
    return name;
  } else if constexpr (is_reflected_v<V>) {
    std::ostringstream os;
    parse_impl(os, value);
    return os.str();
  } else if constexpr (is_associative<V>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      out += to_string(k);
      out += ": ";
      out += to_string(v);
    }
    return out + "}";
  } else if constexpr (is_sequence<V>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ", ";
      first = false;
      out += to_string(e);
    }
    return out + "]";
  } else {
    return fmt::format("{}(0x{:x})", get_type_name<V>(), reinterpret_cast<uintptr_t>(&value));
  }
}

}  // namespace runtime::log::detail

// "{}" of a reflected structure prints its reflected form, also as an element
// of a range: the string formatter is a member, not a base, so fmt's ranges do
// not see its debug (quoted) form.
template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<runtime::log::detail::is_reflected_v<T>>> {
  fmt::formatter<fmt::basic_string_view<Char>, Char> text_formatter;

  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
    return text_formatter.parse(ctx);
  }

  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::ostringstream os;
    runtime::log::detail::parse_impl(os, value);
    const std::string text = os.str();
    return text_formatter.format(fmt::basic_string_view<Char>(text.data(), text.size()), ctx);
  }
};
