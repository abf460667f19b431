// The bounded MessagePack reader against the JSON library's own reader as the
// reference: the same value (type and value at every level) for every input
// the library accepts, the same error text for every one it refuses, over a
// table of every type code, the ways an input can be cut short or run on, and
// seeded mutations of encoded documents; and the bounds the library does not
// have, on depth and on the values a document may build (also for JSON text).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_depth.h"
#include "zn_test/child_process.h"
#include "zn_test/msgpack_differential.h"

namespace {

using json = nlohmann::json;

std::string Bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }
std::string Pack(const json& j) { return Bytes(json::to_msgpack(j)); }

// How a refusal counts, after its number of units.
const std::string kHow =
    " units of values (1 a value, 5 an array or map, a string or binary 1 more per 16 bytes it takes)";

json Ours(const std::string& bytes) { return zn::ParseMsgpackBounded(bytes); }
json Library(const std::string& bytes) { return json::from_msgpack(bytes); }
// The library's reader with the same bounds (depth and values) as ours.
json LibraryBounded(const std::string& bytes) { return zn::ParseBounded(bytes, json::input_format_t::msgpack); }

// "ok", or our reader's error text.
std::string Outcome(const std::string& bytes) {
  try {
    Ours(bytes);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void ExpectAsTheLibrary(const std::string& bytes, const std::string& what) {
  EXPECT_EQ(zn_test::ReadsDiffer(bytes, Ours, Library), "") << what;
}

json SampleDocument() {
  return {{"order_list", {1, 2, 3}},
          {"negative", -5},
          {"int16", -300},
          {"int32", -70000},
          {"int64", -5000000000LL},
          {"uint64", 1ULL << 63},
          {"float", 0.1},
          {"flags", {true, false, nullptr}},
          {"name", "graph"},
          {"str8", std::string(200, 'a')},
          {"str16", std::string(70000, 'b')},
          {"bin", json::binary({1, 2, 3})},
          {"ext", json::binary({4, 5, 6, 7}, 9)},
          {"layer_list", {{{"attr", {{"data", std::string(300, '\x01')}}}, {"op_type", 248}}}}};
}

TEST(MsgpackReaderTest, EveryTypeCodeCutShortAndRunOn) {
  std::vector<std::string> cases;
  for (int c = 0; c < 256; ++c) {
    // Each code alone, then followed by enough bytes for any header and a
    // short payload.
    std::string s(1, static_cast<char>(c));
    cases.push_back(s);
    for (int extra = 1; extra <= 18; ++extra) cases.push_back(s + std::string(static_cast<size_t>(extra), '\x01'));
  }
  const std::string doc = Pack(SampleDocument());
  for (size_t n = 0; n <= doc.size(); n += (n < 64 ? 1 : 997)) cases.push_back(doc.substr(0, n));
  cases.push_back(doc + "x");                          // one value, then more
  cases.push_back(Bytes({0x81, 0x01, 0x02}));          // a map key that is no string
  cases.push_back(Bytes({0x81, 0xc4, 0x00, 0x02}));    // nor binary
  cases.push_back(Bytes({0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x02}));  // a key given twice
  cases.push_back(Bytes({0xca, 0x7f, 0xc0, 0x00, 0x00}));            // float32 NaN
  cases.push_back(Bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}));       // a 4 GiB string claimed in 6 bytes
  cases.push_back(Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}));      // as many array elements
  for (const auto& bytes : cases) {
    ExpectAsTheLibrary(bytes, json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end())).dump());
  }
}

TEST(MsgpackReaderTest, MutatedDocumentsReadAsByTheLibrary) {
  const std::vector<std::string> seeds = {Pack(SampleDocument()), Pack(SampleDocument()["layer_list"]), Pack(1),
                                          Pack("x")};
  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 20000; ++i) {
    std::string b = seeds[rng() % seeds.size()];
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
      const size_t pos = b.empty() ? 0 : rng() % b.size();
      switch (b.empty() ? 1 : rng() % 4) {
        case 0: b[pos] = static_cast<char>(rng()); break;
        case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(rng())); break;
        case 2: b.erase(pos, 1 + rng() % 3); break;
        default: b.resize(pos);
      }
    }
    ASSERT_EQ(zn_test::ReadsDiffer(b, Ours, Library), "") << "mutation " << i;
  }
}

TEST(MsgpackReaderTest, NestingPastTheBoundIsRefusedAsItIsRead) {
  struct Case {
    const char* what;
    std::string level;  // one level of nesting
    std::string leaf;
  };
  const Case cases[] = {{"arrays", "\x91", "\x01"}, {"maps", "\x81\xa1k", "\x01"}};
  for (const Case& c : cases) {
    std::string at_bound, deep;
    for (size_t i = 0; i < zn::kMaxDocumentDepth; ++i) at_bound += c.level;
    for (size_t i = 0; i < 120000; ++i) deep += c.level;
    const std::string past = at_bound + c.level;
    ExpectAsTheLibrary(at_bound + c.leaf, c.what);
    EXPECT_EQ(Outcome(at_bound + c.leaf), "ok") << c.what;
    // Far past the bound the library's own reader would run out of stack;
    // this one stops at the first level too deep, also when the rest is cut.
    for (const std::string& bytes : {past + c.leaf, past, deep}) {
      EXPECT_EQ(Outcome(bytes), "document nested deeper than 256 levels") << c.what;
    }
  }
}

// The comparison sees what a text comparison cannot: values of another type
// that print alike (a signed and an unsigned number, a NaN and a null), at
// any depth, and a reader that mixes such types up.
TEST(MsgpackReaderTest, TheComparisonSeesTypesNotOnlyTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json a, b;
    std::string difference;  // empty: the same
  };
  const Case cases[] = {
      {json(1u), json(1), "$: number (6) against number (5)"},
      {json(1.0), json(1), "$: number (7) against number (5)"},
      {json(nan), json(nullptr), "$: number (7) against null (0)"},
      {json(nan), json(nan), ""},
      {json(-0.0), json(0.0), "$: -0.0 against 0.0"},
      {json{{"a", {1, json(2u)}}}, json{{"a", {1, 2}}}, "$.a[1]: number (6) against number (5)"},
      {json{{"a", 1}, {"b", 2}}, json{{"a", 1}, {"c", 2}}, "$: key b against c"},
      {json::binary({1, 2}, 3), json::binary({1, 2}), "$: binary subtype 3 against none"},
      {json::binary({1, 2}, 3), json::binary({1, 3}, 3),
       R"($: {"bytes":[1,2],"subtype":3} against {"bytes":[1,3],"subtype":3})"},
      {SampleDocument(), SampleDocument(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zn_test::FirstDifference(c.a, c.b), c.difference) << c.a.dump() << " against " << c.b.dump();
  }
  // A reader that gives unsigned numbers as signed ones prints the same text.
  auto signed_reader = [](const std::string& bytes) {
    json j = Library(bytes);
    auto flip = [](json& v, auto& self) -> void {
      if (v.is_number_unsigned()) v = json(static_cast<json::number_integer_t>(v.get<json::number_unsigned_t>()));
      if (v.is_structured()) {
        for (auto& item : v) self(item, self);
      }
    };
    flip(j, flip);
    return j;
  };
  const std::string doc = Pack(json{{"order_list", {1, 2, 3}}, {"negative", -5}});
  EXPECT_EQ(Library(doc).dump(), signed_reader(doc).dump());
  EXPECT_EQ(zn_test::ReadsDiffer(doc, Ours, signed_reader), "$.order_list[0]: number (6) against number (5)");
}

// A document may build one unit of values per byte of its record (and 2^20
// units whatever its size): a value is one unit, an array or map five. Past
// that it is refused as it is read, with the reader's length error; the
// library's reader through the same bounds stops at the same value. Real
// documents, of maps with named members, take about a third of that.
TEST(MsgpackReaderTest, ValuesPastTheDocumentsBudgetAreRefusedAsTheyAreRead) {
  constexpr size_t kMin = zn::kMinDocumentUnits, kBox = zn::kContainerUnits;
  static_assert(kMin == 1 << 20 && kBox == 5, "the cases below count with these");
  // One array (32-bit count) of n items of one byte each.
  auto array_of = [](size_t n, char item) {
    std::string b = Bytes({0xdd, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    return b + std::string(n, item);
  };
  auto refusal = [](size_t bytes, size_t units) {
    return "document of " + std::to_string(bytes) + " bytes builds more than " + std::to_string(units) +
           kHow;
  };
  // Empty maps: 5 + 5n units; at most (2^20 - 5) / 5 of them below the floor.
  const size_t maps = (kMin - kBox) / kBox;
  // Small numbers above the floor: 5 + n units in 5 + n bytes, the bound
  // exactly; one of them an empty map instead is 4 units too many.
  const size_t numbers = 2 * kMin;
  std::string numbers_one_map = array_of(numbers, '\x00');
  numbers_one_map.back() = '\x80';
  json layers = json::array();
  for (int i = 0; i < 40000; ++i) {
    layers.push_back({{"layer_index", i},
                      {"op_type", 270},
                      {"output_names", {"y" + std::to_string(i)}},
                      {"attr", {{"addr_", 0x20000000 + 16 * i}, {"len_", 4}, {"loop_", 1}, {"stride_", 8},
                                {"valid_", true}, {"data_flag", 4}}}});
  }
  const std::string real = Pack(json{{"layer_list", layers}});
  ASSERT_GT(real.size(), kMin);
  struct Case {
    const char* what;
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"empty maps at the floor", array_of(maps, '\x80'), "ok"},
      {"one empty map more", array_of(maps + 1, '\x80'), refusal(5 + maps + 1, kMin)},
      {"16 Mi empty maps (the record of a 17.9 KB model file)", array_of(size_t{1} << 24, '\x80'),
       refusal(5 + (size_t{1} << 24), 5 + (size_t{1} << 24))},
      {"empty arrays past the floor", array_of(maps + 1, '\x90'), refusal(5 + maps + 1, kMin)},
      {"small numbers, one unit a byte", array_of(numbers, '\x00'), "ok"},
      {"small numbers and one empty map", numbers_one_map, refusal(5 + numbers, 5 + numbers)},
      {"40,000 layers of named members", real, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.bytes), c.outcome) << c.what;
    EXPECT_EQ(zn_test::ReadsDiffer(c.bytes, Ours, LibraryBounded), "") << c.what;
  }
}

// A document kept in fewer bytes than it has (a deflated record) is budgeted
// by the bytes it is kept in; both readers stop at the same value, with the
// stored size in the refusal.
TEST(MsgpackReaderTest, TheBudgetFollowsTheStoredBytes) {
  constexpr size_t kMin = zn::kMinDocumentUnits;
  const size_t n = 3 * kMin;  // nils in one array: 5 + n units in 5 + n bytes
  const std::string bytes = Bytes({0xdd, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}) +
                            std::string(n, '\xc0');
  struct Case {
    size_t stored;
    std::string outcome;
  };
  const std::string past = "document of " + std::to_string(bytes.size()) + " bytes (";
  const Case cases[] = {
      {zn::kStoredAsIs, "ok"},
      {bytes.size(), "ok"},
      {2 * kMin, past + std::to_string(2 * kMin) + " stored) builds more than " + std::to_string(2 * kMin) +
                     kHow},
      {1000, past + "1000 stored) builds more than " + std::to_string(kMin) +
                 kHow},
  };
  for (const Case& c : cases) {
    auto ours = [&](const std::string& b) { return zn::ParseMsgpackBounded(b, true, zn::kMaxDocumentDepth, c.stored); };
    auto library = [&](const std::string& b) {
      return zn::ParseBounded(b, json::input_format_t::msgpack, true, zn::kMaxDocumentDepth, c.stored);
    };
    std::string outcome = "ok";
    try {
      ours(bytes);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.stored;
    EXPECT_EQ(zn_test::ReadsDiffer(bytes, ours, library), "") << c.stored;
  }
  EXPECT_EQ(zn::MaxInflatedDocumentBytes(0), uint64_t{16} << 20);
  EXPECT_EQ(zn::MaxInflatedDocumentBytes(2 << 20), uint64_t{32} << 20);
  EXPECT_EQ(zn::MaxInflatedDocumentBytes(~uint64_t{0}), ~uint64_t{0});
}

// JSON text has the same budget (records of model files and layer chunks are
// JSON): from a string and from a stream, which counts what is left of it.
TEST(MsgpackReaderTest, JsonTextHasTheSameValueBudget) {
  constexpr size_t kMin = zn::kMinDocumentUnits, kBox = zn::kContainerUnits;
  auto list_of = [](size_t n, const std::string& item) {
    std::string t = "[";
    for (size_t i = 0; i < n; ++i) t += (i ? "," : "") + item;
    return t + "]";
  };
  auto read = [](const std::string& text, bool stream) {
    try {
      if (stream) {
        std::istringstream in(text);
        zn::ParseBounded(in, json::input_format_t::json);
      } else {
        zn::ParseBounded(text, json::input_format_t::json);
      }
      return std::string("ok");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const size_t maps = (kMin - kBox) / kBox;
  const std::string past = list_of(maps + 1, "{}");
  const std::string numbers = list_of(2 * kMin, "0");
  struct Case {
    const char* what;
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"empty objects at the floor", list_of(maps, "{}"), "ok"},
      {"one empty object more", past,
       "document of " + std::to_string(past.size()) + " bytes builds more than 1048576" + kHow},
      {"numbers past the floor, half a unit a byte", numbers, "ok"},
  };
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) EXPECT_EQ(read(c.text, stream), c.outcome) << c.what << " " << stream;
  }
}

// A MessagePack array (32-bit count) of n copies of item.
std::string ArrayOf(size_t n, const std::string& item) {
  std::string b = Bytes({0xdd, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  b.reserve(b.size() + n * item.size());
  for (size_t i = 0; i < n; ++i) b += item;
  return b;
}

// A graph document of n layers as the compiler writes them: a constant, CPU
// operators and memory-to-memory copies under their names, each with its
// output's properties, in the shapes of the sample models.
std::string LayersDocument(size_t n) {
  json layers = json::array();
  for (size_t i = 0; i < n; ++i) {
    const std::string out = "layer_" + std::to_string(i) + "/output:0", in = "layer_" + std::to_string(i - 1);
    json l = {{"layer_index", i}, {"output_names", {out}}};
    switch (i % 3) {
      case 0:
        l["op_type"] = 248;
        l["attr"] = {{"name", out}, {"data", std::string(16, '\x01')}};
        l["output_property"][out] = {{"data_type", 3}, {"is_const_data", true}, {"static_bytes", 16},
                                     {"static_shape", {2, 2}}};
        break;
      case 1:
        l["op_type"] = 238;
        l["input_names"] = {in, "x"};
        l["attr"] = {{"func_name", "Add"}, {"lib_name", ""}};
        l["output_property"][out] = {{"data_type", 3}};
        break;
      default: {
        l["op_type"] = 270;
        l["input_names"] = {in};
        const json info = {{"addr_", 0x20000000 + 16 * i}, {"data_flag", 4}, {"len_", 16},
                           {"loop_", 0},                   {"stride_", 0},   {"valid_", true}};
        l["attr"]["src_attr"] = {
            {"object_class", "HXHardwareAttr"},
            {"device_node_",
             {{"type_", 5},
              {"m2m_param_",
               {{"layer_number_", i},
                {"type_", 2},
                {"m2m_params_",
                 {{{"input_info_", info}, {"input_tensor_name_", in}, {"output_info_", info},
                   {"output_tensor_name_", out}}}}}}}}};
        l["output_property"][out] = {{"data_type", 3}, {"data_offset", 0}, {"is_static_data", true},
                                     {"static_bytes", 16}, {"static_offset", 0}, {"static_shape", {4}}};
      }
    }
    layers.push_back(std::move(l));
  }
  return Pack(json{{"const_data_len", 16 * n}, {"input_names", {"x"}}, {"layer_list", std::move(layers)}});
}

// What reading a document does in a child process of its own: our reader's
// outcome ("ok" or its error), and how much the child's peak resident memory
// grew while it read (the document's own bytes included, as they are first
// touched).
struct Reading {
  std::string outcome;
  long grown_mb = -1;
  double seconds = 0;
};

Reading ReadInChild(const std::string& bytes, size_t stored) {
  const zn_test::ChildResult r = zn_test::RunChild([&] {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto started = std::chrono::steady_clock::now();
    std::string outcome = "ok";
    try {
      zn::ParseMsgpackBounded(bytes, true, zn::kMaxDocumentDepth, stored);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    getrusage(RUSAGE_SELF, &after);
    std::printf("%ld %.3f %s", (after.ru_maxrss - before.ru_maxrss) / 1024, seconds, outcome.c_str());
  });
  Reading reading;
  char text[512] = {};
  if (r.ExitedOk() &&
      std::sscanf(r.out.c_str(), "%ld %lf %511[^\n]", &reading.grown_mb, &reading.seconds, text) == 3) {
    reading.outcome = text;
  } else {
    reading.outcome = "child failed: " + r.err;
  }
  return reading;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed blocks and pad each one.
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// A string, a binary or an ext value costs what the reader builds for it:
// its slot, the object the DOM keeps on the heap (48 bytes), and its bytes'
// own block, in 16-byte units. Documents of the values cheapest to encode
// are refused within the memory of their budget (about 16 to 32 bytes a
// unit, the document's bytes included), whatever the kind of value; real
// documents and large constants load.
TEST(MsgpackReaderTest, StringsBinariesAndExtValuesCostTheMemoryTheyTake) {
  constexpr size_t kMin = zn::kMinDocumentUnits;
  EXPECT_EQ(zn::StringUnits<json>(0), 4u);  // slot 16 + string 48
  EXPECT_EQ(zn::StringUnits<json>(15), 4u);  // kept in the string object
  EXPECT_EQ(zn::StringUnits<json>(16), 6u);  // and a block of 32 bytes
  EXPECT_EQ(zn::StringUnits<json>(1000), 4u + 64);
  EXPECT_EQ(zn::KeyUnits<json>(8), 1u);
  EXPECT_EQ(zn::KeyUnits<json>(40), 1u + 4);
  EXPECT_EQ(zn::BinaryUnits<json>(0), 4u);  // slot 16 + container 48
  EXPECT_EQ(zn::BinaryUnits<json>(1), 6u);  // and a block of 32 bytes
  EXPECT_EQ(zn::BinaryUnits<json>(24), 6u);
  EXPECT_EQ(zn::BinaryUnits<json>(25), 7u);

  const size_t at_floor = (kMin - zn::kContainerUnits) / 4;  // empty strings (4 units each) within the floor
  const std::string ext1 = Bytes({0xd4, 0x07, 0x2a}), bin0 = Bytes({0xc4, 0x00});
  // Each document is made just before its child is forked, and nothing else
  // is left in the heap then: the child's peak starts from what it holds.
  struct Case {
    const char* what;
    std::function<std::string()> make;
    size_t stored;
    bool loads;
    long max_mb;  // growth of the peak allowed while it is read
  };
  const size_t mb = size_t{1} << 20;
  const auto array_of = [](size_t n, std::string item) { return [n, item] { return ArrayOf(n, item); }; };
  const Case cases[] = {
      {"empty strings at the floor", array_of(at_floor, "\xa0"), zn::kStoredAsIs, true, 40},
      {"one empty string more", array_of(at_floor + 1, "\xa0"), zn::kStoredAsIs, false, 40},
      {"4 Mi empty strings (4.2 MB)", array_of(4 * mb, "\xa0"), zn::kStoredAsIs, false, 120},
      {"2 Mi empty binaries (4.2 MB)", array_of(2 * mb, bin0), zn::kStoredAsIs, false, 120},
      {"1.4 Mi one-byte ext values (4.2 MB)", array_of(1400 * 1024, ext1), zn::kStoredAsIs, false, 120},
      {"16 Mi empty strings (16 MB)", array_of(16 * mb, "\xa0"), zn::kStoredAsIs, false, 450},
      {"50 MB of one-byte ext values kept in 4 MB of a model file", array_of(50 * mb / 3, ext1), 4 * mb, false,
       120},
      {"strings of 15 letters, 4 units in 16 bytes", array_of(mb, "\xaf" + std::string(15, 'a')), zn::kStoredAsIs,
       true, 120},
      {"one constant of 8 MiB",
       [mb] { return Pack(json{{"data", json::binary(std::vector<std::uint8_t>(8 * mb, 1))}}); }, zn::kStoredAsIs,
       true, 40},
      {"100,000 layers of a real graph", [] { return LayersDocument(100000); }, zn::kStoredAsIs, true, 450},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.make();
    malloc_trim(0);
    const Reading r = ReadInChild(bytes, c.stored);
    std::printf("%s: %zu bytes, %ld MB, %.2f s: %s\n", c.what, bytes.size(), r.grown_mb, r.seconds,
                r.outcome.substr(0, 60).c_str());
    if (c.loads) {
      EXPECT_EQ(r.outcome, "ok") << c.what;
    } else {
      EXPECT_EQ(r.outcome.rfind("document of " + std::to_string(bytes.size()) + " bytes", 0), 0u)
          << c.what << ": " << r.outcome;
      EXPECT_NE(r.outcome.find(kHow), std::string::npos) << c.what << ": " << r.outcome;
    }
    if (kMemoryMeasured) {
      EXPECT_LE(r.grown_mb, c.max_mb) << c.what;
    }
  }
  // At the floor, each kind of value: the last that fits is read, the next
  // refused, by our reader and by the library's through the same bounds.
  const struct {
    const char* what;
    std::string item;
    size_t units;
  } kinds[] = {{"empty strings", "\xa0", 4},
               {"empty binaries", bin0, 4},
               {"one-byte ext values", ext1, 6},
               {"one-byte binaries", Bytes({0xc4, 0x01, 0x2a}), 6},
               {"two-byte ext values (ext 8)", Bytes({0xc7, 0x02, 0x07, 0x2a, 0x2b}), 6}};
  for (const auto& k : kinds) {
    const size_t fit = (kMin - zn::kContainerUnits) / k.units;
    const std::string last = ArrayOf(fit, k.item), past = ArrayOf(fit + 1, k.item);
    EXPECT_EQ(Outcome(last), "ok") << k.what;
    EXPECT_EQ(Outcome(past), "document of " + std::to_string(past.size()) + " bytes builds more than 1048576" + kHow)
        << k.what;
    EXPECT_EQ(zn_test::ReadsDiffer(last, Ours, LibraryBounded), "") << k.what;
    EXPECT_EQ(zn_test::ReadsDiffer(past, Ours, LibraryBounded), "") << k.what;
  }
}

}  // namespace
