// Element types, host arrays and array casts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "serialize/c_api.h"
#include "serialize/data_type.h"
#include "serialize/ndarray.h"

using namespace zn::serialize;

namespace {
// Exercises the packed element type, host arrays that share storage, and elementwise casts. Make
// builds a one-dimensional array from a vector and Values reads one back, so most cast cases are a
// single chain: Make, Cast, Values, compare. Types are compared through Word, which turns the
// descriptor into one integer. Death tests run their statement in a child process and match its
// error output against a regular expression, so the arrays in the parent stay usable after each
// expected abort.
const DataType kBool(kZNUInt, 1, 1);
const DataType kI8(kZNInt, 8, 1), kI16(kZNInt, 16, 1), kI32(kZNInt, 32, 1), kI64(kZNInt, 64, 1);
const DataType kU8(kZNUInt, 8, 1), kU16(kZNUInt, 16, 1), kU32(kZNUInt, 32, 1), kU64(kZNUInt, 64, 1);
const DataType kF32(kZNFloat, 32, 1), kF64(kZNFloat, 64, 1);

// Copies the first four bytes of the type, so a single comparison covers code, width and lanes
// together. On a little-endian machine the code is the lowest byte, the width the next, and the
// lanes the upper half: 8-bit signed with one lane gives 0x00010800.
uint32_t Word(DataType t) {
  uint32_t w;
  std::memcpy(&w, &t, 4);
  return w;
}

// T must have the size that t takes in the array: CopyFrom receives a bare pointer with no length,
// so a mismatch would read past the vector or fill only part of the array. For kBool that means
// uint8_t, one byte per element.
template <typename T>
NDArray Make(std::vector<T> values, DataType t) {
  NDArray a = NDArray::Empty({static_cast<long>(values.size())}, t);
  a.CopyFrom(static_cast<const void*>(values.data()));
  return a;
}

// Returns a copy, so later writes to the array do not change it. As in Make, T has to match the
// stored element size, because Size() counts elements and not bytes.
template <typename T>
std::vector<T> Values(const NDArray& a) {
  const T* p = static_cast<const T*>(a.Data());
  return std::vector<T>(p, p + a.Size());
}
}  // namespace

// ------------------------------------------------------------- DataType

TEST(DataTypeTest, FourByteForm) {
  EXPECT_EQ(Word(kI8), 0x10800u);
  EXPECT_EQ(Word(kU8), 0x10801u);
  EXPECT_EQ(Word(kBool), 0x10101u);
  EXPECT_EQ(Word(kI32), 0x12000u);
  EXPECT_EQ(Word(kF32), 0x12002u);
  EXPECT_EQ(Word(kF64), 0x14002u);
}

// The last table entries pin the edges: the lane suffix of "int32x4" is expected to leave one
// lane, and "int256" leaves width 0, since 256 does not fit an eight-bit field and wraps to 0.
TEST(DataTypeTest, ParseNames) {
  struct Case {
    const char* name;
    DataType type;
  };
  for (const Case& c : {Case{"int", kI32}, Case{"uint", kU32}, Case{"float", kF32}, Case{"bool", kBool},
                        Case{"uint1", kBool}, Case{"int8", kI8}, Case{"int16", kI16}, Case{"int64", kI64},
                        Case{"uint8", kU8}, Case{"uint16", kU16}, Case{"uint64", kU64}, Case{"float64", kF64},
                        Case{"float16", DataType(kZNFloat, 16, 1)}, Case{"int32x4", kI32},
                        Case{"int256", DataType(kZNInt, 0, 1)}, Case{"int4", DataType(kZNInt, 4, 1)}}) {
    EXPECT_EQ(Word(DataType(std::string(c.name))), Word(c.type)) << c.name;
  }
  // No digits after the base name and a number too large for int give different exception types;
  // neither ends the process as an unknown base name does.
  EXPECT_THROW(DataType(std::string("intx")), std::invalid_argument);
  EXPECT_THROW(DataType(std::string("int99999999999")), std::out_of_range);
  // The text carries only the type code, so width is lost: a 1-bit unsigned type prints 1 and a
  // 64-bit signed one prints 0.
  EXPECT_EQ(kF32.ToString(), "data type = 2");
  EXPECT_EQ(kBool.ToString(), "data type = 1");
  EXPECT_EQ(kI64.ToString(), "data type = 0");
}

// Matching is case-sensitive, knows no abbreviations, and allows no width after "bool". The
// rejected name is the tail of the expected message.
TEST(DataTypeDeathTest, RejectedNames) {
  for (const char* name : {"Int8", "i8", "bool8", "floa", ""}) {
    EXPECT_DEATH(DataType{std::string(name)}, std::string("Condition failed: false: error dtype str: ") + name)
        << name;
  }
}

// ------------------------------------------------------------- NDArray

TEST(NDArrayTest, ShapesAndSizes) {
  NDArray a = NDArray::Empty({2, 3}, kF32);
  EXPECT_EQ(a.Rank(), 2);
  EXPECT_EQ(a.Size(), 6);
  EXPECT_EQ(a.bytes(), 24u);
  EXPECT_EQ(a.Dim(1), 3);
  // A shape without dimensions is a scalar: the product over no dimensions is 1, so it owns one
  // 4-byte element.
  NDArray s = NDArray::Empty({}, kI32);
  EXPECT_EQ(s.Rank(), 0);
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.bytes(), 4u);
  NDArray z = NDArray::Empty({0}, kI8);
  EXPECT_EQ(z.Size(), 0);
  z.CopyFrom(static_cast<const void*>(nullptr));  // nothing to copy, nothing examined
  // A default array also reports one element but has 0 bytes, so Size() alone does not tell
  // whether there is storage behind Data().
  NDArray d;
  EXPECT_EQ(d.Rank(), 0);
  EXPECT_EQ(d.Size(), 1);
  EXPECT_EQ(d.bytes(), 0u);
  EXPECT_EQ(Word(d.dtype()), 0u);
  for (DataType t : {DataType(kZNInt, 4, 1), DataType(kZNUInt, 4, 1), kBool, DataType(kZNInt, 1, 1),
                     DataType(kZNFloat, 16, 1)}) {
    NDArray e = NDArray::Empty({3}, t);
    // One byte per element below 8 bits, two for float16.
    EXPECT_EQ(e.get_tensor()->buffer_->size, t.bits == 16 ? 6u : 3u) << Word(t);
  }
}

TEST(NDArrayTest, SharingCopiesAndReshape) {
  NDArray a = Make<int32_t>({1, 2, 3, 4, 5, 6}, kI32);
  NDArray r = a.Reshape({2, 3});
  EXPECT_EQ(r.Shape(), (std::vector<int64_t>{2, 3}));
  // Index 5 is row 1, column 2 of the reshaped view; the write must show up in a because Reshape
  // shares the buffer.
  static_cast<int32_t*>(r.Data())[5] = 60;
  EXPECT_EQ(Values<int32_t>(a)[5], 60);
  // Copy, unlike Reshape, assignment and copy construction, gets its own buffer, so the write of
  // -1 must not reach a.
  NDArray c = a.Copy();
  static_cast<int32_t*>(c.Data())[0] = -1;
  EXPECT_EQ(Values<int32_t>(a)[0], 1);
  EXPECT_EQ(c.get_tensor()->aux_flag_, 1);
  NDArray assigned;
  assigned = a;
  EXPECT_EQ(assigned.Data(), a.Data());
  NDArray copied(a);
  EXPECT_EQ(copied.Data(), a.Data());
}

TEST(NDArrayTest, TensorRecordsOutliveArrays) {
  auto* t = new ZNTensor();
  int64_t shape[] = {2};
  void* storage = std::malloc(8);
  // The byte size is derived from shape and type: 2 elements of 4 bytes give 8, which is exactly
  // what was allocated. The test never frees storage itself after this call.
  ASSERT_EQ(ZNTensorCreateWithOwnership(storage, shape, 1, &kI32, t), 0);
  EXPECT_EQ(t->buffer_->size, 8u);
  EXPECT_EQ(t->aux_flag_, 1);
  EXPECT_EQ(ZNTensorGetDataPtr(t), storage);
  NDArray moved = NDArray::MoveFromZNTensor(t);
  ZNTensorRelease(t);
  static_cast<int32_t*>(moved.Data())[1] = 7;  // still valid: the buffer is shared
  EXPECT_EQ(Values<int32_t>(moved)[1], 7);

  // The detached record must stay readable after its array is deleted; it describes 4 elements of
  // 8 bytes, hence 32. It then has to be given back explicitly through FromNDArrayDeleter.
  NDArray* n = NDArray::New({4}, kF64);
  ZNTensor* detached = n->detach_tensor();
  delete n;
  EXPECT_EQ(GetDataSize(detached), 32u);
  FromNDArrayDeleter(detached);
  ZNTensorRelease(nullptr);

  NDArray dst = NDArray::Empty({2}, kI32);
  NDArray src = Make<int32_t>({5, 6}, kI32);
  dst.CopyFromTensor(src.get_tensor());
  EXPECT_EQ(Values<int32_t>(dst), (std::vector<int32_t>{5, 6}));
}

TEST(NDArrayDeathTest, Checks) {
  // Six elements in two dimensions: valid Dim indexes are 0 and 1, and a reshape to 4 elements
  // cannot match 6.
  NDArray a = NDArray::Empty({2, 3}, kF32);
  EXPECT_DEATH(a.Dim(2), "Condition failed: \\(i\\)<\\(\\(int\\)data_->shape_.size\\(\\)\\): Check failed: i < "
                         "\\(int\\)data_->shape_.size\\(\\) ");
  EXPECT_DEATH(a.Dim(-1), "Condition failed: \\(i\\)>=\\(0\\): Check failed: i >= 0 ");
  EXPECT_DEATH(a.Reshape({4}), "Check failed: size == in_size");
  EXPECT_DEATH(a.CopyFrom(static_cast<const void*>(nullptr)), "Condition failed: \\(data\\) != nullptr: Check notnull: data");
  // Widths must be whole bytes and a power of two: 12 leaves remainder 4 when divided by 8, while
  // 24 passes that check but 24 & 23 is 16. The 4-bit width that integers may have is refused for
  // floats.
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNInt, 12, 1)), "Check failed: dtype.bits % 8 == 0");
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNInt, 24, 1)), "Check failed: dtype.bits & \\(dtype.bits - 1\\) == 0");
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNFloat, 4, 1)), "Check failed: dtype.bits % 8 == 0");
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNInt, 8, 0)), "Check failed: dtype.lanes >= 1");
  EXPECT_DEATH(NDArray::New({1}, DataType(kZNInt, 8, 0)), "Check failed: dtype.lanes >= 1");
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNInt, 8, 4)), "more than one lane");
  // The default array's type has 0 lanes, so allocating the copy fails on the lane check.
  EXPECT_DEATH(NDArray().Copy(), "Check failed: dtype.lanes >= 1");
  NDArray i32 = NDArray::Empty({2}, kI32);
  NDArray i64 = NDArray::Empty({2}, kI64);
  // The raw-tensor copy demands equal byte sizes, and 2 elements take 8 bytes on one side and 16
  // on the other. The array form below only demands that the source is not smaller.
  EXPECT_DEATH(i32.CopyFromTensor(i64.get_tensor()), "Check failed: GetDataSize\\(data_\\) == size");
  // The other array must be large enough for this one's bytes.
  NDArray small = NDArray::Empty({1}, kI32);
  EXPECT_DEATH(i32.CopyFrom(small), "Check failed: other.bytes\\(\\) >= bytes\\(\\)");
  // Sizes that do not fit in memory's address range.
  EXPECT_DEATH(NDArray::Empty({1L << 40, 1L << 40}, kI8), "element count of the shape overflows");
  // The element count 2^62 still fits in 64 bits; only the multiplication by 8 bytes overflows, so
  // it needs its own check.
  EXPECT_DEATH(NDArray::Empty({1L << 62}, kI64), "byte size of the array overflows");
  EXPECT_DEATH(NDArray::Empty({-1}, kI8), "negative dimension");
  // The zero must not hide the negative dimension, although the product would be 0.
  EXPECT_DEATH(NDArray::Empty({0, -1}, kI8), "negative dimension");
  // A product that only wraps to the element count is no reshape of it.
  NDArray none = NDArray::Empty({0}, kI8);
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would then equal the count of this empty
  // array.
  EXPECT_DEATH(none.Reshape({1L << 32, 1L << 32}), "Check failed: size == in_size");
  EXPECT_DEATH(i32.Reshape({1L << 62, 8, 2}), "Check failed: size == in_size");
}

// The zero comes last on purpose: multiplying from the left would overflow at 2^80 before reaching
// it, so zeros must be taken into account before overflow is reported.
TEST(NDArrayTest, ZeroDimensionMakesAnEmptyArrayWhateverTheOthers) {
  // Large dimensions beside a zero are an empty array, not an overflow.
  NDArray a = NDArray::Empty({1L << 40, 1L << 40, 0}, kI8);
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.bytes(), 0u);
  NDArray r = NDArray::Empty({0}, kI8).Reshape({0, 1L << 62, 1L << 62});
  EXPECT_EQ(r.Size(), 0);
  EXPECT_EQ(r.Copy().Size(), 0);
}

// ------------------------------------------------------------- casts

TEST(CastTest, EveryPairOfTheElevenTypesExists) {
  const std::vector<DataType> types = {kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64};
  int pairs = 0;
  for (DataType from : types) {
    NDArray src = NDArray::Empty({3}, from);
    // Empty is not relied on to clear its memory; zeros are valid values for each source type.
    std::memset(src.Data(), 0, src.bytes());
    for (DataType to : types) {
      NDArray out = src.Cast(to);
      EXPECT_EQ(Word(out.dtype()), Word(to));
      EXPECT_EQ(out.Shape(), src.Shape());
      // Casting to the same type returns a view of the same storage, while a real conversion must
      // allocate. Callers that write to the result therefore change the source in the first case.
      if (Word(from) == Word(to)) EXPECT_EQ(out.Data(), src.Data());
      else EXPECT_NE(out.Data(), src.Data());
      ++pairs;
    }
  }
  // 11 source types times 11 targets.
  EXPECT_EQ(pairs, 121);
}

// Integer narrowing keeps the low bits (300 = 256 + 44 gives 44), and widening follows the
// source's sign: int8 -1 becomes 2^64 - 1 as uint64, while uint8 255 stays 255 as int16. Floats
// are truncated toward zero.
TEST(CastTest, ElementRules) {
  EXPECT_EQ(Values<int32_t>(Make<float>({1.5f, -1.5f, 2.9f}, kF32).Cast(kI32)), (std::vector<int32_t>{1, -1, 2}));
  EXPECT_EQ(Values<int8_t>(Make<int32_t>({300, -1}, kI32).Cast(kI8)), (std::vector<int8_t>{44, -1}));
  EXPECT_EQ(Values<uint8_t>(Make<int32_t>({300, -1}, kI32).Cast(kU8)), (std::vector<uint8_t>{44, 255}));
  EXPECT_EQ(Values<uint64_t>(Make<int8_t>({-1}, kI8).Cast(kU64)), (std::vector<uint64_t>{18446744073709551615ull}));
  EXPECT_EQ(Values<int8_t>(Make<uint8_t>({255}, kU8).Cast(kI8)), (std::vector<int8_t>{-1}));
  EXPECT_EQ(Values<int16_t>(Make<uint8_t>({255}, kU8).Cast(kI16)), (std::vector<int16_t>{255}));
  EXPECT_EQ(Values<uint16_t>(Make<int32_t>({-1}, kI32).Cast(kU16)), (std::vector<uint16_t>{65535}));
  EXPECT_EQ(Values<uint32_t>(Make<int32_t>({-1}, kI32).Cast(kU32)), (std::vector<uint32_t>{4294967295u}));
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. The next case
  // rounds 2^32 - 1 up to 2^32, the nearest float.
  EXPECT_EQ(Values<double>(Make<int64_t>({(1LL << 53) + 1}, kI64).Cast(kF64)), (std::vector<double>{9007199254740992.0}));
  EXPECT_EQ(Values<float>(Make<uint32_t>({4294967295u}, kU32).Cast(kF32)), (std::vector<float>{4294967296.0f}));
  // The bool cast tests for "not equal to zero" instead of truncating: -0.0 equals zero, NaN does
  // not, and 2.5 gives 1 and not 2.
  EXPECT_EQ(Values<uint8_t>(Make<float>({0.0f, -0.0f, NAN, 2.5f}, kF32).Cast(kBool)),
            (std::vector<uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(Values<double>(Make<uint8_t>({1, 0}, kBool).Cast(kF64)), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(Values<uint8_t>(Make<uint8_t>({1, 0}, kBool).Cast(kU8)), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Values<uint32_t>(Make<float>({-0.5f}, kF32).Cast(kU32)), (std::vector<uint32_t>{0}));
  EXPECT_EQ(Values<float>(Make<double>({0.1}, kF64).Cast(kF32)), (std::vector<float>{0.1f}));
  // Out of range and NaN: the die's conversion (saturation at 32 or 64 bits,
  // NaN 0; narrower targets keep the low bits of the saturated 32-bit value).
  EXPECT_EQ(Values<int32_t>(Make<float>({1e10f, -1e10f, NAN, INFINITY}, kF32).Cast(kI32)),
            (std::vector<int32_t>{2147483647, -2147483647 - 1, 0, 2147483647}));
  EXPECT_EQ(Values<uint32_t>(Make<double>({-5.0, 1e12, NAN}, kF64).Cast(kU32)),
            (std::vector<uint32_t>{0, 4294967295u, 0}));
  EXPECT_EQ(Values<int64_t>(Make<double>({1e20, -1e20}, kF64).Cast(kI64)),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
  EXPECT_EQ(Values<uint64_t>(Make<float>({-3.0f, 1e30f}, kF32).Cast(kU64)),
            (std::vector<uint64_t>{0, std::numeric_limits<uint64_t>::max()}));
  // 300.5 becomes 300, whose low byte is 44. 1e10 first saturates to 0x7fffffff, whose low byte
  // 0xff reads as -1.
  EXPECT_EQ(Values<int8_t>(Make<float>({300.5f, 1e10f}, kF32).Cast(kI8)), (std::vector<int8_t>{44, -1}));
  // 70000 - 65536 is 4464. The negative float is clamped to 0 before narrowing, unlike the int32
  // -1 above, which keeps its bits and gives 65535.
  EXPECT_EQ(Values<uint16_t>(Make<float>({70000.0f, -1.0f}, kF32).Cast(kU16)), (std::vector<uint16_t>{4464, 0}));
}

TEST(CastTest, SharingScalarsAndEmptyShapes) {
  NDArray a = Make<int64_t>({1, 2}, kI64);
  NDArray same = a.Cast(kI64);
  static_cast<int64_t*>(same.Data())[0] = 9;
  EXPECT_EQ(Values<int64_t>(a)[0], 9);
  NDArray scalar = NDArray::Empty({}, kF32);
  *static_cast<float*>(scalar.Data()) = 3.7f;
  NDArray s = scalar.Cast(kI16);
  EXPECT_EQ(s.Rank(), 0);
  EXPECT_EQ(*static_cast<int16_t*>(s.Data()), 3);
  NDArray empty = NDArray::Empty({2, 0}, kF64).Cast(kU8);
  EXPECT_EQ(empty.Shape(), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(empty.Size(), 0);
}

// float16 arrays can be allocated but have no entry in the cast table. The lookup name is built
// from type code and width, so a default array appears as int0, and a code without a name fails
// before any lookup.
TEST(CastDeathTest, PairsOutsideTheTable) {
  EXPECT_DEATH(NDArray::Empty({1}, DataType(kZNFloat, 16, 1)).Cast(kF32),
               "Condition failed: iter != case_func_map.end\\(\\): not find cast func: float16_float32");
  EXPECT_DEATH(NDArray().Cast(kF32), "not find cast func: int0_float32");
  EXPECT_DEATH(NDArray::Empty({1}, kI8).Cast(DataType(7, 8, 1)), "unknown type_code=7");
}
