// Decoding JSON text and MessagePack with the nesting depth and the number of
// values bounded while the bytes are read. The JSON library's readers descend
// one C++ call per nested array or map, so a small record of deeply nested
// arrays (120,000 levels in 121 KB) overflows the stack before any size check
// could look at the value; the bound stops the reader at the first level past
// it. And a value the reader builds takes 16 to 100 bytes of memory however
// few bytes encode it: an empty MessagePack map is one byte, so a record of
// 16 Mi of them (17.9 KB deflated in a model file) would take 1.6 GB and
// seconds before anything could look at it; the value budget stops the reader
// at the first value past it.
//
// MessagePack has a reader of its own here: the library's reads a string or
// binary value one byte at a time and hands the DOM builder a copy, so the
// megabytes of a graph document's constants cost seconds and twice their
// size. This one takes each value's bytes in one piece from the buffer, and
// builds the same value, with the same errors, as the library's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zn {

// Deepest nesting of arrays and objects a document may have (the top-level
// value is level 1). Graph documents are a handful of levels deep per graph:
// document, layer list, layer, attribute record, its members (up to about 10
// with nested attribute values); a nested graph adds two (its entry in
// "sub_graph_map" and its document), and the loader refuses graphs nested more
// than 64 deep, so no document it can run comes near 256. Each level costs a
// few hundred bytes of stack in the reader (a few KB under ASan), well inside
// the stack of any thread that loads a model.
inline constexpr std::size_t kMaxDocumentDepth = 256;

// The value budget of a document, in units of about the memory of one value
// (the 16 bytes of a number in an array): one per value the reader builds
// (map keys included: each is a string of its own), kContainerUnits for an
// array or a map, which also allocates its own table (an empty map costs
// about as much memory as five numbers), and for a string, a binary or an
// ext value also the heap blocks it takes, in 16-byte units
// (StringUnits, BinaryUnits): an empty string takes 64 bytes however
// short its one-byte encoding, a one-byte ext value 96 from three bytes,
// and a constant of megabytes its size. A document of `bytes` bytes, kept
// in `stored` bytes (a deflated record of a model file is stored in fewer
// bytes than it inflates to; other documents are stored as they are), may
// take DocumentUnits(bytes, stored): one unit per byte of the smaller size,
// and never less than kMinDocumentUnits. Graph documents take 0.32 to 0.44
// units per byte (most of their values are map members under names of
// several letters, and their constants are one string or binary value
// each), configuration records less, so no real document comes near. The
// values cheapest to encode (one-byte nils in an array, short keys of nils
// in a map) build 30 to 60 bytes of memory a unit, in 0.1 to 0.35 us a
// unit, before they are refused; empty strings, empty binaries and one-byte
// ext values about 20 bytes and 0.05 us (a document of 4 Mi empty strings
// in 4.2 MB: 81 MB and 0.2 s): with the inflation bound below, a document kept
// in 4 MB of a model file costs at most about 270 MB and 0.7 s (64 MiB
// inflated, 4 Mi units). A budget of the inflated bytes alone
// would let a record that inflates about 1,000-fold from the file (64 Mi
// one-byte values in 66 KB) build gigabytes before its refusal.
inline constexpr std::size_t kContainerUnits = 5;
inline constexpr std::size_t kMinDocumentUnits = std::size_t{1} << 20;
inline constexpr std::size_t kUnitBytes = 16;

// Units of one heap block of n bytes as glibc's allocator hands it out (n
// and its 8-byte header rounded up to 16, at least 32); none for no block.
inline constexpr std::size_t HeapUnits(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t chunks = n / kUnitBytes + (n % kUnitBytes > kUnitBytes - 8 ? 2 : 1);
  return chunks < 2 ? 2 : chunks;
}

// A string of len bytes: its slot, the string object the DOM keeps on the
// heap, and a block of its own for a text too long to live in the object.
// A map key lives in the map's node, which the member's charges cover
// (about 96 bytes for a key and its value), so it costs its slot and a long
// text's block only.
template <typename Json>
std::size_t TextUnits(std::size_t len) {
  static const std::size_t in_object = typename Json::string_t().capacity();
  return len > in_object ? HeapUnits(len + 1) : 0;
}
template <typename Json>
std::size_t StringUnits(std::size_t len) {
  return 1 + HeapUnits(sizeof(typename Json::string_t)) + TextUnits<Json>(len);
}
template <typename Json>
std::size_t KeyUnits(std::size_t len) {
  return 1 + TextUnits<Json>(len);
}
// A binary or ext value of len bytes: its slot, the container object the DOM
// keeps on the heap, and the block of its bytes.
template <typename Json>
std::size_t BinaryUnits(std::size_t len) {
  return 1 + HeapUnits(sizeof(typename Json::binary_t)) + HeapUnits(len);
}
// Stored as its bytes: a document handed over in memory or read from a
// stored record.
inline constexpr std::size_t kStoredAsIs = static_cast<std::size_t>(-1);

inline std::size_t DocumentUnits(std::size_t bytes, std::size_t stored = kStoredAsIs) {
  const std::size_t by_size = stored < bytes ? stored : bytes;
  return by_size > kMinDocumentUnits ? by_size : kMinDocumentUnits;
}

// The bytes a document record kept deflated in `stored` bytes may inflate
// to: kMaxDocumentInflation times its stored size, and any size up to
// kMinInflatedDocumentBytes. The record is inflated whole before it is
// read, so this bounds the memory and the time of that step, which the
// value budget cannot (a constant's bytes are one value); the budget bounds
// the rest. Documents are written stored (ratio 1); deflated, a graph
// document's structure shrinks 3- to 16-fold, and past 3-fold it builds more
// values than the budget of its stored bytes allows anyway. Records of
// weights are not documents and are not bounded by this.
inline constexpr std::uint64_t kMaxDocumentInflation = 16;
inline constexpr std::uint64_t kMinInflatedDocumentBytes = std::uint64_t{16} << 20;

inline std::uint64_t MaxInflatedDocumentBytes(std::uint64_t stored) {
  const std::uint64_t by_ratio = stored > (~std::uint64_t{0}) / kMaxDocumentInflation
                                     ? ~std::uint64_t{0}
                                     : stored * kMaxDocumentInflation;
  return by_ratio > kMinInflatedDocumentBytes ? by_ratio : kMinInflatedDocumentBytes;
}

// The refusal of a document past its value budget, as both readers give it.
[[noreturn]] inline void ThrowTooManyValues(std::size_t bytes, std::size_t stored, std::size_t units) {
  const std::string size = stored < bytes ? std::to_string(bytes) + " bytes (" + std::to_string(stored) + " stored)"
                                          : std::to_string(bytes) + " bytes";
  throw std::length_error("document of " + size + " builds more than " + std::to_string(units) +
                          " units of values (1 a value, " + std::to_string(kContainerUnits) +
                          " an array or map, a string or binary 1 more per " + std::to_string(kUnitBytes) +
                          " bytes it takes)");
}

// Builds the value as the library's own DOM reader does and refuses a level
// past max_depth, or a value past the budget of `units`.
template <typename Json>
class DepthBoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  DepthBoundedSax(Json& result, std::size_t max_depth, std::size_t units = static_cast<std::size_t>(-1))
      : Base(result, true), max_depth_(max_depth), units_(units) {}

  bool null() { return Charge(1) && Base::null(); }
  bool boolean(bool v) { return Charge(1) && Base::boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return Charge(1) && Base::number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return Charge(1) && Base::number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
    return Charge(1) && Base::number_float(v, s);
  }
  bool string(typename Json::string_t& v) { return Charge(StringUnits<Json>(v.size())) && Base::string(v); }
  bool binary(typename Json::binary_t& v) { return Charge(BinaryUnits<Json>(v.size())) && Base::binary(v); }
  bool key(typename Json::string_t& v) { return Charge(KeyUnits<Json>(v.size())) && Base::key(v); }
  bool start_object(std::size_t n) { return Enter() && Charge(kContainerUnits) && Base::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && Charge(kContainerUnits) && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Charge(std::size_t n) {
    if (n > units_) {
      too_many_ = true;
      return false;
    }
    units_ -= n;
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t units_;
  bool too_deep_ = false;
  bool too_many_ = false;
};

namespace detail {

// Bytes a document's input holds from where the reader starts: a string's
// size, or what is left of a stream that can tell (a file, a string
// stream); 0 for one that cannot, which gets the smallest budget.
inline std::size_t InputBytes(std::string_view text) { return text.size(); }
inline std::size_t InputBytes(std::istream& in) {
  const std::istream::pos_type at = in.tellg();
  if (at == std::istream::pos_type(-1)) return 0;
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.seekg(at);
  return end == std::istream::pos_type(-1) || end < at ? 0 : static_cast<std::size_t>(end - at);
}

}  // namespace detail

// Decodes one value from input (a string or a stream) in the given format.
// Documents in MessagePack are read with ParseMsgpackBounded; the library's
// MessagePack reader through this function is the reference its tests
// compare with. strict: the input holds exactly one value. stored: the
// bytes the input was kept in (DocumentUnits). Throws the library's parse
// errors, and std::length_error for a document nested deeper than max_depth
// or past the value budget of the input's bytes.
template <typename Json = nlohmann::json, typename Input>
Json ParseBounded(Input&& input, nlohmann::json::input_format_t format, bool strict = true,
                  std::size_t max_depth = kMaxDocumentDepth, std::size_t stored = kStoredAsIs) {
  Json value;
  const std::size_t bytes = detail::InputBytes(input);
  DepthBoundedSax<Json> sax(value, max_depth, DocumentUnits(bytes, stored));
  const bool ok = Json::sax_parse(std::forward<Input>(input), &sax, format, strict);
  if (sax.too_deep()) {
    throw std::length_error("document nested deeper than " + std::to_string(max_depth) + " levels");
  }
  if (sax.too_many()) ThrowTooManyValues(bytes, stored, DocumentUnits(bytes, stored));
  // The DOM reader throws on every error it sees; a false result without one
  // is an input that ended early.
  if (!ok) throw std::runtime_error("document ends inside a value");
  return value;
}

namespace detail {

// One MessagePack value from a buffer, built as the JSON library's DOM reader
// builds it: positive integers of every width but the signed ones are
// unsigned numbers, floats are doubles, bin and ext values are binary values
// (ext with their type byte as subtype), map keys must be strings and a key
// given twice keeps its last value. Errors are the library's parse errors with
// its numbers, byte positions and texts (an input that ends early is reported
// at one past its last byte, in the context of the item being read). Values
// are charged to the budget as the library's reader hands them to its
// builder: a scalar or key once read whole, an array or map once its count
// is read, before its items.
template <typename Json>
class MsgpackReader {
 public:
  MsgpackReader(const unsigned char* data, std::size_t size, std::size_t max_depth, std::size_t stored)
      : data_(data), size_(size), max_depth_(max_depth), stored_(stored), units_(DocumentUnits(size, stored)) {}

  Json Read(bool strict) {
    Json value;
    ReadValue(value, 0);
    if (strict && pos_ != size_) {
      Fail(110, pos_ + 1, "expected end of input; last byte: 0x" + Hex(data_[pos_]), "value");
    }
    return value;
  }

 private:
  [[noreturn]] void Fail(int id, std::size_t byte, const std::string& detail, const char* context) const {
    throw Json::parse_error::create(
        id, byte, std::string("syntax error while parsing MessagePack ") + context + ": " + detail, nullptr);
  }
  [[noreturn]] void Eof(const char* context) const { Fail(110, size_ + 1, "unexpected end of input", context); }
  static std::string Hex(unsigned char b) {
    char text[3];
    std::snprintf(text, sizeof text, "%.2hhX", b);
    return text;
  }

  unsigned char Byte(const char* context) {
    if (pos_ == size_) Eof(context);
    return data_[pos_++];
  }
  // n bytes in one piece; a length past the end of the input is refused
  // before anything is allocated for it.
  const unsigned char* Take(std::size_t n, const char* context) {
    if (size_ - pos_ < n) Eof(context);
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // A big-endian number of T's width.
  template <typename T>
  T Number() {
    using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    const unsigned char* p = Take(sizeof(T), "number");
    Bits bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits = static_cast<Bits>((std::uint64_t{bits} << 8) | p[i]);
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  void Enter(std::size_t depth) {
    if (depth + 1 > max_depth_) {
      throw std::length_error("document nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    Charge(kContainerUnits);
  }
  void Charge(std::size_t n) {
    if (n > units_) ThrowTooManyValues(size_, stored_, DocumentUnits(size_, stored_));
    units_ -= n;
  }

  void String(std::size_t len, Json& out) {
    const char* p = reinterpret_cast<const char*>(Take(len, "string"));
    Charge(StringUnits<Json>(len));
    out = typename Json::string_t(p, len);
  }
  void Binary(std::size_t len, Json& out) {
    const unsigned char* p = Take(len, "binary");
    Charge(BinaryUnits<Json>(len));
    out = Json::binary(std::vector<std::uint8_t>(p, p + len));
  }
  void Extension(std::size_t len, Json& out) {
    const auto subtype = static_cast<std::uint8_t>(Number<std::int8_t>());
    const unsigned char* p = Take(len, "binary");
    Charge(BinaryUnits<Json>(len));
    out = Json::binary(std::vector<std::uint8_t>(p, p + len), subtype);
  }
  void Array(std::size_t len, Json& out, std::size_t depth) {
    Enter(depth);
    // Not reserved: the count is the input's claim, bounded by nothing yet.
    out = Json::array();
    auto& items = out.template get_ref<typename Json::array_t&>();
    for (std::size_t i = 0; i < len; ++i) {
      items.emplace_back();
      ReadValue(items.back(), depth + 1);
    }
  }
  void Map(std::size_t len, Json& out, std::size_t depth) {
    Enter(depth);
    out = Json::object();
    auto& members = out.template get_ref<typename Json::object_t&>();
    for (std::size_t i = 0; i < len; ++i) {
      ReadValue(members[Key()], depth + 1);
    }
  }
  typename Json::string_t Key() {
    const unsigned char c = Byte("string");
    std::size_t len = 0;
    if (c >= 0xA0 && c <= 0xBF) {
      len = c & 0x1Fu;
    } else if (c == 0xD9) {
      len = Number<std::uint8_t>();
    } else if (c == 0xDA) {
      len = Number<std::uint16_t>();
    } else if (c == 0xDB) {
      len = Number<std::uint32_t>();
    } else {
      Fail(113, pos_, "expected a string length byte (0xA0-0xBF, 0xD9-0xDB); last byte: 0x" + Hex(c), "string");
    }
    const char* p = reinterpret_cast<const char*>(Take(len, "string"));
    Charge(KeyUnits<Json>(len));
    return typename Json::string_t(p, len);
  }

  // A number, boolean or null, once read whole.
  template <typename T>
  void Set(Json& out, T v) {
    Charge(1);
    out = v;
  }

  void ReadValue(Json& out, std::size_t depth) {
    using Unsigned = typename Json::number_unsigned_t;
    using Integer = typename Json::number_integer_t;
    using Float = typename Json::number_float_t;
    const unsigned char c = Byte("value");
    if (c <= 0x7F) {
      Set(out, static_cast<Unsigned>(c));
    } else if (c <= 0x8F) {
      Map(c & 0x0Fu, out, depth);
    } else if (c <= 0x9F) {
      Array(c & 0x0Fu, out, depth);
    } else if (c <= 0xBF) {
      String(c & 0x1Fu, out);
    } else if (c >= 0xE0) {
      Set(out, static_cast<Integer>(static_cast<std::int8_t>(c)));
    } else {
      switch (c) {
        case 0xC0: Set(out, nullptr); break;
        case 0xC2: Set(out, false); break;
        case 0xC3: Set(out, true); break;
        case 0xC4: Binary(Number<std::uint8_t>(), out); break;
        case 0xC5: Binary(Number<std::uint16_t>(), out); break;
        case 0xC6: Binary(Number<std::uint32_t>(), out); break;
        case 0xC7: Extension(Number<std::uint8_t>(), out); break;
        case 0xC8: Extension(Number<std::uint16_t>(), out); break;
        case 0xC9: Extension(Number<std::uint32_t>(), out); break;
        case 0xCA: Set(out, static_cast<Float>(Number<float>())); break;
        case 0xCB: Set(out, static_cast<Float>(Number<double>())); break;
        case 0xCC: Set(out, static_cast<Unsigned>(Number<std::uint8_t>())); break;
        case 0xCD: Set(out, static_cast<Unsigned>(Number<std::uint16_t>())); break;
        case 0xCE: Set(out, static_cast<Unsigned>(Number<std::uint32_t>())); break;
        case 0xCF: Set(out, static_cast<Unsigned>(Number<std::uint64_t>())); break;
        case 0xD0: Set(out, static_cast<Integer>(Number<std::int8_t>())); break;
        case 0xD1: Set(out, static_cast<Integer>(Number<std::int16_t>())); break;
        case 0xD2: Set(out, static_cast<Integer>(Number<std::int32_t>())); break;
        case 0xD3: Set(out, static_cast<Integer>(Number<std::int64_t>())); break;
        case 0xD4: Extension(1, out); break;
        case 0xD5: Extension(2, out); break;
        case 0xD6: Extension(4, out); break;
        case 0xD7: Extension(8, out); break;
        case 0xD8: Extension(16, out); break;
        case 0xD9: String(Number<std::uint8_t>(), out); break;
        case 0xDA: String(Number<std::uint16_t>(), out); break;
        case 0xDB: String(Number<std::uint32_t>(), out); break;
        case 0xDC: Array(Number<std::uint16_t>(), out, depth); break;
        case 0xDD: Array(Number<std::uint32_t>(), out, depth); break;
        case 0xDE: Map(Number<std::uint16_t>(), out, depth); break;
        case 0xDF: Map(Number<std::uint32_t>(), out, depth); break;
        default: Fail(112, pos_, "invalid byte: 0x" + Hex(c), "value");  // 0xC1
      }
    }
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t max_depth_;
  std::size_t stored_;
  std::size_t units_;  // what is left of the document's value budget
  std::size_t pos_ = 0;
};

}  // namespace detail

// Decodes one MessagePack value from bytes. strict: the bytes hold exactly one
// value. stored: the bytes the document was kept in. Throws the library's
// parse errors, and std::length_error for a document nested deeper than
// max_depth or past the value budget of its bytes (DocumentUnits).
template <typename Json = nlohmann::json>
Json ParseMsgpackBounded(std::string_view bytes, bool strict = true, std::size_t max_depth = kMaxDocumentDepth,
                         std::size_t stored = kStoredAsIs) {
  return detail::MsgpackReader<Json>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), max_depth,
                                     stored)
      .Read(strict);
}

}  // namespace zn
