// Value: each alternative reads back only as itself.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/value.h"

namespace {

// Which reads succeed for a value holding one alternative.
struct ReadMask {
  // One flag for each alternative a value can hold. Float has none of its own, as it is read from
  // a stored double.
  bool as_bool, as_long, as_double, as_string, as_longs, as_doubles;
};

// Tries every conversion on the same value. A read marked false must throw bad_variant_access, so
// a value that converts too freely fails just like one that does not convert at all.
void ExpectReads(const Value& v, const ReadMask& m) {
  auto check = [](bool ok, const std::function<void()>& read, const char* what) {
    if (ok) {
      EXPECT_NO_THROW(read()) << what;
    } else {
      EXPECT_THROW(read(), std::bad_variant_access) << what;
    }
  };
  // The type of x selects the conversion operator, which is why each read needs its own lambda.
  check(m.as_bool, [&] { bool x = v; (void)x; }, "bool");
  check(m.as_long, [&] { long x = v; (void)x; }, "long");
  check(m.as_double, [&] { double x = v; (void)x; }, "double");
  check(m.as_double, [&] { float x = v; (void)x; }, "float");
  check(m.as_string, [&] { std::string x = v; (void)x; }, "string");
  check(m.as_longs, [&] { std::vector<long> x = v; (void)x; }, "longs");
  check(m.as_doubles, [&] { std::vector<double> x = v; (void)x; }, "doubles");
}

TEST(Value, ConversionTable) {
  Value empty;
  ExpectReads(empty, {false, false, false, false, false, false});
  Value b;
  // False here and 0L below show that the stored type decides which reads succeed, not whether the
  // content is zero.
  b = false;
  ExpectReads(b, {true, false, false, false, false, false});
  Value l;
  l = 0L;
  ExpectReads(l, {false, true, false, false, false, false});
  Value d;
  d = 1.5;
  ExpectReads(d, {false, false, true, false, false, false});
  Value s;
  s = std::string("x");
  ExpectReads(s, {false, false, false, true, false, false});
  Value vl;
  vl = std::vector<long>{1, 2};
  ExpectReads(vl, {false, false, false, false, true, false});
  Value vd;
  vd = std::vector<double>{1.0};
  ExpectReads(vd, {false, false, false, false, false, true});
}

TEST(Value, WrongReadMessage) {
  Value v;
  v = 3L;
  try {
    double x = v;
    (void)x;
    FAIL() << "no exception";
  } catch (const std::bad_variant_access& e) {
    // This is the text of libstdc++; another standard library may word it differently.
    EXPECT_STREQ(e.what(), "std::get: wrong index for variant");
  }
}

TEST(Value, FloatIsWidenedAndNarrowedBack) {
  Value v;
  v = 2.5f;
  // 2.5 is exact in both float and double, so the round trip can be compared for equality.
  EXPECT_EQ(static_cast<double>(v), 2.5);
  EXPECT_EQ(static_cast<float>(v), 2.5f);
  EXPECT_THROW({ long x = v; (void)x; }, std::bad_variant_access);
}

TEST(Value, AssignmentReplacesTheAlternative) {
  Value v;
  v = 7L;
  v = std::string("abc");
  EXPECT_EQ(static_cast<std::string>(v), "abc");
  EXPECT_THROW({ long x = v; (void)x; }, std::bad_variant_access);
  // Pointer to bool is a standard conversion and would win over the user-defined one to
  // std::string if only those two were on offer.
  v = "literal";  // a literal is a string, not a bool
  EXPECT_EQ(static_cast<std::string>(v), "literal");
}

// IsValid returns true for a value that holds nothing and false once something is assigned, even
// false or 0.
TEST(Value, IsValidOnlyWhileEmpty) {
  Value v;
  EXPECT_TRUE(v.IsValid());
  v = false;
  EXPECT_FALSE(v.IsValid());
  Value w;
  w = 0L;
  EXPECT_FALSE(w.IsValid());
}

TEST(Value, CopiesAreDeepAndMovesTakeOver) {
  Value a;
  a = std::vector<long>{1, 2, 3};
  Value b(a);
  // Changes the source after the copy; b must keep its own vector.
  a = 5L;
  EXPECT_EQ(static_cast<std::vector<long>>(b), std::vector<long>({1, 2, 3}));
  Value c;
  c = b;
  b = std::string("other");
  EXPECT_EQ(static_cast<std::vector<long>>(c), std::vector<long>({1, 2, 3}));
  Value d(std::move(c));
  EXPECT_EQ(static_cast<std::vector<long>>(d), std::vector<long>({1, 2, 3}));
  c = d;  // a moved-from value may be assigned to
  EXPECT_EQ(static_cast<std::vector<long>>(c), std::vector<long>({1, 2, 3}));
  d = d;
  // False means that d still holds something after the self-assignment.
  EXPECT_FALSE(d.IsValid());
}

}  // namespace
