// Attribute-string grammar: one row per input, with what the map holds after.
#include <limits>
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

// A refused string leaves the map as it was (empty here): no operator runs
// with the items before the one that failed.
std::string Refused(const std::string& item) { return "Invalid rudo attribute(" + item + ")!\n"; }

INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    ::testing::Values(
        Row{"", true, "", {}},
        Row{"I:axis=1;A:perm=[0,2,1];B:keepdims=true;S:method=\"bilinear\";F:eps=0.001;T:dtype=i32", true, "",
            {I("axis", 1), L("perm", {0, 2, 1}), B("keepdims", true), S("method", "bilinear"), F("eps", 0.001),
             I("dtype", 4)}},
        Row{"I:m=-7;I:p=+3;F:f=-1.5e-3;F:g=2;B:no=false", true, "",
            {I("m", -7), I("p", 3), F("f", -1.5e-3), F("g", 2), B("no", false)}},
        Row{"A:axes=[]", true, "", {L("axes", {})}},
        Row{"A:axes=[5]", true, "", {L("axes", {5})}},
        Row{"A:a=[-9223372036854775808,9223372036854775807]", true, "",
            {L("a", {std::numeric_limits<long>::min(), std::numeric_limits<long>::max()})}},
        Row{"S:mode=\"nearest\";S:bare=linear;S:none=;S:quoted=\"\"", true, "",
            {S("mode", "nearest"), S("bare", "linear"), S("none", ""), S("quoted", "")}},
        Row{"S: a b = c ", true, "", {S(" a b ", " c ")}},
        Row{"T:a=i64;T:b=i16;T:c=i8;T:d=f32;T:e=f64", true, "", {I("a", 5), I("b", 3), I("c", 2), I("d", 11), I("e", 12)}},
        // The last item unreadable: nothing is kept, not even the first axis.
        Row{"I:axis=1;I:axis=99999999999999999999", false, Refused("I:axis=99999999999999999999"), {}},
        // Each attribute once.
        Row{"I:axis=1;I:axis=2", false, Refused("I:axis=2"), {}},
        Row{"I:axis=1;F:axis=2", false, Refused("F:axis=2"), {}},
        // Trailing text after a value.
        Row{"I:axis=0x", false, Refused("I:axis=0x"), {}},
        Row{"I:n=12ab;I:m=-7", false, Refused("I:n=12ab"), {}},
        Row{"I:n=0x10", false, Refused("I:n=0x10"), {}},
        Row{"I:n= 3", false, Refused("I:n= 3"), {}},
        Row{"I:n=3 ", false, Refused("I:n=3 "), {}},
        Row{"I:n=", false, Refused("I:n="), {}},
        Row{"I:n=-", false, Refused("I:n=-"), {}},
        Row{"I:n=1.5", false, Refused("I:n=1.5"), {}},
        Row{"F:eps=1.5x", false, Refused("F:eps=1.5x"), {}},
        Row{"F:eps=nan", false, Refused("F:eps=nan"), {}},
        Row{"F:eps=inf", false, Refused("F:eps=inf"), {}},
        Row{"B:flag=True", false, Refused("B:flag=True"), {}},
        Row{"B:flag=1", false, Refused("B:flag=1"), {}},
        Row{"T:dtype=f16", false, Refused("T:dtype=f16"), {}},
        Row{"S:mode=nearest\"", false, Refused("S:mode=nearest\""), {}},
        Row{"S:mode=\"near\"est\"", false, Refused("S:mode=\"near\"est\""), {}},
        Row{"A:axes=[1,,2]", false, Refused("A:axes=[1,,2]"), {}},
        Row{"A:axes=[1,]", false, Refused("A:axes=[1,]"), {}},
        Row{"A:k=12", false, Refused("A:k=12"), {}},
        Row{"A:a=[1.5,-2]", false, Refused("A:a=[1.5,-2]"), {}},
        Row{"A:a=[1, 2]", false, Refused("A:a=[1, 2]"), {}},
        Row{"A:k=5", false, Refused("A:k=5"), {}},
        Row{"I:x=1;A:k=;I:y=2", false, Refused("A:k="), {}},
        // Extra separators: the item's end is unknown.
        Row{"I:n=3:4", false, Refused("I:n=3:4"), {}},
        Row{"I:n=3=4", false, Refused("I:n=3=4"), {}},
        // Tags: exactly one known character.
        Row{"Ix:n=3", false, Refused("Ix:n=3"), {}},
        Row{"X:foo=1;I:after=1", false, Refused("X:foo=1"), {}},
        Row{"I:before=1;X:foo=1", false, Refused("X:foo=1"), {}},
        Row{"E:round_mode=1;I:x=2", false, Refused("E:round_mode=1"), {}},
        Row{":foo=1", false, Refused(":foo=1"), {}},
        // Items without a name, a value or a tag; empty items.
        Row{"I:=3", false, Refused("I:=3"), {}},
        Row{"I:axis;I:x=1", false, Refused("I:axis"), {}},
        Row{"I:;S:s=v", false, Refused("I:"), {}},
        Row{"noseparator;I:x=1", false, Refused("noseparator"), {}},
        Row{"I:axis=1;", false, Refused(""), {}},
        Row{";I:axis=1", false, Refused(""), {}},
        Row{"I:a=1;;I:b=2", false, Refused(""), {}}));

// A number that does not parse or does not fit refuses the string with the
// item's line; the map keeps what it held before and gains nothing.
TEST(Grammar, MalformedNumbersAreRefused) {
  const char* rows[] = {"I:n=abc", "F:eps=", "A:a=[1,x]", "I:n=99999999999999999999", "F:eps=1e999",
                        "A:a=[1,-99999999999999999999]", "I:n=-9223372036854775809"};
  for (const char* text : rows) {
    Attrs attrs;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ParserConfigStr(text, attrs)) << text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Refused(text));
    EXPECT_TRUE(attrs.empty()) << text;
  }
  Attrs attrs;
  attrs["held"] = 7L;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ParserConfigStr("I:kept=1;I:n=abc;I:never=2", attrs));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Refused("I:n=abc"));
  EXPECT_EQ(attrs.size(), 1u);
  EXPECT_EQ(static_cast<long>(attrs.at("held")), 7);
  // A value too small for a normal double is still a number.
  EXPECT_TRUE(ParserConfigStr("F:tiny=1e-320", attrs));
  EXPECT_GT(static_cast<double>(attrs.at("tiny")), 0.0);
}

}  // namespace

namespace {

// An operator whose shape rule reads "size" as an integer and, failing that,
// as a list of integers (one operator may take either), and "mode" as a
// string; it may throw after its reads.
class TwoKindsPlugin : public OpPlugin {
 public:
  explicit TwoKindsPlugin(bool throws = false) : throws_(throws) {}
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    long size = 0;
    std::vector<long> sizes;
    const bool sized = cpu_op::ReadAttribute(attrs_, "size", &size) || cpu_op::ReadAttribute(attrs_, "size", &sizes);
    std::string mode;
    static_cast<void>(cpu_op::ReadAttribute(attrs_, "mode", &mode));
    if (throws_) throw std::runtime_error("a rule that throws");
    return sized;
  }
  bool DynamicShapeDerived(const std::vector<Tensor>&, std::vector<std::vector<long>>&) override { return false; }
  bool Run(const std::vector<Tensor>&, std::vector<Tensor>&) override { return false; }

  std::string name_;
  Attrs attrs_;

 private:
  bool throws_;
};

std::string Found(const std::vector<cpu_op::AttributeKindMismatch>& found) {
  std::string text;
  for (const auto& m : found) text += m.name + ": " + m.given + " read as " + m.read + "; ";
  return text;
}

// What the load's kind probe finds: an attribute read under its own kind
// once is fine, however many other kinds were tried first; one read only as
// other kinds is listed with both; names the rule never reads, and reads
// outside a probe, are not seen.
TEST(AttributeKindProbe, ListsOnlyAttributesNeverReadUnderTheirOwnKind) {
  struct Case {
    const char* attrs;
    bool throws;
    const char* found;
  };
  const Case cases[] = {
      {"I:size=3;S:mode=\"x\"", false, ""},
      {"A:size=[3,4];S:mode=\"x\"", false, ""},  // the second kind tried
      {"T:size=i32", false, ""},                 // T gives an integer, as I does
      {"F:size=3.5", false, "size: F (a number) read as I (an integer); "},
      {"B:size=true;I:mode=1", false,
       "mode: I (an integer) read as S (a string); size: B (a bool) read as I (an integer); "},
      {"S:size=\"3\";I:other=1", false, "size: S (a string) read as I (an integer); "},
      {"F:size=3.5", true, "size: F (a number) read as I (an integer); "},  // the throw is the rule's
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    TwoKindsPlugin plugin(c.throws);
    ASSERT_TRUE(plugin.ParserConfig({"TwoKinds", c.attrs}));
    EXPECT_EQ(Found(cpu_op::ProbeAttributeKinds(plugin, {{2, 3}})), c.found);
  }
  // Outside a probe the same reads fail as before, and note nothing that a
  // later probe would report.
  TwoKindsPlugin plugin;
  ASSERT_TRUE(plugin.ParserConfig({"TwoKinds", "I:size=3;F:mode=1.5"}));
  std::string mode;
  EXPECT_FALSE(cpu_op::ReadAttribute(plugin.attrs_, "mode", &mode));
  TwoKindsPlugin clean;
  ASSERT_TRUE(clean.ParserConfig({"TwoKinds", "I:size=3"}));
  EXPECT_EQ(Found(cpu_op::ProbeAttributeKinds(clean, {{1}})), "");
}

// A test's own scope notes the attributes held and read (absent names are
// not), while a probe inside it notes alone and tells what it read.
TEST(AttributeKindProbe, ScopesNoteWhatTheirReadsAsked) {
  TwoKindsPlugin plugin;
  ASSERT_TRUE(plugin.ParserConfig({"TwoKinds", "A:size=[2];I:unread=1"}));
  const cpu_op::AttributeReads outer;
  std::vector<long> sizes;
  std::string mode;
  EXPECT_TRUE(cpu_op::ReadAttribute(plugin.attrs_, "size", &sizes));
  EXPECT_FALSE(cpu_op::ReadAttribute(plugin.attrs_, "mode", &mode));
  std::vector<std::string> read;
  EXPECT_EQ(Found(cpu_op::ProbeAttributeKinds(plugin, {{1}}, &read)), "");
  EXPECT_EQ(read, std::vector<std::string>({"size"}));
  EXPECT_EQ(outer.Names(), std::vector<std::string>({"size"}));
  EXPECT_EQ(Found(outer.Mismatches()), "");
}

}  // namespace
