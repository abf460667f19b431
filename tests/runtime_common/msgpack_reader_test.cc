// The bounded MessagePack reader against the JSON library's own reader as the
// reference: the same value for every input the library accepts, the same
// error text for every one it refuses, over a table of every type code, the
// ways an input can be cut short or run on, and seeded mutations of encoded
// documents; and the depth bound, which the library does not have.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_depth.h"

namespace {

using json = nlohmann::json;

std::string Bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }
std::string Pack(const json& j) { return Bytes(json::to_msgpack(j)); }

// "ok" and the value's dump, or the error text.
std::string Outcome(const std::string& bytes, bool ours) {
  try {
    const json j = ours ? zn::ParseMsgpackBounded(bytes) : json::from_msgpack(bytes);
    return "ok " + j.dump(-1, ' ', false, json::error_handler_t::replace) +
           (j.is_binary() ? " subtype " + std::to_string(j.get_binary().subtype()) : "");
  } catch (const std::exception& e) {
    // A map key without a string length byte is the one error our reader
    // words its own way: its code, byte and context are compared, not its text.
    std::string what = e.what();
    const std::string context = "while parsing MessagePack string: ";
    if (what.find("parse_error.113") != std::string::npos) {
      if (const auto at = what.find(context); at != std::string::npos) what.resize(at + context.size());
    }
    return what;
  }
}

void ExpectAsTheLibrary(const std::string& bytes, const std::string& what) {
  EXPECT_EQ(Outcome(bytes, true), Outcome(bytes, false)) << what;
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
    const std::string ours = Outcome(b, true), library = Outcome(b, false);
    ASSERT_EQ(ours, library) << "mutation " << i;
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
    EXPECT_EQ(Outcome(at_bound + c.leaf, true).rfind("ok ", 0), 0u) << c.what;
    // Far past the bound the library's own reader would run out of stack;
    // this one stops at the first level too deep, also when the rest is cut.
    for (const std::string& bytes : {past + c.leaf, past, deep}) {
      EXPECT_EQ(Outcome(bytes, true), "document nested deeper than 256 levels") << c.what;
    }
  }
}

}  // namespace
