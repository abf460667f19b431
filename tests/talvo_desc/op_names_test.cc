// Op and element type name tables and tensor sizes.
#include <gtest/gtest.h>

#include "vesk/op_names.h"
#include "capture.h"

namespace zndriver {
namespace {

// Listed codes map to their names without printing. An unlisted code, be it 0 or negative, is
// reported with its signed value, and the name comes back empty.
TEST(OpNamesTest, OpTypeNames) {
  const std::pair<int, const char*> rows[] = {
      {69, "OP_RESHAPE"},   {233, "OP_RESHAPE_LIKE"}, {238, "CUSTOM_OPERATOR"}, {244, "OP_LOOP"},
      {245, "OP_SUBGRAPH"}, {246, "OP_CONDITION"},    {248, "OP_CONST"},        {255, "OP_NULL"},
      {270, "OP_RUN_VORDA"}, {271, "OP_DATA_CPY"},    {272, "OP_BATCHLOOP"},
  };
  for (const auto& r : rows) {
    std::string name;
    EXPECT_EQ(Captured([&] { name = TransHXOpTypeToStr(r.first); }), "");
    EXPECT_EQ(name, r.second);
  }
  // Starts with a value so that the empty result must come from the call and not from the initial
  // state.
  std::string name = "x";
  EXPECT_EQ(Captured([&] { name = TransHXOpTypeToStr(0); }), "optype: 0 not exist !");
  EXPECT_EQ(name, "");
  EXPECT_EQ(Captured([&] { name = TransHXOpTypeToStr(-7); }), "optype: -7 not exist !");
}

// One element type: its numeric code, the name expected from both lookup functions, and the bytes
// per element.
struct SimRow {
  int code;
  const char* name;
  int size;
};

// The codes have gaps, such as between 8 and 33, so they can't serve as a dense index. The tensor
// of shape {2, 3} has 6 elements, which makes SIM_DOUBLE 6 * 8 = 48 bytes.
TEST(OpNamesTest, ElementTypeNamesAndSizes) {
  const SimRow rows[] = {
      {0, "SIM_BOOLEAN", 1},   {1, "SIM_UNSIGNED_CHAR", 1}, {2, "SIM_UNSIGNED_SHORT", 2}, {3, "SIM_FLOAT", 4},
      {4, "SIM_UNSIGNED_INT", 4}, {8, "SIM_UNSIGNED_LONG", 8}, {33, "SIM_CHAR", 1},        {34, "SIM_SHORT", 2},
      {35, "SIM_DOUBLE", 8},   {36, "SIM_INT", 4},          {40, "SIM_LONG", 8},
  };
  for (const auto& r : rows) {
    std::string a, b;
    int bytes = 0;
    // All three calls run inside one capture, so a message from any of them fails the row.
    EXPECT_EQ(Captured([&] {
                a = TransHXSimTypeToStr(HXSimType(r.code));
                b = TransSimDataTypeToStr(r.code);
                bytes = getDataSize(HXTensor({2, 3}, r.code));
              }),
              "");
    EXPECT_EQ(a, r.name);
    EXPECT_EQ(b, r.name);
    EXPECT_EQ(bytes, 6 * r.size) << r.code;
  }
}

// The two name functions part ways for unlisted codes. TransHXSimTypeToStr quietly returns a
// placeholder name, while TransSimDataTypeToStr prints a message and returns an empty string.
// Callers can't swap one for the other.
TEST(OpNamesTest, UnlistedElementTypes) {
  for (int code : {5, 7, 32, 41, -1}) {
    std::string a = "x", b = "x";
    EXPECT_EQ(Captured([&] { a = TransHXSimTypeToStr(HXSimType(code)); }), "");
    EXPECT_EQ(a, "SIM_UNKOWN_DATA_TYPE");
    EXPECT_EQ(Captured([&] { b = TransSimDataTypeToStr(code); }),
              " This data type:" + std::to_string(code) + " is not supported !");
    EXPECT_EQ(b, "");
  }
  int bytes = -1;
  // The message of the name lookup stands inside that of getDataSize, hence the doubled wording.
  // The size comes back as 0.
  EXPECT_EQ(Captured([&] { bytes = getDataSize(HXTensor({4}, 7)); }),
            "This data type:  This data type:7 is not supported ! is not supported !");
  EXPECT_EQ(bytes, 0);
}

// The result is the product of the dimensions cut to a signed 32-bit value, with 1 for an empty
// shape. 46341 * 46341 is 2147488281, and less 2^32 that is -2147479015. Negative dimensions are
// multiplied as they are.
TEST(OpNamesTest, ShapeSize) {
  const std::pair<std::vector<int>, int> rows[] = {
      {{}, 1},
      {{2, -10}, -20},
      {{65536, 65536}, 0},           // wraps to the low 32 bits
      {{65536, 65537}, 65536},       // 2^32 + 2^16
      {{46341, 46341}, -2147479015}, // just past INT_MAX
      {{1, 3, 4, 4}, 48},
      {{0, 9}, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(getShapeSize(r.first), r.second) << ::testing::PrintToString(r.first);
}

// Element count times element size: 48 * 4 = 192 for the first row. A negative count is not
// clamped, so -20 elements of 4 bytes give -80. Callers must check the sign themselves.
TEST(OpNamesTest, DataSize) {
  EXPECT_EQ(getDataSize(HXTensor({1, 3, 4, 4}, SIM_FLOAT)), 192);
  EXPECT_EQ(getDataSize(HXTensor({2}, SIM_LONG)), 16);
  EXPECT_EQ(getDataSize(HXTensor({}, SIM_CHAR)), 1);
  EXPECT_EQ(getDataSize(HXTensor({2, -10}, SIM_INT)), -80);
  // 2^30 elements of 8 bytes keep the low 32 bits of 2^33.
  EXPECT_EQ(getDataSize(HXTensor({1 << 30}, SIM_DOUBLE)), 0);
}

}  // namespace
}  // namespace zndriver
