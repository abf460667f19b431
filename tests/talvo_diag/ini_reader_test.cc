// The INI reader: the line grammar as a table, loading real files (LF and
// CRLF), lookups with defaults and lenient conversions.
#include "talvo_common/ini_config.h"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using zndriver::CConfig;

// One input line with the full result expected from it. The three output strings are compared even
// when the line is refused.
struct LineCase {
  const char* name;
  std::string line;
  bool accepted;
  // Outputs after the call; they start as "S", "K", "V".
  std::string section;
  std::string key;
  std::string value;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class AnalyseLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(AnalyseLineTest, Grammar) {
  const LineCase& c = GetParam();
  CConfig config;
  // The starting values make an untouched output visible. A header line changes only the section
  // and a key line only the key and value. A refused line usually leaves all three alone, but "=v"
  // is refused after the key and value have been written, so callers must look at the return value
  // first.
  std::string section = "S", key = "K", value = "V";
  EXPECT_EQ(config.AnalyseLine(c.line, section, key, value), c.accepted);
  EXPECT_EQ(section, c.section);
  EXPECT_EQ(key, c.key);
  EXPECT_EQ(value, c.value);
}

// The rows fix the order of the steps. Brackets count even inside a comment, so "k=v # see [word]"
// is a header. Blanks are trimmed while a carriage return still stands at the end, so "k=v \r"
// keeps its blank and gives "v ". Only the first carriage return is dropped, which turns "a\rb\r"
// into "ab\r", and a value made of nothing else keeps it.
INSTANTIATE_TEST_SUITE_P(
    Lines, AnalyseLineTest,
    ::testing::Values(
        LineCase{"empty", "", false, "S", "K", "V"},
        LineCase{"plain", "k=v", true, "S", "k", "v"},
        LineCase{"blanks_around", " \tk \t= \tv\t ", true, "S", "k", "v"},
        LineCase{"trailing_comment", "k=v   # note", true, "S", "k", "v"},
        LineCase{"comment_after_eq", "k=#note", true, "S", "k", ""},
        LineCase{"empty_value", "k=", true, "S", "k", ""},
        LineCase{"comment_line", "# k=v", false, "S", "K", "V"},
        LineCase{"blanks_then_comment", "   # k=v", false, "S", "K", "V"},
        LineCase{"only_blanks", " \t  ", false, "S", "K", "V"},
        LineCase{"no_equals", "just words", false, "S", "K", "V"},
        LineCase{"header", "[DEVICE]", true, "DEVICE", "K", "V"},
        LineCase{"header_blanks_comment", "  [DEVICE]  # main", true, "DEVICE", "K", "V"},
        LineCase{"header_inner_blanks", "[ DEV ICE ]", true, " DEV ICE ", "K", "V"},
        LineCase{"second_equals", "k=v=w", true, "S", "k", "v=w"},
        LineCase{"leading_equals", "=v", false, "S", "", "v"},
        LineCase{"bracket_in_comment", "k=v # see [word]", true, "word", "K", "V"},
        LineCase{"crlf", "k=v\r", true, "S", "k", "v"},
        LineCase{"crlf_after_blank", "k=v \r", true, "S", "k", "v "},
        LineCase{"only_cr", "k=\r", true, "S", "k", "\r"},
        LineCase{"first_cr_only", "k=a\rb\r", true, "S", "k", "ab\r"},
        LineCase{"lf_in_value", "k=a\nb", true, "S", "k", "ab"},
        LineCase{"close_before_open", "]x[", true, "", "K", "V"}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST(IniTrim, BlanksAtBothEnds) {
  CConfig config;
  // Trim changes the string in place and removes only spaces and tabs. A carriage return is not a
  // blank, so it stays and also protects the blanks in front of it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {" \t ", ""}, {"\tab c ", "ab c"}, {"x\r", "x\r"}, {"\r ", "\r"}};
  for (const auto& c : cases) {
    std::string s = c.first;
    config.Trim(s);
    EXPECT_EQ(s, c.second) << "[" << c.first << "]";
  }
  EXPECT_TRUE(config.IsSpace(' '));
  EXPECT_TRUE(config.IsSpace('\t'));
  EXPECT_FALSE(config.IsSpace('\r'));
  EXPECT_TRUE(config.IsCommentChar('#'));
  EXPECT_FALSE(config.IsCommentChar(';'));
}

// Binary mode keeps the line ends exactly as given, which the CRLF case depends on. The stream
// closes on return, so the file is complete before it is loaded.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(IniFile, OrdinaryFileWithLfAndCrlf) {
  // Both line ends must give the same map. The text also has a comment line, an empty line,
  // indentation, a repeated key, a section without keys and a last line without an end.
  for (const char* eol : {"\n", "\r\n"}) {
    const std::string e = eol;
    WriteFile("device.ini", "# settings" + e + "[DEVICE]" + e + "debug = 1" + e + "  level=3 # x" +
                                e + e + "name = board one" + e + "debug=2" + e + "[EMPTY]" + e +
                                "[NET]" + e + "port=8080" + e + "ratio=0.25");  // no final eol
    CConfig config;
    ASSERT_TRUE(config.ReadConfig("device.ini"));
    CConfig::SectionMap want = {
        {"DEVICE", {{"debug", "2"}, {"level", "3"}, {"name", "board one"}}},
        {"EMPTY", {}},
        {"NET", {{"port", "8080"}, {"ratio", "0.25"}}},
    };
    EXPECT_EQ(config.GetMaps(), want) << "line end " << (e.size() == 2 ? "CRLF" : "LF");
    EXPECT_EQ(config.ReadInt("DEVICE", "debug", 0), 2);  // the last value wins
    EXPECT_EQ(config.ReadString("DEVICE", "name", "-"), "board one");
    // These three lookups miss in different ways: a section without keys, an unknown section and
    // an unknown key. Each gives back the caller's default.
    EXPECT_EQ(config.ReadInt("EMPTY", "debug", 9), 9);
    EXPECT_EQ(config.ReadInt("NONE", "debug", 9), 9);
    EXPECT_EQ(config.ReadInt("NET", "missing", -4), -4);
    EXPECT_FLOAT_EQ(config.ReadFloat("NET", "ratio", 1.0f), 0.25f);
  }
}

TEST(IniFile, MissingFileGivesFalseAndDefaults) {
  CConfig config;
  WriteFile("a.ini", "[S]\nk=v\n");
  // A good file is loaded first so that there is something to lose. After the failed load the old
  // values are gone, and lookups fall back to their defaults.
  ASSERT_TRUE(config.ReadConfig("a.ini"));
  EXPECT_FALSE(config.ReadConfig("no_such.ini"));  // a failed reload leaves nothing
  EXPECT_TRUE(config.GetMaps().empty());
  EXPECT_EQ(config.ReadString("S", "k", "dflt"), "dflt");
  EXPECT_EQ(config.ReadInt("S", "k", 7), 7);
  EXPECT_FLOAT_EQ(config.ReadFloat("S", "k", 1.5f), 1.5f);
}

// A reader that has loaded nothing can already be queried and acts like one with no sections.
TEST(IniFile, LookupBeforeLoadGivesDefaults) {
  CConfig config;
  EXPECT_EQ(config.ReadString("DEVICE", "x", "d"), "d");
  EXPECT_EQ(config.ReadInt("DEVICE", "x", 0), 0);
}

TEST(IniFile, LenientConversions) {
  WriteFile("c.ini",
            "[N]\ndigits=42abc\nhex=0x1F\nneg=-17\nword=abc\nfrac=3.75\nexp=1e-2\nbig=4294967297\n"
            "blank= \t 12\nhuge=1e300\nnhuge=-1e39\n");
  CConfig config;
  ASSERT_TRUE(config.ReadConfig("c.ini"));
  // Conversion stops at the first character that does not fit: "42abc" gives 42, "0x1F" gives 0
  // and "3.75" gives 3. The value 4294967297 is 2^32 + 1, so its low 32 bits are 1. The default 99
  // is for missing keys only, and a word without digits gives 0.
  struct IntCase {
    const char* key;
    int want;
  } ints[] = {{"digits", 42}, {"hex", 0}, {"neg", -17}, {"word", 0}, {"frac", 3},
              {"big", 1} /* low 32 bits */, {"blank", 12}};
  for (const auto& c : ints) EXPECT_EQ(config.ReadInt("N", c.key, 99), c.want) << c.key;
  EXPECT_FLOAT_EQ(config.ReadFloat("N", "frac", 0), 3.75f);
  EXPECT_FLOAT_EQ(config.ReadFloat("N", "exp", 0), 0.01f);
  EXPECT_FLOAT_EQ(config.ReadFloat("N", "word", 5), 0.0f);  // not the default
  EXPECT_FLOAT_EQ(config.ReadFloat("N", "digits", 5), 42.0f);
  // 1e300 fits a double but not a float, whose largest value is about 3.4e38, so the result is
  // infinity. -1e39 is out of range on the negative side in the same way.
  EXPECT_TRUE(std::isinf(config.ReadFloat("N", "huge", 0)));
  EXPECT_LT(config.ReadFloat("N", "nhuge", 0), -FLT_MAX);
}

TEST(IniFile, KeysBeforeFirstHeaderAndRepeatedHeader) {
  // The first key line before any header only adds the unnamed section; a
  // repeated header keeps gathering into the working set of the newest one.
  WriteFile("odd.ini", "a=1\nb=2\n[X]\nk=1\n[Y]\nm=2\n[X]\nn=3\n");
  CConfig config;
  ASSERT_TRUE(config.ReadConfig("odd.ini"));
  // Of the two leading keys only b=2 is kept, under the empty name. The key m=2, read under Y, is
  // found under X as well, because the repeated header carries on with the set gathered so far,
  // and n=3 is then added only to X.
  CConfig::SectionMap want = {
      {"", {{"b", "2"}}},
      {"X", {{"", ""}, {"m", "2"}, {"n", "3"}}},
      {"Y", {{"m", "2"}}},
  };
  EXPECT_EQ(config.GetMaps(), want);
}

TEST(IniFile, NullArgumentsAreRefused) {
  WriteFile("n.ini", "[S]\nk=1\n");
  CConfig config;
  ASSERT_TRUE(config.ReadConfig("n.ini"));
  EXPECT_THROW(config.ReadString(nullptr, "k", "d"), std::logic_error);
  EXPECT_THROW(config.ReadString("S", nullptr, "d"), std::logic_error);
  // The section and key exist here, so the default would not be needed, yet a null default is
  // still refused. The check does not depend on how the lookup turns out.
  EXPECT_THROW(config.ReadString("S", "k", nullptr), std::logic_error);
  EXPECT_THROW(config.ReadInt("S", nullptr, 0), std::logic_error);
  EXPECT_THROW(config.ReadFloat(nullptr, "k", 0.0f), std::logic_error);
  EXPECT_EQ(config.ReadInt("S", "k", 0), 1);  // nothing changed
}

}  // namespace
