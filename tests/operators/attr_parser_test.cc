// Attribute-string grammar: one row per input, with what the map holds after.
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/run_helper.h"

namespace {

using Attrs = std::unordered_map<std::string, Value>;

struct Expect {
  std::string name;
  int kind = 0;  // 0 empty, 1 bool, 2 long, 3 double, 4 string, 5 list
  bool b = false;
  long l = 0;
  double d = 0;
  std::string s;
  std::vector<long> list;
};

Expect Make(const std::string& n, int kind) {
  Expect e;
  e.name = n;
  e.kind = kind;
  return e;
}
Expect B(const std::string& n, bool v) { Expect e = Make(n, 1); e.b = v; return e; }
Expect I(const std::string& n, long v) { Expect e = Make(n, 2); e.l = v; return e; }
Expect F(const std::string& n, double v) { Expect e = Make(n, 3); e.d = v; return e; }
Expect S(const std::string& n, const std::string& v) { Expect e = Make(n, 4); e.s = v; return e; }
Expect L(const std::string& n, std::vector<long> v) { Expect e = Make(n, 5); e.list = std::move(v); return e; }
Expect Empty(const std::string& n) { return Make(n, 0); }

struct Row {
  std::string text;
  bool result;
  std::string printed;
  std::vector<Expect> attrs;  // the whole map
};

void PrintTo(const Row& r, std::ostream* os) { *os << "'" << r.text << "'"; }

class Grammar : public ::testing::TestWithParam<Row> {};

TEST_P(Grammar, Parses) {
  const Row& r = GetParam();
  Attrs attrs;
  testing::internal::CaptureStdout();
  const bool ok = ParserConfigStr(r.text, attrs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
  EXPECT_EQ(ok, r.result);
  ASSERT_EQ(attrs.size(), r.attrs.size());
  for (const auto& e : r.attrs) {
    ASSERT_EQ(attrs.count(e.name), 1u) << e.name;
    const Value& v = attrs.at(e.name);
    switch (e.kind) {
      case 0: EXPECT_TRUE(v.IsValid()) << e.name; break;
      case 1: EXPECT_EQ(static_cast<bool>(v), e.b) << e.name; break;
      case 2: EXPECT_EQ(static_cast<long>(v), e.l) << e.name; break;
      case 3: EXPECT_EQ(static_cast<double>(v), e.d) << e.name; break;
      case 4: EXPECT_EQ(static_cast<std::string>(v), e.s) << e.name; break;
      case 5: { std::vector<long> got = v; EXPECT_EQ(got, e.list) << e.name; break; }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    ::testing::Values(
        Row{"", true, "", {}},
        Row{"I:axis=1;A:perm=[0,2,1];B:keepdims=true;S:method=\"bilinear\";F:eps=0.001;T:dtype=i32", true, "",
            {I("axis", 1), L("perm", {0, 2, 1}), B("keepdims", true), S("method", "bilinear"), F("eps", 0.001),
             I("dtype", 4)}},
        Row{"I:axis=1;", true, "", {I("axis", 1)}},
        Row{"I:axis=1;I:axis=2", true, "", {I("axis", 2)}},
        Row{"Ix:n=3", true, "", {I("n", 3)}},
        Row{"I:n=3:4", true, "", {I("n", 3)}},
        Row{"I:n=3=4", true, "", {I("n", 3)}},
        Row{"I:n=12ab;I:m=-7", true, "", {I("n", 12), I("m", -7)}},
        Row{"A:axes=[]", true, "", {L("axes", {})}},
        Row{"A:axes=[1,,2]", true, "", {L("axes", {1, 2})}},
        Row{"A:axes=[5]", true, "", {L("axes", {5})}},
        Row{"A:k=12", true, "", {L("k", {})}},
        Row{"A:a=[1.5,-2]", true, "", {L("a", {1, -2})}},
        Row{"B:flag=True;B:g=1;B:h=true", true, "", {B("flag", false), B("g", false), B("h", true)}},
        Row{"S:mode=\"nearest\"", true, "", {S("mode", "nearest")}},
        Row{"S:mode=nearest\"", true, "", {S("mode", "nearest")}},
        Row{"S:mode=", true, "", {S("mode", "")}},
        Row{"S: a b = c ", true, "", {S(" a b ", " c ")}},
        Row{"T:a=i64;T:b=i16;T:c=i8;T:d=f32;T:e=f64;T:dtype=f16", true, "",
            {I("a", 5), I("b", 3), I("c", 2), I("d", 11), I("e", 12), Empty("dtype")}},
        Row{"I:=3", true, "", {I("", 3)}},
        Row{"noseparator;I:x=1", true, "", {I("x", 1)}},
        Row{"X:foo=1;I:after=1", false, "Invalid rudo attribute(X:foo=1)!\n", {}},
        Row{"I:before=1;X:foo=1", false, "Invalid rudo attribute(X:foo=1)!\n", {I("before", 1)}},
        Row{"E:foo=1;I:x=2", true, "Invalid rudo attribute(E:foo=1)!\n", {I("x", 2)}},
        Row{":foo=1", false, "Invalid rudo attribute(:foo=1)!\n", {}},
        // A missing value piece: reported and skipped.
        Row{"I:axis;I:x=1", true, "Invalid rudo attribute(I:axis)!\n", {I("x", 1)}},
        Row{"I:;S:s=v", true, "Invalid rudo attribute(I:)!\n", {S("s", "v")}},
        // A list text without room for its brackets is refused.
        Row{"I:x=1;A:k=;I:y=2", false, "Invalid rudo attribute(A:k=)!\n", {I("x", 1)}},
        Row{"A:k=5", false, "Invalid rudo attribute(A:k=5)!\n", {}}));

// A number that does not parse or does not fit refuses the string with the
// item's line; the items before it stay, none after it is read.
TEST(Grammar, MalformedNumbersAreRefused) {
  const char* rows[] = {"I:n=abc", "F:eps=", "A:a=[1,x]", "I:n=99999999999999999999", "F:eps=1e999",
                        "A:a=[1,-99999999999999999999]"};
  for (const char* text : rows) {
    Attrs attrs;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ParserConfigStr(text, attrs)) << text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid rudo attribute(" + std::string(text) + ")!\n");
    EXPECT_TRUE(attrs.empty()) << text;
  }
  Attrs attrs;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ParserConfigStr("I:kept=1;I:n=abc;I:never=2", attrs));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid rudo attribute(I:n=abc)!\n");
  EXPECT_EQ(attrs.count("kept"), 1u);
  EXPECT_EQ(attrs.count("n"), 0u);
  EXPECT_EQ(attrs.count("never"), 0u);
  // Text after a number's digits is ignored, as before.
  EXPECT_TRUE(ParserConfigStr("I:n=0x10", attrs));
  EXPECT_EQ(static_cast<long>(attrs.at("n")), 0);
}

}  // namespace
