// C interface for generated model libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "serialize/c_api.h"
#include "test_util.h"

using zn::serialize::DataType;

namespace {
// Packs a type into one number: code in the low byte, bits in the next, lanes from bit 16. For
// example, code 2, 32 bits and 1 lane give 0x2 + 0x2000 + 0x10000 = 0x12002.
uint32_t Word(DataType t) { return t.code | (t.bits << 8) | (static_cast<uint32_t>(t.lanes) << 16); }

// The numbers of the flag lines zn_print_flag printed, in the order printed;
// a line that is not a whole flag line is no flag.
std::vector<long> FlagNumbers(const std::string& out) {
  static const std::string kFlag = "-------------------------------: ";
  std::vector<long> numbers;
  size_t line = 0;
  while (line < out.size()) {
    size_t end = out.find('\n', line);
    // The last line may lack its newline; it then ends at the end of the text, and end + 1 below
    // stops the loop.
    if (end == std::string::npos) end = out.size();
    const std::string text = out.substr(line, end - line);
    // The prefix must stand at the start of the line, at least one character must follow it, and
    // all that follow must be digits. So stol never sees empty or non-numeric text, and a line
    // torn by another thread's output is dropped.
    if (text.rfind(kFlag, 0) == 0 && text.size() > kFlag.size() &&
        text.find_first_not_of("0123456789", kFlag.size()) == std::string::npos) {
      numbers.push_back(std::stol(text.substr(kFlag.size())));
    }
    line = end + 1;
  }
  return numbers;
}
}  // namespace

// Checks the kind numbers both ways: Convert turns a kind into a type, and ZNCTensorDtype finds
// the kind again from a tensor. The index in words is the kind, so the order of the table matters.
TEST(CApiTest, KindsAndTypes) {
  const int64_t words[] = {0x10101, 0x10800, 0x11000, 0x12000, 0x14000, 0x10801,
                           0x11001, 0x12001, 0x14001, 0x12002, 0x14002};
  for (int kind = 0; kind <= 10; ++kind) {
    const DataType t = Convert(kind);
    EXPECT_EQ(Word(t), words[kind]) << kind;
    // Sizes round up to whole bytes: the 1-bit type of kind 0 takes (1 + 7) / 8 = 1 byte.
    EXPECT_EQ(ZNDataTypeSize(&t), kind == 0 ? 1 : (t.bits + 7) / 8);
    ZNCTensor* e = ZNCTensorEmpty(kind, {2});
    EXPECT_EQ(ZNCTensorDtype(e), kind);
    ZNCTensorRelease(e);
  }
  // 10 is the last kind; the first number past it throws instead of giving a default type.
  EXPECT_THROW(Convert(11), std::out_of_range);
  EXPECT_EQ(ZNCDataTypeAsInt(-1), -1);
  ZNCDataTypeRelease(3);
  for (auto [code, name] : std::vector<std::pair<int, std::string>>{
           {0, "int"}, {1, "uint"}, {2, "float"}, {10, "str"}, {12, "dltensor"},
           {13, "packed_func"}, {99, "opaque_handle"}, {100, "nullptr"}}) {
    EXPECT_EQ(ZNTypeCode2Str(code), name);
  }
  // Code 0 with 1 bit also reads back as kind 0, although Convert(0) gives code 1. The mapping
  // from types to kinds is therefore not one to one.
  auto int1 = zn::serialize::NDArray::Empty({1}, DataType(0, 1, 1));
  EXPECT_EQ(ZNCTensorDtype(&int1), 0);
  // A 16-bit float has no kind, which is reported as -1 and not by an exception.
  auto f16 = zn::serialize::NDArray::Empty({1}, DataType(2, 16, 1));
  EXPECT_EQ(ZNCTensorDtype(&f16), -1);
}

TEST(CApiTest, TensorsFromValues) {
  // A scalar has rank 0 but size 1, while the empty array below has rank 1 and size 0.
  ZNCTensor* s = ZNCTensorConstructScalar_f64(2.5);
  EXPECT_EQ(ZNCTensorRank(s), 0);
  EXPECT_EQ(ZNCTensorSize(s), 1);
  EXPECT_EQ(ZNCTensorDtype(s), 10);
  EXPECT_EQ(*ZNCTensorCast_f64(s), 2.5);
  // The cast keeps the low byte, 0xFF, which is -1 as a signed 8-bit value.
  ZNCTensor* i8 = ZNCTensorConstructScalar_i8(static_cast<int8_t>(0x1FF));
  EXPECT_EQ(*ZNCTensorCast_i8(i8), -1);
  ZNCTensor* empty = ZNCTensorConstructArray_i32({});
  EXPECT_EQ(ZNCTensorRank(empty), 1);
  EXPECT_EQ(ZNCTensorDim(empty, 0), 0);
  EXPECT_EQ(ZNCTensorSize(empty), 0);
  ZNCTensor* arr = ZNCTensorConstructArray_f32({1.f, 2.f, 3.f});
  EXPECT_EQ(ZNCTensorCast_f32(arr)[2], 3.f);
  const int16_t raw[] = {1, 2, 3, 4, 5, 6};
  ZNCTensor* p = ZNCTensorConstructPtr_i16(raw, {2, 3});
  // The shape comes back as a vector that the caller has to release, apart from the tensor.
  std::vector<int64_t>* shape = ZNCTensorShape(p);
  EXPECT_EQ(*shape, (std::vector<int64_t>{2, 3}));
  ZNCArrayRelease_i64(shape);
  EXPECT_EQ(ZNCTensorCast_i16(p)[5], 6);
  for (ZNCTensor* t : {s, i8, empty, arr, p}) ZNCTensorRelease(t);
  ZNCTensorRelease(nullptr);
}

TEST(CApiTest, SetDataSetValuesCopyAndAssignment) {
  ZNCTensor* t = ZNCTensorEmpty(2, {2, 2});
  // The count comes first, then that many values. 65537 is 0x10001, so storing it in the 16-bit
  // tensor below leaves 1.
  std::vector<int64_t>* items = ZNCArrayConstruct_int(4, int64_t{1}, int64_t{-1}, int64_t{65537}, int64_t{3});
  ZNCTensor* v = ZNCTensorSetValues(t, items);
  EXPECT_EQ(std::vector<int16_t>(ZNCTensorCast_i16(v), ZNCTensorCast_i16(v) + 4),
            (std::vector<int16_t>{1, -1, 1, 3}));
  // SetValues returns a new tensor with its own buffer and does not write into t.
  EXPECT_NE(ZNCTensorCast_i16(v), ZNCTensorCast_i16(t));
  ZNCArrayRelease_i64(items);

  ZNCTensor* f = ZNCTensorEmpty(9, {2});
  // 1e40 is beyond the largest 32-bit float, about 3.4e38, so it turns into infinity when stored.
  std::vector<double>* fps = ZNCArrayConstruct_fp(2, 0.5, 1e40);
  ZNCTensor* fv = ZNCTensorSetValues(f, fps);
  EXPECT_EQ(ZNCTensorCast_f32(fv)[0], 0.5f);
  EXPECT_EQ(ZNCTensorCast_f32(fv)[1], std::numeric_limits<float>::infinity());
  ZNCArrayRelease_f64(fps);

  const int16_t raw[] = {7, 8, 9, 10};
  ZNCTensor* d = ZNCTensorSetData(t, raw);
  EXPECT_EQ(ZNCTensorCast_i16(d)[3], 10);
  EXPECT_NE(ZNCTensorCast_i16(d), ZNCTensorCast_i16(t));

  ZNCTensor* c = ZNCTensorCopy(v);
  EXPECT_EQ(ZNCTensorCast_i16(c)[2], 1);
  ZNCTensor* dst = ZNCTensorEmptyUninit();
  // Assignment shares the buffer instead of copying it: the 99 written through dst shows up in d.
  // Both handles still need their own release.
  ZNCTensorAssignment(dst, d);
  ZNCTensorCast_i16(dst)[0] = 99;
  EXPECT_EQ(ZNCTensorCast_i16(d)[0], 99);
  for (ZNCTensor* x : {t, v, f, fv, d, c, dst}) ZNCTensorRelease(x);
}

TEST(CApiTest, ArrayConstruct) {
  // After the result kind and the count come pairs of item kind and value. Kind 3 gives a vector
  // of int64_t, so 2.9 is cut to 2; kind 9 below gives doubles, so 2.9 stays and 7 becomes 7.0.
  // The release function has to match the element type.
  auto* ints = static_cast<std::vector<int64_t>*>(ZNCArrayConstruct(3, 2ul, 9, 2.9, 1, int64_t{7}));
  EXPECT_EQ(*ints, (std::vector<int64_t>{2, 7}));
  EXPECT_EQ(ZNCArrayItemIdx_i64(ints, 1), 7);
  ZNCArrayRelease_i64(ints);
  auto* fps = static_cast<std::vector<double>*>(ZNCArrayConstruct(9, 2ul, 9, 2.9, 1, int64_t{7}));
  EXPECT_EQ(*fps, (std::vector<double>{2.9, 7.0}));
  ZNCArrayRelease_f64(fps);
  // A count of 0 still gives a vector, empty but not null, which must be released.
  auto* none = static_cast<std::vector<int64_t>*>(ZNCArrayConstruct(0, 0ul));
  EXPECT_TRUE(none->empty());
  ZNCArrayRelease_i64(none);
  ZNCArrayRelease_i8(nullptr);
}

TEST(CApiTest, TensorArrays) {
  ZNCTensor* a = ZNCTensorConstructScalar_i32(1);
  ZNCTensor* b = ZNCTensorConstructScalar_i32(2);
  ZNCTensorArray* arr = ZNCArrayConstruct_tensor(2ul, a, b);
  // Pushing returns a new array of three and leaves arr with two, so both are released separately.
  ZNCTensorArray* pushed = ZNCArrayPushBack_tensor(arr, a);
  EXPECT_EQ(arr->size(), 2u);
  EXPECT_EQ(pushed->size(), 3u);
  // The item is a handle of its own, released below with a and b, but it refers to the same
  // storage as a.
  ZNCTensor* item = ZNCArrayItemIdx_tensor(pushed, 2);
  *ZNCTensorCast_i32(item) = 10;
  EXPECT_EQ(*ZNCTensorCast_i32(a), 10);  // shares storage
  ZNCTensorArray* other = ZNCArrayEmpty();
  ZNCTensorArrayAssignment(other, pushed);
  EXPECT_EQ(other->size(), 3u);
  // Assigning an array to itself must not clear it before copying.
  ZNCTensorArrayAssignment(other, other);
  EXPECT_EQ(other->size(), 3u);
  // The tensor handles go first, while the arrays still hold elements that share their storage.
  for (ZNCTensor* t : {a, b, item}) ZNCTensorRelease(t);
  ZNCArrayRelease(arr);
  ZNCArrayRelease_tensor(pushed);
  ZNCArrayRelease(other);
  ZNCArrayRelease(nullptr);
}

TEST(CApiTest, Contexts) {
  ZNCContext* ctx = ZNCContextEmpty();
  std::unique_ptr<zn::serialize::Module> m = zn::serialize::CreateVordaModule("ab", 2);
  // The module is passed by the address of its unique_ptr and moved out, so m is null afterwards
  // and the context owns the module.
  ZNCInsertModule(ctx, "graph", &m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(ctx->count("graph"), 1u);
  ZNCContextRelease(ctx);
  ZNCContextRelease(nullptr);
}

TEST(CApiTest, GlobalConstantsAndPrinting) {
  zn_test::WriteFile("const.bin", "abcdef");
  char* first = InitGlobalConst("const.bin");
  zn_test::WriteFile("const.bin", "changed");
  // The first load is kept under the file's name: the second call returns the same pointer and the
  // old bytes, although the file has changed.
  char* second = InitGlobalConst("const.bin");
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(first, 6), "abcdef");

  testing::internal::CaptureStdout();
  zn_print_i64xN(nullptr, "dims", 3, int64_t{1}, int64_t{2}, int64_t{3});
  // A count of 0 prints empty brackets.
  zn_print_i64xN(nullptr, "dims", 0);
  zn_print_flag();
  zn_print_flag();
  // The flags count on from wherever the process's earlier flags left them.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<long> flags = FlagNumbers(out);
  ASSERT_EQ(flags.size(), 2u) << out;
  EXPECT_EQ(flags[1], flags[0] + 1);
  EXPECT_EQ(out, "dims: [1, 2, 3];\ndims: [];\n-------------------------------: " + std::to_string(flags[0]) +
                     "\n-------------------------------: " + std::to_string(flags[1]) + "\n");
  // With a file name the line goes to that file, and the second call appends to it.
  zn_print_i64xN("print.txt", "x", 1, int64_t{-4});
  zn_print_i64xN("print.txt", "y", 1, int64_t{5});
  EXPECT_EQ(zn_test::ReadFile("print.txt"), "x: [-4];\ny: [5];\n");
}

// Each EXPECT_DEATH statement ends its own child process, so one failure does not disturb the
// next. The expected messages are regular expressions, hence the escaped parentheses.
TEST(CApiDeathTest, Failures) {
  EXPECT_DEATH(ZNTypeCode2Str(5), "unknown type_code=5");
  EXPECT_DEATH(ZNCArrayConstruct(-1, 0ul), "致命错误: kind不合法");
  // Kind 3 is accepted for the result; it is the item kind 5 that is refused.
  EXPECT_DEATH(ZNCArrayConstruct(3, 1ul, 5, int64_t{1}), "致命错误: 无法支持的构造类型kind: 5");
  EXPECT_DEATH(
      {
        ZNCContext ctx;
        std::unique_ptr<zn::serialize::Module> a = zn::serialize::CreateVordaModule("a", 1);
        std::unique_ptr<zn::serialize::Module> b = zn::serialize::CreateVordaModule("b", 1);
        ZNCInsertModule(&ctx, "k", &a);
        ZNCInsertModule(&ctx, "k", &b);
      },
      "致命错误: 在zno中出现重复的key = k");
  // Three values do not fit a tensor of 2 x 2 = 4 elements; the count must match exactly.
  EXPECT_DEATH(
      {
        ZNCTensor* t = ZNCTensorEmpty(2, {2, 2});
        std::vector<int64_t>* three = ZNCArrayConstruct_int(3, int64_t{1}, int64_t{2}, int64_t{3});
        ZNCTensorSetValues(t, three);
      },
      "Condition failed: \\(vec.size\\(\\)\\)==\\(ndarray.Size\\(\\)\\): Check failed: vec.size\\(\\) == "
      "ndarray.Size\\(\\) ");
  // The count matches here, so the failure comes from the element type alone.
  EXPECT_DEATH(
      {
        zn::serialize::NDArray f16 = zn::serialize::NDArray::Empty({1}, DataType(2, 16, 1));
        std::vector<int64_t>* one = ZNCArrayConstruct_int(1, int64_t{1});
        ZNCTensorSetValues(&f16, one);
      },
      "不支持的数据类型");
  zn_test::WriteFile("empty.bin", "");
  // fread returns 0 for an item of size 0, so an empty file fails the same check as a missing one.
  EXPECT_DEATH(InitGlobalConst("empty.bin"), "Condition failed: fread\\(data, filelen, 1, fileptr\\) != 0");
  EXPECT_DEATH(InitGlobalConst("missing.bin"), "Condition failed: fread\\(data, filelen, 1, fileptr\\) != 0");
  // Index functions check their index.
  std::vector<int32_t> three = {1, 2, 3};
  // 3 equals the size, the first index out of range.
  EXPECT_DEATH(ZNCArrayItemIdx_i32(&three, 3), "Check failed: index < \\(long\\)array.size\\(\\)");
  EXPECT_DEATH(ZNCArrayItemIdx_i32(&three, -1), "Check failed: index >= 0");
  ZNCTensorArray tensors(1);
  EXPECT_DEATH(ZNCArrayItemIdx_tensor(&tensors, 1), "Check failed: index < \\(long\\)array.size\\(\\)");
  ZNCTensor* scalar = ZNCTensorConstructScalar_i64(1);
  // A scalar has rank 0, so even dimension 0 does not exist.
  EXPECT_DEATH(ZNCTensorDim(scalar, 0), "Check failed: i < \\(int\\)data_->shape_.size\\(\\)");
  ZNCTensorRelease(scalar);
}

TEST(CApiTest, SharedTablesAndArraysAcrossThreads) {
  zn_test::WriteFile("shared.bin", "0123456789");
  const zn::serialize::NDArray source = zn::serialize::NDArray::Empty({64}, Convert(9));
  // Zeroed so that the value read after the cast below is defined.
  std::memset(source.Data(), 0, source.bytes());
  // Sized before the threads start, so each writes its own slot and the vector never reallocates.
  std::vector<char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = InitGlobalConst("shared.bin");
      zn_print_flag();
      for (int i = 0; i < 20; ++i) {
        zn::serialize::NDArray copy = source;  // shares the buffer across threads
        zn::serialize::NDArray cast = copy.Cast(Convert(3));
        EXPECT_EQ(static_cast<int32_t*>(cast.Data())[63], 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();
  for (char* p : seen) EXPECT_EQ(p, seen[0]);
  // Eight flags, each printed whole on its own line, numbered on in some
  // order from wherever the process's earlier flags left the count.
  std::vector<long> flags = FlagNumbers(out);
  ASSERT_EQ(flags.size(), 8u) << out;
  // Lines may appear in another order than their numbers. After sorting, consecutive values prove
  // that no number was given twice or skipped.
  std::sort(flags.begin(), flags.end());
  for (size_t i = 1; i < flags.size(); ++i) EXPECT_EQ(flags[i], flags[0] + static_cast<long>(i)) << out;
}
