// The tests' compiled JSON text parser and regular expressions
// (zn_test_support) behave as nlohmann::json::parse and std::regex do for
// the tests that call them.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zn_test/json_text.h"
#include "zn_test/regex_text.h"

namespace {

using nlohmann::json;

// Runs two tables of cases and one set of direct checks against the zn_test text helpers. Each
// JSON case goes through the throwing and the discarding parser, both from a string and from a
// stream, and all four must agree. Each regex case goes through a whole-text match and a search,
// whose expected results are held apart because a pattern may be found inside a text it does not
// match whole.
struct JsonCase {
  const char* name;
  const char* text;
  bool valid;
  const char* dump;  // the document, when valid
};

const JsonCase kJsonCases[] = {
    {"object", R"({"a": [1, 2], "b": "x"})", true, R"({"a":[1,2],"b":"x"})"},
    {"scalar with spaces around", " 3 \n", true, "3"},
    {"truncated", R"({"a": )", false, ""},
    {"trailing text", "[1] 2", false, ""},
    {"empty", "", false, ""},
};

TEST(JsonText, TextsAndStreamsParseAsTheLibraryDoes) {
  for (const auto& c : kJsonCases) {
    // Parsing consumes a stream, so each of the two stream calls gets its own.
    std::istringstream in(c.text), in2(c.text);
    if (c.valid) {
      // dump() without an indent writes no spaces, so the expected texts are compact whatever the
      // spacing of the input.
      EXPECT_EQ(zn_test::ParseJson(c.text).dump(), c.dump) << c.name;
      EXPECT_EQ(zn_test::ParseJson(in).dump(), c.dump) << c.name;
      EXPECT_EQ(zn_test::ParseJsonOrDiscarded(c.text).dump(), c.dump) << c.name;
      EXPECT_EQ(zn_test::ParseJsonOrDiscarded(in2).dump(), c.dump) << c.name;
    } else {
      EXPECT_THROW(zn_test::ParseJson(c.text), json::parse_error) << c.name;
      EXPECT_THROW(zn_test::ParseJson(in), json::parse_error) << c.name;
      EXPECT_TRUE(zn_test::ParseJsonOrDiscarded(c.text).is_discarded()) << c.name;
      EXPECT_TRUE(zn_test::ParseJsonOrDiscarded(in2).is_discarded()) << c.name;
    }
  }
}

struct RegexCase {
  const char* name;
  const char* pattern;
  const char* text;
  bool match, search;
  std::vector<std::string> groups;  // of the search: [0] the match, then each group
};

const RegexCase kRegexCases[] = {
    {"whole text", R"(t(\d) k(\d+))", "t3 k12", true, true, {"t3 k12", "3", "12"}},
    {"part of the text", R"(t(\d) k(\d+))", "x t3 k12 y", false, true, {"t3 k12", "3", "12"}},
    {"group that takes no part", "a(b)?c", "ac", true, true, {"ac", ""}},
    {"no match", R"(\d+)", "abc", false, false, {}},
    {"anchor at a line start is the text's start", "^b", "a\nb", false, false, {}},
};

TEST(RegexText, MatchAndSearchAsStdRegex) {
  for (const auto& c : kRegexCases) {
    // The stale entry shows that a successful search replaces the vector's contents: were it
    // appended to, "ac" would give three entries, not {"ac", ""}.
    std::vector<std::string> groups = {"stale"};
    EXPECT_EQ(zn_test::RegexMatch(c.text, c.pattern), c.match) << c.name;
    EXPECT_EQ(zn_test::Regex(c.pattern).Match(c.text), c.match) << c.name;
    EXPECT_EQ(zn_test::RegexSearch(c.text, c.pattern, &groups), c.search) << c.name;
    if (c.search) {
      EXPECT_EQ(groups, c.groups) << c.name;
    }
  }
}

TEST(RegexText, EveryMatchAndReplacement) {
  const zn_test::Regex line(R"(device\[(\d)\]: (\d+))");
  const std::string text = "device[0]: 5, device[1]: 7\ndevice[x]: 1";
  // The third device is left out because x is not a digit; Replace likewise copies that part
  // through unchanged, newline included.
  EXPECT_EQ(line.SearchAll(text),
            (std::vector<std::vector<std::string>>{{"device[0]: 5", "0", "5"}, {"device[1]: 7", "1", "7"}}));
  EXPECT_TRUE(line.SearchAll("none").empty());
  EXPECT_EQ(line.Replace(text, "<$1=$2>"), "<0=5>, <1=7>\ndevice[x]: 1");
  // The unclosed group is refused in the constructor, before there is any text to match.
  EXPECT_THROW(zn_test::Regex("a("), std::runtime_error);  // std::regex_error
}

}  // namespace
