// Tensor: element sizes by type, checked element counts, shared data on copy.
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/tensor.h"

namespace {

// Checks the sizes a tensor derives from its shape and element type, and what becomes of its
// record on copy, move and reset. Two tables drive the constructor and capture standard output,
// because a bad type or shape is reported by a printed line and a zero size, not by an exception.
// The remaining tests follow one handle through several changes, so their steps depend on order.
// The handles refer to memory owned by the test.
struct TypeCase {
  HX_DataType dtype;
  long elem_size;
  const char* message;
};

// googletest calls this to describe a parameter in its reports, in place of a dump of the raw
// bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "dtype " << static_cast<int>(c.dtype); }

class TensorType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TensorType, ElementSizeAndMessage) {
  const TypeCase& c = GetParam();
  char buf[24];
  testing::internal::CaptureStdout();
  Tensor t(buf, {2, 3}, c.dtype, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  EXPECT_EQ(t.ElemSize(), c.elem_size);
  // The element count does not depend on the type being supported: an unsupported one still has 6
  // elements, but 0 bytes.
  EXPECT_EQ(t.Size(), 6);
  EXPECT_EQ(t.Bytes(), 6 * c.elem_size);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TensorType,
    ::testing::Values(TypeCase{HX_Bool, 1, ""}, TypeCase{HX_Int8, 1, ""}, TypeCase{HX_Uint8, 1, ""},
                      TypeCase{HX_Int16, 2, ""}, TypeCase{HX_Uint16, 2, ""}, TypeCase{HX_Int32, 4, ""},
                      TypeCase{HX_Uint32, 4, ""}, TypeCase{HX_Float32, 4, ""}, TypeCase{HX_Int64, 8, ""},
                      TypeCase{HX_Uint64, 8, ""}, TypeCase{HX_Float64, 8, ""},
                      TypeCase{HX_Unknown, 0, "Data type(0) is not support!\n"},
                      TypeCase{HX_Float16, 0, "Data type(10) is not support!\n"},
                      TypeCase{HX_String, 0, "Data type(13) is not support!\n"},
                      TypeCase{HX_Bytes, 0, "Data type(14) is not support!\n"},
                      TypeCase{static_cast<HX_DataType>(99), 0, "Data type(99) is not support!\n"}));

struct ShapeCase {
  std::vector<long> shape;
  HX_DataType dtype;
  long size;
  bool message;  // the invalid-shape line is printed
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << "shape";
  for (long d : c.shape) *os << " " << d;
  *os << " dtype " << static_cast<int>(c.dtype);
}

class TensorShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TensorShape, CheckedElementCount) {
  const ShapeCase& c = GetParam();
  // One int is enough for even the largest shape, as only sizes are computed. The pointer is not
  // null, so CheckEmpty depends on the count alone.
  int data = 0;
  testing::internal::CaptureStdout();
  Tensor t(&data, c.shape, c.dtype, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.Size(), c.size);
  EXPECT_EQ(t.CheckEmpty(), c.size == 0);
  // Searches for the phrase instead of comparing the whole text, because HX_Unknown prints a line
  // of its own about the type.
  EXPECT_EQ(out.find("is invalid") != std::string::npos, c.message) << out;
}

// A rank of 0 means one element, a zero dimension means none and is valid. A negative dimension is
// refused even beside a zero, where the product would be 0 anyway. 2^40 * 2^30 = 2^70 overflows
// the count; 2^61 elements of 8 bytes make 2^64 bytes, which overflows the byte size. LONG_MAX
// passes with HX_Unknown because its element size is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TensorShape,
    ::testing::Values(ShapeCase{{}, HX_Float32, 1, false}, ShapeCase{{0}, HX_Float32, 0, false},
                      ShapeCase{{2, 0, 3}, HX_Float32, 0, false}, ShapeCase{{2, 3, 4}, HX_Float32, 24, false},
                      ShapeCase{{-1, 2}, HX_Float32, 0, true}, ShapeCase{{0, -1}, HX_Float32, 0, true},
                      ShapeCase{{1L << 40, 1L << 30}, HX_Int8, 0, true},
                      // fits as a count, but not as a byte size
                      ShapeCase{{1L << 61}, HX_Float64, 0, true}, ShapeCase{{1L << 61}, HX_Int8, 1L << 61, false},
                      ShapeCase{{LONG_MAX}, HX_Unknown, LONG_MAX, false}));

// A null pointer makes a tensor empty even though its shape asks for two elements.
TEST(Tensor, NullDataWithElementsIsEmpty) {
  Tensor t(nullptr, {2}, HX_Int32, 0);
  EXPECT_TRUE(t.CheckEmpty());
  int x = 0;
  Tensor u(&x, {1}, HX_Int32, 0);
  EXPECT_FALSE(u.CheckEmpty());
}

TEST(Tensor, DefaultTensorIsEmptyAndUnknown) {
  Tensor t;
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.ElemSize(), 0);
  EXPECT_EQ(t.VirPtr(), nullptr);
  EXPECT_EQ(t.Dtype(), HX_Unknown);
  EXPECT_TRUE(t.Shape().empty());
  EXPECT_TRUE(t.CheckEmpty());
}

TEST(Tensor, UpdateShapeKeepsBytesAndType) {
  float data[6];
  Tensor t(data, {2, 3}, HX_Float32, 3);
  t.UpdateShape({6});
  EXPECT_EQ(t.Bytes(), 24);
  EXPECT_EQ(t.Shape(), std::vector<long>({6}));
  // The new shape need not hold as many elements as the old one: this goes from six to one, while
  // type, device and pointer stay.
  t.UpdateShape({});
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(t.ElemSize(), 4);
  EXPECT_EQ(t.DeviceId(), 3);
  EXPECT_EQ(t.VirPtr(), data);
  testing::internal::CaptureStdout();
  // An invalid shape is not ignored in favour of the previous one; the size drops to 0.
  t.UpdateShape({-2, 3});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("is invalid"), std::string::npos);
  EXPECT_EQ(t.Size(), 0);
}

TEST(Tensor, CopiesShareDataButNotShape) {
  float data[6];
  Tensor a(data, {2, 3}, HX_Float32, 1);
  Tensor b(a);
  // Reshapes the copy only. The shape belongs to each handle, while the pointer is the same in
  // both.
  b.UpdateShape({6});
  EXPECT_EQ(a.Shape(), std::vector<long>({2, 3}));
  EXPECT_EQ(b.VirPtr(), a.VirPtr());
  Tensor c;
  c = a;
  EXPECT_EQ(c.VirPtr(), data);
  EXPECT_EQ(c.DeviceId(), 1);
  EXPECT_EQ(c.Bytes(), 24);
  // Self-assignment must leave the record intact.
  c = c;
  EXPECT_EQ(c.Size(), 6);
}

TEST(Tensor, MoveTakesTheRecordAndTheSourceCanBeReassigned) {
  float data[4];
  Tensor a(data, {4}, HX_Float32, 0);
  Tensor b(std::move(a));
  EXPECT_EQ(b.VirPtr(), data);
  Tensor c;
  c = std::move(b);
  EXPECT_EQ(c.Size(), 4);
  // Assigning is the only use made of b after the move; nothing is read from it until it has a
  // record again.
  b = Tensor(data, {2}, HX_Float32, 0);  // a moved-from handle may be assigned to
  EXPECT_EQ(b.Size(), 2);
  a = c;
  EXPECT_EQ(a.Size(), 4);
}

// Reset gives what the constructor gives over the new memory, also on a
// moved-from handle, and keeps nothing of what the handle held before.
TEST(Tensor, ResetActsAsTheConstructor) {
  float data[6];
  double wide[2];
  Tensor t(data, {2, 3}, HX_Float32, 1);
  // Reset takes the dimensions as a pointer and a count, not as a vector.
  const long dims[] = {2};
  t.Reset(wide, dims, 1, HX_Float64, 2);
  EXPECT_EQ(t.VirPtr(), wide);
  EXPECT_EQ(t.Shape(), std::vector<long>({2}));
  EXPECT_EQ(t.Dtype(), HX_Float64);
  EXPECT_EQ(t.DeviceId(), 2);
  EXPECT_EQ(t.ElemSize(), 8);
  EXPECT_EQ(t.Bytes(), 16);
  // With a count of 0 the dimension pointer may be null, and the product of no dimensions is 1.
  t.Reset(data, nullptr, 0, HX_Float32, 0);
  EXPECT_EQ(t.Shape(), std::vector<long>{}) << "rank 0: one element";
  EXPECT_EQ(t.Size(), 1);

  testing::internal::CaptureStdout();
  const long negative[] = {3, -1};
  t.Reset(data, negative, 2, HX_Float32, 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("is invalid"), std::string::npos);
  EXPECT_EQ(t.Size(), 0);
  EXPECT_TRUE(t.CheckEmpty());
  // The same invalid shape a second time: a shortcut for unchanged dimensions must not skip the
  // check or its message.
  testing::internal::CaptureStdout();
  t.Reset(data, negative, 2, HX_Float32, 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("is invalid"), std::string::npos) << "told again";

  // The same shape again: new memory and device, and a new element type
  // sizes the elements anew.
  const long two_three[] = {2, 3};
  t.Reset(data, two_three, 2, HX_Float32, 0);
  // Only pointer and device differ from the call before, so both must be taken over even when
  // shape and type are equal.
  t.Reset(wide, two_three, 2, HX_Float32, 3);
  EXPECT_EQ(t.VirPtr(), wide);
  EXPECT_EQ(t.DeviceId(), 3);
  EXPECT_EQ(t.Bytes(), 24);
  // Now only the type differs. The byte size must follow it: 6 * 4 = 24 becomes 6 * 8 = 48.
  t.Reset(wide, two_three, 2, HX_Float64, 3);
  EXPECT_EQ(t.ElemSize(), 8);
  EXPECT_EQ(t.Bytes(), 48);
  EXPECT_EQ(t.Shape(), std::vector<long>({2, 3}));

  Tensor moved(std::move(t));
  const long six[] = {6};
  t.Reset(data, six, 1, HX_Float32, 0);  // the moved-from handle takes a new record
  EXPECT_EQ(t.Bytes(), 24);
  // Resetting the moved-from handle must not reach into the record that moved now owns.
  EXPECT_EQ(moved.Shape(), std::vector<long>({2, 3}));
}

}  // namespace
